#pragma once

#include "ui/updateinfo.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVersionNumber>

class QJsonArray;
class QNetworkAccessManager;
class QNetworkReply;

// Asks the update service whether a newer version exists: fetches one JSON manifest over
// HTTPS, compares its version with ours and checks the offered download address. Every
// request sent ends in exactly one of updateAvailable, alreadyLatest or checkFailed, each
// carrying whether a manual request was merged into it. Nothing is downloaded or installed.
class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    // Which manifest member is read, and which installer names it may offer.
    enum class Platform { Windows, Linux };

    struct Options
    {
        QString officialHost;                // empty: the host of AppInfo::UPDATE_URL
        Platform platform = currentPlatform();
        QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
        int transferTimeoutMs = 8000;        // without progress
        qint64 maxManifestBytes = 1 << 20;
    };

    static UpdateChecker *instance();
    // The manifest address is AppInfo::updateUrl(), read here.
    explicit UpdateChecker(Options options, QObject *parent = nullptr);
    ~UpdateChecker() override;

    void checkForUpdates(bool isManual);
    bool isChecking() const { return m_checking; }

    static Platform currentPlatform();
    // "win" or "linux": the manifest member for the platform.
    static QString platformMember(Platform platform);
    // Dot-separated non-negative integers and nothing else; otherwise the null version.
    static QVersionNumber parseVersion(const QString &text);
    static bool isSafeHttpsUrl(const QUrl &url);
    bool isOfficialDownloadUrl(const QUrl &url) const;
    static void appendChangelogLines(QStringList &lines, const QJsonArray &array);

Q_SIGNALS:
    void checkStarted();
    void updateAvailable(const UpdateInfo &info, bool isManual);
    void alreadyLatest(bool isManual);
    void checkFailed(const QString &errorMsg, bool isManual);

private:
    UpdateChecker();
    void onReplyReadyRead();
    void onReplyFinished();
    // Appends what the reply has; false once the manifest is over its cap.
    bool takeBody(QNetworkReply *reply);
    void handleManifest(const QByteArray &body, bool isManual);
    void fail(const QString &message, bool isManual);

    QString m_updateUrl;
    bool m_checking = false;
    bool m_manualPending = false;
    QNetworkAccessManager *m_network;
    Options m_options;
    QString m_officialHost;
    QPointer<QNetworkReply> m_reply;
    QByteArray m_body;
    bool m_bodyTooLarge = false;
};
