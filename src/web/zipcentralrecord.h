#pragma once

#include <QByteArray>

// What a streamed ZIP remembers of an entry once its data descriptor is out, to
// write the central directory at the end.
struct ZipCentralRecord
{
    QByteArray name; // UTF-8
    quint32 crc32 = 0;
    quint64 size = 0; // bytes stored
    quint64 headerOffset = 0;
    quint16 dosTime = 0;
    quint16 dosDate = 0;
    bool zip64Sizes = false;  // size >= 0xFFFFFFFF
    bool zip64Offset = false; // headerOffset >= 0xFFFFFFFF
};
