/*
 * Builds the changelog window from a table of releases compiled into the program. The constructor
 * walks that table, translates its texts into the current language and hands them to
 * createVersionCard, which lays out one card per release inside a scroll area. Tags get their
 * colours by comparing translated texts, so a card must be built in the same language its entries
 * were translated into. Nothing is refreshed after construction: a change of language shows in the
 * next dialog that is made.
 */
#include "ui/changelogdialog.h"

#include "app/languagemanager.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The CJK face stands in where the Windows UI font is not installed.
const QString FontFamilyStyle = QStringLiteral("font-family: 'Microsoft YaHei UI', 'Noto Sans CJK SC';");
// Labels on a card show the card's white, not the window's grey.
const QString OnCard = QStringLiteral("background: transparent; ");

// Texts stay UTF-8 source strings here and are translated each time a dialog is built, so the
// table, which is made once, is not tied to the language of its first use. The version is shown
// untranslated.
struct Release
{
    const char *version;
    const char *badge;
    bool isCurrent;
    // Must not be null, because the constructor reads its first character to tell whether there is
    // a highlight.
    const char *highlight; // empty: none
    QList<QPair<const char *, const char *>> entries;
};

// The entries use these same constants and tagStyle compares with their translations. A further
// tag would need a case there as well, or it takes the yellow colours of the last branch.
const char *const NewTag = HB_TR_NOOP("新特性");
const char *const ImprovedTag = HB_TR_NOOP("优化");
const char *const FixedTag = HB_TR_NOOP("修复");
const QString ReleaseDate = QStringLiteral("2026-11");

const QList<Release> &releases()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // Cards appear in the order of this list, so a new release belongs at the top and takes over
    // isCurrent from the one below.
    static const QList<Release> list = {
        {"v1.2.1", HB_TR_NOOP("当前版本"), true, "", {}},
        {"v1.2.0", HB_TR_NOOP("历史版本"), false,
         HB_TR_NOOP("全面升级安全防护、超大文件稳定性、跨平台 Web 协同与 6 国多语言体验！"),
         {
             {NewTag, HB_TR_NOOP("新增多语言国际化支持，内置简体中文、繁體中文、English、日本語、Tiếng Việt、한국어 6 种语言一键切换。")},
             {NewTag, HB_TR_NOOP("新增桌面置顶拖放悬浮球，支持直接拖入文件/文件夹直发目标电脑，主窗口与系统托盘均可随时切换显隐。")},
             {NewTag, HB_TR_NOOP("新增剪贴板截图/图片即时同步，支持自适应压缩收发、历史缩略图预览另存及手机 Web 端直接查看。")},
             {NewTag, HB_TR_NOOP("新增专属短链二维码分享 (/s/<token>)、Web 访客审计日志与 IP 黑名单拦截，支持随时撤销外链与拉黑访客。")},
             {NewTag, HB_TR_NOOP("新增可选局域网传输链路加密 (PSK + HMAC-SHA256) 与新设备首次人工信任配对保护。")},
             {NewTag, HB_TR_NOOP("手机 Web 端新增零临时文件流式 ZIP 批量打包下载、WebSocket 实时推送、在线 PDF/文本预览与相册滑动缩放浏览。")},
             {NewTag, HB_TR_NOOP("新增 PC 多设备并发接收会话池、发送任务自动排队、传输暂停/恢复及全局令牌桶限速控制。")},
             {ImprovedTag, HB_TR_NOOP("重构断点续传头尾快速指纹校验 (.vqmz_meta) 与大文件后台异步 SHA-256 校验，消除 4GB/8GB 超大文件传输卡顿。")},
             {ImprovedTag, HB_TR_NOOP("优化局域网发现频率与异步缩略图缓存，统一全应用现代紧凑按钮/标题字号规范并修复高分屏 SVG 渲染模糊。")},
             {FixedTag, HB_TR_NOOP("修复 8GB 超大文件手机扫码下载闪退与 4GB 大视频上传截断卡死问题，加固全链路防目录穿越与防重名覆盖。")},
         }},
        {"v1.1.0", HB_TR_NOOP("历史版本"), false, "",
         {
             {NewTag, HB_TR_NOOP("新增局域网文件夹「投递箱模式 (DropBox)」，支持对端设备反向极速投递与文件收集。")},
             {NewTag, HB_TR_NOOP("新增共享访问独立 PIN 密码安全保护，未授权设备禁止浏览目录与下载投递。")},
             {NewTag, HB_TR_NOOP("新增音视频局域网在线即时流媒体预览与高清多媒体查看器，秒开免等待。")},
             {NewTag, HB_TR_NOOP("新增自动检查新版本、更新日志与关于本软件系统级功能模块。")},
             {ImprovedTag, HB_TR_NOOP("界面图标全面升级为 Google Fonts Material Symbols 矢量图标体系，告别 Emoji 杂色与模糊。")},
             {FixedTag, HB_TR_NOOP("优化高分屏高 DPI 缩放下历史便签时间显示格式及卡片间隔间距。")},
         }},
        {"v1.0.0", HB_TR_NOOP("初始发布"), false,
         HB_TR_NOOP("Halcyonbridge 首个正式版发布，带来极致顺滑的局域网免流量传输体验。"),
         {
             {NewTag, HB_TR_NOOP("局域网设备自发现与零配置免流量直连互传。")},
             {NewTag, HB_TR_NOOP("大文件智能分块、极速秒传与断点续传支持。")},
             {NewTag, HB_TR_NOOP("手机端微信/自带相机扫码免安装 Web 互传。")},
             {NewTag, HB_TR_NOOP("跨设备剪贴板与常用便签毫秒级实时双向同步。")},
             {ImprovedTag, HB_TR_NOOP("Windows 资源管理器鼠标右键快捷一键发送菜单集成。")},
         }},
    };
    return list;
}

