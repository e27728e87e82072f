/*
 * Drives SingleInstanceManager through its socket inside one process, with one instance as the
 * primary and either a second instance or a bare QLocalSocket as the caller. checkAndForward
 * returns false for the start that becomes primary and true for one that handed its command over.
 * Both sides share a thread, so the primary reads only while the event loop runs: the tests pump
 * it by hand or wait with QTRY_COMPARE before they look at the commandReceived spy. Environment
 * variables and the current folder belong to the whole process, so a test that changes them puts
 * them back.
 */
#include <QtTest>

#include "app/singleinstancemanager.h"
#include "app/startcommand.h"

#include <QLocalSocket>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <unistd.h>

// One process plays both sides: a local socket connects and is written to before the
// listening side accepts it, so the forwarding call needs no second process. Forwarding
// between real processes is in tst_programstart.
class TestSingleInstanceManager : public QObject
{
    Q_OBJECT
private:
    // Lets the primary accept a connection and read what has arrived.
    static void serveEvents()
    {
        // One pass may do no more than accept the connection, with the data noticed in a later
        // one, hence several passes. processEvents returns at once when nothing is pending, so
        // this also serves before a check that nothing was emitted, where waiting for a count
        // would not help.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

private Q_SLOTS:
    void channelNameFromHome_data()
    {
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("name");
        QTest::newRow("ascii") << "/home/alice" << "Halcyonbridge_IPC_7a7d5c529e38";
        // The letter ë is two bytes in UTF-8 but one in Latin-1, so this row pins which bytes of
        // the path the name is computed from.
        QTest::newRow("utf-8 bytes of the path") << "/home/zoë" << "Halcyonbridge_IPC_53f6eb20ddf8";
    }
    void channelNameFromHome()
    {
        QFETCH(QString, home);
        QFETCH(QString, name);
        // HOME is restored before the comparison, because a failing QCOMPARE returns from the
        // function and would leave the later tests with the wrong home.
        const QByteArray saved = qgetenv("HOME");
        qputenv("HOME", home.toUtf8());
        const QString computed = SingleInstanceManager::channelName();
        qputenv("HOME", saved);
        QCOMPARE(computed, name);
    }

    void primaryListensUserOnly()
    {
        SingleInstanceManager primary;
        QVERIFY(!primary.checkAndForward({QStringLiteral("halcyonbridge")}));
        QVERIFY(primary.isListening());
        // serverName() is the full path of the socket, and its folder depends on the environment,
        // so only the end is compared.
        QVERIFY(primary.serverName().endsWith(SingleInstanceManager::channelName()));
        const QFileInfo socketFile(primary.serverName());
        QVERIFY2(socketFile.exists(), qPrintable(primary.serverName()));
        // The mask leaves out the owner's bits, which may be anything; what remains must be empty,
        // so neither the group nor others can open the socket.
        QCOMPARE(socketFile.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());

        primary.cleanup();
        QVERIFY(!primary.isListening());
        // The static exists() asks the file system again, while the socketFile object may still
        // answer from what it cached above.
        QVERIFY(!QFileInfo::exists(socketFile.filePath()));
        // The name is free again: the next start becomes primary.
        SingleInstanceManager next;
        QVERIFY(!next.checkAndForward({QStringLiteral("halcyonbridge")}));
        QVERIFY(next.isListening());
    }

    // Without a runtime folder the channel still lies where only this user may write:
    // a private folder in the temporary folder, or the home folder when another user
    // owns the one that name would use.
    void channelStaysPrivateWithoutRuntimeFolder()
    {
        QTemporaryDir tmp;
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR"), savedTmp = qgetenv("TMPDIR");
        // The guard covers the early returns of QSKIP and of failing checks. It is declared after
        // tmp and so runs first: the environment no longer names the temporary folder when that
        // folder is deleted.
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_RUNTIME_DIR", savedRuntime);
            qputenv("TMPDIR", savedTmp);
        });
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", tmp.path().toUtf8());
        {
            SingleInstanceManager primary;
            QVERIFY(!primary.checkAndForward({QStringLiteral("halcyonbridge")}));
            // The first path() strips the socket's name and leaves the private folder; the
            // folder's own path() must then be the temporary folder, so it lies exactly one level
            // below.
            const QFileInfo folder(QFileInfo(primary.serverName()).path());
            QVERIFY2(folder.path() == tmp.path() && folder.isDir(), qPrintable(primary.serverName()));
            QCOMPARE(folder.ownerId(), ::geteuid());
            // For a file of the current user Qt sets both the User and the Owner bits, so both
            // groups of flags are masked out before the rest is required to be empty.
            QCOMPARE(folder.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser | QFile::ReadOwner
                                              | QFile::WriteOwner | QFile::ExeOwner),
                     QFile::Permissions());
            primary.cleanup();
            if (::geteuid() != 0)
                QSKIP("taking the folder from its owner needs root");
            // The id only has to differ from the effective user, which is 0 once the check above
            // has passed. The folder stays in place under its old name but now belongs to someone
            // else.
            QVERIFY(::chown(QFile::encodeName(folder.filePath()).constData(), 65534, 65534) == 0);
        }
        SingleInstanceManager primary;
        QVERIFY(!primary.checkAndForward({QStringLiteral("halcyonbridge")}));
        QCOMPARE(QFileInfo(primary.serverName()).path(), QDir::homePath());
    }

    void secondStartForwardsItsCommand()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("a.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QString previousDir = QDir::currentPath();
        // "a.txt" exists only relative to this folder, so the second start has to resolve it
        // against its own current folder before forwarding.
        QDir::setCurrent(dir.path());

        SingleInstanceManager primary;
        QVERIFY(!primary.checkAndForward({QStringLiteral("halcyonbridge")}));
        QSignalSpy received(&primary, &SingleInstanceManager::commandReceived);

        SingleInstanceManager second;
        const bool forwarded = second.checkAndForward({QStringLiteral("halcyonbridge"), QStringLiteral("a.txt")});
        // The old folder is restored before any check can return early, and before dir is deleted.
        QDir::setCurrent(previousDir);
        QVERIFY(forwarded);
        QVERIFY(!second.isListening());
        // The second start has written its message by now, but the primary reads it only in the
        // event loop that this macro runs.
        QTRY_COMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("send"));
        QCOMPARE(received.at(0).at(1).toStringList(), QStringList{file.fileName()});
    }

    // A message that arrives in two pieces, split at every byte, is still one command;
    // nothing is emitted for the first piece alone.
    void messageSplitAcrossReads()
    {
        SingleInstanceManager primary;
        QVERIFY(!primary.checkAndForward({QStringLiteral("halcyonbridge")}));
        QSignalSpy received(&primary, &SingleInstanceManager::commandReceived);
        const StartCommand command{QStringLiteral("share"), {QStringLiteral("/srv/共享")}};
        const QByteArray message = command.toMessage();

        // Both pieces hold at least one byte. The path contains characters of three UTF-8 bytes
        // each, so some splits fall inside a character and the bytes must be joined before they
        // are decoded.
        for (qsizetype split = 1; split < message.size(); ++split) {
            received.clear();
            QLocalSocket client;
            client.connectToServer(primary.serverName());
            QVERIFY(client.waitForConnected(5000));
            client.write(message.left(split));
            QVERIFY(client.waitForBytesWritten(5000));
            serveEvents();
            QVERIFY2(received.isEmpty(), qPrintable(QStringLiteral("split at %1").arg(split)));
            client.write(message.mid(split));
            QVERIFY(client.waitForBytesWritten(5000));
            QTRY_COMPARE(received.count(), 1);
            QCOMPARE(received.at(0).at(0).toString(), command.action);
            QCOMPARE(received.at(0).at(1).toStringList(), command.paths);
            client.disconnectFromServer();
            serveEvents();
            // Counted again after the disconnect, since closing the connection must not deliver
            // the same command a second time.
            QCOMPARE(received.count(), 1);
        }
    }

    void incompleteOrForeignMessagesIgnored_data()
    {
        QTest::addColumn<QByteArray>("message");
        // The closing brace is missing, so the text stays incomplete until the client disconnects.
        QTest::newRow("truncated object, then the peer leaves") << QByteArray(R"({"action":"show")");
        QTest::newRow("not an object") << QByteArray(R"(["show"])");
        QTest::newRow("not JSON") << QByteArray("show\n");
    }
    void incompleteOrForeignMessagesIgnored()
    {
        QFETCH(QByteArray, message);
        SingleInstanceManager primary;
        QVERIFY(!primary.checkAndForward({QStringLiteral("halcyonbridge")}));
        QSignalSpy received(&primary, &SingleInstanceManager::commandReceived);
        {
            QLocalSocket client;
            client.connectToServer(primary.serverName());
            QVERIFY(client.waitForConnected(5000));
            client.write(message);
            QVERIFY(client.waitForBytesWritten(5000));
            serveEvents();
            client.disconnectFromServer();
        }
        // Lets the primary notice the disconnect before the next start connects.
        serveEvents();
        // The channel still works afterwards.
        SingleInstanceManager second;
        QVERIFY(second.checkAndForward({QStringLiteral("halcyonbridge")}));
        // The spy has been recording since before the bad message, so a count of exactly one also
        // shows that the bad message emitted nothing.
        QTRY_COMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("show"));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstanceManager)
#include "tst_singleinstancemanager.moc"
