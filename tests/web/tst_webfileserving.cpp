/*
 * Runs a real web server for each case and checks, byte by byte, how files and buffered replies go
 * out over HTTP. A route added for the tests hands each request to the server's own file serving,
 * or to a session paced by a limiter whose clock the test moves by hand. Short replies are read in
 * one go until the connection closes. Downloads that must be watched while they grow go through
 * StreamClient, which makes progress only while the event loop runs inside serveUntil. Every case
 * gets a fresh server and limiter, and the limiter has to outlive the server.
 */
#include <QtTest>

#include "testfiles.h"
#include "peer/bandwidthlimiter.h"
#include "web/httprequest.h"
#include "transfer/connectionquota.h"
#include "web/webfilesession.h"
#include "webserverfixture.h"
#include "webtestsupport.h"

#include <atomic>

using namespace WebTest;

namespace {

// A reply split into its status line, its headers (names as sent) and its body.
struct Reply
{
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // Splits at the first blank line. If there is none the result stays empty, so a cut-off reply
    // fails on its status line instead of passing by chance. Lines are split at '\n', and trimming
    // takes off the '\r' that is left.
    static Reply parse(const QByteArray &raw)
    {
        Reply reply;
        const qsizetype end = raw.indexOf("\r\n\r\n");
        if (end < 0)
            return reply;
        const QList<QByteArray> lines = raw.left(end).split('\n');
        reply.statusLine = lines.first().trimmed();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            reply.headers.append({lines[i].left(colon), lines[i].mid(colon + 1).trimmed()});
        }
        reply.body = raw.mid(end + 4);
        return reply;
    }
    // Compares names without regard to case and returns the first match. A missing header gives
    // "<absent>" rather than an empty value, so a test can demand that a header was not sent at
    // all.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers) {
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        }
        return "<absent>";
    }
    QList<QByteArray> names() const
    {
        QList<QByteArray> out;
        for (const auto &h : headers)
            out.append(h.first);
        return out;
    }
};

// Reads a download as it arrives, so a test can watch it grow.
class StreamClient
{
public:
    // The request is written before the connection stands; the socket keeps it and sends it once
    // connected. Nothing moves until the event loop runs, so a test can still change the client
    // right after creating it.
    StreamClient(quint16 port, const QByteArray &request)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_raw += m_socket.readAll(); });
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        m_socket.write(request);
    }
    // Counts what came after the blank line, and 0 while the head is still incomplete. With the
    // blank line at index 150 and 164 bytes received, the body has 164 - 150 - 4 = 10 bytes.
    qint64 bodyBytes() const
    {
        const qsizetype end = m_raw.indexOf("\r\n\r\n");
        return end < 0 ? 0 : m_raw.size() - end - 4;
    }
    // The state leaves Unconnected as soon as the constructor starts to connect, so this turns
    // true when the connection ends, or when it could not be made.
    bool closed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    // From now on nothing more is taken from the connection: the reply backs up.
    void stopReading()
    {
        QObject::disconnect(&m_socket, &QTcpSocket::readyRead, nullptr, nullptr);
        // Dropping the slot is not enough: Qt would go on moving data from the system into its own
        // unlimited buffer. With a limit of 1 byte it stops taking data, the system's buffers fill
        // up and the server can no longer send.
        m_socket.setReadBufferSize(1);
    }
    Reply reply() const { return Reply::parse(m_raw); }
    void abort() { m_socket.abort(); }

private:
    QTcpSocket m_socket;
    QByteArray m_raw;
};

// Encodes the query but keeps '=' and '&', so several parameters can be passed as one string,
// while spaces, quotes and Chinese characters in a file name arrive intact. A null range leaves
// the Range header out; an empty one that is not null would send the header without a value.
QByteArray getRequest(const QByteArray &method, const QString &query, const QByteArray &range = QByteArray())
{
    QByteArray request = method + " /test/file?" + QUrl::toPercentEncoding(query, "=&") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!range.isNull())
        request += "Range: " + range + "\r\n";
    return request + "\r\n";
}

} // namespace

