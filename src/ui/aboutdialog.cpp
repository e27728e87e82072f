/*
 * Builds the about window once, in the constructor, from top to bottom: logo with name and
 * tagline, version card, three action buttons, and a footer with links and the close button. The
 * builders return layouts or widgets that the constructor stacks. Update checks and the changelog
 * are only passed on through the dialog's own signals, while the homepage button and the footer
 * links share m_openUrl.
 */
#include "ui/aboutdialog.h"

#include "app/appinfo.h"
#include "app/languagemanager.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSysInfo>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Shared by the buttons from rowButton; the close button in the footer carries its own style, so a
// change here does not reach it.
const QString RowButtonStyle = QStringLiteral(
    "QPushButton { border: 1px solid #cbd5e1; background: #ffffff; border-radius: 6px; padding: 6px 12px; "
    "font-size: 12px; font-weight: 500; }QPushButton:hover { background: #f8fafc; color: #2563eb; }");

// Plain text is forced because QLabel otherwise guesses the format, and a text that looks like
// markup would be rendered as such. A caller that wants links has to switch the format afterwards,
// as buildFooter does.
QLabel *centredLabel(const QString &text, const QString &style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(style);
    return label;
}

// The parent owns the button; the caller still has to name it, connect it and add it to a layout.
QPushButton *rowButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setStyleSheet(RowButtonStyle);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

AboutDialog::AboutDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(LanguageManager::text(QStringLiteral("关于 Halcyonbridge")));
    setWindowIcon(QIcon(QStringLiteral(":/app_icon.png")));
    // Removes the "?" button that Windows may put in a dialog's title bar.
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFixedWidth(460);
    // The class selector keeps the white background to the dialog itself instead of passing it to
    // every child widget.
    setStyleSheet(QStringLiteral("AboutDialog { background-color: #ffffff; }"));

    auto *layout = new QVBoxLayout(this);
    // The window takes the layout's size hint and cannot be resized by the user, so its height
    // follows the content, such as a tagline that wraps to more lines in another language.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->setContentsMargins(28, 28, 28, 24);
    layout->setSpacing(18);
    // The builders return layouts without a parent, and addLayout takes ownership of them. The
    // widgets inside are created with a parent of their own, since a layout does not own widgets.
    layout->addLayout(buildHeader());
    layout->addWidget(buildInfoCard());
    layout->addLayout(buildButtons());
    layout->addLayout(buildFooter());
}

QString AboutDialog::architectureText()
{
    // This is the architecture the program was built for, not that of the machine: a 32-bit x86
    // build on 64-bit Windows shows x86. Names without a short form here, such as arm64, are
    // returned unchanged.
    const QString arch = QSysInfo::buildCpuArchitecture();
    if (arch == QLatin1String("x86_64"))
        return QStringLiteral("x64");
    if (arch == QLatin1String("i386"))
        return QStringLiteral("x86");
    return arch;
}

QLayout *AboutDialog::buildHeader()
{
    auto *header = new QVBoxLayout;
    header->setSpacing(10);

    // At least twice its size, so it stays sharp when the window moves to a denser screen.
    const qreal scale = std::max<qreal>(qGuiApp ? qGuiApp->devicePixelRatio() : 1, 2);
    // Side in device pixels: a screen ratio of 1 or 1.25 is raised to 2 and gives 104, a ratio of
    // 3 gives 156.
    const int side = qRound(52 * scale);
    QPixmap logo = QPixmap(QStringLiteral(":/app_icon.png"))
                       .scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Makes the 104 pixels at ratio 2 count as 52 logical ones, which fits the label; without it
    // the logo would be drawn too large and cut off.
    logo.setDevicePixelRatio(scale);
    auto *logoLabel = new QLabel(this);
    logoLabel->setObjectName(QStringLiteral("aboutLogo"));
    logoLabel->setFixedSize(52, 52);
    logoLabel->setPixmap(logo);
    logoLabel->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    header->addWidget(logoLabel, 0, Qt::AlignHCenter);
    header->addSpacing(4);

    header->addWidget(centredLabel(AppInfo::NAME,
                                   QStringLiteral("font-size: 20px; font-weight: 800; color: #0f172a; "
                                                  "background: transparent; padding: 2px 0;"),
                                   this));
    QLabel *tagline = centredLabel(LanguageManager::instance()->translate(AppInfo::TAGLINE),
                                   QStringLiteral("font-size: 12px; color: #64748b; background: transparent;"), this);
    tagline->setWordWrap(true);
    // With the 28 pixel margins on both sides this makes 404 + 56 = 460, the width set in the
    // constructor. Change the three together.
    tagline->setFixedWidth(404);
    header->addWidget(tagline, 0, Qt::AlignHCenter);
    return header;
}

