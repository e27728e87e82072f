#pragma once

#include <QString>

class QHostAddress;

// How peers' addresses are written and which announced address is believed.
namespace PeerAddress {

// Dotted IPv4 text, without the "::ffff:" of an IPv4-mapped address.
QString text(const QHostAddress &address);

// The address a peer announced, unless it cannot be where the peer is reached
// (empty, loopback, or a proxy tool's fake network 198.18.0.0/16): then the address
// its message came from.
QString announcedOr(const QString &announced, const QString &observed);

} // namespace PeerAddress
