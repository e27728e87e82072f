/*
 * Shows one file transfer as a card: a title with a badge, a detail line, a progress bar, four
 * figures and buttons for folder, pause and cancel. The card moves no data itself. Its owner calls
 * the setters as the transfer advances, and the pause and cancel clicks go back out as signals.
 * startTransfer sets up a run, updateProgress feeds the byte counts through the speed calculator
 * into the labels, and setCompleted, setFailed or setCancelled closes the run. The single badge
 * label is shared by the resume, skip, integrity and queue messages, so a newer one replaces an
 * older one.
 */
#include "ui/transferprogresswidget.h"

#include "app/languagemanager.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Title colours by state, kept as Latin-1 literals because setTitleColour wraps them in
// QLatin1String to build the style sheet.
const char IdleColour[] = "#0f172a";
const char RunningColour[] = "#2563eb";
const char PausedColour[] = "#d97706"; // also an interrupted transfer
const char CompletedColour[] = "#059669";
const char FailedColour[] = "#dc2626";

// Orange goes with the button that pauses, blue with the one that resumes; setPauseLook swaps them
// together with the text.
const QString PauseOrangeStyle = QStringLiteral(
    "QPushButton { background-color: #f59e0b; color: white; border: none; border-radius: 5px; padding: 0 12px; font-weight: 500; }"
    "QPushButton:hover { background-color: #d97706; }");
const QString PauseBlueStyle = QStringLiteral(
    "QPushButton { background-color: #2563eb; color: white; border: none; border-radius: 5px; padding: 0 12px; font-weight: 500; }"
    "QPushButton:hover { background-color: #1d4ed8; }");
const QString CancelRedStyle = QStringLiteral(
    "QPushButton { background-color: #ef4444; color: white; border: none; border-radius: 5px; padding: 0 14px; font-weight: 500; }"
    "QPushButton:hover { background-color: #dc2626; }"
    "QPushButton:pressed { background-color: #b91c1c; }"
    "QPushButton:disabled { background-color: #94a3b8; color: #f1f5f9; }");

// Fixes the shape and font of a badge so that only the two colours differ between kinds.
QString badgeStyle(const char *background, const char *text)
{
    return QStringLiteral("background-color: %1; color: %2; padding: 2px 8px; border-radius: 4px; font-size: 11px; font-weight: 600;")
        .arg(QLatin1String(background), QLatin1String(text));
}

// Texts here can hold peer-given names, file names and error texts: never rich text.
QLabel *plainLabel(QWidget *parent, const QString &style)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

} // namespace

TransferProgressWidget::TransferProgressWidget(QWidget *parent)
    : QWidget(parent)
{
    build();
}

// Takes the clock for the speed calculator from the caller, so speed and remaining time can be
// driven by a time source other than the default.
TransferProgressWidget::TransferProgressWidget(SpeedCalculator::Clock clock, QWidget *parent)
    : QWidget(parent)
    , m_speed(std::move(clock))
{
    build();
}

