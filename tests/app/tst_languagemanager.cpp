/*
 * Drives LanguageManager through its public calls and checks which language it picks, what it
 * saves and which widget texts it replaces. A case first puts a settings file, JSON dictionaries
 * or neither into a temporary folder, then builds a manager over that folder and calls
 * initialize(); until that call the manager reports the source language zh_CN. The system locale
 * is passed in as a function, so the outcome doesn't depend on the machine's own language. Widgets
 * are polished by hand after initialize(), because polishing is the step at which their texts
 * change.
 */
#include <QtTest>

#include "app/languagemanager.h"
#include "testfiles.h"

#include <QGroupBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>

namespace {
// The source text is itself the dictionary key, so a failed lookup shows up as this same text
// coming back.
const QString NoPeers = QStringLiteral("暂无在线电脑");
} // namespace

// Each case has its own settings file and dictionary folder, and a fresh manager.
class TestLanguageManager : public QObject
{
    Q_OBJECT
private:
    // Replaced in init(), which deletes the previous folder with its settings and dictionaries, so
    // nothing carries over between data rows.
    std::unique_ptr<QTemporaryDir> m_dir;

    QString settingsFile() const { return m_dir->filePath(QStringLiteral("settings.ini")); }
    QString dictionaryDir() const { return m_dir->path(); }
    // An absent key gives an invalid QVariant, which is how the cases tell "never saved" from a
    // saved empty string.
    QVariant savedLanguage() const
    {
        return QSettings(settingsFile(), QSettings::IniFormat).value(QStringLiteral("language"));
    }
    // The temporary QSettings is destroyed at the end of the statement and writes its pending
    // change then, so a manager built afterwards finds the value.
    void saveLanguage(const QString &code) const
    {
        QSettings(settingsFile(), QSettings::IniFormat).setValue(QStringLiteral("language"), code);
    }
    // The default catalogue folder doesn't exist, so a case installs Qt's own texts only when it
    // passes a real one. The lambda copies the locale name because initialize() runs after this
    // function's parameters are gone.
    std::unique_ptr<LanguageManager> makeManager(const QString &locale = QStringLiteral("en_US.UTF-8"),
                                                 const QStringList &catalogueDirs = {QStringLiteral("/nonexistent")}) const
    {
        LanguageManager::Options options;
        options.settingsFile = settingsFile();
        options.dictionaryDir = dictionaryDir();
        options.catalogueDirs = catalogueDirs;
        options.systemLocaleName = [locale] { return locale; };
        return std::make_unique<LanguageManager>(options);
    }
    // Returns void because QVERIFY leaves by a plain return. That return ends this helper alone:
    // the case is marked as failed, but its caller runs on.
    void writeDictionary(const QString &code, const QByteArray &json) const
    {
        QVERIFY(TestFiles::write(m_dir->filePath(code + QStringLiteral(".json")), json));
    }
    void writeEnglish(const QByteArray &json) const { writeDictionary(QStringLiteral("en"), json); }

private Q_SLOTS:
    // Qt Test calls this before each data row too, not just once for each test function.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void selection_data()
    {
        QTest::addColumn<QVariant>("saved");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("language");
        // An invalid value means that no key is written. It's a different start from
        // QVariant(QString()) below, which writes an empty value, though both end with the system
        // locale deciding.
        const QVariant none;
        QTest::newRow("zh_HK gives zh_TW") << none << "zh_HK" << "zh_TW";
        QTest::newRow("zh_TW with encoding") << none << "zh_TW.UTF-8" << "zh_TW";
        QTest::newRow("zh_MO") << none << "zh_MO" << "zh_TW";
        QTest::newRow("prefix test ignores case") << none << "ZH_tw" << "zh_TW";
        QTest::newRow("hyphen separator") << none << "zh-HK" << "zh_TW";
        QTest::newRow("zh_SG gives zh_CN") << none << "zh_SG" << "zh_CN";
        QTest::newRow("zh_CN.GB18030") << none << "zh_CN.GB18030" << "zh_CN";
        QTest::newRow("ja_JP") << none << "ja_JP.UTF-8" << "ja";
        QTest::newRow("vi_VN") << none << "vi_VN" << "vi";
        QTest::newRow("ko_KR with encoding") << none << "ko_KR.EUC-KR" << "ko";
        // A locale without a supported language falls back to en, while an unsupported saved code
        // further down falls back to the source language zh_CN.
        QTest::newRow("pt_BR gives en") << none << "pt_BR" << "en";
        QTest::newRow("modifier stripped") << none << "de_DE@euro" << "en";
        QTest::newRow("C") << none << "C" << "en";
        QTest::newRow("C.UTF-8") << none << "C.UTF-8" << "en";
        QTest::newRow("POSIX") << none << "POSIX" << "en";
        QTest::newRow("empty saved value: system") << QVariant(QString()) << "ja_JP" << "ja";
        QTest::newRow("saved value wins over the locale") << QVariant(QStringLiteral("ja")) << "ko_KR" << "ja";
        // Without trimming, " en " would be an unknown code like "EN" below and would end as
        // zh_CN.
        QTest::newRow("saved with blanks, trimmed") << QVariant(QStringLiteral(" en ")) << "zh_CN" << "en";
        QTest::newRow("saved fr: source language") << QVariant(QStringLiteral("fr")) << "en_US" << "zh_CN";
        QTest::newRow("saved EN: codes are case-sensitive") << QVariant(QStringLiteral("EN")) << "en_US" << "zh_CN";
    }
    void selection()
    {
        QFETCH(QVariant, saved);
        QFETCH(QString, locale);
        QFETCH(QString, language);
        if (saved.isValid())
            saveLanguage(saved.toString());
        const auto manager = makeManager(locale);
        QCOMPARE(manager->currentLanguage(), QStringLiteral("zh_CN"));
        manager->initialize();
        QCOMPARE(manager->currentLanguage(), language);
        // For the "fr" row the file must still hold "fr" although zh_CN is in use, and " en " must
        // keep its blanks. With nothing saved, both sides are invalid and compare equal.
        QCOMPARE(savedLanguage(), saved); // choosing is not saving
    }

