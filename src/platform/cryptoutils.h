#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace CryptoUtils {
// Compares tags and tokens without leaking where they first differ.
// Different lengths compare unequal (the length itself is not secret).
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

// Bytes from the operating system's generator (QRandomGenerator::system):
// for nonces and tokens, whose values must not be predictable from earlier outputs.
QByteArray systemRandomBytes(int count);
}
