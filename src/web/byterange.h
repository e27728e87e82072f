#pragma once

#include <QString>

// The part of a file one download answers with, from the request's Range header.
// Only the first range of a list counts, and a range that cannot be satisfied is
// answered with the whole file (200), not with 416.
class ByteRange
{
public:
    // rangeHeader: the header's value, empty when absent; fileSize: bytes in the file.
    static ByteRange parse(QStringView rangeHeader, qint64 fileSize);

    // 206 for an accepted range, 200 for the whole file.
    int statusCode() const { return partial ? 206 : 200; }

    bool partial = false;
    qint64 start = 0;
    qint64 end = -1;    // last byte, inclusive; -1 for an empty file
    qint64 length = 0;  // end - start + 1; 0 for an empty file
};
