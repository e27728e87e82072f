/*
 * Checks the quick note interface of the web server from outside, with curl as the phone. One half
 * reads the note list and compares it with the history kept by the clipboard manager, including
 * how often the reply is built anew. The other half posts notes and follows them into the history
 * and the signals, or checks that a refused one leaves no trace in either. Each case starts its
 * own server, and tests reach into the same manager the server works with.
 */
#include <QtTest>

#include "clipboard/clipboardsyncmanager.h"
#include "web/webnotehandler.h"
#include "webserverfixture.h"
#include "webtestsupport.h"

#include <QBuffer>
#include <QImage>

using namespace WebTest;
using Note = TransferProtocol::QuickNoteItem;

namespace {

// Everything that varies comes from n, so a test can recognise a note by its number. Timestamps
// rise with n, which makes a higher number the newer note. For n = 3 the id is "note-3" and the
// address 192.168.1.4.
Note peerNote(int n)
{
    Note note;
    note.id = QStringLiteral("note-%1").arg(n);
    note.senderName = QStringLiteral("书房电脑");
    note.senderIp = QStringLiteral("192.168.1.%1").arg(n + 1);
    note.text = QStringLiteral("便签 %1").arg(n);
    note.timestamp = 1700000000000 + n;
    return note;
}

Note imageNote(int n)
{
    // QImage works without a GUI application, which matters because this test runs with a guiless
    // main().
    QImage image(6, 4, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Starts from the text note of the same number, so id, sender and timestamp follow the same
    // rule; type, text and image data are then replaced.
    Note note = peerNote(n);
    note.noteType = QStringLiteral("image");
    note.text = QStringLiteral("[截图/图片 6x4 · 1 KB]");
    note.imageBase64 = QString::fromLatin1(png.toBase64());
    return note;
}

// Looks at the head alone, so text in the body cannot match. Unlike HTTP itself it is strict about
// case and wants ": " after the name. A missing header gives a null value.
QByteArray headerLine(const QByteArray &reply, const QByteArray &name)
{
    const QByteArray head = reply.left(reply.indexOf("\r\n\r\n"));
    for (const QByteArray &line : head.split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2).trimmed();
    }
    return QByteArray();
}

} // namespace

// Every row of every test begins with an empty history, since init() builds a new fixture. The
// expected counts depend on that.
class TestWebNotes : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;

    WebTransferServer &server() { return *m_f->server; }
    ClipboardSyncManager *notes() const { return m_f->notes.get(); }

    QByteArray getNotes() { return curl({"-i", m_f->url("/api/notes")}).output; }

    // POSTs body to "/api/note" with curl (from: the phone's local address).
    QByteArray postNote(const QByteArray &body, const QStringList &headers = QStringList(),
                        const QString &from = QStringLiteral("127.0.0.1"))
    {
        // The body goes through a file because the largest ones here exceed a megabyte, too much
        // for a command line argument. Each call overwrites the same file, so posts must run one
        // after another.
        const QString file = m_f->dir + "/note.json";
        QFile f(file);
        // On failure a plain sentence is returned in place of a reply, so the caller's comparison
        // fails and shows the cause.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(body) != body.size())
            return "cannot write the request body";
        // Closing writes out what is still buffered; curl opens the file next and would otherwise
        // send a shortened body.
        f.close();
        QStringList args{"-i", "--interface", from, "-H", "Content-Type: application/json"};
        for (const QString &header : headers)
            args << "-H" << header;
        // --data-binary sends the file byte for byte, whereas curl's plain --data would strip line
        // breaks.
        return curl(args + QStringList{"--data-binary", "@" + file, m_f->url("/api/note")}).output;
    }