// Each case writes its file below files/, requests it through the test route and compares the raw
// reply. The slots ending in _data supply the rows, and init() and cleanup() run around every
// single row.
class TestWebFileServing : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;
    // Manual clock of the pacing test's limiter, nanoseconds.
    std::shared_ptr<std::atomic<qint64>> m_now = std::make_shared<std::atomic<qint64>>(0);
    // Paced sessions receive this as a raw pointer, so it must stay alive until the server is
    // gone. It reads its time from m_now, and stands still until a test moves that clock.
    std::unique_ptr<BandwidthLimiter> m_limiter;

    WebTransferServer &server() { return *m_f->server; }
    QString file(const QString &name) const { return m_f->dir + "/files/" + name; }

    // "/test/file?name=N[&attachment=1]" serves files/N through the server, as the
    // share routes do; "&paced=1" uses the test's own limiter instead of the shared one.
    void registerTestRoute()
    {
        // The handler looks at m_limiter when a request comes in, not when the route is added. For
        // attachment and paced it asks whether the parameter is there, not what value it has.
        server().router().addRoute("GET", "/test/file", WebRouter::AllowHead, [this](QTcpSocket *s, HttpRequest &r) {
            const QString path = file(r.head.queryItem(u"name"));
            const QString range = r.head.header(u"range");
            const bool attachment = r.hasQueryItem(u"attachment");
            const bool headOnly = r.head.method == "HEAD";
            if (r.hasQueryItem(u"paced"))
                WebFileSession::serve(&server(), s, path, range, attachment, headOnly, m_limiter.get());
            else
                server().serveFile(s, path, range, attachment, headOnly);
        });
        // A buffered reply of "size" bytes.
        server().router().addRoute("GET", "/test/buffered", WebRouter::AllowHead, [this](QTcpSocket *s, HttpRequest &r) {
            // Text that is not a number converts to 0 and gives an empty body.
            server().sendResponse(s, HttpStatus::Ok, "application/octet-stream",
                                  QByteArray(r.head.queryItem(u"size").toLongLong(), 'b'));
        });
    }

    // The timer that watches the server's end of its one connection.
    QTimer *connectionWatch()
    {
        // Searches all sockets below the server and returns the first that has the named timer as
        // a direct child, or null if there is none. With more than one connection open it could
        // pick the wrong one.
        const QList<QTcpSocket *> sockets = server().findChildren<QTcpSocket *>();
        for (QTcpSocket *socket : sockets) {
            if (auto *timer = socket->findChild<QTimer *>("webIdleTimer", Qt::FindDirectChildrenOnly))
                return timer;
        }
        return nullptr;
    }

    // Blocks until the server closes the connection, so it suits replies that end by themselves. A
    // download held back by the stopped limiter clock would not finish here; those cases use
    // StreamClient.
    Reply fetch(const QByteArray &request)
    {
        RawClient client(server().port());
        client.send(request);
        return Reply::parse(client.waitForClose());
    }

