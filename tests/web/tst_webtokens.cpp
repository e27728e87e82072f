/*
 * Exercises share links end to end: a token is created directly in the security manager, then used
 * over HTTP against a running server through the /s/ page and the dir, download and zip routes.
 * Replies are compared with exact status lines, types and bodies, and the audit log is read from
 * the same manager. Each case and data row gets a new fixture from init(), with its own share and
 * an empty audit log. Time comes from m_now, so expiry is tested by assigning to it instead of
 * waiting.
 */
#include <QtTest>

#include "sharetestsupport.h"
#include "webserverfixture.h"

#include "web/webtokenhandler.h"

using namespace WebTest;
using namespace ShareTest;

namespace {

constexpr qint64 Start = 1700000000000; // the injected clock's first reading
constexpr qint64 Hour = 3600000;

} // namespace

class TestWebTokens : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;
    // The server's clock callback reads this member whenever it is called, so an assignment takes
    // effect at the next reading.
    qint64 m_now = Start;
    QString m_shareId;

    // Valid only between init() and cleanup(), since it dereferences the current fixture.
    WebTransferServer &server() { return *m_f->server; }
    ShareSecurityManager &security() { return *m_f->security; }
    QString root() const { return m_f->dir + "/share"; }

    // Bypasses HTTP and leaves no audit entry, so tests can count entries from zero after calling
    // it. With hours at 0 or below, the link does not expire. The sub-path is not refused here
    // even when it leaves the share; refusal comes when the link is used.
    ShareToken link(const QString &subPath, bool singleFile = false, const QString &name = "Docs", int hours = 0)
    {
        return security().createToken(m_shareId, subPath, singleFile, name, hours);
    }

    // -i puts the response headers in front of the body, which statusLineOf(), headerOf() and
    // bodyOf() then take apart. -g stops curl from treating braces and brackets in the URL as
    // patterns. Extra options go before the URL.
    QByteArray get(const QString &pathAndQuery, const QStringList &extra = {})
    {
        return curl(QStringList{"-i", "-g"} + extra + QStringList{m_f->url(pathAndQuery)}).output;
    }
    // The sub-path is encoded so that backslashes, dots with slashes and Chinese names reach the
    // server as one query value.
    QByteArray dir(const ShareToken &t, const QString &subPath = QString())
    {
        return get("/api/token/dir?token=" + t.token + "&subPath=" + pct(subPath));
    }
    QByteArray download(const ShareToken &t, const QString &path, const QStringList &extra = {})
    {
        return get("/api/token/download?token=" + t.token + "&path=" + pct(path), extra);
    }
    // Enough for status lines and refusals; folderZip() fetches the archive itself by another
    // route, saving it to disk for checking.
    QByteArray zip(const ShareToken &t) { return get("/api/token/zip?token=" + t.token); }

    // The newest entry comes first, so first() is the result of the latest logged request.
    QList<WebAuditLog> audits() const { return m_f->security->auditLogs(); }

