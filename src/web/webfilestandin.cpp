// Stand-ins for the file replies (serveFile, the preview page, the short-link page)
// while their implementation is on its way from another branch: just enough for the
// share and short-link routes to run. Removed when the real ones are merged.
#include "web/webtemplate.h"
#include "web/webtransferserver.h"

#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QUrl>

void WebTransferServer::serveFile(QTcpSocket *socket, const QString &filePath, const QString &, bool asAttachment,
                                  bool headOnly)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        sendText(socket, HttpStatus::InternalError, QStringLiteral("Cannot open file"));
        return;
    }
    const QByteArray disposition = asAttachment
        ? "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(QFileInfo(filePath).fileName())
        : QByteArray("inline");
    const QByteArray body = file.readAll();
    const QByteArray reply =
        HttpResponse::buffered(HttpStatus::Ok, "application/octet-stream", body, {{"Content-Disposition", disposition}});
    socket->write(headOnly ? reply.left(reply.size() - body.size()) : reply);
    socket->disconnectFromHost();
}

QString WebTransferServer::buildPreviewPage(const QString &, const QString &, const QFileInfo &file, const QString &)
{
    return QStringLiteral("<html><body>%1</body></html>").arg(file.fileName().toHtmlEscaped());
}

std::optional<QString> WebTemplate::shareTokenPage(const QString &token, const QString &displayName, bool isSingleFile)
{
    QFile file(QStringLiteral(":/web/share_token.html"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QString page = QString::fromUtf8(file.readAll());
    page.replace(QLatin1String("{{TOKEN}}"), token.toHtmlEscaped())
        .replace(QLatin1String("{{DISPLAY_NAME}}"), displayName.toHtmlEscaped())
        .replace(QLatin1String("{{IS_SINGLE_FILE}}"), isSingleFile ? QLatin1String("true") : QLatin1String("false"));
    return page;
}
