/*
 * Fetches the update manifest and turns the reply into a single outcome signal. checkForUpdates
 * sends the request, takeBody collects the bytes under a size cap, and onReplyFinished passes a
 * complete body to handleManifest, which first compares versions and then vets the download
 * address. Failures from the network, the size cap or the content all leave through fail. One
 * check runs at a time, held by m_checking and m_reply, and m_manualPending remembers whether a
 * user asked for it.
 */
#include "ui/updatechecker.h"

#include "app/appinfo.h"
#include "app/languagemanager.h"
#include "ui/uilogging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace {

// The installer types each platform's manifest member may offer.
QStringList installerSuffixes(UpdateChecker::Platform platform)
{
    if (platform == UpdateChecker::Platform::Windows)
        return {QStringLiteral(".exe")};
    return {QStringLiteral(".deb"), QStringLiteral(".AppImage")};
}

QString parseFailureMessage()
{
    return LanguageManager::text(QStringLiteral("更新信息解析异常，请稍后重试！"));
}

// A "." or ".." segment left after decoding came from an encoded separator (%2F, %5C):
// the browser or the server may still climb with it.
bool hasDotSegment(const QString &decodedPath)
{
    // Splits on backslashes as well as slashes. After decoding, "/halcyonbridge/..%2Fother.exe"
    // gives the segments "", "halcyonbridge", ".." and "other.exe", so it is caught here.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList segments = decodedPath.split(separators);
    return segments.contains(QStringLiteral(".")) || segments.contains(QStringLiteral(".."));
}

} // namespace

UpdateChecker *UpdateChecker::instance()
{
    // Created on the first call, and as a QObject it belongs to the thread that makes that call.
    static UpdateChecker checker;
    return &checker;
}

UpdateChecker::UpdateChecker()
    : UpdateChecker(Options())
{
}

// m_officialHost is worked out from m_options, which works because the class declares m_options
// first; members are initialised in declaration order, not in the order of this list.
UpdateChecker::UpdateChecker(Options options, QObject *parent)
    : QObject(parent)
    , m_updateUrl(AppInfo::updateUrl())
    , m_network(new QNetworkAccessManager(this))
    , m_options(std::move(options))
    , m_officialHost(m_options.officialHost.isEmpty() ? QUrl(AppInfo::UPDATE_URL).host(QUrl::FullyDecoded)
                                                      : m_options.officialHost)
{
    qRegisterMetaType<UpdateInfo>();
}

UpdateChecker::~UpdateChecker() = default;

UpdateChecker::Platform UpdateChecker::currentPlatform()
{
#ifdef Q_OS_WIN
    return Platform::Windows;
#else
    return Platform::Linux;
#endif
}

QString UpdateChecker::platformMember(Platform platform)
{
    return platform == Platform::Windows ? QStringLiteral("win") : QStringLiteral("linux");
}

void UpdateChecker::checkForUpdates(bool isManual)
{
    // Set before the early return, so a user's click during a silent check is not lost: no second
    // request goes out, and the running one reports with isManual true.
    m_manualPending = m_manualPending || isManual;
    if (m_checking)
        return; // merged: the running check reports for both
    // Set before the signal, so a slot that calls checkForUpdates again is merged instead of
    // starting a second request.
    m_checking = true;
    Q_EMIT checkStarted();

    QNetworkRequest request{QUrl(m_updateUrl)};
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Halcyonbridge-Client/%1").arg(AppInfo::VERSION));
    // A redirect is followed only while scheme, host and port stay the same; otherwise the request
    // ends with an error and goes through fail.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(m_options.transferTimeoutMs);
    request.setSslConfiguration(m_options.sslConfiguration);

    // Both are left over from the previous check. A flag still set from an oversized manifest
    // would make takeBody refuse the new reply at once.
    m_body.clear();
    m_bodyTooLarge = false;
    m_reply = m_network->get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, &UpdateChecker::onReplyReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateChecker::onReplyFinished);
    qCDebug(lcUi).noquote() << "[UpdateChecker] checking" << m_updateUrl;
}

bool UpdateChecker::takeBody(QNetworkReply *reply)
{
    if (m_bodyTooLarge)
        return false;
    // Asks for at most one byte beyond the cap, which is enough to tell "full" from "too large".
    // With a cap of 1048576 and 1048000 bytes held, up to 577 are read: a total of 1048576 passes,
    // 1048577 does not.
    m_body += reply->read(m_options.maxManifestBytes + 1 - m_body.size());
    if (m_body.size() <= m_options.maxManifestBytes)
        return true;
    m_bodyTooLarge = true;
    m_body.clear();
    return false;
}

void UpdateChecker::onReplyReadyRead()
{
    if (m_reply && !takeBody(m_reply)) {
        qCWarning(lcUi) << "[UpdateChecker] manifest over" << m_options.maxManifestBytes << "bytes, stopped";
        // Aborting makes the reply emit finished, so onReplyFinished reports the failure and
        // clears m_reply. Nothing after this call may rely on m_reply.
        m_reply->abort();
    }
}

