#pragma once

#include "transfer/speedcalculator.h"

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

// The progress card of the transfer tab: the one transfer that runs or has just ended,
// sent (mode 1) or received (mode 2), with its state in the title, one badge, a detail
// line, a bar and four figures, and buttons to open the receive folder, pause or
// continue a send, and cancel. Driven entirely by the main window; measures speed and
// time left itself.
class TransferProgressWidget : public QWidget
{
    Q_OBJECT
public:
    enum Mode { Idle = 0, Sending = 1, Receiving = 2 };

    explicit TransferProgressWidget(QWidget *parent = nullptr);
    // The speed clock injected (tests).
    explicit TransferProgressWidget(SpeedCalculator::Clock clock, QWidget *parent = nullptr);

    void reset();
    void startTransfer(int mode, const QString &deviceName);
    // Every figure comes from the transfer totals; the per-file pair is not shown.
    void updateProgress(int currentFileIndex, int totalFiles, const QString &currentFileName, qint64 fileBytesDone,
                        qint64 fileBytesTotal, qint64 bytesDone, qint64 bytesTotal);
    void setPaused(bool paused);
    void setCompleted(const QString &savedDir);
    void setFailed(const QString &errorMessage);
    void setCancelled(const QString &reason);
    void setIntegrityResult(const QString &fileName, bool ok);
    void showFastTransferInfo(const QString &fileName, qint64 resumeOffset, bool skipped);
    void setQueueCount(int count);

    int mode() const { return m_mode; }
    bool isPaused() const { return m_paused; }

Q_SIGNALS:
    void cancelClicked();
    // The state asked for (true: pause); the look follows only with setPaused.
    void pauseToggled(bool paused);

private:
    enum class Badge { None, Resume, Skip, Verified, Mismatch, Queue };

    void build();
    QPushButton *addHeaderButton(const QString &objectName, const QString &text);
    QWidget *buildFigures();
    void setTitle(const QString &text, const char *colour);
    void setTitleColour(const char *colour);
    void showBadge(Badge badge, const QString &text);
    void setPauseLook(bool paused);
    void onCancelClicked();
    void onOpenFolderClicked();

    int m_mode = Idle;
    SpeedCalculator m_speed;
    QString m_completedDir;
    QString m_runningTitle;
    bool m_paused = false;
    Badge m_badge = Badge::None;

    QLabel *m_title = nullptr;
    QLabel *m_badgeLabel = nullptr;
    QLabel *m_detail = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_percent = nullptr;
    QLabel *m_files = nullptr;
    QLabel *m_speedValue = nullptr;
    QLabel *m_eta = nullptr;
    QLabel *m_bytes = nullptr;
    QPushButton *m_openFolder = nullptr;
    QPushButton *m_pause = nullptr;
    QPushButton *m_cancel = nullptr;
};
