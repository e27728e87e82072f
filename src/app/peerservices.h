#pragma once

class ClipboardSyncManager;
class ShareManager;
class TransferReceiver;

// Wires a transfer receiver to the services of the layers above it, where the
// program creates them: its quick notes go to the note history, its share requests
// and drop-box uploads to the share registry.
namespace PeerServices {

// notes, shares null: their instance(). Both must outlive the receiver.
void connectReceiver(TransferReceiver *receiver, ClipboardSyncManager *notes = nullptr,
                     ShareManager *shares = nullptr);

} // namespace PeerServices
