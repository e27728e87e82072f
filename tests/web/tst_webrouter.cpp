/*
 * Registers five routes on a fresh router for each table row, asks it for a method and path, and
 * compares both the outcome and the route found. A match is proved by running its handler, which
 * writes a label into a local string. The remaining tests count head routes and compare generated
 * replies byte for byte, including header order and JSON escaping. No connection is opened, so the
 * handler that gets called receives a null socket.
 */
#include <QtTest>

#include "web/httpresponse.h"
#include "web/httprequest.h"
#include "web/webrouter.h"

using Result = WebRouter::Match::Result;
// Makes the nested enum known to Qt's meta-type system, which carries the values of test data
// columns. Result is an alias of the same type, so rows can stream Result::Found into that column.
Q_DECLARE_METATYPE(WebRouter::Match::Result)

class TestWebRouter : public QObject
{
    Q_OBJECT

    // Each handler answers with its own label, so a match names the route it found.
    static WebRouter::Handler label(QString *out, const QString &name)
    {
        // The handler keeps the pointer, not the string behind it, so that string has to outlive
        // the call. The name is copied.
        return [out, name](QTcpSocket *, HttpRequest &) { *out = name; };
    }

private Q_SLOTS:
    void matching_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<WebRouter::Match::Result>("result");
        QTest::addColumn<QString>("route");
        QTest::newRow("root") << "GET" << "/" << Result::Found << "page";
        QTest::newRow("empty path is the root") << "GET" << "" << Result::Found << "page";
        QTest::newRow("prefix route") << "GET" << "/s/abc" << Result::Found << "link";
        QTest::newRow("exact path only") << "GET" << "/api/stream/" << Result::PageNotFound << "";
        QTest::newRow("letter case counts") << "GET" << "/API/stream" << Result::PageNotFound << "";
        QTest::newRow("head where allowed") << "HEAD" << "/api/stream" << Result::Found << "stream";
        // HEAD without a route that allows it is MethodNotAllowed both on "/", which exists for
        // GET, and on an unknown path, so a HEAD row here does not end in PageNotFound.
        QTest::newRow("head elsewhere") << "HEAD" << "/" << Result::MethodNotAllowed << "";
        QTest::newRow("head on nothing") << "HEAD" << "/nope" << Result::MethodNotAllowed << "";
        QTest::newRow("write route") << "POST" << "/api/note" << Result::Found << "note";
        // The outcome depends on the method asked for: POST without a route gives WriteNotFound
        // and GET gives PageNotFound, although both paths exist under the other method.
        QTest::newRow("read route by POST") << "POST" << "/api/stream" << Result::WriteNotFound << "";
        QTest::newRow("write route by GET") << "GET" << "/api/note" << Result::PageNotFound << "";
        QTest::newRow("other method") << "DELETE" << "/" << Result::MethodNotAllowed << "";
        QTest::newRow("no method") << "" << "" << Result::MethodNotAllowed << "";
    }
    void matching()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(WebRouter::Match::Result, result);
        QFETCH(QString, route);
        QString hit;
        WebRouter router;
        router.addRoute("GET", "/", WebRouter::NoFlags, label(&hit, "page"));
        // The empty path is registered as a route of its own beside "/", with the same label.
        router.addRoute("GET", "", WebRouter::NoFlags, label(&hit, "page"));
        router.addRoute("GET", "/s/", WebRouter::Prefix, label(&hit, "link"));
        router.addRoute("GET", "/api/stream", WebRouter::AllowHead, label(&hit, "stream"));
        router.addRoute("POST", "/api/note", WebRouter::StateChanging, label(&hit, "note"));

        const WebRouter::Match match = router.match(method, path);
        QCOMPARE(match.result, result);
        // The route pointer must be set exactly when the result is Found; callers may then test
        // either one before using the handler.
        QCOMPARE(match.route != nullptr, result == Result::Found);
        if (match.route) {
            HttpRequest request;
            match.route->handler(nullptr, request);
            QCOMPARE(hit, route);
        }
    }

    // Method and path both have to agree: "/api/upload" is there for POST but not for GET, and
    // "/ws/" is not "/ws".
    void headRoutesInOrder()
    {
        WebRouter router;
        router.addHeadRoute("POST", "/api/upload", [](QTcpSocket *, HttpRequest &) { return false; });
        router.addHeadRoute("GET", "/ws", [](QTcpSocket *, HttpRequest &) { return true; });
        QCOMPARE(router.headRoutes("POST", "/api/upload").size(), 1);
        QCOMPARE(router.headRoutes("GET", "/api/upload").size(), 0);
        QCOMPARE(router.headRoutes("GET", "/ws/").size(), 0);
    }

    // The order matters because QJsonObject would sort the keys and put error before success.
    // Quotes and backslashes are escaped, while Chinese characters stay plain UTF-8.
    void jsonErrorBodyKeepsItsOrderAndEscapes()
    {
        QCOMPARE(HttpResponse::jsonErrorBody("Share not found"), QByteArray("{\"success\":false,\"error\":\"Share not found\"}"));
        QCOMPARE(HttpResponse::jsonErrorBody(QString::fromUtf8("引号\"和\\")),
                 QByteArray("{\"success\":false,\"error\":\"") + QString::fromUtf8("引号").toUtf8() + "\\\"和\\\\\"}");
    }

    // X-B is passed first but expected after Accept-Ranges, and both follow the fixed headers. An
    // empty content type still yields its header line, and the length 2 counts the bytes of "ab".
    void bufferedHeadOrder()
    {
        QCOMPARE(HttpResponse::buffered(HttpStatus::Ok, "", "ab", {{"X-B", "2"}, {"Accept-Ranges", "bytes"}}),
                 QByteArray("HTTP/1.1 200 OK\r\nContent-Type: \r\nContent-Length: 2\r\nConnection: close\r\n"
                            "Accept-Ranges: bytes\r\nX-B: 2\r\n\r\nab"));
    }
};

QTEST_GUILESS_MAIN(TestWebRouter)
#include "tst_webrouter.moc"
