/*
 * Starts the application, runs its event loop and takes it down again. Crash and message handling
 * come first, then a check that may hand this process's arguments to an instance already running
 * and end here. Only the process that stays builds the window, which gets start commands from two
 * sides: forwarded ones through a signal, its own by a direct call just before the loop. The steps
 * write to the startup log, so the last entry shows how far a start got.
 */
#include "app/appinfo.h"
#include "app/applook.h"
#include "app/languagemanager.h"
#include "app/popupcornerfixfilter.h"
#include "app/singleinstancemanager.h"
#include "app/startcommand.h"
#include "app/startuplog.h"
#include "platform/crashhandler.h"
#include "platform/quitsignalwatcher.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QIcon>
#include <QNetworkProxy>
#include <QProcess>

namespace {

void applyStyleSheet(QApplication &app)
{
    const QString sheet = AppLook::styleSheet();
    // With no sheet the application keeps its default look and nothing is logged.
    if (sheet.isEmpty())
        return;
    app.setStyleSheet(sheet);
    writeStartupLog(QStringLiteral("StyleSheet loaded."));
}

} // namespace

int main(int argc, char **argv)
{
    CrashHandler::install(QStringLiteral("startup.log"), QStringLiteral("Halcyonbridge_crash.dmp"),
                          (AppInfo::NAME + QLatin1Char(' ') + AppInfo::VERSION + QStringLiteral(" crash dump\n"))
                              .toUtf8());
    writeStartupLog(QStringLiteral("Application starting..."));
    qInstallMessageHandler(messageHandler);

    QApplication app(argc, argv);
    writeStartupLog(QStringLiteral("QApplication initialized."));
    QApplication::setApplicationName(AppInfo::NAME);
    QApplication::setOrganizationName(AppInfo::NAME + QStringLiteral("App"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app_icon.png")));
    // Closing the last window leaves the event loop running, so the program ends only through an
    // explicit quit or exit.
    QApplication::setQuitOnLastWindowClosed(false);

    writeStartupLog(QStringLiteral("Initializing SingleInstanceManager..."));
    SingleInstanceManager instanceManager;
    // Asked before any window exists, so a process that only forwards its command ends without
    // building one.
    const bool forwarded = instanceManager.checkAndForward(QApplication::arguments());
    writeStartupLog(QStringLiteral("checkAndForward result: %1").arg(QLatin1String(forwarded ? "true" : "false")));
    if (forwarded) {
        writeStartupLog(QStringLiteral("Command forwarded to running instance. Exiting secondary process."));
        return 0;
    }

    // SIGTERM and SIGINT end the event loop, so shutdown runs as after a quit.
    QuitSignalWatcher quitWatcher;
    QObject::connect(&quitWatcher, &QuitSignalWatcher::quitRequested, &app, [](int signal) {
        writeStartupLog(QStringLiteral("Signal %1 received, quitting.").arg(signal));
        QCoreApplication::quit();
    });

    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);

    LanguageManager *languages = LanguageManager::instance();
    languages->initialize();
    QObject::connect(languages, &LanguageManager::restartRequested, &app, [&instanceManager] {
        // Cleaned up before the new process starts: that one runs checkAndForward() as well, and
        // would exit at once if this instance still took its command.
        instanceManager.cleanup();
        QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
        QCoreApplication::exit(0);
    });

    QApplication::setFont(AppLook::applicationFont());
    applyStyleSheet(app);
    // The application is the filter's parent and deletes it.
    app.installEventFilter(new PopupCornerFixFilter(&app));

    writeStartupLog(QStringLiteral("Creating MainWindow..."));
    auto *window = new MainWindow;
    QObject::connect(&instanceManager, &SingleInstanceManager::commandReceived, window, &MainWindow::handleCommand);

    const QStringList arguments = QApplication::arguments();
    if (arguments.contains(QStringLiteral("--autostart"))) {
        writeStartupLog(QStringLiteral("Started with --autostart. Running silently in system tray."));
    } else {
        writeStartupLog(QStringLiteral("Showing window..."));
        window->show();
        window->raise();
        window->activateWindow();
    }

    // Runs after the window is created, and shown unless autostarted, so a command given on the
    // command line finds it ready.
    const StartCommand command = StartCommand::fromArguments(arguments);
    if (!command.action.isEmpty())
        window->handleCommand(command.action, command.paths);

    writeStartupLog(QStringLiteral("Entering app.exec()..."));
    const int code = app.exec();
    writeStartupLog(QStringLiteral("app.exec() exited with code %1").arg(code));

    // Widgets must go while the QApplication still exists; app and instanceManager are locals and
    // are destroyed after this, in reverse order of construction.
    delete window;
    return code; // the instance manager closes the channel, then the application goes

}
