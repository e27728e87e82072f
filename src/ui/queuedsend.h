#pragma once

#include "protocol/deviceinfo.h"
#include "protocol/transferprotocol.h"

// A send waiting in the main window's queue behind the running one.
struct QueuedSend
{
    DeviceInfo device; // its ip and tcpPort are connected to, its name shown
    TransferProtocol::TransferManifest manifest;
};