    // A null byte array means the variable is unset, an empty one means it is set to nothing. The
    // second row uses this to show that an empty LC_ALL is passed over.
    void environmentLocale_data()
    {
        QTest::addColumn<QByteArray>("lcAll");
        QTest::addColumn<QByteArray>("lcMessages");
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<QString>("name");
        // The value comes back whole, with its encoding suffix; the selection rows show that the
        // suffix is dealt with when the language is chosen.
        QTest::newRow("LC_ALL first") << QByteArray("ja_JP.UTF-8") << QByteArray("ko_KR") << QByteArray("vi_VN") << "ja_JP.UTF-8";
        QTest::newRow("then LC_MESSAGES") << QByteArray("") << QByteArray("ko_KR") << QByteArray("vi_VN") << "ko_KR";
        QTest::newRow("then LANG") << QByteArray() << QByteArray() << QByteArray("vi_VN") << "vi_VN";
        QTest::newRow("none: C") << QByteArray() << QByteArray() << QByteArray() << "C";
    }
    void environmentLocale()
    {
        QFETCH(QByteArray, lcAll);
        QFETCH(QByteArray, lcMessages);
        QFETCH(QByteArray, lang);
        QFETCH(QString, name);
        // The same index is used for the names, the row's values and the saved values, so the
        // three arrays must keep one order.
        const char *variables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
        const QByteArray values[] = {lcAll, lcMessages, lang};
        QByteArray saved[3];
        for (int i = 0; i < 3; ++i) {
            // qgetenv returns null for an unset variable, which lets the second loop unset it
            // again instead of leaving it set but empty.
            saved[i] = qgetenv(variables[i]);
            if (values[i].isNull())
                qunsetenv(variables[i]);
            else
                qputenv(variables[i], values[i]);
        }
        // The result is kept and compared only after the environment is restored, since a failing
        // QCOMPARE returns at once and would leave the changed variables to later cases.
        const QString found = LanguageManager::environmentLocaleName();
        for (int i = 0; i < 3; ++i) {
            if (saved[i].isNull())
                qunsetenv(variables[i]);
            else
                qputenv(variables[i], saved[i]);
        }
        QCOMPARE(found, name);
    }

