// sharetab-probe: the folder-sharing tab (offscreen) with a sender for its drop-box
// uploads, as the main window wires them, driven by lines on stdin for the lab tests.
// Prints one JSON line an event (the tab's signals, its views after each answer of
// the share client, the dialogs it opens, the sender's end).
//
//     target TEXT        type TEXT into the target selector and refresh
//     save DIR           the folder copies go into
//     discover NAME      announce this host as NAME and list the peers it finds
//     choose NAME        choose the found peer named NAME (and refresh)
//     open NAME          double-click the row named NAME
//     select A|B         select the rows named A and B
//     answer TEXT        the text for the next password prompt ("answer" alone: cancel)
//     copy               the copy button
//     drop P1|P2         drop local paths on the tab (the question answered Yes)
//     shot NAME          a screenshot into <build>/test-artifacts/ui
//     quit

#include "jsonlines.h"
#include "stdinlines.h"

#include "app/applook.h"
#include "sharing/shareclient.h"
#include "transfer/networkdiscovery.h"
#include "transfer/sendentries.h"
#include "transfer/transfersender.h"
#include "ui/share/shareviewwidget.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QDropEvent>
#include <QTableWidget>
#include <QTimer>
#include <QUuid>

#include <deque>
#include <memory>
#include <optional>