private Q_SLOTS:
    void init()
    {
        m_f = WebServerFixture::forNextCase();
        QVERIFY(m_f->start());
    }
    void cleanup() { m_f.reset(); }

    // ---- the note list ----

    void noteList_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("imageAt"); // note number that is an image note; -1: none
        QTest::newRow("empty history") << 0 << -1;
        QTest::newRow("fewer than 20") << 3 << 1;
        // Notes 0 to 24 exist and the newest 20 are 5 to 24, so image note 22 must be in the
        // reply.
        QTest::newRow("25 notes: the 20 newest, an image note among them") << 25 << 22;
    }
    void noteList()
    {
        QFETCH(int, count);
        QFETCH(int, imageAt);
        QList<Note> added;
        for (int n = 0; n < count; ++n) {
            // A note's number is also its index in added, which the expected list and the image
            // check below rely on.
            added.append(n == imageAt ? imageNote(n) : peerNote(n));
            notes()->addToHistory(added.last());
        }
        QJsonArray expected; // newest first
        // Walks from the newest note back and stops after 20 entries: for 25 notes from 24 down to
        // 5, for 3 notes from 2 down to 0.
        for (int n = count - 1; n >= 0 && expected.size() < 20; --n)
            expected.append(added.at(n).toJson());

        const QByteArray reply = getNotes();
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(headerLine(reply, "Content-Type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(bodyOf(reply), QJsonDocument(expected).toJson(QJsonDocument::Compact));
        // Spelled out literally: an empty history must give an empty array, not an empty body or
        // null.
        if (count == 0)
            QCOMPARE(bodyOf(reply), QByteArray("[]"));
        if (imageAt >= 0)
            QVERIFY(bodyOf(reply).contains(added.at(imageAt).imageBase64.toLatin1()));
    }

    void noteListBuiltOncePerHistoryChange()
    {
        WebNoteHandler *handler = server().noteHandler();
        // The counter is read before anything happens and later values are compared relative to
        // it, so builds made during start-up do not matter.
        const int before = handler->notesReplyBuilds();
        notes()->addToHistory(peerNote(1));
        notes()->addToHistory(peerNote(2));
        QCOMPARE(handler->notesReplyBuilds(), before); // nobody asked: nothing built

        const QByteArray first = bodyOf(getNotes());
        QCOMPARE(bodyOf(getNotes()), first);
        QCOMPARE(bodyOf(getNotes()), first);
        // Three requests, one build: the reply is kept until the history changes.
        QCOMPARE(handler->notesReplyBuilds(), before + 1);

        // A note arriving from a peer takes another way into the history than addToHistory, and
        // must make the kept reply outdated as well.
        notes()->handleIncomingNote(peerNote(3));
        const QByteArray after = bodyOf(getNotes());
        QCOMPARE(QJsonDocument::fromJson(after).array().first().toObject().value("id").toString(), QString("note-3"));
        QCOMPARE(bodyOf(getNotes()), after);
        QCOMPARE(handler->notesReplyBuilds(), before + 2);

        // Removing a note counts as a change too. The list is then the same as the first one, yet
        // it is built again, which brings the count to 3.
        notes()->removeNote("note-3");
        QCOMPARE(bodyOf(getNotes()), first);
        QCOMPARE(handler->notesReplyBuilds(), before + 3);
    }

    // ---- a note from a phone ----

    void phoneNoteEntersTheHistory()
    {
        // Both spies must exist before the note is posted, or the signals would be missed.
        QSignalSpy fromMobile(&server(), &WebTransferServer::noteReceivedFromMobile);
        QSignalSpy received(notes(), &ClipboardSyncManager::noteReceived);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        // The phone page's own origin is accepted.
        const QByteArray reply = postNote("{\"text\":\"  买牛奶  \"}", {"Origin: http://" + m_f->host()}, "127.0.0.2");
        // The whole reply is compared, head included. The body {"success":true} has 16 characters,
        // matching Content-Length.
        QCOMPARE(reply, QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
                                   "Connection: close\r\n\r\n{\"success\":true}"));

        QCOMPARE(notes()->history().size(), 1);
        const Note note = notes()->history().first();
        QCOMPARE(note.senderName, QString("手机端浏览器"));
        QCOMPARE(note.senderIp, QString("127.0.0.2"));
        QCOMPARE(note.text, QString("买牛奶"));
        QCOMPARE(note.noteType, QString("text"));
        QVERIFY(note.targetName.isEmpty());
        QVERIFY(note.imageBase64.isEmpty());
        QVERIFY(!note.isOutgoing);
        QVERIFY(!note.isAutoSync);
        // fromString accepts an id with or without braces, so the next line checks separately that
        // there are none.
        QVERIFY(!QUuid::fromString(note.id).isNull());
        QVERIFY(!note.id.startsWith('{'));
        // The time must lie between the moment before the post and now, so it was set on arrival.
        QVERIFY(note.timestamp >= before && note.timestamp <= QDateTime::currentMSecsSinceEpoch());
        QCOMPARE(received.count(), 1);
        QCOMPARE(fromMobile.count(), 1);
        QCOMPARE(fromMobile.at(0), QVariantList({"买牛奶", "127.0.0.2"}));

        // Two notes are two history entries with their own ids.
        postNote("{\"text\":\"second\"}");
        // The history is newest first: the second note is at index 0 and carries the default
        // address 127.0.0.1.
        QCOMPARE(notes()->history().size(), 2);
        QVERIFY(notes()->history().at(0).id != note.id);
        QCOMPARE(notes()->history().at(0).senderIp, QString("127.0.0.1"));
    }

    void refusedNotes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("replyBody");
        const QByteArray empty = "Empty text";
        // The limit is written out in this text, while the rows build their input from
        // MaxTextLength. Changing the constant means changing this line as well.
        const QByteArray tooLong = "Note text too long (at most 524288 characters)";
        const QByteArray refused = "Cross-origin request refused";
        const QByteArray ok = "HTTP/1.1 200 OK";
        const QByteArray bad = "HTTP/1.1 400 Bad Request";
        const QByteArray large = "HTTP/1.1 413 Payload Too Large";
        const QByteArray forbidden = "HTTP/1.1 403 Forbidden";
        const QByteArray atCap(ClipboardSyncManager::MaxTextLength, 'x');
        // The doubled backslashes reach the server as JSON escapes, so the tab and line break
        // appear after parsing and are then trimmed away.
        QTest::newRow("only blanks") << QByteArray("{\"text\":\" \\t\\n \"}") << QStringList() << bad << empty;
        QTest::newRow("a number") << QByteArray("{\"text\":42}") << QStringList() << bad << empty;
        QTest::newRow("no text key") << QByteArray("{\"note\":\"hi\"}") << QStringList() << bad << empty;
        QTest::newRow("a JSON array") << QByteArray("[\"hi\"]") << QStringList() << bad << empty;
        QTest::newRow("not JSON") << QByteArray("text=hi") << QStringList() << bad << empty;
        QTest::newRow("empty body") << QByteArray() << QStringList() << bad << empty;
        QTest::newRow("one character above the cap")
            << QByteArray("{\"text\":\"" + atCap + "y\"}") << QStringList() << large << tooLong;
        // This character takes 3 bytes in UTF-8, so 524288 of them make about 1.5 MB. The note is
        // still accepted.
        QTest::newRow("the cap counts characters, not bytes")
            << QByteArray("{\"text\":\"" + QString(ClipboardSyncManager::MaxTextLength, QChar(0x4E2D)).toUtf8() + "\"}")
            << QStringList() << ok << QByteArray("{\"success\":true}");
        // With three blanks on each side the text is 6 characters over the cap, so it must be
        // trimmed before it is measured.
        QTest::newRow("exactly the cap, blanks around it")
            << QByteArray("{\"text\":\"   " + atCap + "   \"}") << QStringList() << ok << QByteArray("{\"success\":true}");
        QTest::newRow("a page of another site")
            << QByteArray("{\"text\":\"hi\"}") << QStringList{"Origin: http://evil.example"} << forbidden << refused;
        // Same address, different port: that is another origin, so the host part alone is not
        // enough.
        QTest::newRow("another port of this host")
            << QByteArray("{\"text\":\"hi\"}") << QStringList{"Origin: http://127.0.0.1:9999"} << forbidden << refused;
        // No Origin header is sent here, so the server has to judge by the Referer.
        QTest::newRow("referer of another site")
            << QByteArray("{\"text\":\"hi\"}") << QStringList{"Referer: http://evil.example/page.html"} << forbidden
            << refused;
    }
    void refusedNotes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, headers);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, replyBody);
        QSignalSpy fromMobile(&server(), &WebTransferServer::noteReceivedFromMobile);
        const QByteArray reply = postNote(body, headers);
        QCOMPARE(statusLineOf(reply), status);
        QCOMPARE(bodyOf(reply), replyBody);
        // The table also holds accepted rows, told apart by their status. Their texts both end up
        // exactly at the cap after trimming, which the length check below uses.
        const bool filed = status.contains("200");
        // A refused note must neither enter the history nor raise the signal.
        QCOMPARE(notes()->history().size(), filed ? 1 : 0);
        QCOMPARE(fromMobile.count(), filed ? 1 : 0);
        if (filed) {
            QCOMPARE(headerLine(reply, "Content-Type"), QByteArray("application/json"));
            QCOMPARE(notes()->history().first().text.size(), ClipboardSyncManager::MaxTextLength);
        } else {
            QCOMPARE(headerLine(reply, "Content-Type"), QByteArray("text/plain"));
        }
    }

    void blockedPhoneCannotPostANote()
    {
        // Blocks the address before the post. The reply is also a 403, but its text differs from
        // that of a cross-origin refusal, so the body shows which check answered.
        m_f->security->blockIp("127.0.0.2");
        const QByteArray reply = postNote("{\"text\":\"hi\"}", {}, "127.0.0.2");
        QCOMPARE(statusLineOf(reply), QByteArray("HTTP/1.1 403 Forbidden"));
        QCOMPARE(bodyOf(reply), QByteArray("Access denied: IP blocked by host"));
        QVERIFY(notes()->history().isEmpty());
    }
};

// The server and curl need just an event loop, so no GUI application is created.
QTEST_GUILESS_MAIN(TestWebNotes)
#include "tst_webnotes.moc"
