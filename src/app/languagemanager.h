#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTranslator>

#include <functional>

// The interface language. Every user-visible text is written in Simplified Chinese
// (zh_CN, the source language) and translated at run time from the JSON dictionary
// ":/i18n/<code>.json" of the current language; Qt's own catalogue "qt_<code>.qm" is
// installed beside it, and widgets' basic texts are translated when they are polished.
//
// UI code translates a text in exactly one of these forms, with the Chinese source text
// as a literal (QStringLiteral("…") or "…"), and fills %N placeholders afterwards:
//     LanguageManager::text(QStringLiteral("在线 %1 台")).arg(count)
//     LanguageManager::instance()->translate(QStringLiteral("…"))
// The dictionary check (tests/app) reads these calls and fails when a dictionary lacks a
// text. A text that reaches a call through a variable is marked where it is written,
// with HB_TR_NOOP("…"), so the check sees it too.
#define HB_TR_NOOP(text) text

class LanguageManager : public QObject
{
    Q_OBJECT
public:
    using Language = QPair<QString, QString>; // code, native name

    struct Options
    {
        QString settingsFile;                          // empty: the user's settings store
        QString dictionaryDir = QStringLiteral(":/i18n");
        QStringList catalogueDirs;                     // empty: beside the program, then Qt's
        std::function<QString()> systemLocaleName;     // empty: from the environment
    };

    static LanguageManager *instance();
    // The translation of source by the process-wide manager.
    static QString text(const QString &source);

    explicit LanguageManager(Options options, QObject *parent = nullptr);

    // Once: the saved language (else the system's), its dictionary, its Qt catalogue and
    // the widget filter on the application. Later calls do nothing.
    void initialize();
    QString translate(const QString &source) const;
    // Saves a valid code; true only when the language really changed.
    bool setLanguage(const QString &code);
    QString currentLanguage() const { return m_current; }
    bool isQtCatalogueInstalled() const { return m_translatorInstalled; }

    static QList<Language> availableLanguages();
    // The language a locale name (de_DE, zh_HK.UTF-8, C) maps to when none is saved.
    static QString languageForLocale(const QString &localeName);
    // The locale messages are shown in: LC_ALL, else LC_MESSAGES, else LANG ("C" if none).
    static QString environmentLocaleName();

    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    void languageChanged(const QString &langCode);
    void restartRequested();

private:
    LanguageManager();
    static bool isKnownCode(const QString &code);
    void loadDictionary(const QString &code);
    void loadQtCatalogue(const QString &code);
    void retranslateWidget(QObject *object);

    Options m_options;
    QString m_current = QStringLiteral("zh_CN");
    QHash<QString, QString> m_dictionary;
    QTranslator m_translator;
    bool m_translatorInstalled = false;
    bool m_initialized = false;
};