namespace {

// Takes the first table whose object name is empty, so it depends on the tab naming its other
// tables. The search covers nested children, and the result is null when no table is unnamed.
QTableWidget *remoteTable(QWidget *tab)
{
    for (QTableWidget *table : tab->findChildren<QTableWidget *>()) {
        if (table->objectName().isEmpty())
            return table;
    }
    return nullptr;
}

// Compares column 0 exactly, including case, and stops at the first match. Rows without an item
// there are skipped, and -1 means no row has that name.
int rowNamed(QTableWidget *table, const QString &name)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) && table->item(row, 0)->text() == name)
            return row;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // QSettings and QStandardPaths take their default locations from these two names, so they are
    // set before any of the program's own objects are built.
    QCoreApplication::setOrganizationName(QStringLiteral("HalcyonbridgeApp"));
    QCoreApplication::setApplicationName(QStringLiteral("Halcyonbridge"));
    QApplication::setFont(AppLook::applicationFont());
    app.setStyleSheet(AppLook::styleSheet());

    // The probe keeps its own pointer to the client it gives the tab, because it listens to the
    // client's signals beside the tab.
    auto *client = new ShareClient;
    ShareViewWidget::Services services;
    services.client = client;
    ShareViewWidget tab(services);
    tab.resize(1180, 640);
    tab.show();
    TransferSender sender;
    auto *combo = tab.findChild<QComboBox *>();
    QTableWidget *table = remoteTable(&tab);
    // A fallback is picked first: the first label beside the copy button, or null if there is
    // none. The loop then replaces it with the last label that wraps and shows plain text. A null
    // status is printed as an empty string.
    auto *status = tab.findChild<QPushButton *>("copyToLocalBtn")->parentWidget()->findChildren<QLabel *>().value(0);
    for (QLabel *label : tab.findChildren<QLabel *>()) {
        if (label->wordWrap() && label->textFormat() == Qt::PlainText)
            status = label;
    }

    // Reads the state from the widgets at the moment of the call, so a line shows what the tab
    // displays and not what the client sent.
    const auto view = [&](const char *event) {
        QJsonArray rows;
        for (int row = 0; row < table->rowCount(); ++row)
            rows.append(table->item(row, 0)->text());
        JsonLines::print(QString::fromLatin1(event), {{"atShareList", tab.isAtShareList()},
                                                      {"shareId", tab.currentShareIdentifier()},
                                                      {"subPath", tab.currentFolder()},
                                                      {"rows", rows},
                                                      {"status", status ? status->text() : QString()},
                                                      {"ip", tab.targetIp()},
                                                      {"port", int(tab.targetPort())}});
    };
    // After the tab has handled each answer.
    QObject::connect(client, &ShareClient::shareListLoaded, &tab, [&] { view("shareListShown"); });
    // Slots run in the order they were connected. These connections come after the tab was
    // constructed with the client, so they rely on the tab having connected its own slots by then.
    QObject::connect(client, &ShareClient::directoryLoaded, &tab, [&] { view("listingShown"); });
    QObject::connect(client, &ShareClient::requestFailed, &tab, [&] { view("failureShown"); });

    using W = ShareViewWidget;
    QObject::connect(&tab, &W::copyStarted, [](const QString &peer) { JsonLines::print("copyStarted", {{"peerName", peer}}); });
    // The two unnamed numbers are left out of the output. The last two are printed under the keys
    // totalBytes and totalTotal.
    QObject::connect(&tab, &W::copyProgressUpdated,
                     [](int index, int total, const QString &file, qint64, qint64, qint64 done, qint64 all) {
                         JsonLines::print("copyProgressUpdated", {{"curIndex", index}, {"totalFiles", total},
                                                                  {"curFile", file}, {"totalBytes", done},
                                                                  {"totalTotal", all}});
                     });
    QObject::connect(&tab, &W::copyFinished, [](const QString &dir) { JsonLines::print("copyFinished", {{"savedDir", dir}}); });
    QObject::connect(&tab, &W::copyFailed, [](const QString &error) { JsonLines::print("copyFailed", {{"errorMsg", error}}); });
    // The signal carries no port, so the upload uses the tab's current target port. The printed
    // line leaves out the password, which goes only into the manifest.
    QObject::connect(&tab, &W::dropBoxUploadRequested,
                     [&](const QString &ip, const QString &shareId, const QString &subPath, const QString &password,
                         const QStringList &paths) {
                         JsonLines::print("dropBoxUploadRequested",
                                          {{"targetIp", ip}, {"shareId", shareId}, {"subPath", subPath},
                                           {"filePaths", QJsonArray::fromStringList(paths)}});
                         TransferProtocol::TransferManifest manifest =
                             SendEntries::manifest(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                   QStringLiteral("A"), SendEntries::fromPaths(paths));
                         // These three fields direct the upload to a folder of the share. They
                         // must be filled in before startTransfer is given the manifest.
                         manifest.targetShareId = shareId;
                         manifest.targetSubPath = subPath;
                         manifest.password = password;
                         sender.startTransfer(ip, tab.targetPort(), manifest);
                     });
    QObject::connect(&sender, &TransferSender::transferFinished, [] { JsonLines::print("sendFinished"); });
    QObject::connect(&sender, &TransferSender::transferCanceled, [] { JsonLines::print("sendCanceled"); });
    QObject::connect(&sender, &TransferSender::errorOccurred,
                     [](const QString &error) { JsonLines::print("sendError", {{"error", error}}); });
    QObject::connect(&sender, &TransferSender::requestRejected,
                     [](const QString &reason) { JsonLines::print("sendRejected", {{"reason", reason}}); });

    // Dialogs: prompts are announced and answered from the queue, questions get Yes.
    std::deque<std::optional<QString>> answers;
    // A QPointer turns null when the dialog is destroyed. A later dialog that happens to get the
    // same address is therefore not mistaken for one already handled.
    QPointer<QWidget> handled;
    QTimer watcher;
    watcher.setInterval(10);
    // A modal dialog runs an event loop of its own, so this timer still fires while the code that
    // opened the dialog waits for it to close.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == handled)
            return;
        if (auto *prompt = qobject_cast<QInputDialog *>(modal)) {
            if (handled != modal)
                JsonLines::print("prompt", {{"title", prompt->windowTitle()}, {"label", prompt->labelText()}});
            handled = modal;
            // Both the single shot and the poll timer are tied to the prompt, so neither can fire
            // once it has been destroyed.
            QTimer::singleShot(0, prompt, [&answers, prompt] {
                // Answered once a line says how.
                auto *poll = new QTimer(prompt);
                QObject::connect(poll, &QTimer::timeout, prompt, [&answers, prompt] {
                    // With an empty queue the prompt stays open and is tried again 10 ms later, so
                    // an answer line may come before the prompt or after it. Answers are used in
                    // the order they came, one for a prompt.
                    if (answers.empty())
                        return;
                    const std::optional<QString> answer = answers.front();
                    answers.pop_front();
                    if (answer) {
                        prompt->setTextValue(*answer);
                        prompt->accept();
                    } else {
                        // An entry without a value stands for the cancel button.
                        prompt->reject();
                    }
                });
                poll->start(10);
            });
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            handled = modal;
            JsonLines::print("question", {{"title", box->windowTitle()}, {"text", box->text()}});
            // A box without a Yes button, such as a plain notice, is accepted so that it does not
            // hold up the probe.
            if (QAbstractButton *yes = box->button(QMessageBox::Yes))
                yes->click();
            else
                box->accept();
        }
    });
    watcher.start();

    // Stays null until a discover line arrives. A further discover line replaces the object, while
    // the list of found devices is kept.
    std::unique_ptr<NetworkDiscovery> discovery;
    QList<DeviceInfo> found;
    // Serves both new and changed devices. A known id is overwritten in place and printed nowhere,
    // so deviceFound appears once for an id. The tab gets the list before the line is printed, so
    // a choose sent in reply finds the entry.
    const auto publish = [&](const DeviceInfo &device) {
        for (DeviceInfo &known : found) {
            if (known.id == device.id) {
                known = device;
                tab.setDevices(found);
                return;
            }
        }
        found.append(device);
        tab.setDevices(found);
        JsonLines::print("deviceFound", {{"device", device.toJson()}});
    };

    StdinLines input;
    // The end of stdin ends the probe too, so it does not outlive the program that drives it.
    QObject::connect(&input, &StdinLines::closed, &app, &QCoreApplication::quit);
    QObject::connect(&input, &StdinLines::lineReceived, [&](const QString &verb, const QString &argument) {
        if (verb == "target") {
            // The text must be in place before the refresh, which is called directly instead of
            // through a button.
            combo->setEditText(argument);
            tab.onRefreshRemoteClicked();
        } else if (verb == "save") {
            tab.setSaveDirectory(argument);
        } else if (verb == "discover") {
            discovery = std::make_unique<NetworkDiscovery>(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                           argument, ShareViewWidget::DefaultPeerPort);
            QObject::connect(discovery.get(), &NetworkDiscovery::deviceDiscovered, publish);
            QObject::connect(discovery.get(), &NetworkDiscovery::deviceUpdated, publish);
            discovery->start();
        } else if (verb == "choose") {
            for (int i = 0; i < combo->count(); ++i) {
                // The name must be followed by a space and a bracket, so "lab" matches an item
                // starting with "lab (" but not one starting with "lab2 (".
                if (!combo->itemText(i).startsWith(argument + QStringLiteral(" (")))
                    continue;
                // Setting the index a combo box already has emits no change signal, so nothing
                // would be loaded. The refresh is called directly in that case.
                if (combo->currentIndex() == i)
                    tab.onRefreshRemoteClicked(); // already chosen: the refresh button
                else
                    combo->setCurrentIndex(i);
            }
        } else if (verb == "open") {
            const int row = rowNamed(table, argument);
            if (row < 0)
                JsonLines::print("noSuchRow", {{"name", argument}});
            else
                tab.onRemoteItemDoubleClicked(row, 0);
        } else if (verb == "select") {
            table->clearSelection();
            // In this mode selectRow adds to the selection. Under ExtendedSelection a second call
            // would replace the first, and "A|B" would leave only B selected. The mode is set back
            // once the rows are chosen.
            table->setSelectionMode(QAbstractItemView::MultiSelection);
            for (const QString &name : argument.split('|'))
                table->selectRow(rowNamed(table, name));
            table->setSelectionMode(QAbstractItemView::ExtendedSelection);
        } else if (verb == "answer") {
            // An empty argument is queued as no value, which cancels the prompt, so an empty
            // password cannot be entered this way.
            answers.push_back(argument.isEmpty() ? std::nullopt : std::optional<QString>(argument));
        } else if (verb == "copy") {
            tab.findChild<QPushButton *>("copyToLocalBtn")->click();
        } else if (verb == "drop") {
            QMimeData mime;
            QList<QUrl> urls;
            for (const QString &path : argument.split('|'))
                urls << QUrl::fromLocalFile(path);
            mime.setUrls(urls);
            QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            // QWidget declares event() protected while QObject has it public, hence the cast; the
            // call is virtual and still reaches the tab. It returns after the drop is handled, so
            // the event and its data can live on the stack.
            static_cast<QObject *>(&tab)->event(&drop);
        } else if (verb == "shot") {
            const QString dir = qEnvironmentVariable("HB_BINARY_DIR") + QStringLiteral("/test-artifacts/ui");
            // Saving a picture does not create missing folders, so the path is made first.
            QDir().mkpath(dir);
            tab.grab().save(dir + QLatin1Char('/') + argument + QStringLiteral(".png"));
            JsonLines::print("shot", {{"name", argument}});
        } else if (verb == "quit") {
            QCoreApplication::quit();
        }
    });
    // Printed after the handlers are connected, so the driver can take it as the signal to start
    // sending lines.
    JsonLines::print("ready");
    return QApplication::exec();
}