// The literals hold Chinese text, hence the explicit UTF-8 decoding before the lookup.
QString translated(const char *source)
{
    return LanguageManager::instance()->translate(QString::fromUtf8(source));
}

// Expects the tag already translated and translates the constants again to compare. A text that
// matches neither of the first two, including a tag translated under another language, ends in the
// yellow branch.
QString tagStyle(const QString &tag)
{
    QString colours;
    if (tag == translated(NewTag))
        colours = QStringLiteral("background-color: #eff6ff; color: #1d4ed8; border: 1px solid #bfdbfe;");
    else if (tag == translated(ImprovedTag))
        colours = QStringLiteral("background-color: #f0fdf4; color: #15803d; border: 1px solid #bbf7d0;");
    else
        colours = QStringLiteral("background-color: #fefce8; color: #a16207; border: 1px solid #fef08a;");
    // No padding at the sides: createVersionCard gives the tag a fixed width and centres its text.
    return colours + QStringLiteral(" border-radius: 4px; padding: 2px 0; font-size: 11px; font-weight: 600; ") + FontFamilyStyle;
}

// Plain text is forced because an entry contains "<token>", which a label left to detect the
// format itself could take for markup and swallow.
QLabel *styledLabel(const QString &text, const QString &objectName, const QString &style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

// An SVG drawn at the display's density, so it stays sharp on dense screens.
QPixmap svgPixmap(const QString &path, int side)
{
    // Never below 1, and 1 when no application object exists. At a ratio of 1.5 a side of 16 gives
    // a pixmap of 24 x 24 pixels, which still takes up 16 x 16 on screen once the ratio is set on
    // it below.
    const qreal ratio = std::max<qreal>(qGuiApp ? qGuiApp->devicePixelRatio() : 1, 1);
    QPixmap pixmap(QSize(side, side) * ratio);
    // A new pixmap has undefined contents, and the SVG need not cover every pixel.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer(path).render(&painter);
    // The painter has to let go of the pixmap before that is changed and returned. The ratio is
    // set only after drawing, so the image is rendered in real pixels and fills all of them.
    painter.end();
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// The box belongs to the card, but the caller still has to put it into the card's layout.
QFrame *buildHighlight(const QString &highlight, QWidget *card)
{
    auto *box = new QFrame(card);
    box->setObjectName(QStringLiteral("highlightBox"));
    // By name, so the labels inside (QFrames too) draw no box of their own.
    box->setStyleSheet(QStringLiteral(
        "QFrame#highlightBox { background-color: #f0fdf4; border: 1px solid #bbf7d0; border-radius: 6px; }"));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);
    auto *icon = new QLabel(box);
    icon->setStyleSheet(OnCard);
    icon->setFixedSize(16, 16);
    icon->setPixmap(svgPixmap(QStringLiteral(":/icons/crown.svg"), 16));
    row->addWidget(icon);
    QLabel *text = styledLabel(highlight, QStringLiteral("highlightLabel"),
                               OnCard + QStringLiteral("color: #15803d; font-size: 12px; font-weight: 600; ") + FontFamilyStyle, box);
    // A long translation grows downwards instead of forcing the card wider than the scroll area.
    text->setWordWrap(true);
    row->addWidget(text, 1);
    return box;
}

} // namespace

