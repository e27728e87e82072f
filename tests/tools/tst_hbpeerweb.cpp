/*
 * Runs the real hb-peer program as a child process: requests go in with curl, and the outcome is
 * read from the JSON lines it prints and from the files it saves. Lines read from the process
 * collect in a shared list, from which a test takes events by name, so it may wait for them in
 * another order than they were printed. The share is registered before the peer starts, because
 * its id is compared with the one the peer lists. After each test the process is ended, so the
 * next one can start the same QProcess.
 */
#include <QtTest>

#include "sharing/sharemanager.h"
#include "webtestsupport.h"

using namespace WebTest;

// hb-peer web: the server headless, its signals as JSON lines, serving the shares
// registered in the same HOME.
class TestHbPeerWeb : public QObject
{
    Q_OBJECT

    QProcess m_peer;
    QList<QJsonObject> m_lines;

    // The first line not taken yet whose "event" is name; empty when the peer ends first.
    QJsonObject waitForEvent(const QString &name)
    {
        QJsonObject found;
        serveUntil([&] {
            while (m_peer.canReadLine())
                m_lines.append(QJsonDocument::fromJson(m_peer.readLine()).object());
            // Lines that don't match stay in m_lines for a later call; of several with the same
            // name, the oldest is taken first.
            for (qsizetype i = 0; i < m_lines.size(); ++i) {
                if (m_lines.at(i).value("event").toString() == name) {
                    found = m_lines.takeAt(i);
                    return true;
                }
            }
            // Checked after the pending lines, so the last output of a peer that has ended is
            // still looked at.
            return m_peer.state() == QProcess::NotRunning;
        });
        return found;
    }

private Q_SLOTS:
    void cleanup()
    {
        m_peer.kill();
        m_peer.waitForFinished();
    }

    void servesUploadsAndTheRegisteredShares()
    {
        const QString work = qEnvironmentVariable("HB_TEST_TMP");
        QVERIFY(QDir().mkpath(work + "/inbox"));
        QString shareId;
        {
            // The manager is gone before the peer starts; only the id outlives this block.
            ShareManager shares{QString()}; // this HOME's settings store, as hb-peer share writes it
            QVERIFY(shares.addShare("Inbox", work + "/inbox", true, true, "4321"));
            shareId = shares.shares().first().id;
        }

        m_peer.start(qEnvironmentVariable("HB_BINARY_DIR") + "/tests/tools/hb-peer",
                     {"web", "--save", work + "/save", "--quiet-progress"});
        const QJsonObject listed = waitForEvent("shares");
        const QJsonArray shares = listed.value("shares").toArray();
        QCOMPARE(shares.size(), 1);
        QCOMPARE(shares.first().toObject().value("id").toString(), shareId);
        QVERIFY(shares.first().toObject().value("allowUpload").toBool());
        QCOMPARE(listed.value("saveDir").toString(), work + "/save");
        const QJsonObject started = waitForEvent("serverStarted");
        QCOMPARE(started.value("port").toInt(), 8080);

        curl({"--data-binary", "hello", "http://127.0.0.1:8080/api/upload?filename=h.txt"});
        const QJsonObject uploaded = waitForEvent("fileUploaded");
        QCOMPARE(uploaded.value("fileName").toString(), QString("h.txt"));
        QCOMPARE(uploaded.value("size").toInt(), 5);
        QVERIFY(QFile::exists(work + "/save/h.txt"));

        // With a share's id and password the file lands in the share's folder, not in the save
        // folder.
        curl({"--data-binary", "drop",
              QString("http://127.0.0.1:8080/api/upload?filename=d.txt&shareId=%1&password=4321").arg(shareId)});
        const QJsonObject dropped = waitForEvent("dropBoxFileReceived");
        QCOMPARE(dropped.value("shareName").toString(), QString("Inbox"));
        QVERIFY(QFile::exists(work + "/inbox/d.txt"));
        QCOMPARE(waitForEvent("uploadFinished").value("success").toBool(), true);
    }

    void helpNamesTheWebCommand()
    {
        m_peer.start(qEnvironmentVariable("HB_BINARY_DIR") + "/tests/tools/hb-peer", {"--help"});
        QVERIFY(m_peer.waitForFinished());
        QCOMPARE(m_peer.exitCode(), 0);
        const QByteArray help = m_peer.readAllStandardOutput();
        QVERIFY(help.contains("web [--save DIR]"));
    }
};

QTEST_GUILESS_MAIN(TestHbPeerWeb)
#include "tst_hbpeerweb.moc"
