/*
 * Drives a WebTransferServer living in the test's own process with real HTTP requests, then
 * compares the replies, the emitted signals and the files left on disk. Requests come from curl
 * where a whole exchange will do, and from RawClient where an upload has to stop part-way or stay
 * open. Much of it turns on the pair an unfinished upload leaves, a partial file and its sidecar,
 * which decides whether a later request resumes, gets another name or is refused. Two loopback
 * addresses play two phones, because the server tells uploaders apart by peer address. QtTest runs
 * init() and cleanup() around each case and data row, so every one starts on a fixture of its own.
 */
#include <QtTest>

#include "filesizelimit.h"
#include "peer/resumesidecar.h"
#include "security/securityutils.h"
#include "webserverfixture.h"
#include "webtestsupport.h"

using namespace WebTest;

Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

// Creates missing parent folders and replaces an existing file. QVERIFY and QCOMPARE return from
// this helper alone: a failure here marks the test as failed, but the calling test runs on with
// the file missing or short.
void writeFile(const QString &path, const QByteArray &data)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), qint64(data.size()));
}

// The marker text keeps a file that cannot be opened apart from an empty one, so a comparison with
// expected content also proves that the file exists.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A body that is not a JSON object gives an empty object, whose values then read as "", 0 or
// false.
QJsonObject jsonOf(const QByteArray &reply)
{
    return QJsonDocument::fromJson(bodyOf(reply)).object();
}

// A raw-stream upload head for a body of bodySize bytes, to the server at host.
QByteArray streamHead(const QString &host, const QString &query, qint64 bodySize)
{
    // The query goes in as it stands, so callers percent-encode it themselves. The head ends with
    // its blank line, and callers append the body directly; appending fewer than bodySize bytes
    // leaves the server waiting and the upload running.
    return "POST /api/upload?" + query.toUtf8() + " HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\nContent-Length: "
        + QByteArray::number(bodySize) + "\r\n\r\n";
}

// The state of the sidecar that writePair() puts beside a partial file. The data tables carry it
// as an int, which spares registering the enum as a metatype for QFETCH.
enum class Meta { None, Matching, OtherSize, Garbage };

} // namespace

// One fixture, held in m_f, serves one case; the helpers reach the server, the save folder and the
// shares through it, so they work only between init() and cleanup().
class TestWebUpload : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;

    WebTransferServer &server() { return *m_f->server; }
    QString saved(const QString &name) const { return m_f->saveDir() + "/" + name; }

    // POSTs data as a raw stream with curl; returns the reply head and body.
    QByteArray postRaw(const QString &query, const QByteArray &data, const QStringList &extra = {})
    {
        // curl reads the body from a file, and --data-binary sends it unchanged, where plain -d
        // would strip line breaks. The file is overwritten by the next call. With -i the reply
        // head comes before the body in the output, which statusLineOf() and bodyOf() then take
        // apart.
        const QString body = m_f->dir + "/body.bin";
        writeFile(body, data);
        return curl(QStringList{"-i", "--data-binary", "@" + body} + extra + QStringList{m_f->url("/api/upload?" + query)})
            .output;
    }
    QByteArray get(const QString &pathAndQuery) { return curl({"-i", m_f->url(pathAndQuery)}).output; }

    // A partial file with its sidecar, as the phone at owner left it ("": a sidecar of
    // an older version, which names none).
    void writePair(const QString &finalPath, const QByteArray &partial, Meta meta, qint64 total, const QString &sig,
                   const QString &owner = QStringLiteral("127.0.0.1"))
    {
        // Meta::None stops after this file. Meta::OtherSize records total - 1, so a 1000-byte
        // upload meets a sidecar that says 999.
        writeFile(ResumeSidecar::partialPath(finalPath), partial);
        if (meta == Meta::Garbage)
            writeFile(ResumeSidecar::metaPath(finalPath), "not json");
        else if (meta != Meta::None)
            QVERIFY(ResumeSidecar::write(finalPath, {meta == Meta::OtherSize ? total - 1 : total, QString(), sig, 0, owner}));
    }
    // True if either half is left, so a negated check proves that both the partial file and the
    // sidecar are gone.
    static bool pairExists(const QString &finalPath)
    {
        return QFile::exists(ResumeSidecar::partialPath(finalPath)) || QFile::exists(ResumeSidecar::metaPath(finalPath));
    }

    // A drop box "Inbox" (password "pin") and a read-only share; returns their ids.
    QPair<QString, QString> makeShares()
    {
        QDir().mkpath(m_f->dir + "/inbox");
        QDir().mkpath(m_f->dir + "/readonly");
        m_f->shares->addShare("Inbox", m_f->dir + "/inbox", true, true, "pin");
        m_f->shares->addShare("Docs", m_f->dir + "/readonly", false, false, QString());
        // Picking the ids by position relies on the fixture starting without shares: index 0 is
        // then the drop box and index 1 the read-only folder.
        return {m_f->shares->shares().at(0).id, m_f->shares->shares().at(1).id};
    }

