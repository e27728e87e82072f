#pragma once

#include <QHostAddress>

#include <memory>

#include "security/framesealer.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "sharing/sharerequesthandler.h"
#include "transfer/transferreceiver.h"

// A receiver serving registry's shares, with security's link settings and trusted
// senders, on 127.0.0.1 at any free port; null when it cannot listen. Both must
// outlive it.
inline std::unique_ptr<TransferReceiver> servingReceiver(ShareManager *registry, ShareSecurityManager *security)
{
    TransferReceiver::Config config;
    config.sealer = FrameSealer(security);
    config.trust = security;
    auto receiver = std::make_unique<TransferReceiver>(config);
    ShareRequestHandler::attach(receiver.get(), registry);
    if (!receiver->startServer(0, QHostAddress::LocalHost))
        return nullptr;
    return receiver;
}
