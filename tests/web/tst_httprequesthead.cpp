/*
 * Checks HttpRequestHead::parse(), which reads a request head from the front of a buffer and
 * reports a status, the bytes it consumed and the decoded fields. The tests cover the request
 * line, path and query decoding, Content-Length, the size limit, and heads that arrive in pieces.
 * The parser is called again on the whole buffer as it grows, so the results must not depend on
 * where the data was split. Bytes after the head are left to the caller, who finds them at offset
 * consumed.
 */
#include <QtTest>

#include "web/httprequesthead.h"

using Status = HttpRequestHead::Status;
// Lets Status be a column type in the data functions. The macro has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(HttpRequestHead::Status)

namespace {

// Feeds the pieces one after the other into one growing buffer, as a connection does,
// and returns the first result that is no longer Incomplete (or the last one).
HttpRequestHead::ParseResult feed(const QList<QByteArray> &pieces)
{
    // The buffer is parsed from its first byte each time; nothing but these bytes carries over
    // between calls.
    QByteArray buffer;
    HttpRequestHead::ParseResult result;
    for (const QByteArray &piece : pieces) {
        buffer += piece;
        result = HttpRequestHead::parse(buffer);
        // Stops at the first final answer, so later pieces are never added. With no pieces at all,
        // the default result is returned.
        if (result.status != Status::Incomplete)
            return result;
    }
    return result;
}

// Flattens a whole result into one string, so that two results can be compared at once and a
// difference in any listed field shows up.
QString describe(const HttpRequestHead::ParseResult &r)
{
    QStringList parts{QString::number(int(r.status)), QString::number(r.consumed), r.head.method,
                      r.head.target, r.head.version, r.head.routePath,
                      QString::number(r.head.contentLength)};
    for (const auto &item : r.head.queryItems)
        parts << item.first + u'=' + item.second;
    for (auto it = r.head.headers.cbegin(); it != r.head.headers.cend(); ++it)
        parts << it.key() + u':' + it.value();
    return parts.join(u'|');
}

// Mixes the forms a client may send: a UTF-8 name with both a plain and an encoded plus, a second
// name in a header that differs from the one in the query, and a length header in mixed case. Its
// value, 10, is the size of UploadBody.
const QByteArray UploadHead =
    "POST /api/upload?filename=%E4%B8%AD+a%2Bb.txt&size=10&shareId=s1 HTTP/1.1\r\n"
    "Host: 192.168.1.5:8080\r\n"
    "X-Filename: x.txt\r\n"
    "content-LENGTH: 10\r\n"
    "\r\n";
const QByteArray UploadBody = "0123456789";

} // namespace