    // Null content means that no en.json is written, and an empty warning means that none is
    // expected. The last column is what the lookup of NoPeers must return.
    void dictionaryLoading_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("shown");
        const QString noPeersEn = QStringLiteral("No computers online");
        QTest::newRow("entry found") << QByteArray(R"({"暂无在线电脑":"No computers online"})") << "" << noPeersEn;
        // A value that isn't a string counts as no entry, and no warning is expected for it.
        QTest::newRow("number value ignored") << QByteArray(R"({"暂无在线电脑":5,"x":"y"})") << "" << NoPeers;
        // An empty translation must not blank out a text in the window.
        QTest::newRow("empty value shows the source") << QByteArray(R"({"暂无在线电脑":"","x":"y"})") << "" << NoPeers;
        QTest::newRow("later duplicate wins")
            << QByteArray(R"({"暂无在线电脑":"first","暂无在线电脑":"No computers online"})") << "" << noPeersEn;
        // The text ends right after the colon, so parsing fails. The pattern stops at the opening
        // quote of the error text and so doesn't depend on the parser's wording.
        QTest::newRow("parse error") << QByteArray(R"({"暂无在线电脑":)")
                                     << "^\\[LanguageManager\\] JSON parse error in \".*/en\\.json\" : \"" << NoPeers;
        // An array is well-formed JSON, yet it's reported with the same message start, because a
        // dictionary has to be an object.
        QTest::newRow("root not an object") << QByteArray(R"(["暂无在线电脑"])")
                                            << R"(^\[LanguageManager\] JSON parse error in ".*/en\.json")" << NoPeers;
        QTest::newRow("missing file") << QByteArray()
                                      << R"(^\[LanguageManager\] Failed to open dictionary: ".*/en\.json"$)" << NoPeers;
    }
    void dictionaryLoading()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, warning);
        QFETCH(QString, shown);
        if (!content.isNull())
            writeEnglish(content);
        // Must come before initialize(), which triggers the warning. Qt Test also fails the case
        // if an announced message never arrives.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        const auto manager = makeManager();
        manager->initialize();
        // A dictionary that can't be loaded costs the translations, not the choice of language.
        QCOMPARE(manager->currentLanguage(), QStringLiteral("en"));
        QCOMPARE(manager->translate(NoPeers), shown);
        QCOMPARE(manager->translate(QStringLiteral("不在词典里")), QStringLiteral("不在词典里"));
        QCOMPARE(manager->translate(QString()), QString());
    }

    void sourceLanguageTranslatesNothing()
    {
        // This dictionary would turn the text into "changed" if it were used, so the unchanged
        // text proves that the source language bypasses lookup.
        writeDictionary(QStringLiteral("zh_CN"), R"({"暂无在线电脑":"changed"})");
        saveLanguage(QStringLiteral("zh_CN"));
        const auto manager = makeManager();
        manager->initialize();
        QCOMPARE(manager->translate(NoPeers), NoPeers);
        QLabel label(NoPeers);
        label.ensurePolished();
        QCOMPARE(label.text(), NoPeers);
    }

    // An invalid saved value means that the call must leave the settings without a language key.
    void setLanguage_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QVariant>("saved");
        QTest::addColumn<QString>("current");
        QTest::newRow("another language") << "ja" << true << QVariant(QStringLiteral("ja")) << "ja";
        // The locale en_GB already gives en, so nothing changes, but the explicit choice is stored
        // and from then on outranks the locale.
        QTest::newRow("the current one: saved, no change") << "en" << false << QVariant(QStringLiteral("en")) << "en";
        QTest::newRow("EN rejected") << "EN" << false << QVariant() << "en";
        QTest::newRow("unknown code rejected") << "fr" << false << QVariant() << "en";
    }
    void setLanguage()
    {
        QFETCH(QString, code);
        QFETCH(bool, changed);
        QFETCH(QVariant, saved);
        QFETCH(QString, current);
        writeEnglish("{}");
        writeDictionary(QStringLiteral("ja"), R"({"暂无在线电脑":"オンラインのコンピューターはありません"})");
        const auto manager = makeManager(QStringLiteral("en_GB"));
        manager->initialize();
        // Attached after initialize(), so only signals caused by setLanguage() are counted.
        QSignalSpy spy(manager.get(), &LanguageManager::languageChanged);
        QCOMPARE(manager->setLanguage(code), changed);
        QCOMPARE(spy.count(), changed ? 1 : 0);
        if (changed)
            QCOMPARE(spy.at(0).at(0).toString(), code);
        QCOMPARE(savedLanguage(), saved); // read back from the file: written at once
        QCOMPARE(manager->currentLanguage(), current);
        // The new dictionary has to be in effect as soon as setLanguage() returns, without another
        // initialize().
        if (current == QLatin1String("ja"))
            QCOMPARE(manager->translate(NoPeers), QStringLiteral("オンラインのコンピューターはありません"));
    }

    void polishTranslatesBasicTexts()
    {
        // The two raw strings join into one JSON object. Its keys are the texts given to the
        // widgets below, which between them cover text, tool tip, group title, placeholder and
        // window title.
        writeEnglish(R"({"暂无在线电脑":"No computers online","发送":"Send","分组":"Group",)"
                     R"("搜索":"Search","备注":"Note","标题":"Title","提示":"Hint"})");
        const auto manager = makeManager();
        manager->initialize();

        QLabel label(NoPeers);
        label.setToolTip(QStringLiteral("提示"));
        QPushButton button(QStringLiteral("发送"));
        QGroupBox group(QStringLiteral("分组"));
        QLineEdit edit;
        edit.setPlaceholderText(QStringLiteral("搜索"));
        QPlainTextEdit plain;
        plain.setPlaceholderText(QStringLiteral("备注"));
        QWidget window;
        window.setWindowTitle(QStringLiteral("标题"));
        QLabel unknown(QStringLiteral("不在词典里"));
        // ensurePolished() sends the polish event that showing a widget would send, so no window
        // has to open. The list type is spelled out because the pointers have different types.
        for (QWidget *widget : std::initializer_list<QWidget *>{&label, &button, &group, &edit, &plain, &window, &unknown})
            widget->ensurePolished();

        QCOMPARE(label.text(), QStringLiteral("No computers online"));
        QCOMPARE(label.toolTip(), QStringLiteral("Hint"));
        QCOMPARE(button.text(), QStringLiteral("Send"));
        QCOMPARE(group.title(), QStringLiteral("Group"));
        QCOMPARE(edit.placeholderText(), QStringLiteral("Search"));
        QCOMPARE(plain.placeholderText(), QStringLiteral("Note"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Title"));
        QCOMPARE(unknown.text(), QStringLiteral("不在词典里"));
    }

    // Qt's own catalogue: the first folder that holds it (beside the program), else Qt's.
    void qtCatalogueInstalled()
    {
        const QString qtDir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!QFileInfo::exists(qtDir + QStringLiteral("/qt_ja.qm")))
            QSKIP("Qt's Japanese catalogue is not installed (qt6-translations-l10n)");
        // The first folder doesn't exist, so the search has to go on to the second. No ja.json is
        // written, hence the expected dictionary warning.
        const auto manager = makeManager(QStringLiteral("ja_JP"), {m_dir->filePath(QStringLiteral("none")), qtDir});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Failed to open dictionary")));
        manager->initialize();
        QVERIFY(manager->isQtCatalogueInstalled());
        // The translator is asked through the application, so a text other than "Cancel" shows
        // that the catalogue is really in use, not just flagged.
        QVERIFY(QCoreApplication::translate("QPlatformTheme", "Cancel") != QLatin1String("Cancel"));

        // The first manager is still alive here, so the false result shows that the flag speaks
        // for one manager alone.
        const auto without = makeManager(QStringLiteral("ja_JP"), {m_dir->filePath(QStringLiteral("none"))});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Failed to open dictionary")));
        without->initialize();
        QVERIFY(!without->isQtCatalogueInstalled());
    }
};

// Creates a QApplication, which the widgets in these cases need.
QTEST_MAIN(TestLanguageManager)
#include "tst_languagemanager.moc"
