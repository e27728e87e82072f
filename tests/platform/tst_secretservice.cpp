#include <QtTest>

#include "platform/dataprotection.h"
#include "platform/keyfilestore.h"
#include "platform/secretservicestore.h"

#include <memory>
#include <signal.h>

// The Secret Service path against a real GNOME Keyring on a private session bus
// of this test's own (run-test.sh gives every test a private HOME and no bus).
class TestSecretService : public QObject
{
    Q_OBJECT

    QString m_dir;
    QProcess m_bus;
    QProcess m_keyring;

    bool startBus()
    {
        QFile config(m_dir + "/bus.conf");
        if (!config.open(QIODevice::WriteOnly))
            return false;
        // No service directories: nothing is activated behind the test's back.
        config.write(QStringLiteral(
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>\n"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                         .arg(m_dir)
                         .toUtf8());
        config.close();
        m_bus.start("dbus-daemon", {"--nofork", "--nopidfile", "--print-address=1", "--config-file=" + config.fileName()});
        if (!m_bus.waitForStarted() || !m_bus.waitForReadyRead(10000))
            return false;
        const QByteArray address = m_bus.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        return !address.isEmpty();
    }

    bool startKeyring()
    {
        m_keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_keyring.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
        if (!m_keyring.waitForStarted())
            return false;
        m_keyring.write("test-login-password");
        m_keyring.waitForBytesWritten(5000); // no event loop runs here
        m_keyring.closeWriteChannel();
        // Ready once it owns the service name on our bus.
        for (int i = 0; i < 100; ++i) {
            QProcess query;
            query.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
            query.waitForFinished(5000);
            const QByteArray out = query.readAllStandardOutput();
            if (out.contains("boolean true"))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()
            || QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty())
            QSKIP("dbus-daemon and gnome-keyring-daemon are needed (scripts/deps.sh test installs them)");
        m_dir = qEnvironmentVariable("HB_TEST_TMP");
        QVERIFY(startBus());
        QVERIFY(startKeyring());
        QVERIFY(SecretServiceStore::sessionBusAvailable());
    }

    void cleanupTestCase()
    {
        for (QProcess *p : {&m_keyring, &m_bus}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->kill(); // throw-away state: no need for a clean shutdown
            p->waitForFinished(5000);
        }
    }

    void keyIsCreatedOnceAndFoundByLaterRuns()
    {
        SecretServiceStore first;
        QVERIFY(first.masterKey(false).isEmpty());
        const QByteArray key = first.masterKey(true);
        QCOMPARE(key.size(), qsizetype(32));
        QCOMPARE(SecretServiceStore().masterKey(false), key);
        QCOMPARE(SecretServiceStore().masterKey(true), key);

        const QString keyFile = m_dir + "/fallback.key";
        DataProtection dp({std::make_shared<SecretServiceStore>(), std::make_shared<KeyFileStore>(keyFile)});
        const QString stored = dp.protect("phrase");
        QVERIFY(DataProtection::isProtected(stored));
        QVERIFY(!QFile::exists(keyFile)); // the Secret Service was preferred
        DataProtection later({std::make_shared<SecretServiceStore>()});
        QCOMPARE(later.unprotect(stored), QString("phrase"));
    }

    // A service that owns the name but never answers must not hold the caller: the
    // store gives up after its timeout and protection falls back to the key file.
    void hungServiceFallsBackToTheKeyFile()
    {
        QVERIFY(::kill(pid_t(m_keyring.processId()), SIGSTOP) == 0);
        SecretServiceStore hung(300);
        QVERIFY(hung.masterKey(true).isEmpty());
        QVERIFY(hung.masterKey(false).isEmpty()); // given up for this run: no second wait

        const QString keyFile = m_dir + "/hung.key";
        DataProtection dp({std::make_shared<SecretServiceStore>(300), std::make_shared<KeyFileStore>(keyFile)});
        const QString stored = dp.protect("phrase");
        QVERIFY(QFile::exists(keyFile));
        QCOMPARE(DataProtection({std::make_shared<KeyFileStore>(keyFile)}).unprotect(stored), QString("phrase"));
        QVERIFY(::kill(pid_t(m_keyring.processId()), SIGCONT) == 0);
    }
};

QTEST_GUILESS_MAIN(TestSecretService)
#include "tst_secretservice.moc"
