/*
 * Runs a real WebTransferServer on loopback and checks what a network client and a signal listener
 * would observe: reply bytes, emitted signals, saved files, audit entries and reserved body bytes.
 * Each case starts the server from a fresh fixture, drives it with curl for complete requests or
 * with a raw socket for unfinished and malformed ones, then compares the outcome. Server settings
 * that shape a case, such as the idle timeout, are applied before start. The expected URLs and
 * headers are written for port 8080, so that port must be free on the machine running the tests.
 */
#include <QtTest>

#include <QHostInfo>
#include <QTcpServer>

#include "transfer/connectionquota.h"
#include "web/httprequest.h"

#include "testfiles.h"
#include "webserverfixture.h"
#include "webtestsupport.h"

using namespace WebTest;

// Qt Test treats the private slots as cases; a slot whose name ends in _data fills the table for
// the slot of the same name, which then runs once per row. The fixture is the only state held
// here, so no case depends on another having run.
class TestWebTransferServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;

    // Valid only between init() and cleanup(), while the fixture exists. Don't keep the reference
    // beyond a case, since the next one has another server.
    WebTransferServer &server() { return *m_f->server; }

private Q_SLOTS:
    void init()
    {
        // Qt Test calls init() before each case and again before each data row, so ports, blocked
        // addresses and saved files from one row don't reach the next.
        m_f = WebServerFixture::forNextCase();
    }
    // Runs even when a QVERIFY or QCOMPARE has returned early from the case, so cases needn't stop
    // the server themselves. The case's local spies and clients are already destroyed by then,
    // ahead of the server they refer to.
    void cleanup() { m_f.reset(); }

    // ---- listener ----

    void startTakesTheNextFreePort()
    {
        // Stays in scope for the whole case, so 8080 remains taken and start(8080) has to move on
        // to 8081.
        QTcpServer busy;
        QVERIFY(busy.listen(QHostAddress::AnyIPv4, 8080));
        QSignalSpy started(&server(), &WebTransferServer::serverStarted);
        QVERIFY(server().start(8080));
        QCOMPARE(server().port(), quint16(8081));
        QCOMPARE(started.count(), 1);
        // Argument 0 of serverStarted is the URL and argument 1 the port; both must name the port
        // really taken, not the one asked for.
        QCOMPARE(started.at(0).at(0).toString(), QString("http://127.0.0.1:8081")); // only loopback here
        QCOMPARE(started.at(0).at(1).value<ushort>(), ushort(8081));

        // Already listening there: nothing happens.
        QVERIFY(server().start(8081));
        QCOMPARE(started.count(), 1);
    }

    void startFallsBackToAnyPort()
    {
        // QTcpServer can't be copied, so the list holds shared pointers. The loop occupies 8080 to
        // 8099, twenty ports in all.
        QList<std::shared_ptr<QTcpServer>> busy;
        for (int port = 8080; port < 8100; ++port) {
            busy.append(std::make_shared<QTcpServer>());
            QVERIFY(busy.last()->listen(QHostAddress::AnyIPv4, quint16(port)));
        }
        QVERIFY(server().start(8080));
        // The fallback port isn't predictable, so only the range is checked: it must lie outside
        // the twenty occupied ports.
        QVERIFY(server().port() < 8080 || server().port() >= 8100);
        QVERIFY(server().isListening());
    }

    void startOnAnotherPortRestarts()
    {
        // Moving from 8080 to 8090 must report exactly one stop, for the old listener.
        QSignalSpy stopped(&server(), &WebTransferServer::serverStopped);
        QVERIFY(server().start(8080));
        QVERIFY(server().start(8090));
        QCOMPARE(server().port(), quint16(8090));
        QCOMPARE(stopped.count(), 1);
        // Listening on 8080 can succeed only if the restart closed the first socket instead of
        // adding a second one.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::AnyIPv4, 8080)); // the first port was let go
    }

    void pinnedHostShowsInTheUrl()
    {
        QSignalSpy started(&server(), &WebTransferServer::serverStarted);
        server().setPreferredHost("  10.1.2.3 "); // not listening yet: no signal
        QCOMPARE(started.count(), 0);
        // The URL can be asked for before start(), and the surrounding spaces of the pinned host
        // are already gone from it.
        QCOMPARE(server().serverUrl(), QString("http://10.1.2.3:8080"));
        QVERIFY(server().start(8080));
        // Changing the host while listening announces the new URL through serverStarted again,
        // without a restart: one signal from start() and one from here make two.
        server().setPreferredHost("192.168.7.9 ");
        QCOMPARE(started.count(), 2);
        QCOMPARE(started.last().at(0).toString(), QString("http://192.168.7.9:8080"));
        // After trimming, this equals the host already set, so no third signal may follow.
        server().setPreferredHost("192.168.7.9");
        QCOMPARE(started.count(), 2);
        // A host passed as argument takes precedence over the pinned one for that call.
        QCOMPARE(server().serverUrl("phone.lan"), QString("http://phone.lan:8080"));
        // A null string removes the pin, and the URL goes back to the address the server picks
        // itself.
        server().setPreferredHost(QString());
        QCOMPARE(server().serverUrl(), QString("http://127.0.0.1:8080"));
    }

    void stopClosesPendingConnections()
    {
        QVERIFY(server().start(8080));
        RawClient client(8080);
        // Without the blank line that ends a head, the server has nothing to answer yet and keeps
        // the connection open.
        client.send("GET / HTTP/1.1\r\n"); // head not finished
        QSignalSpy stopped(&server(), &WebTransferServer::serverStopped);
        server().stop();
        QCOMPARE(stopped.count(), 1);
        QVERIFY(!server().isListening());
        // The pending client sees a plain close with no reply bytes, and a second stop() emits
        // nothing more.
        QCOMPARE(client.waitForClose(), QByteArray());
        server().stop();
        QCOMPARE(stopped.count(), 1);
    }

    // ---- replies ----

    void exactReplies_data()
    {
        // The last element of args is the path; anything before it is passed to curl as it stands.
        // Rows must keep that order because the case rewrites the last element.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("reply");
        const QByteArray pageNotFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
                                        "Connection: close\r\n\r\nPage Not Found";
        QTest::newRow("unknown page") << QStringList{"/nope"} << pageNotFound;
        QTest::newRow("trailing slash is another path") << QStringList{"/api/upload/check/"} << pageNotFound;
        QTest::newRow("letter case is another path") << QStringList{"/API/upload/check"} << pageNotFound;
        QTest::newRow("unknown write route")
            << QStringList{"-X", "POST", "/api/nope"}
            << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                          "Connection: close\r\n\r\nNot Found");
        QTest::newRow("unknown method")
            << QStringList{"-X", "DELETE", "/"}
            << QByteArray("HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n"
                          "Connection: close\r\n\r\nMethod Not Allowed");
        // %2B must decode to a plus sign, which shows in the returned name a+b.txt. The declared
        // 49 bytes are counted on the decoded form.
        QTest::newRow("upload check")
            << QStringList{"/api/upload/check?filename=a%2Bb.txt&size=3"}
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                          "Content-Length: 49\r\nConnection: close\r\n\r\n"
                          "{\"filename\":\"a+b.txt\",\"offset\":0,\"status\":\"none\"}");
        // Nothing named a.txt was ever uploaded here, yet cancelling it still reports success.
        QTest::newRow("upload cancel")
            << QStringList{"-X", "POST", "/api/upload/cancel?filename=a.txt"}
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                          "Content-Length: 16\r\nConnection: close\r\n\r\n{\"success\":true}");
        QTest::newRow("drop box unknown")
            << QStringList{"/api/upload/check?filename=a.txt&size=3&shareId=nope"}
            << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 43\r\n"
                          "Connection: close\r\n\r\n{\"success\":false,\"error\":\"Share not found\"}");
    }
    void exactReplies()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, reply);
        QVERIFY(server().start(8080));
        // Turns the row's path into a full URL on the running server.
        args.last() = m_f->url(args.last());
        const CurlResult r = curl(QStringList{"-i"} + args);
        QCOMPARE(r.exitCode, 0);
        // With -i curl prints the head as well as the body, so this pins the header order,
        // spelling and lengths, not just the status. Adding a header to replies means updating the
        // rows.
        QCOMPARE(r.output, reply);
    }

    void headArrivingInPiecesIsReadOnceComplete()
    {
        QVERIFY(server().start(8080));
        QSignalSpy visited(&server(), &WebTransferServer::clientVisited);
        RawClient client(8080);
        // The cuts fall inside the path, inside a header name and between the last CR and LF.
        // After the fourth piece the buffer ends in \r\n\r, one byte short of a complete head, so
        // no visit may be counted yet.
        for (const QByteArray &piece : {QByteArray("GET /no"), QByteArray("pe HTTP/1.1\r\nHo"), QByteArray("st: 127.0.0.1\r\n"),
                                       QByteArray("\r")}) {
            client.send(piece);
            QCOMPARE(visited.count(), 0);
        }
        // This byte completes the blank line; the request is then handled once, as a single visit.
        client.send("\n");
        QCOMPARE(statusLineOf(client.waitForClose()), QByteArray("HTTP/1.1 404 Not Found"));
        QCOMPARE(visited.count(), 1);
        QCOMPARE(visited.at(0).at(0).toString(), QString("127.0.0.1"));
    }

    void oversizedBufferedBodyGets413()
    {
        QVERIFY(server().start(8080));
        RawClient client(8080);
        // 52428801 is 50 * 1024 * 1024 + 1, one byte over the limit. Only a few body bytes are
        // sent, so the refusal has to come from the declared length and not from counting what
        // arrives.
        client.send("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                    "Content-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 52428801\r\n\r\n--xyz\r\n");
        QCOMPARE(client.waitForClose(),
                 QByteArray("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: 89\r\n"
                            "Connection: close\r\n\r\n"
                            "{\"success\":false,\"error\":\"Buffered payload exceeds 50MB limit, use binary stream upload\"}"));
    }

    void sameLengthAsRawStreamIsAccepted()
    {
        QVERIFY(server().start(8080));
        QSignalSpy started(&server(), &WebTransferServer::uploadStarted);
        QSignalSpy finished(&server(), &WebTransferServer::uploadFinished);
        RawClient client(8080);
        // The same length as in the 413 case, but with X-Filename and no multipart type. Such a
        // body is streamed to disk rather than buffered, so the buffer limit doesn't apply.
        client.send("POST /api/upload HTTP/1.1\r\nX-Filename: big.bin\r\nContent-Length: 52428801\r\n\r\nabc");
        QCOMPARE(started.count(), 1);
        // Argument 1 of uploadStarted is the declared size, whereas argument 1 of uploadFinished,
        // below, is the number of bytes received: 3, for abc.
        QCOMPARE(started.at(0).at(1).toLongLong(), qint64(52428801));
        client.abort();
        serveUntil([&] { return finished.count() == 1; });
        QCOMPARE(finished.at(0).at(1).toLongLong(), qint64(3));
        // A client that drops out leaves its partial file in place, unlike an upload ended by
        // stop().
        QVERIFY(QFile::exists(m_f->saveDir() + "/big.bin.vqmz_part"));
    }

    void hugeHeadGets431()
    {
        QVERIFY(server().start(8080));
        // A single header value of 70000 characters pushes the head over the server's size limit;
        // the request has no body, so the head alone causes the refusal.
        const QString big = QString(70000, QLatin1Char('a'));
        const CurlResult r = curl({"-i", "-H", "X-Big: " + big, m_f->url("/")});
        QCOMPARE(statusLineOf(r.output), QByteArray("HTTP/1.1 431 Request Header Fields Too Large"));
        QCOMPARE(bodyOf(r.output), QByteArray("Request header too large"));
    }

    void unusableBodyLengthIsRefused_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::addColumn<QByteArray>("body");
        // Each array pairs a status line with its body, in the order of the last two columns.
        const QByteArray badLength[] = {"HTTP/1.1 400 Bad Request", "Invalid Content-Length"};
        const QByteArray chunked[] = {"HTTP/1.1 411 Length Required", "Chunked bodies are not supported"};
        QTest::newRow("negative, raw upload") << QByteArray("POST /api/upload?filename=a.bin HTTP/1.1\r\n"
                                                            "Content-Length: -5\r\n\r\n")
                                              << badLength[0] << badLength[1];
        // Parsing must take the whole value: reading 12abc as 12 would accept the request. The
        // file name comes from X-Filename here and from the query in the row above, so both ways
        // of naming a raw upload are covered.
        QTest::newRow("not a number, raw upload") << QByteArray("POST /api/upload HTTP/1.1\r\nX-Filename: a.bin\r\n"
                                                                "Content-Length: 12abc\r\n\r\n")
                                                  << badLength[0] << badLength[1];
        QTest::newRow("negative, ordinary") << QByteArray("POST /api/note HTTP/1.1\r\nContent-Length: -1\r\n\r\n")
                                            << badLength[0] << badLength[1];
        // The chunk framing would otherwise be stored as the file's bytes.
        QTest::newRow("chunked raw upload") << QByteArray("POST /api/upload?filename=c.txt&size=11 HTTP/1.1\r\n"
                                                          "Transfer-Encoding: chunked\r\n\r\n"
                                                          "b\r\nhello world\r\n0\r\n\r\n")
                                            << chunked[0] << chunked[1];
        // The capital C checks that the coding name is compared without regard to case.
        QTest::newRow("chunked multipart") << QByteArray("POST /api/upload HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n"
                                                         "Content-Type: multipart/form-data; boundary=x\r\n\r\n")
                                           << chunked[0] << chunked[1];
    }
    void unusableBodyLengthIsRefused()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, statusLine);
        QFETCH(QByteArray, body);
        QVERIFY(server().start(8080));
        QSignalSpy started(&server(), &WebTransferServer::uploadStarted);
        RawClient client(8080);
        client.send(request);
        const QByteArray reply = client.waitForClose();
        QCOMPARE(statusLineOf(reply), statusLine);
        QCOMPARE(bodyOf(reply), body);
        // The refusal must come before the upload begins: no signal, and not even an empty or
        // partial file in the save directory.
        QCOMPARE(started.count(), 0);
        QVERIFY(QDir(m_f->saveDir()).isEmpty());
    }

    void identityTransferEncodingIsAccepted()
    {
        QVERIFY(server().start(8080));
        // Identity means the body is sent unchanged, so the 411 for chunked bodies mustn't catch
        // every request that carries a Transfer-Encoding header.
        CurlResult r = curl({"-i", "-H", "Transfer-Encoding: identity", "--data-binary", "hello",
                             m_f->url("/api/upload?filename=i.txt")});
        QCOMPARE(statusLineOf(r.output), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(TestFiles::read(QDir(m_f->saveDir()).filePath("i.txt")), QByteArray("hello"));
    }


    // ---- blacklist ----

    void blockedAddressIsRefusedAndLogged()
    {
        QVERIFY(server().start(8080));
        m_f->security->blockIp("127.0.0.2");
        QSignalSpy visited(&server(), &WebTransferServer::clientVisited);

        CurlResult r = curl({"-i", "--interface", "127.0.0.2", m_f->url("/api/upload/check?filename=a&size=1")});
        QCOMPARE(r.output, QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: 33\r\nConnection: close\r\n\r\nAccess denied: IP blocked by host"));
        // A blocked request isn't a visit; it leaves an audit entry instead, whose target is the
        // path without its query.
        QCOMPARE(visited.count(), 0);
        QList<WebAuditLog> logs = m_f->security->auditLogs();
        QCOMPARE(logs.size(), 1);
        QCOMPARE(logs.first().ip, QString("127.0.0.2"));
        QCOMPARE(logs.first().action, QString("黑名单拦截"));
        QCOMPARE(logs.first().target, QString("/api/upload/check"));
        QCOMPARE(logs.first().detail, QString());

        // A raw upload is refused before anything is written.
        r = curl({"-i", "--interface", "127.0.0.2", "--data-binary", "hello", m_f->url("/api/upload?filename=b.txt")});
        // Raw uploads are refused with JSON instead of plain text, and their audit target is a
        // fixed text instead of the path.
        QCOMPARE(bodyOf(r.output), QByteArray("{\"success\":false,\"error\":\"IP blocked\"}"));
        QCOMPARE(statusLineOf(r.output), QByteArray("HTTP/1.1 403 Forbidden"));
        logs = m_f->security->auditLogs();
        QCOMPARE(logs.size(), 2);
        // The log is newest first, so first() is the entry just added.
        QCOMPARE(logs.first().target, QString("流式上传被拒"));
        QVERIFY(QDir(m_f->saveDir()).isEmpty());

        // A body that would be refused anyway is still refused as blocked.
        r = curl({"-i", "--interface", "127.0.0.2", "-H", "Transfer-Encoding: chunked", "--data-binary", "hello",
                  m_f->url("/api/upload?filename=c.txt")});
        // From an address that isn't blocked, a chunked body gets 411. Here 403 must win, and the
        // path as audit target shows that the ordinary refusal answered, not the one for raw
        // uploads.
        QCOMPARE(statusLineOf(r.output), QByteArray("HTTP/1.1 403 Forbidden"));
        logs = m_f->security->auditLogs();
        QCOMPARE(logs.size(), 3);
        QCOMPARE(logs.first().target, QString("/api/upload"));

        // Other addresses are served.
        r = curl({"-i", m_f->url("/nope")});
        QCOMPARE(statusLineOf(r.output), QByteArray("HTTP/1.1 404 Not Found"));
        QCOMPARE(visited.count(), 1);
        QCOMPARE(visited.at(0).at(0).toString(), QString("127.0.0.1"));
    }

    // ---- requests sent by another site's page ----

    void crossOriginStateChangesAreRefused_data()
    {
        // Rows give complete header lines. The matching ones spell out port 8080, and since
        // start() moves to another port when 8080 is taken, they hold only while it is free.
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<bool>("refused");
        QTest::newRow("no origin") << QStringList{} << false;
        QTest::newRow("same origin") << QStringList{"Origin: http://127.0.0.1:8080"} << false;
        QTest::newRow("same origin, referer") << QStringList{"Referer: http://127.0.0.1:8080/#files"} << false;
        QTest::newRow("other host") << QStringList{"Origin: http://evil.example:8080"} << true;
        QTest::newRow("other port") << QStringList{"Origin: http://127.0.0.1:8081"} << true;
        // An http origin without a port means port 80, so it differs from the server on 8080
        // although the host is the same.
        QTest::newRow("default port") << QStringList{"Origin: http://127.0.0.1"} << true;
        // Browsers send the literal word null for an origin they won't disclose; it must not be
        // treated like a missing header, which is accepted.
        QTest::newRow("sandboxed page") << QStringList{"Origin: null"} << true;
        QTest::newRow("other referer") << QStringList{"Referer: http://evil.example/page"} << true;
        // The Referer alone would pass, so this row fails if the server accepts a request as soon
        // as either header matches.
        QTest::newRow("origin wins over referer")
            << QStringList{"Origin: http://evil.example", "Referer: http://127.0.0.1:8080/"} << true;
    }
    void crossOriginStateChangesAreRefused()
    {
        QFETCH(QStringList, headers);
        QFETCH(bool, refused);
        QVERIFY(server().start(8080));
        QStringList headerArgs;
        for (const QString &h : headers)
            headerArgs << "-H" << h;
        const QByteArray expected = refused ? "HTTP/1.1 403 Forbidden" : "HTTP/1.1 200 OK";

        // The same headers go out with a POST, a GET and a raw upload. The GET changes nothing,
        // yet the check on the upload API covers it too.
        CurlResult r = curl(QStringList{"-i", "-X", "POST"} + headerArgs + QStringList{m_f->url("/api/upload/cancel?filename=a")});
        QCOMPARE(statusLineOf(r.output), expected);
        r = curl(QStringList{"-i"} + headerArgs + QStringList{m_f->url("/api/upload/check?filename=a&size=3")});
        QCOMPARE(statusLineOf(r.output), expected);
        r = curl(QStringList{"-i", "--data-binary", "abc"} + headerArgs + QStringList{m_f->url("/api/upload?filename=a.txt")});
        QCOMPARE(statusLineOf(r.output), expected);
        // Checks both directions: an accepted upload must have been stored and a refused one must
        // have left no file.
        QCOMPARE(QFile::exists(m_f->saveDir() + "/a.txt"), !refused);
    }

    // ---- what one neighbour can hold ----

    void servedHosts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("served");
        // An empty host is served, in line with the raw requests in this class that carry no Host
        // line and are still handled. The desk names match because servedHosts() passes desk as
        // the computer's own name, in any letter case, with or without .local.
        for (const char *host : {"", "127.0.0.1", "127.0.0.1:8080", "192.168.1.20:8081", "localhost", "LocalHost:8080",
                                 "desk", "DESK:8080", "desk.local", "Desk.Local:8080", "[::1]", "[fe80::1]:8080"})
            QTest::addRow("served: %s", host) << QString(host) << true;
        // Names someone else's DNS may point at us, and forms no browser writes for an address.
        for (const char *host : {"evil.example", "evil.example:8080", "desk.evil.example", "desk.local.evil",
                                 "localhost.evil", "127.0.0.1.nip.io", "127.1", "2130706433", "0x7f.0.0.1",
                                 "127.000.0.1", "::1", "[evil]", "[::1", "127.0.0.1:", ":8080", "127.0.0.1:80a",
                                 "127.0.0.1:123456", "desk:8080:1", "[::1]x"})
            QTest::addRow("refused: %s", host) << QString(host) << false;
    }
    void servedHosts()
    {
        QFETCH(QString, host);
        QFETCH(bool, served);
        QCOMPARE(HttpRequest::isServedHost(host, "desk"), served);
    }

    void foreignHostGets421OnEveryPath()
    {
        QVERIFY(server().start(8080));
        QSignalSpy visited(&server(), &WebTransferServer::clientVisited);
        const QByteArray misdirected = "HTTP/1.1 421 Misdirected Request\r\nContent-Type: text/plain\r\n"
                                       "Content-Length: 19\r\nConnection: close\r\n\r\nMisdirected Request";
        // One request for each way in: a page, a raw upload and a WebSocket upgrade. The upgrade's
        // Origin agrees with its Host, so comparing those two would let it through; only the check
        // of the host name itself stops it.
        for (const QByteArray &request :
             {QByteArray("GET / HTTP/1.1\r\nHost: rebound.example:8080\r\n\r\n"),
              QByteArray("POST /api/upload?filename=r.txt HTTP/1.1\r\nHost: rebound.example:8080\r\n"
                         "Content-Length: 3\r\n\r\nabc"),
              QByteArray("GET /ws HTTP/1.1\r\nHost: rebound.example:8080\r\nOrigin: http://rebound.example:8080\r\n"
                         "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")}) {
            RawClient client(8080);
            client.send(request);
            QCOMPARE(client.waitForClose(), misdirected);
        }
        // The refusal comes before any other handling, so it leaves no visit, no file and no audit
        // entry.
        QCOMPARE(visited.count(), 0);
        QVERIFY(QDir(m_f->saveDir()).isEmpty());
        QVERIFY(m_f->security->auditLogs().isEmpty());

        // This computer's own name is served.
        const QString own = QHostInfo::localHostName();
        for (const QString &host : {own, own + ".local:8080"}) {
            RawClient client(8080);
            client.send("GET / HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\n\r\n");
            QCOMPARE(statusLineOf(client.waitForClose()), QByteArray("HTTP/1.1 200 OK"));
        }
    }

    void blockedAddressIsRefusedBeforeItsBody()
    {
        QVERIFY(server().start(8080));
        m_f->security->blockIp("127.0.0.2");
        // Both lengths are acceptable in themselves, the second being exactly 50 MB. If the
        // address were checked only once the body was complete, these clients would wait for a
        // reply, since they never send one.
        for (const QByteArray &head : {QByteArray("POST /api/note HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"),
                                       QByteArray("POST /api/upload HTTP/1.1\r\nContent-Type: multipart/form-data; "
                                                  "boundary=b\r\nContent-Length: 52428800\r\n\r\n")}) {
            RawClient client(8080, "127.0.0.2");
            client.send(head); // and never the body
            QCOMPARE(statusLineOf(client.waitForClose()), QByteArray("HTTP/1.1 403 Forbidden"));
        }
        QCOMPARE(m_f->security->auditLogs().size(), 2);
        // A refused request must not have claimed any of the shared body budget.
        QCOMPARE(server().reservedBodyBytes(), qint64(0));
    }

    void bufferedBodiesShareOneBudget()
    {
        QVERIFY(server().start(8080));
        // 52428800 bytes is the largest body that may be buffered; one more gets 413. A head alone
        // is enough to reserve that amount, so no large data has to be sent.
        const QByteArray bigHead = "POST /api/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                   "Content-Length: 52428800\r\n\r\n";
        auto first = std::make_unique<RawClient>(8080, "127.0.0.2");
        // The big requests come from separate addresses, so the refusal of the third can't be put
        // down to what one address holds.
        first->send(bigHead);
        RawClient second(8080, "127.0.0.3");
        second.send(bigHead);
        // The two reservations add up to 104857600 bytes. The comparison after the wait is what
        // fails, with both values shown, if that sum isn't reached.
        serveUntil([&] { return server().reservedBodyBytes() == 2 * 52428800; });
        QCOMPARE(server().reservedBodyBytes(), qint64(2 * 52428800));

        RawClient third(8080, "127.0.0.4");
        third.send(bigHead);
        const QByteArray busy = third.waitForClose();
        QCOMPARE(statusLineOf(busy), QByteArray("HTTP/1.1 503 Service Unavailable"));
        // The 503 is temporary and says when to retry, unlike the 413 for a body that is too large
        // on its own.
        QVERIFY(busy.contains("\r\nRetry-After: 5\r\n"));
        QCOMPARE(bodyOf(busy), QByteArray("{\"success\":false,\"error\":\"Server busy, try again later\"}"));

        // A small body still fits beside them.
        const CurlResult note = curl({"-i", "-H", "Content-Type: application/json", "--data-binary",
                                      R"({"text":"fits"})", m_f->url("/api/note")});
        QCOMPARE(statusLineOf(note.output), QByteArray("HTTP/1.1 200 OK"));

        // A connection that goes gives its share back.
        first->abort();
        // The share has to be back before the next big request goes out; sent earlier, it would be
        // refused like the third.
        serveUntil([&] { return server().reservedBodyBytes() == 52428800; });
        RawClient fourth(8080, "127.0.0.4");
        fourth.send(bigHead);
        serveUntil([&] { return server().reservedBodyBytes() == 2 * 52428800; });
        QCOMPARE(server().reservedBodyBytes(), qint64(2 * 52428800));
        // A refused request would have been answered and closed; still being connected means the
        // server is waiting for the body.
        QVERIFY(fourth.isConnected());
    }

    void stalledRequestsAreClosed_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("a head that never ends") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        // Eight of the announced 100 bytes arrive and then nothing, so the timeout has to cover
        // the body as well as the head.
        QTest::newRow("a body that stops") << QByteArray("POST /api/note HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"text\":");
    }
    void stalledRequestsAreClosed()
    {
        QFETCH(QByteArray, sent);
        server().setIdleTimeout(std::chrono::milliseconds(150));
        QVERIFY(server().start(8080));
        QSignalSpy visited(&server(), &WebTransferServer::clientVisited);
        RawClient client(8080);
        client.send(sent);
        // A stalled request is closed without any reply, and it neither counts as a visit nor
        // leaves its 100 bytes reserved.
        QCOMPARE(client.waitForClose(), QByteArray());
        QCOMPARE(visited.count(), 0);
        QCOMPARE(server().reservedBodyBytes(), qint64(0));
    }

    void stalledUploadIsInterruptedAndKeepsItsPartialFile()
    {
        server().setIdleTimeout(std::chrono::milliseconds(150));
        QVERIFY(server().start(8080));
        QSignalSpy finished(&server(), &WebTransferServer::uploadFinished);
        RawClient upload(8080);
        // Ten of 100 bytes arrive before the sender falls silent. The upload must end as failed,
        // argument 2 of uploadFinished being false, with those ten bytes kept in the partial file.
        upload.send("POST /api/upload?filename=u.bin&size=100 HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789");
        QCOMPARE(upload.waitForClose(), QByteArray());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(2).toBool(), false);
        QCOMPARE(TestFiles::read(m_f->saveDir() + "/u.bin.vqmz_part"), QByteArray("0123456789"));
    }

    void bodyThatKeepsComingIsNotStalled()
    {
        server().setIdleTimeout(std::chrono::milliseconds(600));
        QVERIFY(server().start(8080));
        RawClient client(8080);
        // The seven pieces below add up to the declared 26 bytes: six of four and one of two. At
        // 150 ms apart they take about 1050 ms, more than the 600 ms timeout, so the case passes
        // only if each arrival restarts the timer.
        client.send("POST /api/note HTTP/1.1\r\nContent-Length: 26\r\n\r\n");
        // Longer in all than the idle timeout, never that long without a byte.
        for (const char *piece : {"{\"te", "xt\":", "\"slo", "wly ", "but ", "sure", "\"}"}) {
            QTest::qWait(150);
            client.send(piece);
        }
        QCOMPARE(statusLineOf(client.waitForClose()), QByteArray("HTTP/1.1 200 OK"));
    }

    void oneAddressHoldsAtMost64Connections()
    {
        QVERIFY(server().start(8080));
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < WebTransferServer::MaxConnectionsPerAddress; ++i)
            held.push_back(std::make_unique<RawClient>(8080, "127.0.0.2"));
        // A client can be connected before the server has accepted it, so wait until the quota has
        // counted them all; otherwise the extra connection below might still fit.
        serveUntil([&] {
            return server().connectionQuota()->openConnections("127.0.0.2") == WebTransferServer::MaxConnectionsPerAddress;
        });
        QCOMPARE(server().connectionQuota()->openConnections("127.0.0.2"), WebTransferServer::MaxConnectionsPerAddress);

        QTcpSocket extra; // closed as it arrives, maybe before it is seen connected
        // Binding before connecting sets the source address, so this connection counts against the
        // same quota as the held ones.
        extra.bind(QHostAddress("127.0.0.2"));
        extra.connectToHost("127.0.0.1", 8080);
        serveUntil([&] { return extra.error() == QAbstractSocket::RemoteHostClosedError; });
        QCOMPARE(extra.error(), QAbstractSocket::RemoteHostClosedError);
        // The surplus connection is dropped without an HTTP reply.
        QCOMPARE(extra.bytesAvailable(), qint64(0));
        // Every other address is served as ever.
        const CurlResult page = curl({"-i", m_f->url("/api/shares")});
        QCOMPARE(statusLineOf(page.output), QByteArray("HTTP/1.1 200 OK"));

        held.front()->abort();
        // The server notices the abort only when it handles the event. Connecting before the count
        // has dropped would meet the full quota again.
        serveUntil([&] {
            return server().connectionQuota()->openConnections("127.0.0.2") < WebTransferServer::MaxConnectionsPerAddress;
        });
        RawClient again(8080, "127.0.0.2");
        again.send("GET /api/shares HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
        QCOMPARE(statusLineOf(again.waitForClose()), QByteArray("HTTP/1.1 200 OK"));
    }

    // ---- an upload in flight when the server stops ----

    void stopCancelsRunningUploads()
    {
        QVERIFY(server().start(8080));
        QSignalSpy finished(&server(), &WebTransferServer::uploadFinished);
        RawClient client(8080);
        client.send("POST /api/upload?filename=s.bin&size=100 HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789");
        // Relies on send() having let the server read the request, so that the upload is already
        // running when stop() is called.
        QVERIFY(server().hasActiveUploads());
        server().stop();
        QVERIFY(!server().hasActiveUploads());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(2).toBool(), false);
        // Argument 3 of uploadFinished carries the message for the user, compared literally;
        // changing the server's wording means changing it here.
        QCOMPARE(finished.at(0).at(3).toString(), QString("已取消传输并清理缓存"));
        // Stopping the server removes the partial file, whereas a dropped or stalled client leaves
        // it behind.
        QVERIFY(QDir(m_f->saveDir()).isEmpty());
        // The uploading client is still told of the failure with a 500 before its connection
        // closes, unlike a client whose head was unfinished, which gets no bytes.
        QCOMPARE(statusLineOf(client.waitForClose()), QByteArray("HTTP/1.1 500 Internal Server Error"));
    }
};

// The guiless main creates a QCoreApplication, which gives sockets and timers their event loop
// without needing a display. The moc include after it is required because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(TestWebTransferServer)
#include "tst_webtransferserver.moc"
