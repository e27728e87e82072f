#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

// A small QR-code encoder for web addresses: byte mode, versions 1 to 10, the four
// error-correction levels and always mask pattern 0. Stateless; both calls are pure.
class QrCodeGenerator
{
public:
    // Rows top to bottom, each row's columns left to right; true is a dark module.
    using Matrix = QList<QList<bool>>;

    // Level index as callers pass it: 0 = L, 1 = M, 2 = Q, 3 = H; anything else is M.
    enum Level { LevelL = 0, LevelM = 1, LevelQ = 2, LevelH = 3 };

    // The symbol for data at the level. Empty when data needs more than version 10
    // holds at that level.
    static Matrix encode(const QByteArray &data, int levelIndex);

    // text as UTF-8, drawn at the largest whole scale that fits sizePx with margin
    // light modules around it (scale at least 1, so the image may be smaller or larger
    // than sizePx). Null for an empty text or one that does not fit version 10.
    static QImage renderImage(const QString &text, int sizePx, int levelIndex, int margin);
};