class TestHttpRequestHead : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsEveryField()
    {
        // The lower-case method must come out in capitals, the blanks around the Host value must
        // go, and the line without a colon must be skipped without spoiling the head.
        const QByteArray raw = "get /s/%E4%B8%AD%E6%96%87?a=1&b=two HTTP/1.1\r\n"
                               "Host:  example:8080 \r\n"
                               "X-Dup: first\r\n"
                               "x-dup: second\r\n"
                               "no colon here\r\n"
                               "Upgrade: WebSocket\n" // bare LF inside the head
                               "Empty:\r\n"
                               "\r\n"
                               "BODY";
        const auto r = HttpRequestHead::parse(raw);
        QCOMPARE(r.status, Status::Ok);
        QCOMPARE(r.consumed, raw.size() - 4); // the body is not part of the head
        QCOMPARE(r.head.method, QStringLiteral("GET"));
        QCOMPARE(r.head.target, QStringLiteral("/s/%E4%B8%AD%E6%96%87?a=1&b=two"));
        QCOMPARE(r.head.version, QStringLiteral("HTTP/1.1"));
        QCOMPARE(r.head.routePath, QStringLiteral("/s/中文"));
        QCOMPARE(r.head.queryItem(u"b"), QStringLiteral("two"));
        // Names are stored lower-case and looked up in any case; the last repeat wins.
        QCOMPARE(r.head.header(u"HOST"), QStringLiteral("example:8080"));
        QCOMPARE(r.head.header(u"x-dup"), QStringLiteral("second"));
        QCOMPARE(r.head.header(u"upgrade"), QStringLiteral("WebSocket"));
        // header() returns an empty string both for an empty and for a missing header; only
        // hasHeader() tells them apart.
        QVERIFY(r.head.hasHeader(u"Empty"));
        QVERIFY(r.head.header(u"empty").isEmpty());
        QVERIFY(!r.head.hasHeader(u"missing"));
        // Host, X-Dup, Upgrade and Empty: the two X-Dup lines share one entry and the line without
        // a colon adds none.
        QCOMPARE(r.head.headers.size(), 4);
        // Without Content-Length the length is 0, even though bytes follow the head.
        QCOMPARE(r.head.contentLength, 0);
    }

    void readsRequestLine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("version");
        QTest::newRow("three words") << QByteArray("DELETE / HTTP/1.0") << "DELETE" << "/" << "HTTP/1.0";
        QTest::newRow("no version") << QByteArray("HEAD /api/stream") << "HEAD" << "/api/stream" << "";
        // A request line that cannot be split still gives Status::Ok with empty fields, so callers
        // must be ready for an empty method or target.
        QTest::newRow("one word gives nothing") << QByteArray("GET") << "" << "" << "";
        // Here the buffer begins with a line break. It is taken as an empty request line and not
        // skipped, so the Host line after it is still read as a header.
        QTest::newRow("empty line gives nothing") << QByteArray("") << "" << "" << "";
        // Split at single spaces: a double space leaves an empty target.
        QTest::newRow("double space") << QByteArray("GET  /x HTTP/1.1") << "GET" << "" << "/x";
        // Trimming comes before splitting; otherwise the leading blanks would give an empty
        // method.
        QTest::newRow("surrounding blanks trimmed") << QByteArray("  post /api/note HTTP/1.1 ")
                                                    << "POST" << "/api/note" << "HTTP/1.1";
    }
    void readsRequestLine()
    {
        QFETCH(QByteArray, line);
        // The Host header shows that an odd request line does not stop the headers after it from
        // being read.
        const auto r = HttpRequestHead::parse(line + "\r\nHost: h\r\n\r\n");
        QCOMPARE(r.status, Status::Ok);
        QTEST(r.head.method, "method");
        QTEST(r.head.target, "target");
        QTEST(r.head.version, "version");
        QCOMPARE(r.head.header(u"host"), QStringLiteral("h"));
    }

    void decodesPathAndQuery_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("routePath");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QStringList>("all");
        // Plus is not turned into a space as in form encoding, so file names that contain it
        // survive.
        QTest::newRow("plus stays plus") << QByteArray("/api/dir?path=a+b.txt") << "/api/dir" << "path"
                                         << "a+b.txt" << QStringList{"a+b.txt"};
        QTest::newRow("encoded plus") << QByteArray("/api/dir?path=a%2Bb.txt") << "/api/dir" << "path"
                                      << "a+b.txt" << QStringList{"a+b.txt"};
        // The query is split at "&" and at the first "=" before it is decoded. "p=a%26b=c"
        // therefore stays one item, and its value becomes "a&b=c"; decoding first would break it
        // into "p=a" and "b=c".
        QTest::newRow("encoded ampersand stays in the value")
            << QByteArray("/x?p=a%26b=c&q=1") << "/x" << "p" << "a&b=c" << QStringList{"a&b=c"};
        // queryItem() gives the first value, while queryItemValues() keeps all of them in order,
        // the empty one included.
        QTest::newRow("first occurrence counts, all are kept")
            << QByteArray("/api/download-zip?path=a&path=b%2Fc&path=") << "/api/download-zip" << "path"
            << "a" << QStringList{"a", "b/c", ""};
        // queryItem() is empty both here and in the next row. Only the list differs: it has no
        // element for a missing item and one empty string for an item without value.
        QTest::newRow("missing item is empty") << QByteArray("/api/dir?shareId=1") << "/api/dir" << "password"
                                               << "" << QStringList{};
        QTest::newRow("item without value") << QByteArray("/api/download?download") << "/api/download"
                                            << "download" << "" << QStringList{""};
        QTest::newRow("utf-8 in path and query")
            << QByteArray("/s/%E4%B8%AD?filename=%E6%96%87.txt") << "/s/中" << "filename" << "文.txt"
            << QStringList{"文.txt"};
        // Route matching sees the decoded path, so "%2F" and "/" lead to the same route.
        QTest::newRow("encoded slash is decoded in the path")
            << QByteArray("/api%2Fdir") << "/api/dir" << "x" << "" << QStringList{};
        QTest::newRow("trailing slash kept") << QByteArray("/api/dir/") << "/api/dir/" << "x" << ""
                                             << QStringList{};
        QTest::newRow("fragment dropped") << QByteArray("/x?a=1#b=2") << "/x" << "a" << "1"
                                          << QStringList{"1"};
        // An invalid escape is passed through as text and does not make the request bad.
        QTest::newRow("stray percent kept") << QByteArray("/a%zz?x=%zz") << "/a%zz" << "x" << "%zz"
                                            << QStringList{"%zz"};
        // Scheme, host and port are dropped, so the route is the same as for a plain path.
        QTest::newRow("absolute form") << QByteArray("http://h:8080/api/info?x=1") << "/api/info" << "x"
                                       << "1" << QStringList{"1"};
    }
    void decodesPathAndQuery()
    {
        QFETCH(QByteArray, target);
        QFETCH(QString, name);
        const auto r = HttpRequestHead::parse("GET " + target + " HTTP/1.1\r\n\r\n");
        QCOMPARE(r.status, Status::Ok);
        // target keeps the text as sent, fragment and escapes included; only routePath and the
        // query items are decoded.
        QCOMPARE(r.head.target, QString::fromUtf8(target));
        QTEST(r.head.routePath, "routePath");
        QTEST(r.head.queryItem(name), "first");
        QTEST(r.head.queryItemValues(name), "all");
    }

    // Only plain digits, with optional blanks around them, are accepted. Each refused value gives
    // Bad with length 0, so no half-read number reaches the caller.
    void parsesContentLengthStrictly_data()
    {
        QTest::addColumn<QByteArray>("headerLine");
        QTest::addColumn<Status>("status");
        QTest::addColumn<qint64>("length");
        QTest::newRow("absent") << QByteArray("X-Other: 5") << Status::Ok << qint64(0);
        QTest::newRow("zero") << QByteArray("Content-Length: 0") << Status::Ok << qint64(0);
        QTest::newRow("blanks around") << QByteArray("Content-Length:   52428801  ") << Status::Ok
                                       << qint64(52428801);
        QTest::newRow("leading zeros") << QByteArray("Content-Length: 007") << Status::Ok << qint64(7);
        // The largest qint64 value. The overflow row below is one higher and must be refused, not
        // wrapped to a negative length.
        QTest::newRow("largest") << QByteArray("Content-Length: 9223372036854775807") << Status::Ok
                                 << qint64(9223372036854775807);
        QTest::newRow("negative") << QByteArray("Content-Length: -1") << Status::Bad << qint64(0);
        QTest::newRow("plus sign") << QByteArray("Content-Length: +5") << Status::Bad << qint64(0);
        QTest::newRow("not a number") << QByteArray("Content-Length: abc") << Status::Bad << qint64(0);
        QTest::newRow("empty") << QByteArray("Content-Length:") << Status::Bad << qint64(0);
        QTest::newRow("fraction") << QByteArray("Content-Length: 1.5") << Status::Bad << qint64(0);
        QTest::newRow("two numbers") << QByteArray("Content-Length: 1 2") << Status::Bad << qint64(0);
        QTest::newRow("list") << QByteArray("Content-Length: 5, 5") << Status::Bad << qint64(0);
        QTest::newRow("overflow") << QByteArray("Content-Length: 9223372036854775808") << Status::Bad
                                  << qint64(0);
    }
    void parsesContentLengthStrictly()
    {
        QFETCH(QByteArray, headerLine);
        const QByteArray raw = "POST /api/upload HTTP/1.1\r\n" + headerLine + "\r\n\r\n";
        const auto r = HttpRequestHead::parse(raw);
        QTEST(r.status, "status");
        QTEST(r.head.contentLength, "length");
        // A bad head is still read whole, so the server can answer it.
        QCOMPARE(r.consumed, raw.size());
        // The route is known even when the length is bad.
        QCOMPARE(r.head.routePath, QStringLiteral("/api/upload"));
    }

    void capsHeadSize_data()
    {
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<Status>("status");
        const qsizetype max = HttpRequestHead::MaxHeadSize;
        const QByteArray start = "GET / HTTP/1.1\r\nX-Pad: ";
        // Builds a buffer of exactly total bytes: start, then as many 'a' as fit, then end. total
        // must not be smaller than start and end together.
        auto padded = [&](qsizetype total, const QByteArray &end) {
            return start + QByteArray(total - start.size() - end.size(), 'a') + end;
        };
        // The limit includes the closing blank line, so a head of exactly MaxHeadSize bytes still
        // passes.
        QTest::newRow("head of exactly the limit") << padded(max, "\r\n\r\n") << Status::Ok;
        QTest::newRow("head one byte over") << padded(max + 1, "\r\n\r\n") << Status::TooLarge;
        // One more byte would complete the blank line but also exceed the limit, so the answer is
        // already TooLarge. Waiting for more data could not help.
        QTest::newRow("blank line cut at the limit") << padded(max, "\r\n\r") << Status::TooLarge;
        // Still Incomplete, because the size is compared with the limit and not with what the
        // missing blank line would add.
        QTest::newRow("one byte short, no blank line yet") << padded(max - 1, "") << Status::Incomplete;
        QTest::newRow("limit reached without blank line") << padded(max, "") << Status::TooLarge;
        // The limit applies to the head alone: a body three times as large behind a short head
        // must not count.
        QTest::newRow("large body after a small head")
            << QByteArray("POST / HTTP/1.1\r\n\r\n" + QByteArray(3 * max, '\n')) << Status::Ok;
    }
    void capsHeadSize()
    {
        QFETCH(QByteArray, buffer);
        const auto r = HttpRequestHead::parse(buffer);
        QTEST(r.status, "status");
        // TooLarge and Incomplete take nothing from the buffer, unlike Bad, which consumes its
        // whole head.
        if (r.status != Status::Ok)
            QCOMPARE(r.consumed, 0);
        QVERIFY(r.consumed <= HttpRequestHead::MaxHeadSize);
    }

    void sameResultWhateverTheSplit_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::newRow("upload with body") << QByteArray(UploadHead + UploadBody);
        // A refused head must also give the same answer for every split, and not be reported as
        // bad before it is complete.
        QTest::newRow("bad length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\nxx");
        QTest::newRow("bare LF lines") << QByteArray("GET /ws HTTP/1.1\nUpgrade: websocket\n\r\n\r\n");
    }
    void sameResultWhateverTheSplit()
    {
        QFETCH(QByteArray, stream);
        const auto whole = HttpRequestHead::parse(stream);
        // An incomplete stream would make the comparisons below meaningless, since feed() would
        // never reach a final result.
        QVERIFY(whole.status != Status::Incomplete);
        const QString expected = describe(whole);
        // Runs from 0 to the full size inclusive, so the first or the second piece is empty at the
        // two ends. The message names the cut that failed.
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            const auto r = feed({stream.left(cut), stream.mid(cut)});
            QVERIFY2(describe(r) == expected, qPrintable(QStringLiteral("split at %1").arg(cut)));
            // Before its blank line is complete the head is incomplete and takes nothing.
            const auto prefix = HttpRequestHead::parse(QByteArrayView(stream).first(cut));
            // consumed is the exact point where the answer changes: one byte less gives
            // Incomplete, and any bytes beyond it change nothing.
            if (cut < whole.consumed) {
                QCOMPARE(prefix.status, Status::Incomplete);
                QCOMPARE(prefix.consumed, 0);
            } else {
                QCOMPARE(describe(prefix), expected);
            }
        }
        // The extreme case, one byte at a time. feed() returns once the head is complete, so body
        // bytes are never added, yet the result equals that of the whole stream.
        QList<QByteArray> bytes;
        for (const char c : stream)
            bytes.append(QByteArray(1, c));
        QCOMPARE(describe(feed(bytes)), expected);
    }

    void uploadHeadLeavesBodyToTheCaller()
    {
        const auto r = HttpRequestHead::parse(UploadHead + UploadBody);
        QCOMPARE(r.status, Status::Ok);
        // The ten body bytes are not counted; the caller takes them from this offset, guided by
        // contentLength.
        QCOMPARE(r.consumed, UploadHead.size());
        QCOMPARE(r.head.contentLength, 10);
        // "%E4%B8%AD" becomes 中, the plain plus stays and "%2B" becomes a second one. The
        // X-Filename header is kept apart and does not replace the query item.
        QCOMPARE(r.head.queryItem(u"filename"), QStringLiteral("中+a+b.txt"));
        QCOMPARE(r.head.header(u"x-filename"), QStringLiteral("x.txt"));
    }
};

// The parser works on bytes alone, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestHttpRequestHead)
#include "tst_httprequesthead.moc"