private Q_SLOTS:
    void init()
    {
        // QtTest uses one object for all cases, so a clock moved by linkValidity() would otherwise
        // carry over into the next row.
        m_now = Start;
        m_f = WebServerFixture::forNextCase([this] { return m_now; });
        QVERIFY(makeShare(root(), m_f->dir + "/outside"));
        QVERIFY(m_f->shares->addShare("Share", root(), false, true, "pin")); // links need no password
        // Links refer to the share by this id. The test that removes the share needs it as well.
        m_shareId = m_f->shares->shares().first().id;
        QVERIFY(m_f->start());
    }
    // Runs even when a failed QCOMPARE has returned early from the test, so a server does not
    // outlive its case.
    void cleanup() { m_f.reset(); }

    // ---- validity ----

    void linkValidity_data()
    {
        QTest::addColumn<int>("hours");
        QTest::addColumn<qint64>("clock"); // ms after the link's expiry (or creation, for a link without one)
        QTest::addColumn<bool>("valid");
        QTest::newRow("never expires") << 0 << qint64(10) * 365 * 24 * Hour << true;
        QTest::newRow("negative hours never expire") << -5 << qint64(24) * Hour << true;
        // The casts matter: QtTest checks the type of each streamed value, and a plain -1000 would
        // be an int in a qint64 column.
        QTest::newRow("one second before expiry") << 1 << qint64(-1000) << true;
        // The limit is inclusive: a clock equal to expiresAt still opens the link, and expiresAt +
        // 1 does not.
        QTest::newRow("at the expiry instant") << 1 << qint64(0) << true;
        QTest::newRow("one millisecond after expiry") << 1 << qint64(1) << false;
        QTest::newRow("a day after expiry") << 24 << qint64(24) * Hour << false;
    }
    void linkValidity()
    {
        QFETCH(int, hours);
        QFETCH(qint64, clock);
        QFETCH(bool, valid);
        const ShareToken t = link("docs", false, "Docs", hours);
        // Set after the link exists, so validity has to be decided at request time. A link without
        // expiry has no positive expiresAt, and the offset then counts from its creation; the -5
        // hours row is still open a day later.
        m_now = (t.expiresAt > 0 ? t.expiresAt : t.createdAt) + clock;

        const QByteArray page = get("/s/" + t.token);
        // Copied before the other requests, because the download and zip further down add newer
        // entries that would take first place.
        const WebAuditLog log = audits().first();
        QCOMPARE(log.ip, QString("127.0.0.1"));
        if (valid) {
            QCOMPARE(statusLineOf(page), QByteArray("HTTP/1.1 200 OK"));
            QCOMPARE(headerOf(page, "Content-Type"), QByteArray("text/html; charset=utf-8"));
            QVERIFY(bodyOf(page).contains("data-token=\"" + t.token.toUtf8() + "\""));
            QVERIFY(bodyOf(page).contains("data-single-file=\"false\""));
            // No template placeholder may be left unfilled in the page.
            QVERIFY(!bodyOf(page).contains("{{"));
            QCOMPARE(log.action, QString("访问专属短链"));
            QCOMPARE(log.target, QString("Docs"));
            QCOMPARE(log.detail, "Token: " + t.token);
            QCOMPARE(statusLineOf(dir(t)), QByteArray("HTTP/1.1 200 OK"));
            QCOMPARE(statusLineOf(download(t, "a.txt")), QByteArray("HTTP/1.1 200 OK"));
            QCOMPARE(statusLineOf(zip(t)), QByteArray("HTTP/1.1 200 OK"));
        } else {
            // The page answers 404 in HTML, while the three API routes answer 403, dir as JSON and
            // the other two as plain text. Clients see these exact texts, and the zip route's
            // wording differs from the download's.
            QCOMPARE(parts(page), QByteArrayList({"HTTP/1.1 404 Not Found", "text/html; charset=utf-8",
                                                  WebTokenHandler::InvalidLinkPage}));
            QCOMPARE(log.action, QString("访问无效短链"));
            QCOMPARE(log.target, "/s/" + t.token);
            QCOMPARE(log.detail, QString());
            QCOMPARE(parts(dir(t)),
                     QByteArrayList({"HTTP/1.1 403 Forbidden", "application/json", jsonError("分享链接已过期或无效")}));
            QCOMPARE(parts(download(t, "a.txt")),
                     QByteArrayList({"HTTP/1.1 403 Forbidden", "text/plain", "Token expired or invalid"}));
            QCOMPARE(parts(zip(t)), QByteArrayList({"HTTP/1.1 403 Forbidden", "text/plain", "Invalid token"}));
        }
    }

    void tokenIsTrimmedAndExact_data()
    {
        QTest::addColumn<QString>("form"); // %1: the token
        QTest::addColumn<bool>("opens");
        QTest::newRow("bare") << "/s/%1" << true;
        // QString::arg() replaces the lowest-numbered marker, which is %1, so the %20 next to it
        // survives as an encoded blank.
        QTest::newRow("leading blank, percent-encoded") << "/s/%20%1" << true;
        QTest::newRow("trailing blank, percent-encoded") << "/s/%1%20" << true;
        QTest::newRow("another letter case") << "/s/LOWER" << false;
        QTest::newRow("one character short") << "/s/SHORT" << false;
        QTest::newRow("one character more") << "/s/%1x" << false;
        QTest::newRow("no token") << "/s/" << false;
    }
    void tokenIsTrimmedAndExact()
    {
        QFETCH(QString, form);
        QFETCH(bool, opens);
        const ShareToken t = link("docs");
        // Rows without %1 pass through arg() unchanged; their LOWER or SHORT is filled in below.
        QString target = form.arg(t.token);
        // A token without capitals equals its lower-case form, so that row would open the link and
        // prove nothing about case.
        if (target.contains("LOWER") && t.token.toLower() == t.token)
            QSKIP("this token has no letters");
        target.replace("LOWER", t.token.toLower());
        target.replace("SHORT", t.token.left(t.token.size() - 1));
        QCOMPARE(statusLineOf(get(target)), opens ? QByteArray("HTTP/1.1 200 OK") : QByteArray("HTTP/1.1 404 Not Found"));
        // The API routes trim the query item the same way.
        const QByteArray listing = get("/api/token/dir?token=" + QUrl::toPercentEncoding(" " + t.token + " "));
        QCOMPARE(statusLineOf(listing), QByteArray("HTTP/1.1 200 OK"));
    }

    void pageEscapesTheDisplayName()
    {
        // The name contains markup, quotes and a placeholder. Markup has to be escaped, while
        // {{TOKEN}} must stay as literal text, which shows that inserted values are not expanded
        // again.
        const ShareToken t = link("docs/a.txt", true, "A<b>&\"c\" {{TOKEN}}");
        const QByteArray page = bodyOf(get("/s/" + t.token));
        QVERIFY(page.contains("<title>专属分享 - A&lt;b&gt;&amp;&quot;c&quot; {{TOKEN}}</title>"));
        QVERIFY(!page.contains("A<b>"));
        QVERIFY(page.contains("data-single-file=\"true\""));
        // The audit log keeps the raw name; escaping belongs to the page alone.
        QCOMPARE(audits().first().target, t.displayName);
    }

    void revokedLinkStopsEverything()
    {
        const ShareToken t = link("docs");
        // Opening the link first shows that the refusals below come from the revocation and not
        // from a link that never worked.
        QCOMPARE(statusLineOf(get("/s/" + t.token)), QByteArray("HTTP/1.1 200 OK"));
        security().revokeToken(t.token);
        QCOMPARE(parts(get("/s/" + t.token)),
                 QByteArrayList({"HTTP/1.1 404 Not Found", "text/html; charset=utf-8", WebTokenHandler::InvalidLinkPage}));
        QCOMPARE(audits().first().action, QString("访问无效短链"));
        QCOMPARE(parts(dir(t)),
                 QByteArrayList({"HTTP/1.1 403 Forbidden", "application/json", jsonError("分享链接已过期或无效")}));
        QCOMPARE(parts(download(t, "a.txt")),
                 QByteArrayList({"HTTP/1.1 403 Forbidden", "text/plain", "Token expired or invalid"}));
        QCOMPARE(parts(zip(t)), QByteArrayList({"HTTP/1.1 403 Forbidden", "text/plain", "Invalid token"}));
    }

    void removedShareKeepsThePageOnly()
    {
        const ShareToken t = link("docs");
        // The token outlives its share. The page still opens because it needs just the token,
        // while the API routes accept the token and then fail to find the share, hence 404 instead
        // of the 403 of an invalid token.
        QVERIFY(m_f->shares->removeShare(m_shareId));
        QCOMPARE(statusLineOf(get("/s/" + t.token)), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(parts(dir(t)), QByteArrayList({"HTTP/1.1 404 Not Found", "application/json", jsonError("原共享目录已取消")}));
        QCOMPARE(parts(download(t, "a.txt")), QByteArrayList({"HTTP/1.1 404 Not Found", "text/plain", "Share not found"}));
        QCOMPARE(parts(zip(t)), QByteArrayList({"HTTP/1.1 404 Not Found", "text/plain", "Share not found"}));
    }

    // A link whose own path no longer stays inside its share.
    void refusedLinkRoot_data()
    {
        QTest::addColumn<QString>("subPath");
        QTest::newRow("climbing out") << "../outside";
        QTest::newRow("absolute") << "/etc";
        QTest::newRow("link to a folder outside") << "linkdir-out";
    }
    void refusedLinkRoot()
    {
        QFETCH(QString, subPath);
        // Creation succeeds for such a path, so each route has to check the link's own root again
        // on use.
        const ShareToken t = link(subPath);
        QCOMPARE(parts(dir(t)), QByteArrayList({"HTTP/1.1 403 Forbidden", "application/json", jsonError("路径受限")}));
        QCOMPARE(parts(download(t, "secret.txt")), QByteArrayList({"HTTP/1.1 403 Forbidden", "text/plain", "Access denied"}));
        QCOMPARE(parts(zip(t)), QByteArrayList({"HTTP/1.1 403 Forbidden", "text/plain", "Access denied"}));
        // The same roots through a single-file link. Zip is left out because it refuses
        // single-file links whatever their path, as singleFileLink() checks.
        const ShareToken single = link(subPath + "/secret.txt", true);
        QCOMPARE(parts(dir(single)), QByteArrayList({"HTTP/1.1 403 Forbidden", "application/json", jsonError("路径受限")}));
        QCOMPARE(parts(download(single, "")), QByteArrayList({"HTTP/1.1 403 Forbidden", "text/plain", "Access denied"}));
    }

    // ---- single-file links ----

    void singleFileLink()
    {
        const ShareToken t = link("docs/a.txt", true, "a.txt");
        // Qt writes JSON object keys in sorted order, which makes the exact text predictable. Size
        // 5 is the length of "alpha".
        const QByteArray item = "{\"items\":[{\"isDir\":false,\"name\":\"a.txt\",\"relToToken\":\"a.txt\",\"size\":5}],"
                                "\"success\":true}";
        // A single-file link ignores the requested sub-path, so even ../.. lists the one file
        // instead of failing.
        for (const QString &subPath : {QString(), QString("sub"), QString("../..")}) {
            QCOMPARE(parts(dir(t, subPath)), QByteArrayList({"HTTP/1.1 200 OK", "application/json; charset=utf-8", item}));
        }
        // The path is ignored as well: asking for ../hello.txt still delivers docs/a.txt.
        for (const QString &path : {QString(), QString("sub/b.txt"), QString("../hello.txt")}) {
            const QByteArray reply = download(t, path);
            QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
            QCOMPARE(bodyOf(reply), QByteArray("alpha"));
            QVERIFY(headerOf(reply, "Content-Disposition").startsWith("attachment"));
        }
        QCOMPARE(parts(zip(t)), QByteArrayList({"HTTP/1.1 403 Forbidden", "text/plain", "Invalid token"}));

        // The downloads above have already been logged, so the test counts from here.
        const int before = audits().size();
        // -I sends a HEAD request: headers without a body, yet logged as a download like a GET.
        const QByteArray head = download(t, QString(), {"-I"});
        QCOMPARE(statusLineOf(head), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(bodyOf(head), QByteArray());
        QCOMPARE(audits().size(), before + 1);
        QCOMPARE(audits().first().action, QString("短链下载"));
        QCOMPARE(audits().first().target, QString("a.txt"));
        QCOMPARE(audits().first().detail, "Token: " + t.token);

        // The link stays valid after its file is deleted. Listing then reports 404 with its own
        // message, while download gives the general 403.
        QVERIFY(QFile::remove(root() + "/docs/a.txt"));
        QCOMPARE(parts(dir(t)), QByteArrayList({"HTTP/1.1 404 Not Found", "application/json", jsonError("目标文件已不存在")}));
        QCOMPARE(parts(download(t, "")), QByteArrayList({"HTTP/1.1 403 Forbidden", "text/plain", "Access denied"}));
    }

    // ---- folder links ----

    void folderListing_data()
    {
        QTest::addColumn<QString>("linkPath");
        QTest::addColumn<QString>("subPath");
        QTest::addColumn<QByteArray>("items");
        // Folders come before files, and a folder's size is given as 0.
        QTest::newRow("linked folder")
            << "docs" << "" // the unfinished upload is left out
            << QByteArray("[{\"isDir\":true,\"name\":\"sub\",\"relToToken\":\"sub\",\"size\":0},"
                          "{\"isDir\":false,\"name\":\"a.txt\",\"relToToken\":\"a.txt\",\"size\":5}]");
        // relToToken is sub/b.txt and not b.txt, so a client can pass it straight back as the
        // download path without joining folders itself.
        QTest::newRow("sub-folder, paths from the link's root")
            << "docs" << "sub" << QByteArray("[{\"isDir\":false,\"name\":\"b.txt\",\"relToToken\":\"sub/b.txt\",\"size\":9}]");
        QTest::newRow("backslash") << "docs" << "sub\\"
                                   << QByteArray("[{\"isDir\":false,\"name\":\"b.txt\",\"relToToken\":\"sub/b.txt\",\"size\":9}]");
        QTest::newRow("only unfinished uploads") << "partial-only" << "" << QByteArray("[]");
        // Size counts bytes, not characters: the four Chinese characters in the file take 3 bytes
        // each in UTF-8, which gives 12.
        QTest::newRow("chinese") << "中文目录" << ""
                                 << QString("[{\"isDir\":false,\"name\":\"报告.txt\",\"relToToken\":\"报告.txt\",\"size\":12}]").toUtf8();
    }
    void folderListing()
    {
        QFETCH(QString, linkPath);
        QFETCH(QString, subPath);
        QFETCH(QByteArray, items);
        QCOMPARE(parts(dir(link(linkPath), subPath)),
                 QByteArrayList({"HTTP/1.1 200 OK", "application/json; charset=utf-8",
                                 "{\"items\":" + items + ",\"success\":true}"}));
        // Listing a folder is not an audited action, unlike opening the page or downloading.
        QVERIFY(audits().isEmpty());
    }

    void wholeShareListingLeavesLinksOutOut()
    {
        // An empty link path stands for the share's root.
        const QJsonArray items = QJsonDocument::fromJson(bodyOf(dir(link("")))).object().value("items").toArray();
        QStringList names;
        for (const QJsonValue &item : items)
            names << item.toObject().value("relToToken").toString();
        // Links that stay inside the share are listed, linkdir-in among the folders and
        // link-in.txt among the files. linkdir-out and link-out.txt must be absent.
        QCOMPARE(names, QStringList({"docs", "linkdir-in", "partial-only", "pics", "中文目录", "empty.txt", "hello.txt",
                                     "link-in.txt"}));
    }

    void folderListingRefusals_data()
    {
        QTest::addColumn<QString>("subPath");
        // Climbing out, absolute paths, a file in place of a folder and a missing name all get the
        // same reply, so it does not tell which of them exist.
        for (const char *path : {"../x", "..", "sub/../../hello.txt", "..\\hello.txt", "/etc", "a.txt", "nope", "C:/x"})
            QTest::newRow(path) << QString(path);
    }
    void folderListingRefusals()
    {
        QFETCH(QString, subPath);
        QCOMPARE(parts(dir(link("docs"), subPath)),
                 QByteArrayList({"HTTP/1.1 403 Forbidden", "application/json", jsonError("越界访问或目录不存在")}));
    }

    void folderDownload_data()
    {
        QTest::addColumn<QString>("linkPath");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("content"); // empty: refused with 403 "Access denied"
        QTest::newRow("file") << "docs" << "a.txt" << QByteArray("alpha");
        QTest::newRow("nested file") << "docs" << "sub/b.txt" << QByteArray("beta beta");
        QTest::newRow("backslashes") << "docs" << "sub\\b.txt" << QByteArray("beta beta");
        QTest::newRow("chinese") << "" << "中文目录/报告.txt" << QStringLiteral("季度报告").toUtf8();
        QTest::newRow("empty path") << "docs" << "" << QByteArray();
        QTest::newRow("a folder") << "docs" << "sub" << QByteArray();
        QTest::newRow("missing") << "docs" << "nope.txt" << QByteArray();
        // hello.txt lies inside the share but outside docs. The boundary is the linked folder, not
        // the share, and sub/../../hello.txt in the next row ends at the same place.
        QTest::newRow("beside the linked folder") << "docs" << "../hello.txt" << QByteArray();
        QTest::newRow("climbing through a folder") << "docs" << "sub/../../hello.txt" << QByteArray();
        QTest::newRow("climbing with backslashes") << "docs" << "..\\hello.txt" << QByteArray();
        QTest::newRow("absolute") << "docs" << "/etc/passwd" << QByteArray();
        // These two paths contain no dots to reject, so the refusal has to depend on where the
        // file system link leads.
        QTest::newRow("link out of the share") << "" << "link-out.txt" << QByteArray();
        QTest::newRow("through a link to a folder outside") << "" << "linkdir-out/secret.txt" << QByteArray();
    }
    void folderDownload()
    {
        QFETCH(QString, linkPath);
        QFETCH(QString, path);
        QFETCH(QByteArray, content);
        const ShareToken t = link(linkPath);
        const QByteArray reply = download(t, path);
        if (content.isEmpty()) {
            QCOMPARE(parts(reply), QByteArrayList({"HTTP/1.1 403 Forbidden", "text/plain", "Access denied"}));
            // A refused download leaves no audit entry.
            QVERIFY(audits().isEmpty());
            return;
        }
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(bodyOf(reply), content);
        QVERIFY(headerOf(reply, "Content-Disposition").startsWith("attachment"));
        QCOMPARE(audits().size(), 1);
        QCOMPARE(audits().first().action, QString("短链下载"));
        // The log holds the bare file name: sub\b.txt becomes sub/b.txt and then b.txt. The
        // replacement works on a copy because QString::replace() changes its object in place.
        QCOMPARE(audits().first().target, QFileInfo(QString(path).replace('\\', '/')).fileName());
        QCOMPARE(audits().first().detail, "Token: " + t.token);
    }

    void downloadHonoursTheRangeHeader()
    {
        // Counting from 0, byte 5 of "beta beta" is the second b, so the open-ended range yields
        // the last four bytes.
        const QByteArray reply = download(link("docs"), "sub/b.txt", {"-r", "5-"});
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 206 Partial Content"));
        QCOMPARE(bodyOf(reply), QByteArray("beta"));
    }

    void folderZip_data()
    {
        QTest::addColumn<QString>("linkPath");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("prefix"); // of the share files in the archive
        QTest::addColumn<QStringList>("names");
        // Expected names come from shareFiles(), whose keys are paths from the share's root.
        // Archive names start at the link's root, so the prefix restores the key: docs/ + a.txt.
        QTest::newRow("whole share") << "" << "全部" << "" << shareFiles().keys();
        QTest::newRow("folder: names from the link's root") << "docs" << "Docs" << "docs/"
                                                            << QStringList{"a.txt", "sub/b.txt"};
        QTest::newRow("nested folder") << "docs/sub" << "B" << "docs/sub/" << QStringList{"b.txt"};
    }
    void folderZip()
    {
        QFETCH(QString, linkPath);
        QFETCH(QString, displayName);
        QFETCH(QString, prefix);
        QFETCH(QStringList, names);
        const ShareToken t = link(linkPath, false, displayName);
        const ZipDownload zip = fetchWithUrllib(m_f->url("/api/token/zip?token=" + t.token), m_f->dir + "/t.zip");
        QVERIFY2(zip.error.isEmpty(), qPrintable(zip.error));
        QCOMPARE(zip.status, 200);
        // The announced length must match the bytes received, so it has to be known before the
        // archive is sent.
        QCOMPARE(zip.headers.value("Content-Length").toString().toLongLong(), qint64(zip.body.size()));
        // The filename* form carries the name as percent-encoded UTF-8, which a name such as 全部
        // needs.
        QCOMPARE(zip.headers.value("Content-Disposition").toString(),
                 "attachment; filename*=UTF-8''" + pct(displayName + ".zip"));
        QMap<QString, QByteArray> contents;
        QString problem;
        QVERIFY2(checkArchive(m_f->dir + "/t.zip", &contents, &problem), qPrintable(problem));
        // Both lists are sorted because entry order in the archive is not part of the contract.
        // Equality also rules out extra entries, such as unfinished uploads.
        QCOMPARE(sorted(contents.keys()), sorted(names));
        for (const QString &name : names)
            QCOMPARE(contents.value(name), shareFiles().value(prefix + name));
        QCOMPARE(audits().size(), 1);
        QCOMPARE(audits().first().action, QString("短链打包ZIP"));
        QCOMPARE(audits().first().target, displayName);
        // The detail counts files, so the docs link logs 2.
        QCOMPARE(audits().first().detail, QString("共 %1 个文件").arg(names.size()));
    }

    void folderZipRefusals_data()
    {
        QTest::addColumn<QString>("linkPath");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("body");
        // A folder that exists but has nothing to offer gives 404, whereas a link path that is not
        // an existing folder gives 403.
        QTest::newRow("only unfinished uploads") << "partial-only" << QByteArray("HTTP/1.1 404 Not Found")
                                                 << QByteArray("Empty folder");
        QTest::newRow("a file behind a folder link") << "hello.txt" << QByteArray("HTTP/1.1 403 Forbidden")
                                                     << QByteArray("Access denied");
        QTest::newRow("a folder that is gone") << "gone" << QByteArray("HTTP/1.1 403 Forbidden")
                                               << QByteArray("Access denied");
    }
    void folderZipRefusals()
    {
        QFETCH(QString, linkPath);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, body);
        QCOMPARE(parts(zip(link(linkPath))), QByteArrayList({status, "text/plain", body}));
        QVERIFY(audits().isEmpty());
        // A refusal must also leave no zip session listed in the server.
        QVERIFY(server().sessions(WebStreamSession::Kind::Zip).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestWebTokens)
#include "tst_webtokens.moc"