private Q_SLOTS:
    void init()
    {
        m_f = WebServerFixture::forNextCase();
        QVERIFY(QDir().mkpath(m_f->dir + "/files"));
        // The clock object is shared by all cases and keeps the value the last one left, so it
        // goes back to 0 before the new limiter reads it.
        m_now->store(0);
        auto now = m_now;
        // The function holds its own reference to the clock, so the value it reads lives as long
        // as the limiter does.
        m_limiter = std::make_unique<BandwidthLimiter>([now] { return now->load(); }, m_f->dir + "/limiter.ini");
        registerTestRoute();
        QVERIFY(m_f->start());
    }
    void cleanup()
    {
        // The server goes first, because sessions still running may hold the pointer to the
        // limiter. Left to the destructor the order would be wrong: members are destroyed in
        // reverse, the limiter before the fixture.
        m_f.reset();
        m_limiter.reset();
    }

    // ---- ranges ----

    void rangeOfA1000ByteFile_data()
    {
        QTest::addColumn<QByteArray>("range"); // null: no Range header
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("length");
        QTest::newRow("none") << QByteArray() << 200 << qint64(0) << qint64(1000);
        QTest::newRow("open end") << QByteArray("bytes=0-") << 206 << qint64(0) << qint64(1000);
        QTest::newRow("middle") << QByteArray("bytes=100-199") << 206 << qint64(100) << qint64(100);
        // Counted from the end: 1000 - 100 = 900, so bytes 900 to 999.
        QTest::newRow("suffix") << QByteArray("bytes=-100") << 206 << qint64(900) << qint64(100);
        // A suffix longer than the file is cut to the whole of it but stays a partial reply,
        // unlike the unusable ranges below, which get 200.
        QTest::newRow("suffix longer than the file") << QByteArray("bytes=-2000") << 206 << qint64(0) << qint64(1000);
        // The end is cut to the last byte, 999, which leaves 999 - 500 + 1 = 500 bytes.
        QTest::newRow("end beyond the file") << QByteArray("bytes=500-5000") << 206 << qint64(500) << qint64(500);
        // The last valid position is 999, so a start of 1000 cannot be served. The server then
        // ignores the range and sends everything with 200, not an error status.
        QTest::newRow("start at the size: whole file") << QByteArray("bytes=1000-") << 200 << qint64(0) << qint64(1000);
        QTest::newRow("end before start: whole file") << QByteArray("bytes=5-1") << 200 << qint64(0) << qint64(1000);
        QTest::newRow("suffix of 0: whole file") << QByteArray("bytes=-0") << 200 << qint64(0) << qint64(1000);
        QTest::newRow("no numbers: all of it") << QByteArray("bytes=-") << 206 << qint64(0) << qint64(1000);
        QTest::newRow("unit in capitals") << QByteArray("BYTES=0-9") << 206 << qint64(0) << qint64(10);
        // The part after the first '-' is "10,20-30", which is not a number and counts as 0. The
        // range becomes 0-0, so a single byte is expected, with "bytes 0-0/1000".
        QTest::newRow("list: first range, its end read as 0") << QByteArray("bytes=0-10,20-30") << 206 << qint64(0)
                                                               << qint64(1);
        QTest::newRow("other unit: whole file") << QByteArray("items=0-9") << 200 << qint64(0) << qint64(1000);
    }
    void rangeOfA1000ByteFile()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(qint64, start);
        QFETCH(qint64, length);
        const QByteArray data = patterned(1000);
        QVERIFY(TestFiles::write(file("data.bin"), data));

        const Reply reply = fetch(getRequest("GET", "name=data.bin", range));
        QCOMPARE(reply.statusLine, status == 206 ? QByteArray("HTTP/1.1 206 Partial Content") : QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(reply.header("Content-Length"), QByteArray::number(length));
        // The end in Content-Range is inclusive, hence the - 1: start 100 and length 100 give
        // "bytes 100-199/1000". A 200 reply must not carry the header at all.
        const QByteArray contentRange =
            status == 206 ? "bytes " + QByteArray::number(start) + '-' + QByteArray::number(start + length - 1) + "/1000"
                          : QByteArray("<absent>");
        QCOMPARE(reply.header("Content-Range"), contentRange);
        QCOMPARE(reply.header("Accept-Ranges"), QByteArray("bytes"));
        QVERIFY(reply.body == data.mid(start, length));
    }

    // The head's lines and their order, inline and as an attachment.
    void replyHeadLines_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("attachment");
        QTest::addColumn<QByteArray>("head");
        // The two protective headers are expected for the inline page and not for the attachment
        // below. Since the whole head is compared, the second row also proves that they are left
        // out there.
        QTest::newRow("inline html: sandboxed, never sniffed")
            << "page.html" << false
            << QByteArray("HTTP/1.1 206 Partial Content\r\nContent-Type: text/html; charset=utf-8\r\nAccept-Ranges: bytes\r\n"
                          "Content-Length: 100\r\nContent-Range: bytes 100-199/1000\r\nContent-Disposition: inline\r\n"
                          "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n");
        // The name is sent as percent-encoded UTF-8: the space becomes %20 and the quotes %22,
        // while digits, the dot and plain letters stay. An unencoded quote or line break could
        // otherwise upset the header.
        QTest::newRow("attachment with a Chinese name: RFC 5987 name")
            << "报告 2024\"季度\".pdf" << true
            << QByteArray("HTTP/1.1 206 Partial Content\r\nContent-Type: application/pdf\r\nAccept-Ranges: bytes\r\n"
                          "Content-Length: 100\r\nContent-Range: bytes 100-199/1000\r\n"
                          "Content-Disposition: attachment; "
                          "filename*=UTF-8''%E6%8A%A5%E5%91%8A%202024%22%E5%AD%A3%E5%BA%A6%22.pdf\r\n"
                          "Connection: close\r\n\r\n");
    }
    void replyHeadLines()
    {
        QFETCH(QString, name);
        QFETCH(bool, attachment);
        QFETCH(QByteArray, head);
        QVERIFY(TestFiles::write(file(name), patterned(1000)));
        const QString query = "name=" + name + (attachment ? "&attachment=1" : "");
        RawClient client(server().port());
        client.send(getRequest("GET", query, "bytes=100-199"));
        const QByteArray raw = client.waitForClose();
        // Compares everything up to and including the blank line, so an extra, missing or moved
        // header fails. Without a blank line indexOf gives -1 and just 3 bytes are compared, which
        // fails too.
        QCOMPARE(raw.left(raw.indexOf("\r\n\r\n") + 4), head);
    }

    // A HEAD reply must carry the same status and length headers as the GET would, here for the
    // last 100 bytes, and stop at the blank line. No download session may be left behind.
    void headSendsTheHeadAlone()
    {
        QVERIFY(TestFiles::write(file("clip.mp4"), patterned(1000)));
        const QByteArray get = fetch(getRequest("GET", "name=clip.mp4", "bytes=-100")).statusLine;
        RawClient client(server().port());
        client.send(getRequest("HEAD", "name=clip.mp4", "bytes=-100"));
        const QByteArray raw = client.waitForClose(); // the server closes after the head
        const Reply reply = Reply::parse(raw);
        QCOMPARE(reply.statusLine, get);
        QCOMPARE(reply.header("Content-Length"), QByteArray("100"));
        QCOMPARE(reply.header("Content-Range"), QByteArray("bytes 900-999/1000"));
        QCOMPARE(reply.header("Content-Type"), QByteArray("video/mp4"));
        QVERIFY(raw.endsWith("\r\n\r\n"));
        QVERIFY(server().sessions(WebStreamSession::Kind::Download).isEmpty());
    }

    // A file of 0 bytes has no byte a range could name, so each range falls back to a plain 200
    // with length 0. fetch() returns once the connection closes, so a server that waited for data
    // to send would fail here.
    void emptyFileClosesAtOnce_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::newRow("no range") << QByteArray();
        QTest::newRow("a range cannot be satisfied") << QByteArray("bytes=0-");
        QTest::newRow("suffix") << QByteArray("bytes=-5");
    }
    void emptyFileClosesAtOnce()
    {
        QFETCH(QByteArray, range);
        QVERIFY(TestFiles::write(file("empty.txt"), QByteArray()));
        const Reply reply = fetch(getRequest("GET", "name=empty.txt", range));
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(reply.header("Content-Length"), QByteArray("0"));
        QCOMPARE(reply.header("Content-Range"), QByteArray("<absent>"));
        QCOMPARE(reply.body, QByteArray());
    }

    // Nothing creates gone.bin in this case. The reply is a 500 with a plain text message, not a
    // 404, and clients see exactly this text.
    void missingFileIs500()
    {
        const Reply reply = fetch(getRequest("GET", "name=gone.bin"));
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 500 Internal Error"));
        QCOMPARE(reply.header("Content-Type"), QByteArray("text/plain"));
        QCOMPARE(reply.body, QByteArray("Cannot open file"));
    }

    // ---- streaming ----

    // Many chunks and a full socket backlog on the way, with a real client.
    void largeFileAndRangeArriveWhole_data()
    {
        QTest::addColumn<QString>("range"); // empty: none
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("length");
        // The extra 77 bytes make the last piece an odd size, so an error in handling a short
        // final read would show.
        const qint64 size = 9 * 1024 * 1024 + 77;
        QTest::newRow("whole") << QString() << qint64(0) << size;
        // Starts at the last byte before 256 KiB (262144) and ends a few bytes past 5 MiB
        // (5242880). Both ends count, so the length is 5242888 - 262143 + 1 = 4980746.
        QTest::newRow("range across chunk borders") << "bytes=262143-5242888" << qint64(262143) << qint64(5242888 - 262143 + 1);
    }
    void largeFileAndRangeArriveWhole()
    {
        QFETCH(QString, range);
        QFETCH(qint64, start);
        QFETCH(qint64, length);
        const QByteArray data = patterned(9 * 1024 * 1024 + 77, 3);
        QVERIFY(TestFiles::write(file("big.bin"), data));
        QStringList args{"-i", m_f->url("/test/file?name=big.bin")};
        if (!range.isEmpty())
            args << "-H" << "Range: " + range;
        const CurlResult result = curl(args);
        QCOMPARE(result.exitCode, 0);
        QVERIFY(bodyOf(result.output) == data.mid(start, length));
        // curl can exit before the server has dealt with the end of the connection, so the session
        // gets time to go away before the check.
        serveUntil([&] { return server().sessions(WebStreamSession::Kind::Download).isEmpty(); });
        QVERIFY(server().sessions(WebStreamSession::Kind::Download).isEmpty());
    }

    // The limiter's own clock decides every grant: with the clock stopped nothing more
    // goes out; each step of it lets out exactly what the limit allows.
    void pacingFollowsTheLimiter()
    {
        const qint64 limit = 1024000; // bytes per second
        m_limiter->setLimit(limit);   // starts with a quarter second's worth: 256000
        const qint64 size = 600000;
        const QByteArray data = patterned(size, 5);
        QVERIFY(TestFiles::write(file("paced.bin"), data));
        StreamClient client(server().port(), getRequest("GET", "name=paced.bin&paced=1"));

        // For 600000 bytes the loop expects 256000, 358400, 460800 and 563200. The next step would
        // reach 665600, is cut to 600000 and ends the loop.
        qint64 expected = limit / 4;
        for (int step = 0; expected < size; ++step) {
            serveUntil([&] { return client.bodyBytes() >= expected; });
            // The wait above ends at "at least", so this exact comparison is what catches a server
            // that sends more than it was granted.
            QCOMPARE(client.bodyBytes(), expected);
            QVERIFY2(!client.closed(), qPrintable(QString("closed early at step %1").arg(step)));
            // Moved only after the checks: the download has to be seen standing still at the old
            // amount before new budget is given.
            m_now->fetch_add(100'000'000); // 100 ms: 102400 bytes more
            expected = qMin(size, expected + limit / 10);
        }
        // The last portion is not checked inside the loop. The server closes after it, and size
        // and content are compared then.
        serveUntil([&] { return client.closed(); });
        QCOMPARE(client.bodyBytes(), size);
        QVERIFY(client.reply().body == data);
    }

    // A file that shrinks under a running download: the connection closes short of the
    // announced length instead of waiting for bytes that will never come.
    void shrunkFileEndsTheDownload()
    {
        m_limiter->setLimit(1024000);
        QVERIFY(TestFiles::write(file("shrinks.bin"), patterned(600000)));
        StreamClient client(server().port(), getRequest("GET", "name=shrinks.bin&paced=1"));
        serveUntil([&] { return client.bodyBytes() >= 256000; });
        // The file must shrink while the clock stands still, with 256000 bytes sent. The second
        // added next allows far more than the 44000 bytes still left in the file, so the end of
        // the file stops the download, not the limiter.
        QFile::resize(file("shrinks.bin"), 300000);
        m_now->fetch_add(1'000'000'000);
        serveUntil([&] { return client.closed(); });
        QVERIFY(client.closed());
        // The head went out before the file shrank, so it still announces the old size. The client
        // can tell from the difference that the download is incomplete.
        QCOMPARE(client.reply().header("Content-Length"), QByteArray("600000"));
        QCOMPARE(client.bodyBytes(), qint64(300000));
        QVERIFY(server().sessions(WebStreamSession::Kind::Download).isEmpty());
    }

    // A client that reads nothing of its reply while bytes wait for it is closed once
    // the send-stall timeout has passed: a download, or a buffered reply.
    void clientThatReadsNothingIsClosed_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("download") << getRequest("GET", "name=big.bin");
        // 33554432 is 32 MiB, the same size as the file of the other row. That is meant to be more
        // than the socket buffers on both sides can swallow, so bytes stay waiting in the server.
        QTest::newRow("buffered reply") << QByteArray("GET /test/buffered?size=33554432 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    void clientThatReadsNothingIsClosed()
    {
        QFETCH(QByteArray, request);
        QVERIFY(TestFiles::write(file("big.bin"), QByteArray(32 * 1024 * 1024, 'd')));
        server().setSendStallTimeout(std::chrono::milliseconds(300));
        StreamClient client(server().port(), request);
        // The event loop has not run since the client was created, so not even the head has been
        // read by now.
        client.stopReading();
        // The connection has to be seen open first. Otherwise the wait for 0 below would be
        // satisfied at once, before the server had even accepted it.
        serveUntil([&] { return server().connectionQuota()->openConnections("127.0.0.1") == 1; });
        QCOMPARE(server().connectionQuota()->openConnections("127.0.0.1"), 1);
        // The client, reading nothing, would not even notice: the server's end is gone.
        serveUntil([&] { return server().connectionQuota()->openConnections("127.0.0.1") == 0; });
        QCOMPARE(server().connectionQuota()->openConnections("127.0.0.1"), 0);
        QVERIFY(server().sessions(WebStreamSession::Kind::Download).isEmpty());
    }

    // A download the send budget holds back waits as long as it must: nothing waits
    // for its client meanwhile, so the stall watch lets it be.
    void pacedDownloadIsNotAStall()
    {
        server().setSendStallTimeout(std::chrono::milliseconds(50));
        m_limiter->setLimit(1024000);
        const QByteArray data = patterned(600000, 3);
        QVERIFY(TestFiles::write(file("slow.bin"), data));
        StreamClient client(server().port(), getRequest("GET", "name=slow.bin&paced=1"));
        // Once the client has received the whole first grant, the server has no bytes waiting for
        // it. From here the download is held up by the limiter alone.
        serveUntil([&] { return client.bodyBytes() >= 256000; });
        QTimer *watch = connectionWatch();
        QVERIFY(watch);
        // Counting the watch's own timeouts proves that it really looked at the idle download;
        // merely sleeping would not. The 2000 ms are an upper limit for each wait.
        QSignalSpy checks(watch, &QTimer::timeout);
        QVERIFY(checks.wait(2000));
        QVERIFY(checks.wait(2000)); // looked twice with the limiter's clock stopped
        QVERIFY(!client.closed());
        // The condition itself moves the clock, so every look at it grants 102400 bytes more. The
        // 344000 bytes still missing need at least four looks.
        serveUntil([&] {
            m_now->fetch_add(100'000'000); // the limiter's clock goes on
            return client.closed();
        });
        QVERIFY(client.reply().body == data);
    }

    // A paused download ends with its connection: by the client going away, or by the
    // server stopping (which closes the connection).
    void pausedDownloadEnds_data()
    {
        QTest::addColumn<bool>("serverStops");
        QTest::newRow("client goes away") << false;
        QTest::newRow("server stops") << true;
    }
    void pausedDownloadEnds()
    {
        QFETCH(bool, serverStops);
        m_limiter->setLimit(1024000);
        QVERIFY(TestFiles::write(file("long.bin"), patterned(600000)));
        StreamClient client(server().port(), getRequest("GET", "name=long.bin&paced=1"));
        // The clock is not moved in this test, so the download stops after its first 256000 bytes
        // and can end only through its connection.
        serveUntil([&] { return client.bodyBytes() >= 256000; });
        // Makes sure that a session exists before the connection goes; without this the final
        // check for an empty list would prove nothing.
        QCOMPARE(server().sessions(WebStreamSession::Kind::Download).size(), 1);
        if (serverStops) {
            server().stop();
            serveUntil([&] { return client.closed(); });
            QVERIFY(client.closed());
        } else {
            // Drops the connection at once from the client's side, so the server has to notice the
            // loss while it has nothing to send.
            client.abort();
        }
        serveUntil([&] { return server().sessions(WebStreamSession::Kind::Download).isEmpty(); });
        QVERIFY(server().sessions(WebStreamSession::Kind::Download).isEmpty());
    }
};

// Gives the tests a main() with an event loop but no GUI. The moc output is included below because
// a class with Q_OBJECT is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestWebFileServing)
#include "tst_webfileserving.moc"