void UpdateChecker::onReplyFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // The state is reset before any outcome is emitted, so a slot reacting to the outcome can
    // start a new check. isManual is copied first because the flag is cleared here too.
    m_reply = nullptr;
    const bool isManual = m_manualPending;
    m_manualPending = false;
    m_checking = false;
    // Deleted later, not now, because this code runs inside a signal of the reply itself.
    reply->deleteLater();

    // Has to come before the error test: the abort for an oversized body also ends as
    // OperationCanceledError and would be reported as a timeout.
    if (m_bodyTooLarge) {
        fail(parseFailureMessage(), isManual);
        return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError) {
        // A transfer timeout makes Qt abort the request, which can surface as a cancelled
        // operation instead of TimeoutError, so both count as timeouts.
        const bool timedOut = error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError;
        fail(timedOut ? LanguageManager::text(QStringLiteral("检查更新网络超时，请检查网络！")) : reply->errorString(),
             isManual);
        return;
    }
    // Picks up bytes that arrived after the last readyRead; they can still push the body over the
    // cap.
    if (!takeBody(reply)) {
        fail(parseFailureMessage(), isManual);
        return;
    }
    handleManifest(m_body, isManual);
    m_body.clear();
}

void UpdateChecker::handleManifest(const QByteArray &body, bool isManual)
{
    // Broken JSON, a root that is not an object or a missing platform member all end up as empty
    // objects. The version text is then empty, parseVersion returns the null version, and the
    // check fails below.
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    const QString member = platformMember(m_options.platform);
    const QJsonObject source = root.value(member).toObject();

    QString versionText = source.value(QStringLiteral("version")).toString().trimmed();
    if (versionText.startsWith(QLatin1Char('v'), Qt::CaseInsensitive))
        versionText.remove(0, 1);
    const QVersionNumber offered = parseVersion(versionText);
    if (offered.isNull() || !root.contains(member)) {
        fail(parseFailureMessage(), isManual);
        return;
    }
    const QVersionNumber current = parseVersion(AppInfo::VERSION);
    // Trailing zeros are dropped first, since QVersionNumber ranks 1.2.0 above 1.2; normalised,
    // the two are equal and no update is offered. An older version on the server also counts as up
    // to date.
    if (QVersionNumber::compare(offered.normalized(), current.normalized()) <= 0) {
        qCDebug(lcUi).noquote() << "[UpdateChecker] offered" << versionText << "is not newer";
        Q_EMIT alreadyLatest(isManual);
        return;
    }

    const QString urlText = source.value(QStringLiteral("url")).toString().trimmed();
    // Checked only once the version is known to be newer, so a bad address does not turn "up to
    // date" into a failure. Strict parsing rejects a malformed address instead of repairing it,
    // and a missing one is empty and therefore invalid.
    if (!isOfficialDownloadUrl(QUrl(urlText, QUrl::StrictMode))) {
        fail(LanguageManager::text(QStringLiteral("更新下载链接无效。")), isManual);
        return;
    }

    UpdateInfo info;
    info.version = versionText;
    info.downloadUrl = urlText;
    info.releaseDate = source.value(QStringLiteral("date")).toString();
    info.size = source.value(QStringLiteral("size")).toString();
    appendChangelogLines(info.changelog, source.value(QStringLiteral("change")).toArray());
    qCDebug(lcUi).noquote() << "[UpdateChecker] update available:" << info.version;
    Q_EMIT updateAvailable(info, isManual);
}

void UpdateChecker::fail(const QString &message, bool isManual)
{
    qCWarning(lcUi).noquote() << "[UpdateChecker] check failed:" << message;
    Q_EMIT checkFailed(message, isManual);
}

QVersionNumber UpdateChecker::parseVersion(const QString &text)
{
    // fromString alone lets strtoull-style signs and blanks into a segment.
    static const QRegularExpression digitsAndDots(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    if (!digitsAndDots.match(text).hasMatch())
        return {};
    qsizetype suffixIndex = -1;
    const QVersionNumber version = QVersionNumber::fromString(text, &suffixIndex);
    // The whole text must have been used. In "1.99999999999" the second segment does not fit an
    // int, so parsing stops after "1" and the result is the null version, not 1.
    return suffixIndex == text.size() ? version : QVersionNumber();
}

bool UpdateChecker::isSafeHttpsUrl(const QUrl &url)
{
    // QUrl lower-cases the scheme, so the exact comparison is enough. User info is refused because
    // text before an "@" can read like the host while the real host follows it.
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host(QUrl::FullyDecoded).isEmpty()
        && url.userInfo().isEmpty();
}

bool UpdateChecker::isOfficialDownloadUrl(const QUrl &url) const
{
    // A missing port counts as 443, so it may be left out or written as 443; 8443 is refused.
    if (!isSafeHttpsUrl(url) || url.host(QUrl::FullyDecoded) != m_officialHost || url.port(443) != 443)
        return false;
    // Plain dot segments are resolved before the prefix test: "/halcyonbridge/../other.exe"
    // becomes "/other.exe" and is refused below.
    const QString path = url.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded);
    if (hasDotSegment(path))
        return false;
    for (const QString &suffix : installerSuffixes(m_options.platform)) {
        if (!path.endsWith(suffix, Qt::CaseInsensitive))
            continue;
        const QString installer = QStringLiteral("/halcyonbridge") + suffix;
        // For Windows, "/Halcyonbridge.exe" matches the first form in any case and
        // "/halcyonbridge/1.3/setup.exe" the second, whose folder name must be lower-case.
        // "/setup.exe" matches neither.
        return path.compare(installer, Qt::CaseInsensitive) == 0 || path.startsWith(QLatin1String("/halcyonbridge/"));
    }
    return false;
}

void UpdateChecker::appendChangelogLines(QStringList &lines, const QJsonArray &array)
{
    for (const QJsonValue &value : array) {
        // An entry that is not a string converts to an empty one and is skipped like a blank line.
        const QString line = value.toString().trimmed();
        if (!line.isEmpty())
            lines << line;
    }
}
