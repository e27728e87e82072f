/*
 * Drives a running share server over loopback HTTP and checks listings, file routes, previews, ZIP
 * downloads, refusals, lockouts and audit entries. Before each row, init() lays out the folders,
 * adds an open and a password-protected share, notes their ids and then starts the server;
 * cleanup() drops the whole fixture. Requests go through get(), which uses curl, or raw(), which
 * works on a bare connection when its end or a HEAD body matters. Data functions run before the
 * shares exist, so their queries hold words such as SHARE and LOCKED that the tests replace with
 * real ids. Waiting is done with serveUntil(), since server and test share one process.
 */
#include <QtTest>

#include "sharetestsupport.h"
#include "webserverfixture.h"

#include "web/webzipsession.h"

using namespace WebTest;
using namespace ShareTest;

namespace {

// A body that is not a JSON object gives an empty object, whose values then read as "", 0 or
// false. Tests expecting such values need a check on the status, the keys or success as well.
QJsonObject jsonOf(const QByteArray &reply)
{
    return QJsonDocument::fromJson(bodyOf(reply)).object();
}

} // namespace

// The fixture is replaced before each row and dropped after it, so the ids and the server
// reference are good for one row and must not be kept beyond it.
class TestWebShares : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;
    QString m_shareId;  // "Share": the fixture tree
    QString m_lockedId; // "Locked": password "pin"

    WebTransferServer &server() { return *m_f->server; }
    QString root() const { return m_f->dir + "/share"; }

    // With -i the status line and headers precede the body, which is what parts(), headerOf() and
    // bodyOf() take apart. With -g curl leaves brackets and braces in the URL alone. Only the
    // output is returned, so a curl failure shows up as a reply that doesn't match.
    QByteArray get(const QString &pathAndQuery, const QStringList &extra = {})
    {
        const CurlResult r = curl(QStringList{"-i", "-g"} + extra + QStringList{m_f->url(pathAndQuery)});
        return r.output;
    }
    // The whole reply to one request sent as it is, read to the connection's end.
    QByteArray raw(const QByteArray &method, const QString &target)
    {
        // QUrl percent-encodes what may not stand in a request line, such as Chinese letters. The
        // request has no Connection header, so reading to the end relies on the server closing
        // after its reply.
        RawClient client(server().port());
        client.send(method + ' ' + QUrl(target).toEncoded() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return client.waitForClose();
    }
    // Both values go in during one pass, so codes in the query such as %5C are not taken for
    // placeholders. An empty query leaves "shareId=ID&", with a trailing separator the server has
    // to accept.
    QString share(const QString &query) const { return QString("shareId=%1&%2").arg(m_shareId, query); }

    QList<WebAuditLog> audits() const { return m_f->security->auditLogs(); }

private Q_SLOTS:
    // The order counts: the ids below are picked by position, so the open share must be added
    // first. A failed QVERIFY here ends the row before its test runs.
    void init()
    {
        m_f = WebServerFixture::forNextCase();
        QVERIFY(makeShare(root(), m_f->dir + "/outside"));
        QVERIFY(writeFile(m_f->dir + "/locked/l.txt", "locked"));
        QVERIFY(m_f->shares->addShare("Share", root(), false, false, QString()));
        QVERIFY(m_f->shares->addShare("Locked", m_f->dir + "/locked", true, true, "pin"));
        m_shareId = m_f->shares->shares().at(0).id;
        m_lockedId = m_f->shares->shares().at(1).id;
        QVERIFY(m_f->start());
    }
    // Runs after failed rows too, so a server left by one row does not reach the next.
    void cleanup() { m_f.reset(); }

    // ---- phone page ----

    void phonePage()
    {
        // The expected page is the resource built into the program, so the reply is compared with
        // it byte for byte.
        QFile page(":/web/index.html");
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QByteArray html = page.readAll();
        // The second target has no slash before its query. It must serve the same page and be
        // logged as "/", without the query.
        for (const QByteArray &target : {QByteArray("/"), QByteArray("?from=qr")}) {
            QCOMPARE(parts(raw("GET", target)), QByteArrayList({"HTTP/1.1 200 OK", "text/html; charset=utf-8", html}));
            const WebAuditLog log = audits().first();
            QCOMPARE(log.action, QString("访问主页"));
            QCOMPARE(log.target, QString("/"));
            QCOMPARE(log.detail, QString());
        }
        // One entry per page load. The HEAD request comes after this count, so it plays no part in
        // it.
        QCOMPARE(audits().size(), 2);
        QCOMPARE(statusLineOf(raw("HEAD", "/")), QByteArray("HTTP/1.1 405 Method Not Allowed"));
    }

    // ---- share list ----

    void shareListNamesTheComputerAndHidesPathsAndPasswords()
    {
        // The reply is compared as text, so the alphabetical key order matters, as does the order
        // of shares, which is the one init() added them in. A path or password slipping into a
        // share would break the match.
        const QByteArray shares = QString("[{\"allowUpload\":false,\"id\":\"%1\",\"name\":\"Share\",\"requiresPassword\":false},"
                                          "{\"allowUpload\":true,\"id\":\"%2\",\"name\":\"Locked\",\"requiresPassword\":true}]")
                                      .arg(m_shareId, m_lockedId)
                                      .toUtf8();
        const QByteArray saveDir = m_f->saveDir().toUtf8();
        for (const QString &path : {QString("/api/shares"), QString("/api/info")}) {
            QCOMPARE(parts(get(path)),
                     QByteArrayList({"HTTP/1.1 200 OK", "application/json; charset=utf-8",
                                     "{\"name\":\"电脑\",\"saveDir\":\"" + saveDir + "\",\"shares\":" + shares + "}"}));
        }
        // A new name has to show in the very next reply of the running server. Until then the
        // default is the one expected above.
        server().setDeviceName("Desk");
        QCOMPARE(jsonOf(get("/api/shares")).value("name").toString(), QString("Desk"));
        QVERIFY(audits().isEmpty());
    }

    // ---- listing ----

    void listingRefusals_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("curlArgs");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("body");
        // Listing errors of this kind come in QJsonDocument's indented layout: four blanks, sorted
        // keys and a final newline. The bodies are compared byte for byte, so switching to the
        // compact form would fail these rows.
        const QByteArray indentedOut = "{\n    \"error\": \"禁止访问非法越界路径\",\n    \"success\": false\n}\n";
        QTest::newRow("unknown share") << "shareId=nope" << QStringList() << QByteArray("HTTP/1.1 404 Not Found")
                                       << jsonError("Share not found");
        QTest::newRow("no share id") << "" << QStringList() << QByteArray("HTTP/1.1 404 Not Found")
                                     << jsonError("Share not found");
        QTest::newRow("protected without password") << "LOCKED" << QStringList()
                                                    << QByteArray("HTTP/1.1 401 Unauthorized")
                                                    << jsonError("PASSWORD_REQUIRED");
        QTest::newRow("protected, wrong password") << "LOCKED&password=nip" << QStringList()
                                                   << QByteArray("HTTP/1.1 401 Unauthorized")
                                                   << jsonError("PASSWORD_REQUIRED");
        // A password in the query decides by itself; the correct header doesn't rescue a wrong
        // one. The header counts when the query item is empty, as the password rows further down
        // show.
        QTest::newRow("wrong query password beats the right header")
            << "LOCKED&password=nip" << QStringList{"-H", "X-Share-Password: pin"}
            << QByteArray("HTTP/1.1 401 Unauthorized") << jsonError("PASSWORD_REQUIRED");
        QTest::newRow("climbing out") << "SHARE&subPath=../outside" << QStringList()
                                      << QByteArray("HTTP/1.1 400 Bad Request") << indentedOut;
        // The first ".." leads from docs back to the share, the second above it, and outside is
        // then the folder handed to makeShare(). A check of the first step alone would let this
        // through.
        QTest::newRow("climbing out after a folder") << "SHARE&subPath=docs/../../outside" << QStringList()
                                                     << QByteArray("HTTP/1.1 400 Bad Request") << indentedOut;
        // %5C is a backslash, which has to count as a separator before the path is checked;
        // otherwise the climb would look like one odd file name.
        QTest::newRow("climbing out with backslashes") << "SHARE&subPath=docs%5C..%5C..%5Coutside" << QStringList()
                                                       << QByteArray("HTTP/1.1 400 Bad Request") << indentedOut;
        QTest::newRow("absolute path") << "SHARE&subPath=/etc" << QStringList()
                                       << QByteArray("HTTP/1.1 400 Bad Request") << indentedOut;
        QTest::newRow("link to a folder outside") << "SHARE&subPath=linkdir-out" << QStringList()
                                                  << QByteArray("HTTP/1.1 400 Bad Request") << indentedOut;
        // Shares the 400 status with the escaping rows, so the text is what tells the two apart.
        QTest::newRow("missing folder") << "SHARE&subPath=nope" << QStringList()
                                        << QByteArray("HTTP/1.1 400 Bad Request")
                                        << QByteArray("{\n    \"error\": \"目录不存在\",\n    \"success\": false\n}\n");
    }
    void listingRefusals()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, curlArgs);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, body);
        // The replacement respects letter case, so the "shareId=" put in for LOCKED is not hit by
        // the search for SHARE. Rows that spell out shareId=nope pass unchanged.
        query.replace("LOCKED", "shareId=" + m_lockedId).replace("SHARE", "shareId=" + m_shareId);
        QCOMPARE(parts(get("/api/dir?" + query, curlArgs)), QByteArrayList({status, "application/json", body}));
    }

    void protectedListingOpensWithThePassword_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("curlArgs");
        QTest::newRow("query") << "&password=pin" << QStringList();
        // %20pin%20 arrives as " pin " and must still open the share.
        QTest::newRow("query, blanks trimmed") << "&password=%20pin%20" << QStringList();
        QTest::newRow("header") << "" << QStringList{"-H", "X-Share-Password: pin"};
        QTest::newRow("empty query item falls back to the header") << "&password=" << QStringList{"-H", "X-Share-Password: pin"};
    }
    void protectedListingOpensWithThePassword()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, curlArgs);
        const QByteArray reply = get("/api/dir?shareId=" + m_lockedId + query, curlArgs);
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
        const QJsonObject listing = jsonOf(reply);
        QCOMPARE(listing.value("shareName").toString(), QString("Locked"));
        QCOMPARE(listing.value("allowUpload").toBool(), true);
        // The locked folder holds l.txt and nothing else, so one item shows that the listing is
        // really served after the password check.
        QCOMPARE(listing.value("items").toArray().size(), 1);
    }

    // QJsonObject returns its keys sorted, so the key lists below are alphabetical and say nothing
    // about the order on the wire. The names, in contrast, are collected in the order the server
    // sent them.
    void listingDocument()
    {
        const QByteArray reply = get("/api/dir?" + share(""));
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(headerOf(reply, "Content-Type"), QByteArray("application/json; charset=utf-8"));
        const QJsonObject listing = jsonOf(reply);
        QCOMPARE(listing.keys(), QStringList({"allowUpload", "items", "parentPath", "shareId", "shareName", "subPath",
                                              "success"}));
        QCOMPARE(listing.value("shareId").toString(), m_shareId);
        QCOMPARE(listing.value("shareName").toString(), QString("Share"));
        QCOMPARE(listing.value("success").toBool(), true);
        QStringList names;
        for (const QJsonValue &value : listing.value("items").toArray()) {
            const QJsonObject item = value.toObject();
            names << item.value("name").toString();
            // Folders carry five keys and size 0. Files add width, height and durationMs, which
            // are present even for plain text and are then 0.
            if (item.value("isDir").toBool()) {
                QCOMPARE(item.keys(), QStringList({"isDir", "lastModified", "name", "path", "size"}));
                QCOMPARE(item.value("size").toInteger(), 0);
            } else {
                QCOMPARE(item.keys(), QStringList({"durationMs", "height", "isDir", "lastModified", "name", "path",
                                                   "size", "width"}));
                QCOMPARE(item.value("width").toInteger(), 0);
                QCOMPARE(item.value("height").toInteger(), 0);
                QCOMPARE(item.value("durationMs").toInteger(), 0);
            }
        }
        // Folders first, then by name ignoring case; hidden files and links out of the share left out.
        QCOMPARE(names, QStringList({"docs", "linkdir-in", "partial-only", "pics", "中文目录", "empty.txt", "hello.txt",
                                     "link-in.txt"}));

        // The folder is asked for with a backslash and reported with a slash. The path of an item
        // starts at the share's root, not at the listed folder, so a client can send it back
        // unchanged.
        const QJsonObject docs = jsonOf(get("/api/dir?" + share("subPath=docs%5Csub")));
        QCOMPARE(docs.value("subPath").toString(), QString("docs/sub"));
        const QJsonObject b = docs.value("items").toArray().first().toObject();
        QCOMPARE(b.value("path").toString(), QString("docs/sub/b.txt"));
        QCOMPARE(b.value("size").toInteger(), 9);
        QVERIFY(audits().isEmpty());
    }

    void parentPath_data()
    {
        QTest::addColumn<QString>("subPath");
        QTest::addColumn<QString>("parent");
        // The root and a folder directly below it both have an empty parent, so a client can't
        // tell them apart by parentPath alone.
        QTest::newRow("root") << "" << "";
        QTest::newRow("dot") << "." << "";
        QTest::newRow("one level") << "docs" << "";
        QTest::newRow("two levels") << "docs/sub" << "docs";
        // One backslash in the actual string, which pct() encodes. It must split the path just as
        // the slash does in the row above.
        QTest::newRow("backslash") << "docs\\sub" << "docs";
        QTest::newRow("chinese") << "中文目录" << "";
    }
    void parentPath()
    {
        QFETCH(QString, subPath);
        QFETCH(QString, parent);
        const QJsonObject listing = jsonOf(get("/api/dir?" + share("subPath=" + pct(subPath))));
        QCOMPARE(listing.value("success").toBool(), true);
        QCOMPARE(listing.value("parentPath").toString(), parent);
    }

    // ---- single files ----

    void fileRouteRefusals_data()
    {
        // One query is tried on two families of routes with different refusals: the file routes
        // answer in plain text, the text preview in JSON, and sometimes with another status.
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("text");      // the file routes' plain text
        QTest::addColumn<QByteArray>("jsonStatus"); // the text preview's
        QTest::addColumn<QByteArray>("json");
        const QByteArray notFound = "HTTP/1.1 404 Not Found";
        const QByteArray forbidden = "HTTP/1.1 403 Forbidden";
        const QByteArray unauthorized = "HTTP/1.1 401 Unauthorized";
        QTest::newRow("unknown share") << "shareId=nope&path=hello.txt" << notFound << QByteArray("File not found")
                                       << notFound << jsonError("Not found");
        // An empty path is reported like an unknown share and not as the share's root folder.
        QTest::newRow("empty path") << "SHARE&path=" << notFound << QByteArray("File not found") << notFound
                                    << jsonError("Not found");
        QTest::newRow("no password") << "LOCKED&path=l.txt" << unauthorized
                                     << QByteArray("Password required or incorrect") << unauthorized
                                     << jsonError("PASSWORD_REQUIRED");
        QTest::newRow("wrong password") << "LOCKED&path=l.txt&password=x" << unauthorized
                                        << QByteArray("Password required or incorrect") << unauthorized
                                        << jsonError("PASSWORD_REQUIRED");
        const QByteArray invalid = "Access denied: invalid path";
        // These cover climbing with either separator, absolute paths, a colon at the start or
        // behind a folder, and a link whose target lies outside although its name looks harmless.
        const QStringList escaping{"../outside/secret.txt", "docs/../../outside/secret.txt", "..\\outside\\secret.txt",
                                   "/etc/passwd", "C:/x", "docs/a:b", "link-out.txt"};
        for (const QString &path : escaping)
            QTest::addRow("refused: %s", qPrintable(path)) << "SHARE&path=" + pct(path) << forbidden << invalid
                                                          << forbidden << jsonError("Invalid path");
        // Here the two families differ: for a folder or a missing file the file routes say 404,
        // while the text preview says 403 as it does for an escaping path.
        QTest::newRow("a folder") << "SHARE&path=docs" << notFound << QByteArray("File does not exist") << forbidden
                                  << jsonError("Invalid path");
        QTest::newRow("missing file") << "SHARE&path=nope.txt" << notFound << QByteArray("File does not exist")
                                      << forbidden << jsonError("Invalid path");
        QTest::newRow("link to a folder outside")
            << "SHARE&path=linkdir-out/secret.txt" << forbidden << invalid << forbidden << jsonError("Invalid path");
    }
    void fileRouteRefusals()
    {
        QFETCH(QString, query);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, jsonStatus);
        QFETCH(QByteArray, json);
        query.replace("LOCKED", "shareId=" + m_lockedId).replace("SHARE", "shareId=" + m_shareId);
        // Each refusal on its own, not a run of guesses that ends in a lockout.
        const auto fresh = [this] { m_f->shares->passwordGuard() = PasswordGuard(); };
        // A row sends seven requests: four GET, two HEAD and one text preview. With the wrong
        // password, the sixth and seventh would get a lockout reply instead of 401 if the guard
        // weren't renewed before each.
        for (const QString &route : {"/api/download", "/api/stream", "/preview", "/view"}) {
            fresh();
            QCOMPARE(parts(get(route + "?" + query)), QByteArrayList({status, "text/plain", text}));
        }
        // HEAD gets the same refusal, body included.
        for (const QString &route : {"/api/download", "/api/stream"}) {
            // Sent with raw() because curl's HEAD mode would not show a body, and the body is part
            // of what is compared.
            fresh();
            QCOMPARE(parts(raw("HEAD", route + "?" + query)), QByteArrayList({status, "text/plain", text}));
        }
        fresh();
        QCOMPARE(parts(get("/api/text-preview?" + query)), QByteArrayList({jsonStatus, "application/json", json}));
        // Refused requests leave no trace in the audit log, on any of the routes tried above.
        QVERIFY(audits().isEmpty());
    }

    void downloadKindAndAudit_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("extra");
        QTest::addColumn<bool>("head");
        QTest::addColumn<bool>("attachment");
        QTest::addColumn<QString>("audit"); // empty: none
        // On /api/download the download item alone is enough, with or without a value, and action
        // has to be "download". Without either the file is served for viewing and logged as a
        // preview.
        QTest::newRow("download flag") << "/api/download" << "&download=1" << false << true << "下载文件";
        QTest::newRow("download flag without value") << "/api/download" << "&download" << false << true << "下载文件";
        QTest::newRow("action=download") << "/api/download" << "&action=download" << false << true << "下载文件";
        QTest::newRow("other action") << "/api/download" << "&action=view" << false << false << "流媒体预览";
        QTest::newRow("plain download route") << "/api/download" << "" << false << false << "流媒体预览";
        QTest::newRow("stream ignores the flag") << "/api/stream" << "&download=1" << false << false << "流媒体预览";
        // HEAD announces the same disposition as GET would, but no file is sent, so nothing is
        // logged.
        QTest::newRow("HEAD download") << "/api/download" << "&download=1" << true << true << "";
        QTest::newRow("HEAD stream") << "/api/stream" << "" << true << false << "";
    }
    void downloadKindAndAudit()
    {
        QFETCH(QString, route);
        QFETCH(QString, extra);
        QFETCH(bool, head);
        QFETCH(bool, attachment);
        QFETCH(QString, audit);
        const QString path = "中文目录/报告.txt";
        // With -I curl sends a HEAD request. The name outside ASCII also puts the encoding of path
        // and header to the test.
        const QByteArray reply =
            get(route + "?" + share("path=" + pct(path) + extra), head ? QStringList{"-I"} : QStringList());
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(bodyOf(reply), head ? QByteArray() : shareFiles().value(path));
        const QByteArray disposition = headerOf(reply, "Content-Disposition");
        QCOMPARE(disposition.startsWith("attachment"), attachment);
        // A header can't carry the Chinese name as it is, so its percent-encoded UTF-8 form is
        // looked for.
        if (attachment)
            QVERIFY2(disposition.contains(QUrl::toPercentEncoding("报告.txt")), disposition);
        const QList<WebAuditLog> logs = audits();
        // This check also guards first() below, which must not be called on an empty list; on a
        // mismatch QCOMPARE leaves the function. The target logged is the bare file name, and the
        // detail is the share's name.
        QCOMPARE(logs.size(), audit.isEmpty() ? 0 : 1);
        if (!audit.isEmpty()) {
            QCOMPARE(logs.first().action, audit);
            QCOMPARE(logs.first().target, QString("报告.txt"));
            QCOMPARE(logs.first().detail, QString("Share"));
            QCOMPARE(logs.first().ip, QString("127.0.0.1"));
        }
    }

    void rangeHeaderReachesTheFile()
    {
        for (const QString &route : {"/api/download", "/api/stream"}) {
            // Both ends of the range count: bytes 6 to 10 are five bytes, "world". Both routes
            // have to pass the Range header on.
            const QByteArray reply = get(route + "?" + share("path=hello.txt"), {"-r", "6-10"});
            QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 206 Partial Content"));
            QCOMPARE(bodyOf(reply), QByteArray("world"));
        }
    }

    void protectedFileOpensWithThePassword()
    {
        // A file under a password is opened with the header alone, with no password item in the
        // query. The audit entry then names the share it came from.
        const QByteArray reply = get("/api/download?shareId=" + m_lockedId + "&path=l.txt", {"-H", "X-Share-Password: pin"});
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(bodyOf(reply), QByteArray("locked"));
        QCOMPARE(audits().first().detail, QString("Locked"));
    }

    void previewPageForAFile()
    {
        // The backslash is accepted here too, and the page has to mention the file. Opening this
        // page is not logged as a download or preview.
        const QByteArray reply = get("/view?" + share("path=docs%5Ca.txt"));
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(headerOf(reply, "Content-Type"), QByteArray("text/html; charset=utf-8"));
        QVERIFY2(bodyOf(reply).contains("a.txt"), bodyOf(reply));
        QVERIFY(audits().isEmpty());
    }

    // ---- text preview ----

    void textPreview_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("shown");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("small") << qint64(10) << qint64(10) << false;
        // The limit is 262144 bytes, or 256 * 1024. At exactly that size nothing is cut and
        // truncated stays false; one byte more still shows 262144 bytes, but sets the flag.
        QTest::newRow("exactly the limit") << qint64(262144) << qint64(262144) << false;
        QTest::newRow("one byte more") << qint64(262145) << qint64(262144) << true;
        QTest::newRow("300000 bytes") << qint64(300000) << qint64(262144) << true;
        QTest::newRow("empty") << qint64(0) << qint64(0) << false;
    }
    void textPreview()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, shown);
        QFETCH(bool, truncated);
        // Plain ASCII keeps bytes and characters equal, so a cut at any byte splits no character
        // and text.left(shown) is the exact expectation. The line breaks fall at bytes 0, 100, 200
        // and so on; for size 0 the loop does nothing.
        QByteArray text(size, 'x');
        for (qint64 i = 0; i < size; i += 100)
            text[i] = '\n';
        // The file is written after the server has started, so a share has to be read as it is at
        // the time of the request.
        QVERIFY(writeFile(root() + "/t.log", text));
        const QByteArray reply = get("/api/text-preview?" + share("path=t.log"));
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(headerOf(reply, "Content-Type"), QByteArray("application/json; charset=utf-8"));
        const QJsonObject preview = jsonOf(reply);
        QCOMPARE(preview.keys(), QStringList({"fileName", "success", "text", "truncated"}));
        QCOMPARE(preview.value("fileName").toString(), QString("t.log"));
        QCOMPARE(preview.value("text").toString().toUtf8(), text.left(shown));
        QCOMPARE(preview.value("truncated").toBool(), truncated);
    }

    void textPreviewDecodesUtf8()
    {
        const QByteArray reply = get("/api/text-preview?" + share("path=" + pct("中文目录/报告.txt")));
        QCOMPARE(bodyOf(reply), QByteArray("{\"fileName\":\"报告.txt\",\"success\":true,\"text\":\"季度报告\",\"truncated\":false}"));
        // The literal is split because "\xffb" would be read as one longer hex escape. The byte
        // 0xFF can't occur in UTF-8, and the preview replaces it with U+FFFD while keeping the
        // letters around it.
        QVERIFY(writeFile(root() + "/bad.txt", "a\xff" "b"));
        QCOMPARE(jsonOf(get("/api/text-preview?" + share("path=bad.txt"))).value("text").toString(),
                 QString("a\uFFFDb"));
    }

    // ---- ZIP ----

    void zipArchives_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QStringList>("names"); // entry name: the share file it holds is that name with the prefix
        QTest::addColumn<QString>("prefix");
        // A whole-share archive must hold exactly these files, so hidden files, unfinished uploads
        // or links that show up in it make the comparison of names fail.
        const QStringList all = shareFiles().keys();
        QTest::newRow("whole share") << "" << "Share.zip" << all << "";
        QTest::newRow("empty path item is the whole share") << "path=" << "Share.zip" << all << "";
        // A single folder gives the archive its name and is cut from the entries: entry "a.txt"
        // with prefix "docs/" is checked against the share file "docs/a.txt".
        QTest::newRow("one folder drops its prefix") << "path=docs" << "docs.zip" << QStringList{"a.txt", "sub/b.txt"}
                                                     << "docs/";
        QTest::newRow("nested folder, backslash") << "path=docs%5Csub" << "sub.zip" << QStringList{"b.txt"}
                                                  << "docs/sub/";
        QTest::newRow("chinese folder") << "path=" + pct("中文目录") << "中文目录.zip" << QStringList{"报告.txt"}
                                        << "中文目录/";
        // With two folders the prefixes stay, as equal names in both would otherwise collide, and
        // the archive takes the share's name.
        QTest::newRow("two folders keep their prefixes")
            << "path=docs&path=pics" << "Share.zip" << QStringList{"docs/a.txt", "docs/sub/b.txt", "pics/p.png"} << "";
        QTest::newRow("paths array, root file") << "paths=" + pct("[\"hello.txt\"]") << "hello.txt.zip"
                                                << QStringList{"hello.txt"} << "";
        // Unlike a single folder, a single file keeps its path inside the archive: "docs/a.txt" is
        // stored under that name, in "a.txt.zip".
        QTest::newRow("paths array, file in a folder keeps its folders")
            << "paths=" + pct("[\"docs/a.txt\"]") << "a.txt.zip" << QStringList{"docs/a.txt"} << "";
        QTest::newRow("paths array then path items")
            << "paths=" + pct("[\"hello.txt\"]") + "&path=pics" << "Share.zip" << QStringList{"hello.txt", "pics/p.png"}
            << "";
        // The request has two selections, so the archive is called Share.zip even though both name
        // one file. Storing it twice would put duplicate entries into the archive.
        QTest::newRow("the same file twice is stored once")
            << "paths=" + pct("[\"docs/a.txt\"]") + "&path=docs/a.txt" << "Share.zip" << QStringList{"docs/a.txt"} << "";
        QTest::newRow("a folder and a file inside it")
            << "path=docs&path=docs/sub/b.txt" << "Share.zip" << QStringList{"docs/a.txt", "docs/sub/b.txt"} << "";
        // Four of the five paths are dropped without an error. The name stays Share.zip and the
        // entry keeps "pics/", so both follow the number of paths asked for and not the number
        // left over.
        QTest::newRow("escaping paths are skipped")
            << "path=../outside&path=" + pct("/etc") + "&path=link-out.txt&path=linkdir-out&path=pics" << "Share.zip"
            << QStringList{"pics/p.png"} << "";
        // The array holds a number, so it yields no usable path, and the request is treated as one
        // without any selection.
        QTest::newRow("non-string array element is the whole share")
            << "paths=" + pct("[1]") << "Share.zip" << all << "";
    }
    void zipArchives()
    {
        QFETCH(QString, query);
        QFETCH(QString, archive);
        QFETCH(QStringList, names);
        QFETCH(QString, prefix);
        const ZipDownload zip = fetchWithUrllib(m_f->url("/api/download-zip?" + share(query)), m_f->dir + "/out.zip");
        QVERIFY2(zip.error.isEmpty(), qPrintable(zip.error));
        QCOMPARE(zip.status, 200);
        QCOMPARE(zip.headers.value("Content-Type").toString(), QString("application/zip"));
        QCOMPARE(zip.headers.value("Content-Length").toString().toLongLong(), qint64(zip.body.size()));
        // The filename* form carries the name as percent-encoded UTF-8, so one format serves both
        // Chinese and plain names.
        QCOMPARE(zip.headers.value("Content-Disposition").toString(),
                 "attachment; filename*=UTF-8''" + QString::fromLatin1(QUrl::toPercentEncoding(archive)));
        QMap<QString, QByteArray> contents;
        QString problem;
        QVERIFY2(checkArchive(m_f->dir + "/out.zip", &contents, &problem), qPrintable(problem));
        // Both lists are sorted first, so the order of entries in the archive is left open. It
        // also makes sure that no looked-up name below is missing, which value() would return as
        // empty bytes.
        QCOMPARE(sorted(contents.keys()), sorted(names));
        for (const QString &name : names)
            QCOMPARE(contents.value(name), shareFiles().value(prefix + name));
        QCOMPARE(sorted(ZipHarness::unzipNames(m_f->dir + "/out.zip")), sorted(names)); // UTF-8 names for unzip too

        const QList<WebAuditLog> logs = audits();
        QCOMPARE(logs.size(), 1);
        QCOMPARE(logs.first().action, QString("打包下载ZIP"));
        QCOMPARE(logs.first().target, archive);
        // The count is that of the stored entries: a file selected twice counts once, and skipped
        // paths don't count.
        QCOMPARE(logs.first().detail, QString("包含 %1 个文件").arg(names.size()));
        // The client may have the whole body before the server has dropped the session, so the
        // event loop gets time to finish. The condition is then checked again, because the wait
        // itself reports nothing here.
        serveUntil([&] { return server().sessions(WebStreamSession::Kind::Zip).isEmpty(); });
        QVERIFY(server().sessions(WebStreamSession::Kind::Zip).isEmpty());
    }

    // Read to the connection's end, not to Content-Length: not one byte more or less.
    void zipBytesMatchTheAnnouncedLength()
    {
        const QByteArray reply = raw("GET", "/api/download-zip?" + share(""));
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
        const QByteArray body = bodyOf(reply);
        QCOMPARE(headerOf(reply, "Content-Length").toLongLong(), qint64(body.size()));
        QVERIFY(writeFile(m_f->dir + "/raw.zip", body));
        QMap<QString, QByteArray> contents;
        QString problem;
        QVERIFY2(checkArchive(m_f->dir + "/raw.zip", &contents, &problem), qPrintable(problem));
        // Compares names and contents together, so a missing, extra or altered file fails the
        // test.
        QCOMPARE(contents, shareFiles());
    }

    void zipRefusals_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("unknown share") << "shareId=nope" << QByteArray("HTTP/1.1 404 Not Found")
                                       << jsonError("Share not found");
        QTest::newRow("protected without password") << "LOCKED" << QByteArray("HTTP/1.1 401 Unauthorized")
                                                    << jsonError("PASSWORD_REQUIRED");
        // The folder shows up in listings, but its unfinished uploads don't count as files, which
        // leaves nothing to pack.
        QTest::newRow("only unfinished uploads") << "SHARE&path=partial-only" << QByteArray("HTTP/1.1 404 Not Found")
                                                 << jsonError("No files to package");
        // Asking for the unfinished file by its full name doesn't get round the rule.
        QTest::newRow("an unfinished upload named directly")
            << "SHARE&path=docs/upload.bin.vqmz_part" << QByteArray("HTTP/1.1 404 Not Found")
            << jsonError("No files to package");
        // Escaping paths are skipped silently while something else remains; here nothing does, so
        // the answer is the same 404 as for an empty selection and not a 403.
        QTest::newRow("every path escapes") << "SHARE&path=../outside&path=a/../../outside&path=link-out.txt"
                                            << QByteArray("HTTP/1.1 404 Not Found") << jsonError("No files to package");
        QTest::newRow("missing folder") << "SHARE&path=nope" << QByteArray("HTTP/1.1 404 Not Found")
                                        << jsonError("No files to package");
    }
    void zipRefusals()
    {
        QFETCH(QString, query);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, body);
        query.replace("LOCKED", "shareId=" + m_lockedId).replace("SHARE", "shareId=" + m_shareId);
        QCOMPARE(parts(get("/api/download-zip?" + query)), QByteArrayList({status, "application/json", body}));
        // An entry is due for an archive that is really sent, so a refusal must add none.
        QVERIFY(audits().isEmpty());
    }

    void protectedZipOpensWithThePassword()
    {
        const ZipDownload zip =
            fetchWithUrllib(m_f->url("/api/download-zip?shareId=" + m_lockedId + "&password=pin"), m_f->dir + "/l.zip");
        QCOMPARE(zip.status, 200);
        QMap<QString, QByteArray> contents;
        QString problem;
        QVERIFY2(checkArchive(m_f->dir + "/l.zip", &contents, &problem), qPrintable(problem));
        // The extra parentheses keep the commas in the map type from being read as separators
        // between macro arguments.
        QCOMPARE(contents, (QMap<QString, QByteArray>{{"l.txt", "locked"}}));
    }

    // A phone that gives up, or a server that stops, while a large folder is still
    // being walked: the walk stops, the session leaves the table, nothing is sent.
    void walkEndsEarly_data()
    {
        QTest::addColumn<bool>("serverStops");
        QTest::newRow("client hangs up") << false;
        QTest::newRow("server stops") << true;
    }
    void walkEndsEarly()
    {
        QFETCH(bool, serverStops);
        // 40 folders of 250 empty files make 10000 entries, so that the walk lasts long enough to
        // be caught in progress without using much disk space.
        for (int d = 0; d < 40; ++d) {
            const QString folder = QString("%1/big/d%2").arg(root()).arg(d);
            QVERIFY(QDir().mkpath(folder));
            for (int i = 0; i < 250; ++i)
                QVERIFY(writeFile(QString("%1/f%2.txt").arg(folder).arg(i), QByteArray()));
        }
        RawClient client(server().port());
        client.send("GET /api/download-zip?" + share("path=big").toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // Asking for Zip sessions alone is what makes the cast valid, and the size is tested first
        // so that first() isn't called on an empty list.
        const auto walking = [&] {
            const auto zips = server().sessions(WebStreamSession::Kind::Zip);
            return zips.size() == 1 && static_cast<WebZipSession *>(zips.first())->isCollecting();
        };
        serveUntil(walking);
        // Fails the row if the walk was over before it was noticed, as the rest would then test
        // something else.
        QVERIFY(walking());
        if (serverStops) {
            // stop() has to clear the table before it returns: no event loop runs between this
            // call and the next check. The client then sees the connection end without even a
            // status line.
            server().stop();
            QVERIFY(server().sessions(WebStreamSession::Kind::Zip).isEmpty());
            QCOMPARE(client.waitForClose(), QByteArray());
            // Started again for the final request, which both rows make to show that the server
            // still answers.
            QVERIFY(m_f->start());
        } else {
            // The server learns of the hang-up through its event loop, so this branch has to wait
            // where the other one doesn't.
            client.abort();
            serveUntil([&] { return server().sessions(WebStreamSession::Kind::Zip).isEmpty(); });
            QVERIFY(server().sessions(WebStreamSession::Kind::Zip).isEmpty());
        }
        QCOMPARE(statusLineOf(get("/api/shares")), QByteArray("HTTP/1.1 200 OK"));
    }

    // ---- password guesses ----

    void guessingAddressIsLockedOutOfEveryRoute_data()
    {
        QTest::addColumn<QStringList>("curlArgs"); // the request, LOCKED standing for shareId and the right password
        QTest::addColumn<QByteArray>("servedStatus"); // what another address gets for the same request
        const QByteArray ok = "HTTP/1.1 200 OK";
        QTest::newRow("listing") << QStringList{"/api/dir?LOCKED"} << ok;
        QTest::newRow("preview page") << QStringList{"/preview?LOCKED&path=l.txt"} << ok;
        QTest::newRow("view page") << QStringList{"/view?LOCKED&path=l.txt"} << ok;
        QTest::newRow("download") << QStringList{"/api/download?LOCKED&path=l.txt&download=1"} << ok;
        QTest::newRow("stream, HEAD") << QStringList{"-I", "/api/stream?LOCKED&path=l.txt"} << ok;
        QTest::newRow("zip") << QStringList{"/api/download-zip?LOCKED"} << ok;
        QTest::newRow("text preview") << QStringList{"/api/text-preview?LOCKED&path=l.txt"} << ok;
        QTest::newRow("upload check") << QStringList{"/api/upload/check?LOCKED&filename=n.txt&size=3"} << ok;
        QTest::newRow("upload cancel") << QStringList{"-X", "POST", "/api/upload/cancel?LOCKED&filename=n.txt"} << ok;
        QTest::newRow("raw upload") << QStringList{"--data-binary", "new", "/api/upload?LOCKED&filename=n.txt"} << ok;
        QTest::newRow("multipart upload") << QStringList{"-F", "f=@FILE", "/api/upload?LOCKED"} << ok;
        // This row holds ID instead of LOCKED, because LOCKED would also put the right password
        // into the query and the header would go untested.
        QTest::newRow("password in the header")
            << QStringList{"-H", "X-Share-Password: pin", "/api/dir?shareId=" + QString("ID")} << ok;
    }
    void guessingAddressIsLockedOutOfEveryRoute()
    {
        QFETCH(QStringList, curlArgs);
        QFETCH(QByteArray, servedStatus);
        qint64 now = 0;
        // Time stands still until now is raised, so the lockout can't run out during slow
        // requests, and the test doesn't have to sit through it.
        m_f->shares->passwordGuard().setClock([&now] { return now; });
        // Silences the warnings that the wrong guesses would cause. The rule holds for the whole
        // process, not just for this function.
        QLoggingCategory::setFilterRules("halcyon.security.warning=false");
        QVERIFY(writeFile(m_f->dir + "/form.txt", "form"));
        for (QString &arg : curlArgs) {
            // Letter case counts here, so "ID" doesn't match the "Id" in shareId.
            arg.replace("LOCKED", "shareId=" + m_lockedId + "&password=pin").replace("ID", m_lockedId);
            arg.replace("FILE", m_f->dir + "/form.txt");
        }
        // Rows must put the path last: it is taken off here, and what is left are curl options,
        // which get() places before the URL.
        const QString target = curlArgs.takeLast();
        const auto from = [&](const char *address) {
            return get(target, QStringList{"--interface", address} + curlArgs);
        };

        // Five wrong guesses from one address, on any protected route.
        for (int i = 0; i < PasswordGuard::MaxFailures; ++i) {
            // The guesses are 1000, 1001 and so on. The one that reaches the limit is still
            // answered with 401; the lockout shows from the request after it.
            const QByteArray refused = get("/api/dir?shareId=" + m_lockedId + "&password=" + QString::number(1000 + i),
                                           {"--interface", "127.0.0.2"});
            QCOMPARE(statusLineOf(refused), QByteArray("HTTP/1.1 401 Unauthorized"));
        }
        // From then on even the right password is not looked at from there...
        const QByteArray locked = from("127.0.0.2");
        QCOMPARE(statusLineOf(locked), QByteArray("HTTP/1.1 429 Too Many Requests"));
        // The clock hasn't moved since the last guess, so the header announces the full first
        // lockout, in seconds.
        QCOMPARE(headerOf(locked, "Retry-After"), QByteArray("30"));
        // With -I curl prints the head alone, so there is no body to compare for that row.
        if (!curlArgs.contains("-I")) {
            QCOMPARE(headerOf(locked, "Content-Type"), QByteArray("application/json"));
            QCOMPARE(bodyOf(locked), jsonError("密码错误次数过多，请稍后再试"));
        }
        // Has to come before the next request: the same upload from the other address is accepted
        // and may create these very files.
        QVERIFY(!QFile::exists(m_f->dir + "/locked/n.txt") && !QFile::exists(m_f->dir + "/locked/form.txt"));
        // ...while another address is served, and a share without a password too.
        QCOMPARE(statusLineOf(from("127.0.0.1")), servedStatus);
        QCOMPARE(statusLineOf(get("/api/dir?" + share(""), {"--interface", "127.0.0.2"})), QByteArray("HTTP/1.1 200 OK"));

        // The lockout must be over at exactly its length, not a moment later. Only the absence of
        // 429 is checked, because repeating some of these requests may give a different status.
        now += PasswordGuard::FirstLockoutMs;
        QVERIFY(statusLineOf(from("127.0.0.2")) != "HTTP/1.1 429 Too Many Requests");
    }

    void stopEndsRunningZipSessions()
    {
        QFile big(root() + "/big.bin");
        // 512 MiB is far more than the socket buffers hold, so the download can't finish while the
        // client hardly reads.
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(qint64(512) << 20)); // sparse
        big.close();
        QTcpSocket client; // reads almost nothing: the stream waits on its backlog
        client.setReadBufferSize(4096);
        client.connectToHost(QHostAddress::LocalHost, server().port());
        // The socket queues this until the connection is up, which happens while serveUntil() runs
        // the event loop.
        client.write("GET /api/download-zip?" + share("path=big.bin").toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The audit entry shows that the request was accepted as a download, so the session can be
        // looked for now.
        serveUntil([&] { return !audits().isEmpty(); });
        QCOMPARE(server().sessions(WebStreamSession::Kind::Zip).size(), 1);
        server().stop();
        QVERIFY(server().sessions(WebStreamSession::Kind::Zip).isEmpty());
        // Zero lifts the limit. With a full 4096-byte buffer the socket would stop reading and
        // might not get to the end of the connection.
        client.setReadBufferSize(0);
        qint64 received = 0;
        serveUntil([&] {
            received += client.readAll().size();
            return client.state() == QAbstractSocket::UnconnectedState;
        });
        // Picks up bytes that may have arrived with the disconnect, so that the total is complete
        // before it is compared.
        received += client.readAll().size();
        QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(received < (qint64(512) << 20)); // cut short, not finished
    }
};

// Runs the tests on a QCoreApplication: there is an event loop for sockets, but no display is
// needed.
QTEST_GUILESS_MAIN(TestWebShares)
#include "tst_webshares.moc"
