#pragma once

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

// Answers the next window of a class (a dialog run by exec, a menu run by exec) that
// opens after construction: those calls block the test, so the answer is polled on the
// event loop they run. Gives up after timeoutMs.
class ModalAnswer : public QObject
{
public:
    ModalAnswer(const char *className, std::function<void(QWidget *)> answer, int timeoutMs = 10000)
        : m_className(className)
        , m_answer(std::move(answer))
        , m_left(timeoutMs / 10)
    {
        connect(&m_poll, &QTimer::timeout, this, &ModalAnswer::poll);
        m_poll.start(10);
    }

    bool answered() const { return m_answered; }

private:
    void poll()
    {
        if (--m_left < 0)
            return m_poll.stop();
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (window->isVisible() && window->inherits(m_className)) {
                m_poll.stop();
                m_answered = true;
                m_answer(window);
                return;
            }
        }
    }

    const char *m_className;
    std::function<void(QWidget *)> m_answer;
    int m_left;
    QTimer m_poll;
    bool m_answered = false;
};
