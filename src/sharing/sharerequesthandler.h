#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <memory>

#include "protocol/transferprotocol.h"
#include "transfer/transferreceiver.h"

class QTcpSocket;
class ShareManager;

// Serves the share requests that reach the peer port: ListShares, ListDirectory,
// DownloadRequest and ThumbnailRequest, one request per connection, every answer a
// plain frame. The receiver hands the connection over with its first request frame
// (bytes after it are dropped) and forgets it; from then on the handler owns the
// socket:
//  - share list, listing, refused download: answered, then closed gracefully;
//  - granted download: the DownloadManifest is written and the connection passes to a
//    ShareStreamSession (a child of the handler's parent), withdrawn with the
//    registry's refusal when the share is stopped;
//  - thumbnails: images are made on the global thread pool in request order, each
//    frame written back on this thread while the connection lives, then closed. A
//    refused request (password, share, no usable path) is closed without a frame.
// Passwords are checked under the registry's guard against the peer's address: a
// listing or download from an address that guessed too often is refused with
// ShareManager::lockedOutText().
// The handler deletes itself when its connection is done; it never outlives its
// parent (the receiver).
//
// attach() is how a receiver comes to serve the registry: it hands share requests
// here and asks the registry where drop-box uploads go.
class ShareRequestHandler : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultThumbnailWidth = 180;
    static constexpr int DefaultThumbnailHeight = 120;
    // Requested sizes are clamped into this range.
    static constexpr int MinThumbnailSide = 16;
    static constexpr int MaxThumbnailSide = 1024;
    // Paths beyond this many in one request are not served.
    static constexpr int MaxThumbnailPaths = 4096;

    // The receiver serves registry (null: ShareManager::instance()), which must outlive
    // it: its share requests and its drop-box uploads.
    static void attach(TransferReceiver *receiver, ShareManager *registry = nullptr);
    // Where a drop-box upload announced by manifest from address goes in registry, or
    // its refusal.
    static TransferReceiver::DropBoxTarget dropBoxTarget(ShareManager *registry,
                                                         const TransferProtocol::TransferManifest &manifest,
                                                         const QString &address);

    // Takes the socket over and answers the request. registry null:
    // ShareManager::instance(). Returns the handler, which may already be scheduled
    // for deletion when the request was answered at once.
    static ShareRequestHandler *serve(QTcpSocket *socket, TransferProtocol::PacketType type,
                                      const QByteArray &payload, QObject *parent, ShareManager *registry = nullptr);

    ~ShareRequestHandler() override;

private:
    struct ThumbnailChannel;

    ShareRequestHandler(QTcpSocket *socket, ShareManager *registry, QObject *parent);

    void handle(TransferProtocol::PacketType type, const QByteArray &payload);
    void answerShareList();
    void answerListing(const QJsonObject &request);
    void answerDownload(const QJsonObject &request);
    void startThumbnails(const QJsonObject &request);

    // Writes a frame now (plain) when the connection is still up.
    void send(TransferProtocol::PacketType type, const QByteArray &payload);
    void sendFrame(const QByteArray &frame);
    // Closes gracefully once everything has been written.
    void finish();
    void onGone();

    QPointer<QTcpSocket> m_socket;
    const QString m_address; // whom wrong passwords count against
    ShareManager *const m_registry;
    std::shared_ptr<ThumbnailChannel> m_thumbnails;
    bool m_done = false;
};
