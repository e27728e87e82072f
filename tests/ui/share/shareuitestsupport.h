#pragma once

// Helpers of the share dialog tests: answering the message boxes a dialog opens,
// switching the interface language, and finding widgets by the text a user sees.

#include "app/languagemanager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace ShareUi {

// The interface language for the rest of the test (the test's HOME is private).
inline void useLanguage(const QString &code)
{
    LanguageManager::instance()->initialize();
    LanguageManager::instance()->setLanguage(code);
}

// "<base>_zh", "<base>_en", ...: the screenshot of a state in a language.
inline QString shotName(const QString &base, const QString &language)
{
    return base + QLatin1Char('_') + (language == QLatin1String("zh_CN") ? QStringLiteral("zh") : language);
}

inline QString translated(const char *source)
{
    return LanguageManager::text(QString::fromUtf8(source));
}

// Watches for message boxes while alive: records each one's title and text and
// presses the given button.
class MessageBoxAnswerer
{
public:
    explicit MessageBoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok)
        : m_answer(answer)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { check(); });
        m_timer.start();
    }

    int count() const { return int(texts.size()); }

    QStringList titles;
    QStringList texts;
    // Run with the box still open (for a screenshot).
    std::function<void(QMessageBox *)> onShown;

private:
    void check()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == m_last)
            return;
        m_last = box;
        titles << box->windowTitle();
        texts << box->text();
        if (onShown)
            onShown(box);
        if (QAbstractButton *button = box->button(m_answer))
            button->click();
        else
            box->reject();
    }

    QMessageBox::StandardButton m_answer;
    QTimer m_timer;
    QPointer<QMessageBox> m_last;
};

// The first child of type T whose text (from text()) equals the given one.
template<typename T, typename Text>
T *childWith(QWidget *parent, const QString &wanted, Text text)
{
    const QList<T *> children = parent->findChildren<T *>();
    for (T *child : children) {
        if (text(child) == wanted)
            return child;
    }
    return nullptr;
}

template<typename T>
T *childWithText(QWidget *parent, const QString &wanted)
{
    return childWith<T>(parent, wanted, [](T *w) { return w->text(); });
}

inline QLineEdit *editWithPlaceholder(QWidget *parent, const QString &placeholder)
{
    return childWith<QLineEdit>(parent, placeholder, [](QLineEdit *e) { return e->placeholderText(); });
}

} // namespace ShareUi