private Q_SLOTS:
    // Runs before each test function and before each row of a data-driven one. If the server does
    // not start, QtTest skips the case itself.
    void init()
    {
        m_f = WebServerFixture::forNextCase();
        QVERIFY(m_f->start());
    }
    void cleanup() { m_f.reset(); }

    // ---- raw stream ----

    void rawUploadCompletes()
    {
        // The spies have to exist before the request is sent, as a QSignalSpy records only what is
        // emitted after its construction.
        QSignalSpy started(&server(), &WebTransferServer::uploadStarted);
        QSignalSpy progress(&server(), &WebTransferServer::uploadProgress);
        QSignalSpy finished(&server(), &WebTransferServer::uploadFinished);
        QSignalSpy uploaded(&server(), &WebTransferServer::fileUploaded);
        const QByteArray reply = postRaw("filename=t.txt&size=10&headSig=abc&lastModified=5", "0123456789");
        // The reply is compared byte for byte. The JSON is 58 bytes without the folder, for this
        // name and this two-digit size, so the expected Content-Length is 58 plus the folder's
        // length in UTF-8 bytes. The keys stand in alphabetical order, as QJsonObject writes them.
        QCOMPARE(reply, "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
                            + QByteArray::number(58 + m_f->saveDir().toUtf8().size())
                            + "\r\nConnection: close\r\n\r\n{\"fileName\":\"t.txt\",\"saveDir\":\"" + m_f->saveDir().toUtf8()
                            + "\",\"size\":10,\"success\":true}");
        QCOMPARE(readFile(saved("t.txt")), QByteArray("0123456789"));
        QVERIFY(!pairExists(saved("t.txt")));
        QCOMPARE(started.count(), 1);
        QCOMPARE(started.at(0), QVariantList({"t.txt", qint64(10), "127.0.0.1"}));
        // Only the last progress signal is checked, since how many come before it depends on how
        // the body arrives in pieces.
        QCOMPARE(progress.last(), QVariantList({"t.txt", qint64(10), qint64(10)}));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0), QVariantList({"t.txt", qint64(10), true, QString()}));
        QCOMPARE(uploaded.count(), 1);
        QCOMPARE(uploaded.at(0), QVariantList({"t.txt", qint64(10)}));
        // The audit entry must be the first in the list; its action reads "upload file" and its
        // detail "size 10 bytes".
        const WebAuditLog log = m_f->security->auditLogs().first();
        QCOMPARE(log.action, QString("上传文件"));
        QCOMPARE(log.target, QString("t.txt"));
        QCOMPARE(log.detail, QString("大小 10 字节"));
    }

    // Cuts a large upload in the middle, asks the server how much it holds, sends exactly the rest
    // and expects the joined file to equal the original.
    void cutUploadResumesByteIdentical()
    {
        const QByteArray data = patterned(4 * 1024 * 1024);
        const QString sig = headSig(data);
        const QString query = QString("filename=big.bin&size=%1&headSig=%2").arg(data.size()).arg(sig);
        writeFile(m_f->dir + "/big.bin", data);
        QSignalSpy finished(&server(), &WebTransferServer::uploadFinished);
        // At 512 KiB per second the 4 MiB file would need about eight seconds, so the one-second
        // limit stops curl with part of the body sent.
        const CurlResult cut = curl({"-T", m_f->dir + "/big.bin", "-X", "POST", "--limit-rate", "512k", "--max-time", "1",
                                     m_f->url("/api/upload?" + query)});
        QCOMPARE(cut.exitCode, 28); // curl's "operation timed out"
        // curl can be gone before the server has noticed the lost connection, so the test waits
        // for the signal before it looks at the files.
        serveUntil([&] { return finished.count() == 1; });
        QCOMPARE(finished.at(0).at(2).toBool(), false);
        // The message says that the client's connection dropped and the partial data was kept for
        // resuming.
        QCOMPARE(finished.at(0).at(3).toString(), QString("客户端连接断开，已保留断点数据供续传"));

        const qint64 have = QFileInfo(saved("big.bin.vqmz_part")).size();
        // The exact cut point varies from run to run. Both bounds matter: an empty or a complete
        // partial file would leave nothing to resume.
        QVERIFY(have > 0 && have < data.size());
        ResumeSidecar::Meta stored;
        QVERIFY(ResumeSidecar::read(saved("big.bin"), &stored));
        QCOMPARE(stored.totalBytes, qint64(data.size()));
        QCOMPARE(stored.headSig, sig);

        // The offset offered must equal the real length of the partial file; a larger one would
        // leave a gap in the finished file.
        const QJsonObject check = jsonOf(get("/api/upload/check?" + query));
        QCOMPARE(check.value("status").toString(), QString("partial"));
        QCOMPARE(check.value("offset").toInteger(), have);

        QSignalSpy resumed(&server(), &WebTransferServer::uploadResumed);
        // size stays that of the whole file, while the body holds just the bytes from offset on.
        const QJsonObject done = jsonOf(postRaw(query + QString("&offset=%1").arg(have), data.mid(have)));
        QVERIFY(done.value("success").toBool());
        QCOMPARE(done.value("size").toInteger(), qint64(data.size()));
        QCOMPARE(resumed.count(), 1);
        QCOMPARE(resumed.at(0), QVariantList({"big.bin", have, qint64(data.size())}));
        QVERIFY(readFile(saved("big.bin")) == data);
        QVERIFY(!pairExists(saved("big.bin")));
    }

    // A partial file is continued by the phone that wrote it, or by a request showing
    // the head signature kept with it; for another phone it stays as it is.
    void resumeRule_data()
    {
        QTest::addColumn<qint64>("partial"); // bytes in the partial file; -1: none
        QTest::addColumn<int>("meta");
        QTest::addColumn<QString>("writer"); // the address in the sidecar ("" none)
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<bool>("sendSig");
        QTest::addColumn<bool>("otherSig");
        QTest::addColumn<bool>("resumes");
        QTest::addColumn<bool>("pairKept"); // when refused
        const QString us = "127.0.0.1", them = "127.0.0.2";
        const int ok = int(Meta::Matching);
        // In these rows the file is 1000 bytes long and the request comes from the first address.
        // A refusal deletes the pair unless it belongs to the other phone and is otherwise usable,
        // which is what the last column tells.
        QTest::newRow("matching pair") << qint64(400) << ok << us << qint64(400) << true << false << true << false;
        // 400 bytes are stored, but the phone continues at 300 and sends 700. Bytes 300 to 399
        // must be replaced, not kept in front of the new ones, or the file would come out at 1100
        // bytes.
        QTest::newRow("shorter offset cuts the partial file")
            << qint64(400) << ok << us << qint64(300) << true << false << true << false;
        // The address alone is enough for the phone that wrote the pair.
        QTest::newRow("its writer, no signature sent") << qint64(400) << ok << us << qint64(400) << false << false << true
                                                      << false;
        // The matching signature is enough even from another address, as when a phone has been
        // given a new one.
        QTest::newRow("another phone's, its signature") << qint64(400) << ok << them << qint64(400) << true << false
                                                       << true << false;
        QTest::newRow("another phone's, no signature sent")
            << qint64(400) << ok << them << qint64(400) << false << false << false << true;
        QTest::newRow("another phone's, other signature")
            << qint64(400) << ok << them << qint64(400) << true << true << false << true;
        // With no address in the sidecar and no signature in the request nothing links the two,
        // and as the pair belongs to no known phone it is cleared.
        QTest::newRow("no writer named, no signature sent")
            << qint64(400) << ok << "" << qint64(400) << false << false << false << false;
        // An unreadable sidecar cannot name an owner or a size, so the pair is dropped with or
        // without a signature in the request, as the next row shows.
        QTest::newRow("unreadable sidecar, no signature")
            << qint64(400) << int(Meta::Garbage) << us << qint64(400) << false << false << false << false;
        QTest::newRow("unreadable sidecar, signature")
            << qint64(400) << int(Meta::Garbage) << us << qint64(400) << true << false << false << false;
        // Being the writer does not help if the signature differs: the phone now holds other
        // content under this name, and joining the two would mix files.
        QTest::newRow("other signature") << qint64(400) << ok << us << qint64(400) << true << true << false << false;
        QTest::newRow("other size") << qint64(400) << int(Meta::OtherSize) << us << qint64(400) << true << false << false
                                    << false;
        // Going on at 500 with 400 bytes stored would leave a hole of 100 bytes.
        QTest::newRow("offset beyond the partial file")
            << qint64(400) << ok << us << qint64(500) << true << false << false << false;
        // With 1000 of 1000 bytes stored there is nothing left to resume, so the pair counts as
        // unusable.
        QTest::newRow("partial as large as the file")
            << qint64(1000) << ok << us << qint64(1000) << true << false << false << false;
        // A negative partial keeps writePair() from running, so the request asks to continue
        // something that does not exist.
        QTest::newRow("offset without a partial file") << qint64(-1) << int(Meta::None) << us << qint64(400) << false
                                                       << false << false << false;
    }
    // Sets up the pair a row describes, sends the bytes from offset on, and then expects either a
    // complete, identical file or a 409 that leaves no file under the final name.
    void resumeRule()
    {
        QFETCH(qint64, partial);
        QFETCH(int, meta);
        QFETCH(QString, writer);
        QFETCH(qint64, offset);
        QFETCH(bool, sendSig);
        QFETCH(bool, otherSig);
        QFETCH(bool, resumes);
        QFETCH(bool, pairKept);
        const QByteArray data = patterned(1000);
        const QString sig = headSig(data);
        if (partial >= 0)
            writePair(saved("r.bin"), data.left(partial), Meta(meta), data.size(), sig, writer);
        // Taken before the request, so that a refused request can be shown to have left the other
        // phone's bytes alone. The literal suffix has to match the one
        // ResumeSidecar::partialPath() adds.
        const QByteArray partialBefore = readFile(saved("r.bin.vqmz_part"));
        QString query = QString("filename=r.bin&size=1000&offset=%1").arg(offset);
        if (sendSig)
            query += "&headSig=" + (otherSig ? headSig("other bytes") : sig);
        QSignalSpy resumed(&server(), &WebTransferServer::uploadResumed);
        QSignalSpy started(&server(), &WebTransferServer::uploadStarted);

        const QByteArray reply = postRaw(query, data.mid(offset));
        if (resumes) {
            QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
            QCOMPARE(resumed.count(), 1);
            QCOMPARE(resumed.at(0).at(1).toLongLong(), offset);
            QVERIFY(readFile(saved("r.bin")) == data);
            QVERIFY(!pairExists(saved("r.bin")));
            return;
        }
        // Never a file made of the tail alone; an unusable pair is gone, another
        // phone's stays as it was.
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 409 Conflict"));
        QCOMPARE(bodyOf(reply), QByteArray("{\"success\":false,\"error\":\"resume_offset_mismatch\"}"));
        // A refusal has to come before the upload counts as begun, so neither signal may be
        // emitted.
        QCOMPARE(started.count() + resumed.count(), 0);
        QVERIFY(!QFile::exists(saved("r.bin")));
        QCOMPARE(pairExists(saved("r.bin")), pairKept);
        if (pairKept)
            QCOMPARE(readFile(saved("r.bin.vqmz_part")), partialBefore);
    }

    // A phone uploading from the start a file of the name another phone's partial file
    // waits under takes a free name; the other phone then resumes and completes its own.
    void anotherPhonesPartialFileStaysItsOwn()
    {
        // Two different contents of equal length, so that a mix-up shows in the comparison and not
        // in the size.
        const QByteArray theirs = patterned(1000, 1);
        const QByteArray ours = patterned(1000, 2);
        writePair(saved("p.bin"), theirs.left(400), Meta::Matching, 1000, headSig(theirs), "127.0.0.2");
        const QJsonObject mine = jsonOf(postRaw("filename=p.bin&size=1000&headSig=" + headSig(ours), ours));
        // No finished p.bin exists yet; the waiting pair alone makes the name taken.
        QCOMPARE(mine.value("fileName").toString(), QString("p_1.bin"));
        QVERIFY(readFile(saved("p_1.bin")) == ours);
        QCOMPARE(readFile(saved("p.bin.vqmz_part")), theirs.left(400));

        // --interface makes curl connect from the second loopback address, which the machine must
        // accept as local. No signature is sent, so the address has to prove whose pair it is.
        QByteArray reply = curl({"-i", "--interface", "127.0.0.2", m_f->url("/api/upload/check?filename=p.bin&size=1000")})
                               .output;
        QCOMPARE(jsonOf(reply).value("offset").toInteger(), qint64(400));
        writeFile(m_f->dir + "/tail.bin", theirs.mid(400));
        // The 600-byte tail completes the 400 stored bytes under the original name, although
        // p_1.bin was finished in the meantime.
        reply = curl({"-i", "--interface", "127.0.0.2", "--data-binary", "@" + m_f->dir + "/tail.bin",
                      m_f->url("/api/upload?filename=p.bin&size=1000&offset=400")})
                    .output;
        QCOMPARE(jsonOf(reply).value("fileName").toString(), QString("p.bin"));
        QVERIFY(readFile(saved("p.bin")) == theirs);
        QVERIFY(!pairExists(saved("p.bin")));
    }

    // With just the name in the query, the total, the offset and the signature must be taken from
    // the headers: 600 stored bytes plus 400 sent make the announced 1000.
    void offsetAndSizeFromHeaders()
    {
        const QByteArray data = patterned(1000);
        writePair(saved("h.bin"), data.left(600), Meta::Matching, 1000, headSig(data));
        const QByteArray reply = postRaw("filename=h.bin", data.mid(600),
                                         {"-H", "X-File-Size: 1000", "-H", "X-File-Offset: 600", "-H",
                                          "X-File-Head-Sig: " + headSig(data)});
        QCOMPARE(jsonOf(reply).value("size").toInteger(), qint64(1000));
        QVERIFY(readFile(saved("h.bin")) == data);
    }

    // The body and its Content-Length are 10 bytes, but the declared size of 5 sets the limit, so
    // "56789" is dropped and the reply reports 5.
    void bodyBeyondTheTotalIsNotWritten()
    {
        const QJsonObject reply = jsonOf(postRaw("filename=c.txt&size=5", "0123456789"));
        QCOMPARE(reply.value("size").toInteger(), qint64(5));
        QCOMPARE(readFile(saved("c.txt")), QByteArray("01234"));
    }

    // No body byte will arrive to trigger completion, so the server must finish the upload on the
    // head alone and still create the zero-length file.
    void emptyFileCompletesAtOnce()
    {
        QSignalSpy uploaded(&server(), &WebTransferServer::fileUploaded);
        const QJsonObject reply = jsonOf(postRaw("filename=empty.txt", QByteArray()));
        QVERIFY(reply.value("success").toBool());
        QCOMPARE(reply.value("size").toInteger(), qint64(0));
        QVERIFY(QFileInfo(saved("empty.txt")).isFile());
        QCOMPARE(uploaded.count(), 1);
    }

    void storedNames_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<QString>("stored");
        // Decoded, this is ../../x?.txt. The folders are cut off, leaving x?.txt, and the question
        // mark becomes an underscore.
        QTest::newRow("path and reserved characters") << "filename=..%2F..%2Fx%3F.txt" << QStringList{} << "x_.txt";
        QTest::newRow("back-slashed path") << "filename=..%5C..%5Cy.txt" << QStringList{} << "y.txt";
        // Form decoding would turn the plus into a space; here just percent sequences are decoded.
        QTest::newRow("plus stays plus") << "filename=a+b.txt" << QStringList{} << "a+b.txt";
        // The query is empty, so the name comes from the header, whose percent-encoded UTF-8 bytes
        // decode to the two Chinese characters.
        QTest::newRow("percent-encoded header")
            << "" << QStringList{"X-Filename: %E4%B8%AD%E6%96%87.txt"} << QString::fromUtf8("中文.txt");
        QTest::newRow("query wins over header") << "filename=q.txt" << QStringList{"X-Filename: h.txt"} << "q.txt";
    }
    void storedNames()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, headers);
        QFETCH(QString, stored);
        QStringList args;
        for (const QString &h : headers)
            args << "-H" << h;
        const QJsonObject reply = jsonOf(postRaw(query, "abc", args));
        QCOMPARE(reply.value("fileName").toString(), stored);
        QCOMPARE(readFile(saved(stored)), QByteArray("abc"));
        // One single entry shows that nothing was stored under a second name and that no partial
        // file or sidecar stayed behind.
        QCOMPARE(QDir(m_f->saveDir()).entryList(QDir::Files).size(), 1);
    }

    // The partial file is kept under the requested name although a finished file already has it.
    // The free name a_1.txt is chosen for the finished upload, and the older file is left as it
    // was.
    void takenNameResumesAndLandsBesideIt()
    {
        writeFile(saved("a.txt"), "older file");
        const QByteArray data = patterned(100);
        {
            // 100 bytes are announced and 40 sent before the connection is torn down, which gives
            // a known offset, unlike a cut curl run.
            RawClient client(m_f->port());
            client.send(streamHead(m_f->host(), "filename=a.txt&size=100", 100) + data.left(40));
            client.abort();
        }
        // The disconnect reaches the server through the event loop; asking earlier could find the
        // upload still active.
        serveUntil([&] { return !server().hasActiveUploads(); });
        // The check and the resume find the upload under the name the phone knows.
        const QJsonObject check = jsonOf(get("/api/upload/check?filename=a.txt&size=100"));
        QCOMPARE(check.value("status").toString(), QString("partial"));
        QCOMPARE(check.value("offset").toInteger(), qint64(40));
        const QJsonObject reply = jsonOf(postRaw("filename=a.txt&size=100&offset=40", data.mid(40)));
        QCOMPARE(reply.value("fileName").toString(), QString("a_1.txt"));
        QVERIFY(readFile(saved("a_1.txt")) == data);
        QCOMPARE(readFile(saved("a.txt")), QByteArray("older file"));
    }

    void droppedConnectionKeepsThePair()
    {
        QSignalSpy finished(&server(), &WebTransferServer::uploadFinished);
        RawClient client(m_f->port());
        client.send(streamHead(m_f->host(), "filename=d.bin&size=20&headSig=s1&lastModified=1700000000000", 20) + "0123456789");
        // This comes straight after send(), so the server must have taken in the head by the time
        // send() returns.
        QVERIFY(server().hasActiveUploads());
        client.abort();
        serveUntil([&] { return finished.count() == 1; });
        // The signal carries the 10 bytes received, not the 20 announced.
        QCOMPARE(finished.at(0), QVariantList({"d.bin", qint64(10), false, "客户端连接断开，已保留断点数据供续传"}));
        QVERIFY(!server().hasActiveUploads());
        QCOMPARE(readFile(saved("d.bin.vqmz_part")), QByteArray("0123456789"));
        ResumeSidecar::Meta stored;
        QVERIFY(ResumeSidecar::read(saved("d.bin"), &stored));
        QCOMPARE(stored.totalBytes, qint64(20));
        QCOMPARE(stored.headSig, QString("s1"));
        // This value does not fit in 32 bits, so it also shows that the time is kept in full.
        QCOMPARE(stored.lastModified, qint64(1700000000000));
    }

    void writeErrorEndsTheUploadAsFailed()
    {
        // The 200000-byte body is written before the limit exists, because the file itself is
        // larger than the 65536 bytes allowed later.
        writeFile(m_f->dir + "/body.bin", patterned(200000));
        QSignalSpy finished(&server(), &WebTransferServer::uploadFinished);
        QSignalSpy uploaded(&server(), &WebTransferServer::fileUploaded);
        QByteArray reply;
        {
            // The limit lasts until the end of this block, so the checks that follow run without
            // it.
            const FileSizeLimit limit(64 * 1024); // the disk refuses bytes past 64 KiB
            reply = curl({"-i", "--data-binary", "@" + m_f->dir + "/body.bin",
                          m_f->url("/api/upload?filename=w.bin&size=200000")})
                        .output;
        }

        QCOMPARE(uploaded.count(), 0);
        // What was written before the error must not appear under the final name.
        QVERIFY(!QFile::exists(saved("w.bin")));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(2).toBool(), false);
        // The message says that writing to disk failed and the partial data was kept.
        QCOMPARE(finished.at(0).at(3).toString(), QString("写入磁盘失败，已保留断点数据"));
        // The server may close while curl is still sending, and the reply can then be lost. Empty
        // output is therefore accepted, but a reply with another status is not.
        QVERIFY(reply.isEmpty() || statusLineOf(reply) == "HTTP/1.1 500 Internal Server Error");
    }

    // ---- one partial file, one writer ----

    void secondPhoneWaitsForARunningUpload()
    {
        // While an upload is running, a second phone asking for the same name is refused; it is a
        // pair lying idle that makes the server choose a free name, as in
        // anotherPhonesPartialFileStaysItsOwn().
        RawClient first(m_f->port());
        first.send(streamHead(m_f->host(), "filename=c.bin&size=20", 20) + "AAAAAAAAAA");
        RawClient second(m_f->port(), "127.0.0.2");
        second.send(streamHead(m_f->host(), "filename=c.bin&size=20", 20) + "BBBBBBBBBB");
        const QByteArray refused = second.waitForClose();
        QCOMPARE(statusLineOf(refused), QByteArray("HTTP/1.1 409 Conflict"));
        QCOMPARE(bodyOf(refused), QByteArray("{\"success\":false,\"error\":\"upload_in_progress\"}"));
        first.send("AAAAAAAAAA");
        QVERIFY(jsonOf(first.waitForClose()).value("success").toBool());
        // Twenty times A shows that none of the second phone's B bytes reached the shared partial
        // file.
        QCOMPARE(readFile(saved("c.bin")), QByteArray(20, 'A'));
    }

    // From the same address a new start means that the phone has given up its earlier connection,
    // even if the server still sees it as open. The new upload takes over instead of being
    // refused.
    void samePhoneStartingAgainReplacesItsLostUpload()
    {
        QSignalSpy finished(&server(), &WebTransferServer::uploadFinished);
        RawClient lost(m_f->port());
        lost.send(streamHead(m_f->host(), "filename=l.bin&size=10", 10) + "xxxxx");
        RawClient again(m_f->port());
        again.send(streamHead(m_f->host(), "filename=l.bin&size=10", 10) + "0123456789");
        QVERIFY(jsonOf(again.waitForClose()).value("success").toBool());
        QCOMPARE(statusLineOf(lost.waitForClose()), QByteArray("HTTP/1.1 500 Internal Server Error"));
        // The lost upload must be reported first, as failed because a new upload of the same file
        // began; the second signal is the one for the new upload. No offset was sent, so the
        // stored "xxxxx" must not show up in the result.
        QCOMPARE(finished.count(), 2);
        QCOMPARE(finished.at(0).at(3).toString(), QString("同一文件的新上传已开始，已保留断点数据"));
        QCOMPARE(readFile(saved("l.bin")), QByteArray("0123456789"));
    }

    // ---- cancelling ----

    void cancelRoute()
    {
        QSignalSpy finished(&server(), &WebTransferServer::uploadFinished);
        // Ten of twenty bytes are sent, so the upload is still open while the cancel requests
        // arrive on other connections.
        RawClient uploading(m_f->port());
        uploading.send(streamHead(m_f->host(), "filename=e.bin&size=20", 20) + "0123456789");

        // Another phone's cancel leaves this upload and its partial file alone.
        QCOMPARE(curl({"-X", "POST", "--interface", "127.0.0.2", m_f->url("/api/upload/cancel?filename=e.bin")}).output,
                 QByteArray("{\"success\":true}"));
        // The other phone was told success although nothing was cancelled, so the reply alone
        // proves nothing; the state of the server and the disk has to be checked.
        QVERIFY(server().hasActiveUploads());
        QVERIFY(QFile::exists(saved("e.bin.vqmz_part")));

        // The uploading phone's cancel, with a name that climbs out: found by its safe name.
        QCOMPARE(curl({"-X", "POST", m_f->url("/api/upload/cancel?filename=..%5C..%5Ce.bin")}).output,
                 QByteArray("{\"success\":true}"));
        // A count of one also shows that the other phone's cancel raised no signal. The message
        // says that the transfer was cancelled and its cached data cleared.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0), QVariantList({"e.bin", qint64(10), false, "已取消传输并清理缓存"}));
        QVERIFY(!pairExists(saved("e.bin")));
        // The cancelled upload's own connection is answered with an error and closed, not left
        // hanging.
        QCOMPARE(statusLineOf(uploading.waitForClose()), QByteArray("HTTP/1.1 500 Internal Server Error"));

        // Without an upload it still clears a stale pair: the phone's own, not another's.
        writePair(saved("stale.bin"), "abc", Meta::Matching, 10, QString());
        // The signature in this sidecar is empty, so the address decides who may delete the pair.
        curl({"-X", "POST", m_f->url("/api/upload/cancel?filename=stale.bin")});
        QVERIFY(!pairExists(saved("stale.bin")));
        writePair(saved("theirs.bin"), "abc", Meta::Matching, 10, QString(), "127.0.0.2");
        curl({"-X", "POST", m_f->url("/api/upload/cancel?filename=theirs.bin")});
        QVERIFY(pairExists(saved("theirs.bin")));
        // The same request from the owner's address deletes the pair, so it was the address that
        // protected it before.
        curl({"-X", "POST", "--interface", "127.0.0.2", m_f->url("/api/upload/cancel?filename=theirs.bin")});
        QVERIFY(!pairExists(saved("theirs.bin")));
    }

    // Unlike the cancel route, this call takes no account of addresses: uploads from both phones
    // end.
    void cancelAllUploadsDeletesEveryPair()
    {
        QSignalSpy finished(&server(), &WebTransferServer::uploadFinished);
        RawClient a(m_f->port());
        a.send(streamHead(m_f->host(), "filename=a.bin&size=20", 20) + "0123");
        RawClient b(m_f->port(), "127.0.0.2");
        b.send(streamHead(m_f->host(), "filename=b.bin&size=20", 20) + "4567");
        server().cancelAllUploads();
        // No waiting happens between the call and these checks, so the signals and the deletions
        // must be done when cancelAllUploads() returns.
        QVERIFY(!server().hasActiveUploads());
        QCOMPARE(finished.count(), 2);
        for (const QVariantList &args : finished)
            QCOMPARE(args.at(3).toString(), QString("已取消传输并清理缓存"));
        QVERIFY(QDir(m_f->saveDir()).isEmpty());
        a.waitForClose();
        b.waitForClose();
    }

    // ---- resume check ----

    void checkRoute_data()
    {
        QTest::addColumn<qint64>("finished"); // bytes of a finished file of that name; -1: none
        QTest::addColumn<qint64>("partial");  // -1: none
        QTest::addColumn<int>("meta");
        QTest::addColumn<QString>("size");
        QTest::addColumn<int>("sig"); // 0 none, 1 matching, 2 other
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("offset");
        // Whether a pair exists after the check; false as well in rows that set none up. The check
        // is not purely reading: it deletes a pair that can no longer be resumed.
        QTest::addColumn<bool>("pairKept");
        QTest::addColumn<QString>("writer"); // of the partial file
        const int none = int(Meta::None), ok = int(Meta::Matching);
        const QString us = "127.0.0.1", them = "127.0.0.2";
        // Without a signature, an equal size is enough to call the file complete.
        QTest::newRow("complete") << qint64(1000) << qint64(-1) << none << "1000" << 0 << "complete" << qint64(1000) << false
                                  << us;
        QTest::newRow("complete, same head") << qint64(1000) << qint64(-1) << none << "1000" << 1 << "complete"
                                             << qint64(1000) << false << us;
        // The size is equal but the signature shows other content, so the phone has to send the
        // file from the start.
        QTest::newRow("finished, other head") << qint64(1000) << qint64(-1) << none << "1000" << 2 << "none" << qint64(0)
                                              << false << us;
        QTest::newRow("finished, other size") << qint64(999) << qint64(-1) << none << "1000" << 0 << "none" << qint64(0)
                                              << false << us;
        QTest::newRow("partial") << qint64(-1) << qint64(400) << ok << "1000" << 1 << "partial" << qint64(400) << true
                                 << us;
        // The 50-byte file does not match the 1000 asked for, so it must not hide the partial file
        // waiting under the same name.
        QTest::newRow("partial beside an older file")
            << qint64(50) << qint64(400) << ok << "1000" << 1 << "partial" << qint64(400) << true << us;
        // The sidecar says 999 and the request 1000, so the pair belongs to another version of the
        // file and is removed.
        QTest::newRow("sidecar of another size")
            << qint64(-1) << qint64(400) << int(Meta::OtherSize) << "1000" << 1 << "none" << qint64(0) << false << us;
        QTest::newRow("partial as long as the file") << qint64(-1) << qint64(1000) << ok << "1000" << 1 << "none"
                                                     << qint64(0) << false << us;
        QTest::newRow("unreadable sidecar, no head") << qint64(-1) << qint64(400) << int(Meta::Garbage) << "1000" << 0
                                                     << "none" << qint64(0) << false << us;
        QTest::newRow("unreadable sidecar, head") << qint64(-1) << qint64(400) << int(Meta::Garbage) << "1000" << 1
                                                  << "none" << qint64(0) << false << us;
        QTest::newRow("its own partial, no head") << qint64(-1) << qint64(400) << ok << "1000" << 0 << "partial"
                                                  << qint64(400) << true << us;
        QTest::newRow("another phone's partial, its head") << qint64(-1) << qint64(400) << ok << "1000" << 1
                                                           << "partial" << qint64(400) << true << them;
        // The pair is kept but not mentioned: its owner may still resume it, while this phone
        // learns neither its offset nor that it exists.
        QTest::newRow("another phone's partial, no head") << qint64(-1) << qint64(400) << ok << "1000" << 0 << "none"
                                                          << qint64(0) << true << them;
        QTest::newRow("another phone's partial, other head") << qint64(-1) << qint64(400) << ok << "1000" << 2
                                                             << "none" << qint64(0) << true << them;
        // A size that does not parse matches no sidecar, so the pair is treated like one of
        // another size.
        QTest::newRow("size not a number") << qint64(-1) << qint64(400) << ok << "12x" << 0 << "none" << qint64(0) << false
                                           << us;
    }
    // Puts k.bin, its pair or both in place, sends one check request and compares the answer as
    // well as what is left on disk.
    void checkRoute()
    {
        QFETCH(qint64, finished);
        QFETCH(qint64, partial);
        QFETCH(int, meta);
        QFETCH(QString, size);
        QFETCH(int, sig);
        QFETCH(QString, status);
        QFETCH(qint64, offset);
        QFETCH(bool, pairKept);
        QFETCH(QString, writer);
        const QByteArray data = patterned(1000);
        if (finished >= 0)
            writeFile(saved("k.bin"), data.left(finished));
        if (partial >= 0)
            writePair(saved("k.bin"), data.left(partial), Meta(meta), 1000, headSig(data), writer);
        QString query = "/api/upload/check?filename=k.bin&size=" + size;
        if (sig)
            query += "&headSig=" + (sig == 1 ? headSig(data) : headSig("other"));
        const QJsonObject reply = jsonOf(get(query));
        QCOMPARE(reply.value("filename").toString(), QString("k.bin"));
        QCOMPARE(reply.value("status").toString(), status);
        QCOMPARE(reply.value("offset").toInteger(), offset);
        QCOMPARE(pairExists(saved("k.bin")), pairKept);
        // The finished file must have been neither created nor deleted by the check.
        QCOMPARE(QFile::exists(saved("k.bin")), finished >= 0);
    }

    // ---- multipart ----

    void multipartTextFieldAndTwoFilesOfOneName()
    {
        // The files sit in two folders because curl sends just the last part of the path, so both
        // arrive named x.txt.
        writeFile(m_f->dir + "/one/x.txt", "first");
        writeFile(m_f->dir + "/two/x.txt", "second!");
        QSignalSpy uploaded(&server(), &WebTransferServer::fileUploaded);
        const QByteArray reply = curl({"-i", "-F", "note=hello", "-F", "a=@" + m_f->dir + "/one/x.txt", "-F",
                                       "b=@" + m_f->dir + "/two/x.txt", m_f->url("/api/upload")})
                                     .output;
        // The count is 2 although three parts were sent: the text field "note" has no file name
        // and is not stored.
        QCOMPARE(bodyOf(reply), "{\"count\":2,\"saveDir\":\"" + m_f->saveDir().toUtf8() + "\",\"success\":true}");
        QCOMPARE(readFile(saved("x.txt")), QByteArray("first"));
        // The second file must not overwrite the first, even though both come in one request.
        QCOMPARE(readFile(saved("x_1.txt")), QByteArray("second!"));
        QCOMPARE(uploaded.count(), 2);
        QCOMPARE(uploaded.at(0), QVariantList({"x.txt", qint64(5)}));
        QCOMPARE(uploaded.at(1), QVariantList({"x_1.txt", qint64(7)}));
        QCOMPARE(QDir(m_f->saveDir()).entryList(QDir::Files).size(), 2);
    }

    void multipartWithFieldsOnly()
    {
        const QByteArray reply = curl({"-i", "-F", "note=hello", m_f->url("/api/upload")}).output;
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
        const QJsonObject o = jsonOf(reply);
        // A well-formed form without files is answered with status 200; that nothing was stored
        // shows in success and count.
        QCOMPARE(o.value("success").toBool(), false);
        QCOMPARE(o.value("count").toInt(), 0);
    }

    void multipartCutShortKeepsOnlyWholeFiles()
    {
        // Written by hand because curl would end the form properly. The first part is closed by
        // the next boundary line; the second runs into the end of the body with no boundary after
        // it.
        const QByteArray body = "--b0\r\nContent-Disposition: form-data; name=\"f\"; filename=\"whole.txt\"\r\n\r\n"
                                "complete\r\n--b0\r\nContent-Disposition: form-data; name=\"g\"; filename=\"cut.txt\"\r\n"
                                "\r\nthe body ends here";
        RawClient client(m_f->port());
        // Content-Length covers the whole body, so the request itself is complete and it is the
        // form that is cut short.
        client.send("POST /api/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b0\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QCOMPARE(jsonOf(client.waitForClose()).value("count").toInt(), 1);
        QCOMPARE(readFile(saved("whole.txt")), QByteArray("complete"));
        QVERIFY(!QFile::exists(saved("cut.txt")));
    }

    void multipartWithoutBoundary()
    {
        RawClient client(m_f->port());
        // There is no body to wait for, so the error has to come from the head alone. It is plain
        // text, not JSON.
        client.send("POST /api/upload HTTP/1.1\r\nContent-Type: multipart/form-data\r\nContent-Length: 0\r\n\r\n");
        const QByteArray reply = client.waitForClose();
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 400 Bad Request"));
        QCOMPARE(bodyOf(reply), QByteArray("Missing boundary"));
    }

    // ---- drop boxes ----

    void dropBoxRefusals_data()
    {
        QTest::addColumn<QString>("which"); // "unknown", "readonly", "inbox"
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("subPath");
        // One refusal takes two shapes: the raw stream and the resume check answer with jsonError,
        // the multipart form with text.
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QString>("jsonError");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("unknown share") << "unknown" << "" << "" << QByteArray("HTTP/1.1 404 Not Found")
                                       << "Share not found" << QByteArray("Shared folder not found");
        // The answer is 403 and not 401: whether the folder takes uploads at all is settled before
        // the password is looked at.
        QTest::newRow("read-only share, wrong password")
            << "readonly" << "wrong" << "" << QByteArray("HTTP/1.1 403 Forbidden") << "Not a DropBox"
            << QByteArray("This folder does not allow uploads (Not a DropBox)");
        // The right password in the wrong case is refused, so the comparison is case-sensitive.
        QTest::newRow("wrong password") << "inbox" << "PIN" << "" << QByteArray("HTTP/1.1 401 Unauthorized")
                                        << "PASSWORD_REQUIRED" << QByteArray("Password required or incorrect");
        // The password is right here, so the sub-folder alone causes the refusal.
        QTest::newRow("climbing sub-folder") << "inbox" << "pin" << "../out" << QByteArray("HTTP/1.1 403 Forbidden")
                                             << "Invalid subpath" << QByteArray("Access denied: invalid subpath");
    }
    // Sends the same refused request by raw stream, by resume check and as a multipart form, so
    // that the three routes keep to the same rules.
    void dropBoxRefusals()
    {
        QFETCH(QString, which);
        QFETCH(QString, password);
        QFETCH(QString, subPath);
        QFETCH(QByteArray, status);
        QFETCH(QString, jsonError);
        QFETCH(QByteArray, text);
        const auto ids = makeShares();
        const QString id = which == "inbox" ? ids.first : which == "readonly" ? ids.second : QString("unknown");
        const QString query = QString("shareId=%1&password=%2&subPath=%3").arg(id, password, subPath);

        QByteArray reply = postRaw("filename=r.txt&" + query, "abc");
        QCOMPARE(statusLineOf(reply), status);
        QCOMPARE(bodyOf(reply), HttpResponse::jsonErrorBody(jsonError));
        reply = get("/api/upload/check?filename=r.txt&size=3&" + query);
        QCOMPARE(bodyOf(reply), HttpResponse::jsonErrorBody(jsonError));
        writeFile(m_f->dir + "/r.txt", "abc");
        reply = curl({"-i", "-F", "f=@" + m_f->dir + "/r.txt", m_f->url("/api/upload?" + query)}).output;
        QCOMPARE(statusLineOf(reply), status);
        QCOMPARE(bodyOf(reply), text);
        // Seen from the inbox, ../out would be this folder. Neither it nor anything inside the
        // inbox may have been created by the refused requests.
        QVERIFY(!QDir(m_f->dir).exists("out"));
        QVERIFY(QDir(m_f->dir + "/inbox").isEmpty());
    }

    void dropBoxUploadsLandInTheShare()
    {
        const QString inbox = makeShares().first;
        QSignalSpy dropped(&server(), &WebTransferServer::dropBoxFileReceived);
        QSignalSpy uploaded(&server(), &WebTransferServer::fileUploaded);
        // The single arg() call replaces %1, the lowest marker, and leaves %5C alone. A further
        // arg() would take its %5 for a marker and break the encoded backslash.
        const QJsonObject reply = jsonOf(postRaw(QString("filename=d.txt&shareId=%1&subPath=in%5Cdeep").arg(inbox),
                                                 "dropped", {"-H", "X-Share-Password: pin"}));
        QVERIFY(reply.value("success").toBool());
        // The reply names the general save folder even though the file went into the share.
        QCOMPARE(reply.value("saveDir").toString(), m_f->saveDir());
        // makeShares() creates just the inbox, so the server made both sub-folders itself, reading
        // the backslash as a separator.
        QCOMPARE(readFile(m_f->dir + "/inbox/in/deep/d.txt"), QByteArray("dropped"));
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(dropped.at(0), QVariantList({"Inbox", "d.txt", qint64(7)}));

        writeFile(m_f->dir + "/m.txt", "multi");
        curl({"-F", "f=@" + m_f->dir + "/m.txt", m_f->url(QString("/api/upload?shareId=%1&password=pin").arg(inbox))});
        QCOMPARE(readFile(m_f->dir + "/inbox/m.txt"), QByteArray("multi"));
        QCOMPARE(dropped.count(), 2);
        // Both uploads were announced by dropBoxFileReceived alone; emitting fileUploaded too
        // would report each file twice.
        QCOMPARE(uploaded.count(), 0);
    }
};

// The server and its sockets need an event loop but no window system. The moc output is included
// below because the Q_OBJECT class is defined in this .cpp; without it the program would not link.
QTEST_GUILESS_MAIN(TestWebUpload)
#include "tst_webupload.moc"
