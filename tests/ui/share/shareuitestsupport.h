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

#include <QInputDialog>
#include <QTest>
#include <QMenu>
#include <QTableWidget>

#include <deque>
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

// The share tab's remote detail table (the one table without an object name).
inline QTableWidget *remoteTable(QWidget *tab)
{
    for (QTableWidget *table : tab->findChildren<QTableWidget *>()) {
        if (table->objectName().isEmpty())
            return table;
    }
    return nullptr;
}

// The row whose first cell reads name, -1 when none does.
inline int rowNamed(QTableWidget *table, const QString &name)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) && table->item(row, 0)->text() == name)
            return row;
    }
    return -1;
}

inline QLineEdit *editWithPlaceholder(QWidget *parent, const QString &placeholder)
{
    return childWith<QLineEdit>(parent, placeholder, [](QLineEdit *e) { return e->placeholderText(); });
}

// Answers the menus and modal dialogs that open while it is alive, one handler each
// in the order given; a window without a handler left is rejected. Records each
// window's title (a menu: its entries' texts, joined by "|").
class ModalAnswerer
{
public:
    using Handler = std::function<void(QWidget *)>;

    ModalAnswerer()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { check(); });
        m_timer.start();
    }

    ModalAnswerer &then(Handler handler)
    {
        m_handlers.push_back(std::move(handler));
        return *this;
    }
    // The menu's entry with this text is clicked, once the menu has settled.
    ModalAnswerer &thenChoose(const QString &entry)
    {
        return then([entry](QWidget *w) {
            QTimer::singleShot(30, w, [w, entry] {
                auto *menu = qobject_cast<QMenu *>(w);
                for (QAction *action : menu ? menu->actions() : QList<QAction *>()) {
                    if (action->text() == entry) {
                        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier,
                                          menu->actionGeometry(action).center());
                        return;
                    }
                }
                w->close();
            });
        });
    }
    // An input dialog gets the text and is accepted (cancelled when accept is false).
    ModalAnswerer &thenType(const QString &text, bool accept = true)
    {
        return then([text, accept](QWidget *w) {
            auto *dialog = qobject_cast<QInputDialog *>(w);
            if (dialog && accept) {
                dialog->setTextValue(text);
                dialog->accept();
            } else if (auto *d = qobject_cast<QDialog *>(w)) {
                d->reject();
            }
        });
    }
    ModalAnswerer &thenPress(QMessageBox::StandardButton button)
    {
        return then([button](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (box && box->button(button))
                box->button(button)->click();
            else if (auto *d = qobject_cast<QDialog *>(w))
                d->reject();
        });
    }

    int count() const { return int(seen.size()); }
    QStringList seen;   // titles, or a menu's entries
    QStringList labels; // input dialogs' label texts, message boxes' texts

private:
    void check()
    {
        // A dialog opened from a menu's entry comes before the menu it was opened from.
        QWidget *w = nullptr;
        for (QWidget *candidate : {QApplication::activePopupWidget(), QApplication::activeModalWidget()}) {
            if (candidate && candidate->isVisible() && !m_handled.contains(candidate)) {
                w = candidate;
                break;
            }
        }
        if (!w)
            return;
        m_handled.append(w);
        if (auto *menu = qobject_cast<QMenu *>(w)) {
            QStringList entries;
            for (QAction *action : menu->actions())
                entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
            seen << entries.join(QLatin1Char('|'));
        } else {
            seen << w->windowTitle();
        }
        if (auto *dialog = qobject_cast<QInputDialog *>(w))
            labels << dialog->labelText();
        else if (auto *box = qobject_cast<QMessageBox *>(w))
            labels << box->text();
        else
            labels << QString();
        if (m_handlers.empty()) {
            if (auto *d = qobject_cast<QDialog *>(w))
                d->reject();
            else
                w->close();
            return;
        }
        Handler handler = std::move(m_handlers.front());
        m_handlers.pop_front();
        handler(w);
    }

    std::deque<Handler> m_handlers;
    QTimer m_timer;
    QList<QPointer<QWidget>> m_handled;
};

} // namespace ShareUi
