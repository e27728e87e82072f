#include "app/peerservices.h"

#include "clipboard/clipboardsyncmanager.h"
#include "sharing/sharemanager.h"
#include "sharing/sharerequesthandler.h"
#include "transfer/transferreceiver.h"

namespace PeerServices {

void connectReceiver(TransferReceiver *receiver, ClipboardSyncManager *notes, ShareManager *shares)
{
    if (!notes)
        notes = ClipboardSyncManager::instance();
    QObject::connect(receiver, &TransferReceiver::quickNoteReceived, notes, &ClipboardSyncManager::handleIncomingNote);
    ShareRequestHandler::attach(receiver, shares);
}

} // namespace PeerServices