ChangelogDialog::ChangelogDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(LanguageManager::text(QStringLiteral("更新历史与版本说明")));
    setWindowIcon(QIcon(QStringLiteral(":/icons/history.svg")));
    // Drops the "?" button that Windows can show in a dialog's title bar.
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    resize(540, 600);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    auto *icon = new QLabel(this);
    icon->setPixmap(QIcon(QStringLiteral(":/icons/history.svg")).pixmap(20, 20));
    header->addWidget(icon);
    header->addWidget(styledLabel(LanguageManager::text(QStringLiteral("版本更新日志 (Changelog)")),
                                  QStringLiteral("changelogTitle"),
                                  QStringLiteral("font-size: 16px; font-weight: bold; color: #0f172a; ") + FontFamilyStyle, this));
    header->addStretch();
    layout->addLayout(header);

    auto *scroll = new QScrollArea(this);
    // The content follows the width of the viewport, which is what makes the wrapped texts in the
    // cards break at the visible edge.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Style sheets pass down to child widgets, so the content is addressed by name: a plain
    // QWidget rule would reach the cards inside too.
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea { background-color: transparent; } QWidget#scrollContent { background-color: transparent; }"));
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("scrollContent"));
    auto *cards = new QVBoxLayout(content);
    // The right margin keeps the cards clear of the vertical scroll bar.
    cards->setContentsMargins(0, 0, 8, 0);
    cards->setSpacing(14);
    for (const Release &release : releases()) {
        // Tags and texts are translated in the same pass that builds the card, which keeps them
        // comparable in tagStyle.
        QList<Entry> entries;
        for (const auto &entry : release.entries)
            entries.append({translated(entry.first), translated(entry.second)});
        // A highlight of "" is passed on as a null string without a lookup, and createVersionCard
        // then leaves the box out.
        cards->addWidget(createVersionCard(content, QString::fromUtf8(release.version), translated(release.badge),
                                           release.isCurrent, ReleaseDate,
                                           *release.highlight ? translated(release.highlight) : QString(), entries));
    }
    // Takes up spare height when the cards do not fill the window, so they keep their natural
    // height at the top.
    cards->addStretch();
    // The scroll area takes ownership of the content, whose layout is complete by now.
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *ok = new QPushButton(LanguageManager::text(QStringLiteral("我知道了")), this);
    ok->setObjectName(QStringLiteral("changelogOkButton"));
    ok->setFixedSize(96, 34);
    ok->setCursor(Qt::PointingHandCursor);
    ok->setStyleSheet(QStringLiteral("QPushButton { border: none; background: #2563eb; color: #ffffff; border-radius: "
                                     "6px; font-weight: bold; font-family: 'Microsoft YaHei UI', 'Noto Sans CJK SC'; }QPushButton:hover "
                                     "{ background: #1d4ed8; }"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
}

// Builds the card from top to bottom: header row, highlight box if there is one, then a row per
// entry. It uses no dialog state, so it can be called without a dialog; the parent owns the card
// and the caller places it in a layout.
QFrame *ChangelogDialog::createVersionCard(QWidget *parent, const QString &version, const QString &badge,
                                           bool isCurrent, const QString &date, const QString &highlight,
                                           const QList<Entry> &entries)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("versionCard"));
    card->setStyleSheet(
        QStringLiteral("QFrame#versionCard { background-color: #ffffff; border: 1px solid #e2e8f0; border-radius: 8px; }"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(10);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(styledLabel(version, QStringLiteral("versionLabel"),
                                  OnCard + QStringLiteral("font-size: 15px; font-weight: bold; color: #0f172a; ") + FontFamilyStyle, card));
    // Only the colours and weight differ; the shape of the badge is added below for both cases.
    const QString badgeStyle = isCurrent
        ? QStringLiteral("background-color: #dbeafe; color: #1e40af; font-size: 11px; font-weight: bold; ")
        : QStringLiteral("background-color: #f1f5f9; color: #475569; font-size: 11px; font-weight: 500; ");
    header->addWidget(styledLabel(badge, QStringLiteral("badgeLabel"),
                                  badgeStyle + QStringLiteral("padding: 2px 8px; border-radius: 4px; ") + FontFamilyStyle, card));
    header->addWidget(styledLabel(date, QStringLiteral("dateLabel"),
                                  OnCard + QStringLiteral("color: #94a3b8; font-size: 11px; ") + FontFamilyStyle, card));
    header->addStretch();
    layout->addLayout(header);

    if (!highlight.isEmpty())
        layout->addWidget(buildHighlight(highlight, card));

    // A release without entries, such as v1.2.1 in the table, ends here, so no empty column adds
    // its spacing below the header.
    if (entries.isEmpty())
        return card;
    auto *column = new QVBoxLayout;
    column->setSpacing(8);
    for (const Entry &entry : entries) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        // Top-aligned by its tag: an aligned row would lose the text's height-for-width.
        QLabel *tag = styledLabel(entry.first, QStringLiteral("tagLabel"), tagStyle(entry.first), card);
        // The same width for each tag lines up the entry texts in one column, whatever the length
        // of the translated tag.
        tag->setFixedWidth(46);
        tag->setAlignment(Qt::AlignCenter);
        row->addWidget(tag, 0, Qt::AlignTop);
        QLabel *text = styledLabel(entry.second, QStringLiteral("entryLabel"),
                                   OnCard + QStringLiteral("color: #334155; font-size: 12px; line-height: 1.5; ") + FontFamilyStyle, card);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        column->addLayout(row);
    }
    layout->addLayout(column);
    return card;
}
