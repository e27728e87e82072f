/*
 * Translates the program's Chinese source texts by looking them up in a JSON dictionary whose keys
 * are those texts themselves. initialize() chooses a language from the saved setting or else the
 * locale, loads its dictionary and Qt's own catalogue, and puts an event filter on the
 * application. From then on widgets get their texts swapped as they are polished, while other code
 * asks for a translation directly. setLanguage() saves a new choice, reloads both sources and then
 * announces the change. Wherever a translation is missing, the source text is shown.
 */
#include "app/languagemanager.h"
#include "platform/settingsstore.h"

#include "app/applogging.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>

#include <memory>

namespace {

const QString SourceLanguage = QStringLiteral("zh_CN");

// Applies the translation of one text property when it differs.
template <typename Getter, typename Setter>
void retranslate(const LanguageManager &manager, Getter get, Setter set)
{
    // The current text serves as the key. Text that is no key comes back unchanged, and then the
    // setter is not called, which spares the widget a needless update.
    const QString source = get();
    if (source.isEmpty())
        return;
    const QString translated = manager.translate(source);
    if (translated != source)
        set(translated);
}

} // namespace

LanguageManager *LanguageManager::instance()
{
    static LanguageManager manager;
    return &manager;
}

QString LanguageManager::text(const QString &source)
{
    return instance()->translate(source);
}

LanguageManager::LanguageManager()
    : LanguageManager(Options())
{
}

// Loads nothing. Until initialize() or setLanguage() has filled the dictionary, translate() hands
// back the source text.
LanguageManager::LanguageManager(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

// Each pair is a code and the language's name in that language. The code is also the saved setting
// and part of the dictionary and catalogue file names, so a new entry needs files to match.
QList<LanguageManager::Language> LanguageManager::availableLanguages()
{
    return {
        {QStringLiteral("zh_CN"), QStringLiteral("简体中文")},
        {QStringLiteral("zh_TW"), QStringLiteral("繁體中文")},
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("ja"), QStringLiteral("日本語")},
        {QStringLiteral("vi"), QStringLiteral("Tiếng Việt")},
        {QStringLiteral("ko"), QStringLiteral("한국어")},
    };
}

// An exact, case-sensitive match: "zh_TW" is known, "zh_tw" is not.
bool LanguageManager::isKnownCode(const QString &code)
{
    for (const Language &language : availableLanguages()) {
        if (language.first == code)
            return true;
    }
    return false;
}

QString LanguageManager::environmentLocaleName()
{
    // In the POSIX order of precedence. An empty variable counts as unset, so an empty LC_ALL with
    // LANG=ja_JP.UTF-8 gives the latter.
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty())
            return value;
    }
    return QStringLiteral("C");
}

QString LanguageManager::languageForLocale(const QString &localeName)
{
    // "zh_TW.UTF-8", "de_DE@euro": only language and territory count.
    QString name = localeName.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    // Lets "zh-HK" match the same prefixes as "zh_HK".
    name.replace(QLatin1Char('-'), QLatin1Char('_'));
    const auto startsWith = [&name](const char *prefix) {
        return name.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
    };
    // Must come before the plain "zh" test, which would catch these too. So zh_HK gives zh_TW,
    // while zh_SG falls through to zh_CN.
    if (startsWith("zh_TW") || startsWith("zh_HK") || startsWith("zh_MO"))
        return QStringLiteral("zh_TW");
    if (startsWith("zh"))
        return QStringLiteral("zh_CN");
    for (const char *code : {"ja", "vi", "ko"}) {
        if (startsWith(code))
            return QString::fromLatin1(code);
    }
    return QStringLiteral("en"); // also "C" and "POSIX"
}