// Shared by both constructors. Creates the widgets top to bottom and must run once, before any
// setter, since the setters use the label and button pointers unchecked.
void TransferProgressWidget::build()
{
    // A QWidget subclass does not paint a style sheet background unless this attribute is set.
    setAttribute(Qt::WA_StyledBackground);
    setObjectName(QStringLiteral("progressCard"));
    // The card is white (style sheet, by its name); its labels must not paint the
    // window grey over it.
    setStyleSheet(QStringLiteral("QLabel { background: transparent; }"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(10);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    m_title = plainLabel(this, QStringLiteral("font-size: 13px; font-weight: bold; color: #0f172a;"));
    m_title->setObjectName(QStringLiteral("transferTitleLabel"));
    m_title->setWordWrap(true); // a long peer name wraps instead of pushing the buttons out
    m_badgeLabel = plainLabel(this, badgeStyle("#dbeafe", "#1d4ed8"));
    m_badgeLabel->setObjectName(QStringLiteral("transferBadgeLabel"));
    // Hidden explicitly, so it stays hidden when the card itself is shown.
    m_badgeLabel->hide();
    header->addWidget(m_title);
    header->addWidget(m_badgeLabel, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, which keeps the buttons at the right edge.
    header->addStretch();
    m_openFolder = addHeaderButton(QStringLiteral("openReceivedDirBtn"), LanguageManager::text(QStringLiteral("打开接收文件夹")));
    m_pause = addHeaderButton(QStringLiteral("pauseTransferBtn"), LanguageManager::text(QStringLiteral("暂停")));
    m_cancel = addHeaderButton(QStringLiteral("cancelTransferBtn"), LanguageManager::text(QStringLiteral("取消传输")));
    m_pause->setCursor(Qt::PointingHandCursor);
    m_pause->setStyleSheet(PauseOrangeStyle);
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_cancel->setStyleSheet(CancelRedStyle);
    for (QPushButton *button : {m_openFolder, m_pause, m_cancel})
        header->addWidget(button);
    connect(m_openFolder, &QPushButton::clicked, this, &TransferProgressWidget::onOpenFolderClicked);
    // Only asks for the opposite state. m_paused and the button's look stay as they are until
    // setPaused is called, so the card shows what the owner confirmed rather than what was
    // clicked.
    connect(m_pause, &QPushButton::clicked, this, [this] { Q_EMIT pauseToggled(!m_paused); });
    connect(m_cancel, &QPushButton::clicked, this, &TransferProgressWidget::onCancelClicked);
    layout->addLayout(header);

    m_detail = plainLabel(this, QStringLiteral("color: #64748b; font-size: 12px;"));
    m_detail->setObjectName(QStringLiteral("transferDetailLabel"));
    m_detail->setWordWrap(true);
    layout->addWidget(m_detail);

    auto *progressRow = new QHBoxLayout;
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressRow->setSpacing(10);
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(8);
    m_percent = plainLabel(this, QStringLiteral("color: #2563eb; font-size: 12px; font-weight: bold;"));
    m_percent->setObjectName(QStringLiteral("transferPercentLabel"));
    // Reserves room for the longer texts, so the bar beside it shifts less as the figure grows
    // from 0% to 100%.
    m_percent->setMinimumWidth(38);
    m_percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progressRow->addWidget(m_bar, 1);
    progressRow->addWidget(m_percent);
    layout->addLayout(progressRow);

    layout->addWidget(buildFigures());
    // Has to come last: it writes to the figure labels that buildFigures creates and to every
    // button.
    reset();
}

// Returns the button hidden and in no layout yet; build places it, and the state methods decide
// when it shows.
QPushButton *TransferProgressWidget::addHeaderButton(const QString &objectName, const QString &text)
{
    auto *button = new QPushButton(text, this);
    button->setObjectName(objectName);
    button->setFixedHeight(30);
    button->hide();
    return button;
}

QWidget *TransferProgressWidget::buildFigures()
{
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("transferFigures"));
    panel->setAttribute(Qt::WA_StyledBackground);
    // Scoped to the panel: the labels inside carry no border of their own.
    panel->setStyleSheet(QStringLiteral(
        "QWidget#transferFigures { background-color: #f8fafc; border: 1px solid #f1f5f9; border-radius: 6px; }"));
    auto *grid = new QGridLayout(panel);
    grid->setContentsMargins(14, 8, 14, 8);
    grid->setHorizontalSpacing(28);
    grid->setVerticalSpacing(4);
    const QString captions[] = {LanguageManager::text(QStringLiteral("文件进度")), LanguageManager::text(QStringLiteral("传输速度")),
                                LanguageManager::text(QStringLiteral("剩余时间")),
                                LanguageManager::text(QStringLiteral("已传大小 / 总大小"))};
    // Addresses of the member pointers, so the loop can fill them in. The three arrays share one
    // order: index 1, for example, is the speed caption, m_speedValue and its object name.
    QLabel **values[] = {&m_files, &m_speedValue, &m_eta, &m_bytes};
    const char *valueNames[] = {"transferFilesValue", "transferSpeedValue", "transferEtaValue", "transferBytesValue"};
    for (int column = 0; column < 4; ++column) {
        QLabel *caption = plainLabel(panel, QStringLiteral("color: #64748b; font-size: 11px; font-weight: 500;"));
        caption->setText(captions[column]);
        *values[column] = plainLabel(panel, QStringLiteral("color: #0f172a; font-size: 13px; font-weight: bold;"));
        (*values[column])->setObjectName(QLatin1String(valueNames[column]));
        grid->addWidget(caption, 0, column);
        grid->addWidget(*values[column], 1, column);
    }
    return panel;
}

void TransferProgressWidget::setTitle(const QString &text, const char *colour)
{
    m_title->setText(text);
    setTitleColour(colour);
}

// setStyleSheet replaces the label's whole sheet, so the font rules are repeated here along with
// the colour.
void TransferProgressWidget::setTitleColour(const char *colour)
{
    m_title->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: bold; color: %1;").arg(QLatin1String(colour)));
}

void TransferProgressWidget::showBadge(Badge badge, const QString &text)
{
    // Remembered so that setQueueCount can tell its own badge from the others before hiding it.
    m_badge = badge;
    m_badgeLabel->setText(text);
    switch (badge) {
    case Badge::Skip: m_badgeLabel->setStyleSheet(badgeStyle("#ecfdf5", "#047857")); break;
    case Badge::Verified: m_badgeLabel->setStyleSheet(badgeStyle("#f0fdf4", "#15803d")); break;
    case Badge::Mismatch: m_badgeLabel->setStyleSheet(badgeStyle("#fef2f2", "#b91c1c")); break;
    case Badge::Queue: m_badgeLabel->setStyleSheet(badgeStyle("#ede9fe", "#6d28d9")); break;
    // Covers the resume badge, in the same blue the label is built with.
    default: m_badgeLabel->setStyleSheet(badgeStyle("#dbeafe", "#1d4ed8")); break;
    }
    m_badgeLabel->show();
}

void TransferProgressWidget::setPauseLook(bool paused)
{
    m_pause->setText(paused ? LanguageManager::text(QStringLiteral("继续")) : LanguageManager::text(QStringLiteral("暂停")));
    m_pause->setStyleSheet(paused ? PauseBlueStyle : PauseOrangeStyle);
}

// Back to the idle look, with all buttons and the badge hidden.
void TransferProgressWidget::reset()
{
    m_mode = Idle;
    m_paused = false;
    // Forgets the last folder, so onOpenFolderClicked has nothing to open until another transfer
    // completes.
    m_completedDir.clear();
    // An empty running title tells setPaused that there is no transfer title to restore.
    m_runningTitle.clear();
    m_speed.reset();
    setTitle(LanguageManager::text(QStringLiteral("就绪")), IdleColour);
    m_detail->setText(LanguageManager::text(QStringLiteral("选择目标设备并添加文件即可开始传输")));
    m_bar->setValue(0);
    m_percent->setText(QStringLiteral("0%"));
    m_files->setText(QStringLiteral("0 / 0"));
    m_speedValue->setText(QStringLiteral("0 B/s"));
    m_eta->setText(QStringLiteral("--:--"));
    m_bytes->setText(QStringLiteral("0 B / 0 B"));
    m_badgeLabel->hide();
    m_pause->hide();
    m_cancel->hide();
    m_openFolder->hide();
}

// Any mode other than Sending is treated as Receiving.
void TransferProgressWidget::startTransfer(int mode, const QString &deviceName)
{
    const bool sending = mode == Sending;
    m_mode = sending ? Sending : Receiving;
    m_paused = false;
    m_speed.reset();
    // Kept as well as shown, because pausing overwrites the title and resuming needs it back.
    m_runningTitle = (sending ? LanguageManager::text(QStringLiteral("● 正在向 [%1] 发送文件..."))
                              : LanguageManager::text(QStringLiteral("● 正在接收来自 [%1] 的文件...")))
                         .arg(deviceName);
    setTitle(m_runningTitle, RunningColour);
    m_detail->setText(LanguageManager::text(QStringLiteral("准备中...")));
    m_bar->setValue(0);
    m_percent->setText(QStringLiteral("0%"));
    m_badgeLabel->hide();
    setPauseLook(false);
    // Pausing is offered to the sending side only.
    m_pause->setVisible(sending);
    // Undoes what onCancelClicked did to the button in an earlier transfer.
    m_cancel->setEnabled(true);
    m_cancel->setText(LanguageManager::text(QStringLiteral("取消传输")));
    m_cancel->show();
    m_openFolder->hide();
}

void TransferProgressWidget::updateProgress(int currentFileIndex, int totalFiles, const QString &currentFileName,
                                            qint64 fileBytesDone, qint64 fileBytesTotal, qint64 bytesDone, qint64 bytesTotal)
{
    Q_UNUSED(fileBytesDone)
    Q_UNUSED(fileBytesTotal)
    m_speed.update(bytesDone, bytesTotal);
    m_detail->setText(LanguageManager::text(QStringLiteral("正在传输: %1")).arg(currentFileName));
    m_files->setText(QStringLiteral("%1 / %2").arg(currentFileIndex).arg(totalFiles));
    // Both strings are read after update() has taken in the new byte counts.
    m_speedValue->setText(m_speed.speedString());
    m_eta->setText(m_speed.etaString());
    m_bytes->setText(QStringLiteral("%1 / %2").arg(SpeedCalculator::formatSize(bytesDone), SpeedCalculator::formatSize(bytesTotal)));
    // With no known total there is nothing to divide by; the bar and percentage keep their last
    // values while the texts above are already updated.
    if (bytesTotal <= 0)
        return;
    // Byte counts past 2^31 are common; a 64-bit product never overflows below 2^56 bytes.
    const int percent = int(std::clamp<qint64>(bytesDone * 100 / bytesTotal, 0, 100));
    // The division rounds down: 512 of 2048 bytes gives 25, and 999 of 1000 gives 99, so 100
    // appears only once the count reaches the total.
    m_bar->setValue(percent);
    m_percent->setText(QStringLiteral("%1%").arg(percent));
}

// Applies the state the owner reports; it emits nothing, so calling it from a pauseToggled handler
// cannot loop.
void TransferProgressWidget::setPaused(bool paused)
{
    m_paused = paused;
    if (paused) {
        setTitle(LanguageManager::text(QStringLiteral("● 已暂停发送（可点击继续恢复）")), PausedColour);
        // Stands until the next updateProgress writes a measured speed again.
        m_speedValue->setText(LanguageManager::text(QStringLiteral("0 B/s (已暂停)")));
    } else if (!m_runningTitle.isEmpty()) {
        setTitle(m_runningTitle, RunningColour);
    } else {
        // No title was stored, so the present text stays and only its colour changes.
        setTitleColour(RunningColour);
    }
    setPauseLook(paused);
}

// Sets the bar to full by itself, which also covers a transfer with a total of 0 bytes, where
// updateProgress never moves it. The badge is left alone, so an integrity result stays readable.
void TransferProgressWidget::setCompleted(const QString &savedDir)
{
    setTitle(LanguageManager::text(QStringLiteral("● 传输完成")), CompletedColour);
    m_detail->setText(LanguageManager::text(QStringLiteral("所有文件均已成功传输")));
    m_bar->setValue(100);
    m_percent->setText(QStringLiteral("100%"));
    m_speedValue->setText(QStringLiteral("0 B/s"));
    m_eta->setText(QStringLiteral("00:00"));
    m_pause->hide();
    m_cancel->hide();
    // An empty folder means there is nothing to open, and the button is then not shown.
    m_completedDir = savedDir;
    if (!savedDir.isEmpty())
        m_openFolder->show();
}

// Leaves the bar, figures and badge as they were, showing how far the transfer got.
void TransferProgressWidget::setFailed(const QString &errorMessage)
{
    setTitle(LanguageManager::text(QStringLiteral("● 传输失败")), FailedColour);
    m_detail->setText(LanguageManager::text(QStringLiteral("错误原因: %1")).arg(errorMessage));
    m_pause->hide();
    m_cancel->hide();
}

// An empty reason is shown as a cancellation by the user; any other text is shown as given. Unlike
// a failure, this also removes the badge.
void TransferProgressWidget::setCancelled(const QString &reason)
{
    setTitle(LanguageManager::text(QStringLiteral("● 传输已中断")), PausedColour);
    m_detail->setText(reason.isEmpty() ? LanguageManager::text(QStringLiteral("用户取消了传输")) : reason);
    m_badgeLabel->hide();
    m_pause->hide();
    m_cancel->hide();
}

void TransferProgressWidget::setIntegrityResult(const QString &fileName, bool ok)
{
    Q_UNUSED(fileName)
    if (ok)
        showBadge(Badge::Verified, LanguageManager::text(QStringLiteral("✓ SHA-256 校验通过")));
    else
        showBadge(Badge::Mismatch, LanguageManager::text(QStringLiteral("⚠ 完整性校验不匹配")));
}

// A skipped file is reported by name only and resumeOffset is ignored; otherwise the offset is
// shown as the size already passed over.
void TransferProgressWidget::showFastTransferInfo(const QString &fileName, qint64 resumeOffset, bool skipped)
{
    if (skipped) {
        showBadge(Badge::Skip, LanguageManager::text(QStringLiteral("极速秒传")));
        m_detail->setText(LanguageManager::text(QStringLiteral("秒传已跳过完整文件: %1")).arg(fileName));
        return;
    }
    showBadge(Badge::Resume, LanguageManager::text(QStringLiteral("断点续传已激活")));
    // The two-argument arg() fills both places in one pass, so a file name that contains "%2" is
    // not itself replaced.
    m_detail->setText(LanguageManager::text(QStringLiteral("断点续传: %1 已跳过 %2，从断点处继续高速传输..."))
                          .arg(fileName, SpeedCalculator::formatSize(resumeOffset)));
}

// A count of 3 shows the queue badge over whatever was there. A count of 0 hides the label only if
// the queue badge was the last one set, so a verified badge survives an emptied queue.
void TransferProgressWidget::setQueueCount(int count)
{
    if (count >= 1)
        showBadge(Badge::Queue, LanguageManager::text(QStringLiteral("队列排队中: %1 个任务")).arg(count));
    else if (m_badge == Badge::Queue)
        m_badgeLabel->hide();
}

void TransferProgressWidget::onCancelClicked()
{
    // Blocks a second click while the cancel is under way. The button is changed before the signal
    // goes out, so a directly connected slot that calls setCancelled or startTransfer has the last
    // word on its state.
    m_cancel->setEnabled(false);
    m_cancel->setText(LanguageManager::text(QStringLiteral("正在取消...")));
    m_pause->hide();
    Q_EMIT cancelClicked();
}

void TransferProgressWidget::onOpenFolderClicked()
{
    // fromLocalFile treats the text as a path, so a folder name with a space or "#" is not misread
    // as URL syntax.
    if (!m_completedDir.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_completedDir));
}
