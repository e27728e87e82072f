#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into the Qt signal quitRequested, delivered on the event loop of
// the thread that created the watcher, so the program can shut down cleanly (windows
// deleted, services stopped). The handler only writes the signal number into a pipe.
// After the first one the default action is back: a second SIGTERM or Ctrl+C ends a
// program whose clean shutdown hangs. Destroying the watcher puts the previous handlers
// back. One watcher at a time per process.
class QuitSignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit QuitSignalWatcher(QObject *parent = nullptr);
    ~QuitSignalWatcher() override;

    // False when the pipe or a handler could not be set up (then nothing is watched).
    bool isActive() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void quitRequested(int signal);

private:
    void onReadable();

    int m_readFd = -1;
    QSocketNotifier *m_notifier = nullptr;
};
