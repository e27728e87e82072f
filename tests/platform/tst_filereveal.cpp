/*
 * Checks both outcomes of FileReveal::showInFolder: a file manager on the session bus is asked to
 * show the file, and without one the containing folder is opened as a URL. main() starts a private
 * bus and only then creates the application and runs the cases. Two recording objects, one on the
 * bus and one as handler for file URLs, collect the requests that the cases compare.
 */
#include <QtTest>

#include "platform/filereveal.h"

#include <QDBusConnection>
#include <QDesktopServices>

// The file manager of a private session bus (a stand-in registered by the test).
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;

public Q_SLOTS:
    // The slot's name and parameters form the D-Bus method that callers address, so changing
    // either would make the call fail.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId)
        shown << uris;
    }
};

// Records what the desktop's URL handler is asked to open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;

public Q_SLOTS:
    // Found by its name as a string in setUrlHandler, so a rename would compile and yet stop the
    // recording.
    void open(const QUrl &url) { opened << url; }
};

class TestFileReveal : public QObject
{
    Q_OBJECT

    QString m_file;
    // Registered as a raw pointer with QDesktopServices, hence a member that lives until
    // cleanupTestCase() has unset it.
    UrlRecorder m_urls;

private Q_SLOTS:
    void initTestCase()
    {
        // A skip at this point skips the cases of the whole class.
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no private session bus (dbus-daemon is needed; scripts/deps.sh test installs it)");
        const QString dir = qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath());
        QDir(dir).mkpath("some folder");
        // The blank and the # matter: left unescaped, the # would begin a URL fragment and cut the
        // file name short.
        m_file = dir + "/some folder/report #1.pdf";
        QFile(m_file).open(QIODevice::WriteOnly);
        QDesktopServices::setUrlHandler("file", &m_urls, "open");
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler("file");
    }

    void withoutAFileManagerTheFolderOpens()
    {
        m_urls.opened.clear();
        FileReveal::showInFolder(m_file);
        // Polled because the request may only fall back to the folder after the bus has answered.
        QTRY_COMPARE(m_urls.opened.size(), 1);
        QCOMPARE(m_urls.opened.first(), QUrl::fromLocalFile(QFileInfo(m_file).absolutePath()));
    }

    void theFileManagerShowsTheFileSelected()
    {
        QDBusConnection other = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "fileManager");
        FakeFileManager manager;
        // The object comes before the name, so no caller can find the service without it.
        QVERIFY(other.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
        QVERIFY(other.registerService("org.freedesktop.FileManager1"));
        m_urls.opened.clear();
        FileReveal::showInFolder(m_file);
        QTRY_COMPARE(manager.shown, QStringList{QUrl::fromLocalFile(m_file).toString()});
        QTest::qWait(100); // the reply arrives: no folder opened as well
        QVERIFY(m_urls.opened.isEmpty());
        other.unregisterService("org.freedesktop.FileManager1");
        QDBusConnection::disconnectFromBus("fileManager");
    }
};

// A private session bus, started before the application: the application may reach for
// the session bus as it starts, and it is not looked up again.
class PrivateBus
{
public:
    explicit PrivateBus(const QString &dir)
    {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            return;
        QFile config(dir + "/bus.conf");
        if (!config.open(QIODevice::WriteOnly))
            return;
        // No service directories: nothing is activated behind the test's back.
        config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>\n"
                                    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                         .arg(dir)
                         .toUtf8());
        config.close();
        // Staying in the foreground keeps the daemon a child that the destructor can end. The
        // printed address is read below and passed on through the environment.
        m_bus.start("dbus-daemon", {"--nofork", "--nopidfile", "--print-address=1", "--config-file=" + config.fileName()});
        if (m_bus.waitForStarted() && m_bus.waitForReadyRead(10000))
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.readLine().trimmed());
    }
    ~PrivateBus()
    {
        m_bus.terminate();
        m_bus.waitForFinished(5000);
    }

private:
    QProcess m_bus;
};

int main(int argc, char **argv)
{
    // Locals are destroyed in reverse, so the bus also outlasts the application.
    PrivateBus bus(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath()));
    QGuiApplication app(argc, argv);
    TestFileReveal test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_filereveal.moc"