QWidget *AboutDialog::buildInfoCard()
{
    auto *card = new QFrame(this);
    // The style below selects by this name, so the two must stay equal. QLabel derives from
    // QFrame, so a plain QFrame selector would also draw the border around the labels inside the
    // card.
    card->setObjectName(QStringLiteral("aboutCard"));
    card->setStyleSheet(
        QStringLiteral("QFrame#aboutCard { background-color: #f8fafc; border: 1px solid #e2e8f0; border-radius: 10px; }"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(18, 14, 18, 14);
    cardLayout->setSpacing(10);

    auto *row = new QHBoxLayout;
    auto *caption = new QLabel(LanguageManager::text(QStringLiteral("当前版本:")), card);
    caption->setStyleSheet(QStringLiteral("color: #475569; font-weight: 500; background: transparent;"));
    row->addWidget(caption);
    // The pattern is translated before it is filled, so a translation may reorder the
    // placeholders. The three values go in with one arg() call, which keeps a "%1" inside a value
    // from being replaced in turn.
    m_versionLabel = new QLabel(LanguageManager::text(QStringLiteral("v%1 (%2 架构 / 构建于 %3)"))
                                    .arg(AppInfo::VERSION, architectureText(), AppInfo::BUILD_DATE),
                                card);
    m_versionLabel->setObjectName(QStringLiteral("aboutVersionLabel"));
    m_versionLabel->setStyleSheet(QStringLiteral("color: #0f172a; font-weight: 600; background: transparent;"));
    row->addWidget(m_versionLabel);
    // Takes up the spare width, so that caption and version stay side by side at the left.
    row->addStretch();
    cardLayout->addLayout(row);
    return card;
}

QLayout *AboutDialog::buildButtons()
{
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    QPushButton *check = rowButton(LanguageManager::text(QStringLiteral("检查新版本")), this);
    check->setObjectName(QStringLiteral("aboutCheckUpdateButton"));
    // The click leaves as a signal of the dialog; whoever opened it has to connect this one and
    // the changelog's for the buttons to have an effect.
    connect(check, &QPushButton::clicked, this, &AboutDialog::checkUpdateRequested);
    QPushButton *changelog = rowButton(LanguageManager::text(QStringLiteral("更新日志")), this);
    changelog->setObjectName(QStringLiteral("aboutChangelogButton"));
    connect(changelog, &QPushButton::clicked, this, &AboutDialog::openChangelogRequested);
    QPushButton *homepage = rowButton(LanguageManager::text(QStringLiteral("访问官网")), this);
    homepage->setObjectName(QStringLiteral("aboutHomepageButton"));
    // m_openUrl is read at the click, not when connecting, so a function assigned after
    // construction is the one used. It must not be empty by then.
    connect(homepage, &QPushButton::clicked, this, [this] { m_openUrl(QUrl(AppInfo::HOMEPAGE_URL)); });
    row->addWidget(check);
    row->addWidget(changelog);
    row->addWidget(homepage);
    return row;
}

QLayout *AboutDialog::buildFooter()
{
    auto *footer = new QVBoxLayout;
    footer->setSpacing(6);

    // Only the host is shown as the link's text, without scheme or path. The address needs a
    // scheme: without one, host() is empty and the link would have no text to click.
    const QString host = QUrl(AppInfo::HOMEPAGE_URL).host(QUrl::FullyDecoded);
    // %1 is the homepage target and %3 its visible text, while %2 serves as both target and text
    // of the mail link. The values are escaped because a quote or an ampersand in them would break
    // the markup.
    const QString links =
        QStringLiteral("<a href=\"%1\" style=\"color:#2563eb;text-decoration:none;\">%3</a> &nbsp;·&nbsp; "
                       "<a href=\"mailto:%2\" style=\"color:#2563eb;text-decoration:none;\">%2</a>")
            .arg(AppInfo::HOMEPAGE_URL.toHtmlEscaped(), AppInfo::SUPPORT_EMAIL.toHtmlEscaped(), host.toHtmlEscaped());
    QLabel *linksLabel =
        centredLabel(links, QStringLiteral("color: #64748b; font-size: 11px; background: transparent;"), this);
    linksLabel->setObjectName(QStringLiteral("aboutLinksLabel"));
    // Overrides the plain text set by centredLabel, which would show the tags literally.
    linksLabel->setTextFormat(Qt::RichText);
    linksLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // QLabel does not open links itself unless told to, and emits linkActivated instead. Both the
    // homepage and the mailto link arrive here, so m_openUrl has to cope with either scheme.
    connect(linksLabel, &QLabel::linkActivated, this, [this](const QString &link) { m_openUrl(QUrl(link)); });
    footer->addWidget(linksLabel);

    footer->addWidget(centredLabel(AppInfo::COPYRIGHT,
                                   QStringLiteral("color: #94a3b8; font-size: 11px; background: transparent;"), this));
    footer->addSpacing(4);

    auto *close = new QPushButton(LanguageManager::text(QStringLiteral("关闭")), this);
    close->setObjectName(QStringLiteral("aboutCloseButton"));
    close->setFixedSize(90, 32);
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid #cbd5e1; background: #ffffff; border-radius: "
                                        "6px; font-weight: 500; }QPushButton:hover { background: #f1f5f9; }"));
    // Closes with the Accepted result, whereas Escape rejects the dialog; a caller should not read
    // a choice into the difference.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(close, 0, Qt::AlignHCenter);
    return footer;
}