void LanguageManager::initialize()
{
    // Later calls do nothing, so the application object must exist before the first one; without
    // it neither the catalogue nor the event filter is installed.
    if (m_initialized)
        return;
    m_initialized = true;

    QString code = SettingsStore::open(m_options.settingsFile)->value(QStringLiteral("language")).toString().trimmed();
    if (code.isEmpty()) {
        code = languageForLocale(m_options.systemLocaleName ? m_options.systemLocaleName()
                                                            : environmentLocaleName());
    }
    // languageForLocale() returns only known codes unaltered, so this catches a saved setting such
    // as "fr". It falls back to the source language, not to the locale.
    if (!isKnownCode(code))
        code = SourceLanguage;
    m_current = code;
    loadDictionary(code);
    loadQtCatalogue(code);
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

QString LanguageManager::translate(const QString &source) const
{
    if (m_current == SourceLanguage || source.isEmpty() || m_dictionary.isEmpty())
        return source;
    const QString translated = m_dictionary.value(source);
    // An empty entry in the dictionary counts as not translated yet, so the user sees the source
    // text and not a blank.
    return translated.isEmpty() ? source : translated;
}

// True only when the language really changed; false means either an unknown code, which is not
// saved, or the language already in use.
bool LanguageManager::setLanguage(const QString &code)
{
    if (!isKnownCode(code))
        return false;
    {
        // Saved even when it equals the current language, so that a language so far taken from the
        // locale becomes a fixed choice.
        const std::unique_ptr<QSettings> settings = SettingsStore::open(m_options.settingsFile);
        settings->setValue(QStringLiteral("language"), code);
        settings->sync();
    }
    if (code == m_current)
        return false;
    m_current = code;
    // The dictionary goes first: installing a translator makes Qt send a LanguageChange event, and
    // its handlers may already ask for new texts. Our own signal comes last, when both sources are
    // in place.
    loadDictionary(code);
    loadQtCatalogue(code);
    Q_EMIT languageChanged(code);
    return true;
}

void LanguageManager::loadDictionary(const QString &code)
{
    // Cleared before anything can fail, so a missing or broken file leaves source texts and never
    // those of the previous language.
    m_dictionary.clear();
    if (code == SourceLanguage)
        return;
    const QString path = m_options.dictionaryDir + QStringLiteral("/%1.json").arg(code);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcApp) << "[LanguageManager] Failed to open dictionary:" << path;
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(lcApp) << "[LanguageManager] JSON parse error in" << path << ":" << error.errorString();
        return;
    }
    const QJsonObject object = document.object();
    m_dictionary.reserve(object.size());
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // Values that are not strings are skipped; the other entries still load.
        if (it.value().isString())
            m_dictionary.insert(it.key(), it.value().toString());
    }
    qCDebug(lcApp) << "[LanguageManager] Loaded" << m_dictionary.size() << "entries for" << code;
}

// Runs for the source language as well, since Qt's built-in texts are English and need a catalogue
// even for zh_CN.
void LanguageManager::loadQtCatalogue(const QString &code)
{
    if (!QCoreApplication::instance())
        return;
    // The old catalogue has to go first, or its texts would stay in use when none is found for the
    // new language.
    if (m_translatorInstalled) {
        QCoreApplication::removeTranslator(&m_translator);
        m_translatorInstalled = false;
    }
    if (!isKnownCode(code))
        return;
    QStringList dirs = m_options.catalogueDirs;
    if (dirs.isEmpty()) {
        // The program's own folder is tried before Qt's, and the first catalogue that loads wins.
        dirs = {QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    }
    const QString fileName = QStringLiteral("qt_%1.qm").arg(code);
    for (const QString &dir : std::as_const(dirs)) {
        if (m_translator.load(fileName, dir)) {
            m_translatorInstalled = QCoreApplication::installTranslator(&m_translator);
            return;
        }
    }
}

bool LanguageManager::eventFilter(QObject *watched, QEvent *event)
{
    // Qt polishes a widget before it is first shown, so its texts are swapped before the user sees
    // them. The isWidgetType() test is also what makes the static_cast in retranslateWidget()
    // valid.
    if (event->type() == QEvent::Polish && m_current != SourceLanguage && watched->isWidgetType())
        retranslateWidget(watched);
    // The event is passed on, as the widget still needs its own polishing.
    return QObject::eventFilter(watched, event);
}

void LanguageManager::retranslateWidget(QObject *object)
{
    if (m_dictionary.isEmpty())
        return;
    auto *widget = static_cast<QWidget *>(object);
    retranslate(*this, [widget] { return widget->windowTitle(); },
                [widget](const QString &t) { widget->setWindowTitle(t); });
    retranslate(*this, [widget] { return widget->toolTip(); },
                [widget](const QString &t) { widget->setToolTip(t); });

    if (auto *label = qobject_cast<QLabel *>(widget)) {
        retranslate(*this, [label] { return label->text(); }, [label](const QString &t) { label->setText(t); });
    } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        retranslate(*this, [button] { return button->text(); }, [button](const QString &t) { button->setText(t); });
    } else if (auto *group = qobject_cast<QGroupBox *>(widget)) {
        retranslate(*this, [group] { return group->title(); }, [group](const QString &t) { group->setTitle(t); });
    } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        // Only the placeholder is translated, here and for QPlainTextEdit below; the content
        // belongs to the user and must not change even if it equals a key.
        retranslate(*this, [edit] { return edit->placeholderText(); },
                    [edit](const QString &t) { edit->setPlaceholderText(t); });
    } else if (auto *plain = qobject_cast<QPlainTextEdit *>(widget)) {
        retranslate(*this, [plain] { return plain->placeholderText(); },
                    [plain](const QString &t) { plain->setPlaceholderText(t); });
    }
}
