/*
 * Checks a QR code generator by reading its symbols back in two ways. Images are saved and handed
 * to the external tool zbarimg, if it is installed; matrices are compared with the results of a
 * small second implementation, which does Reed-Solomon, byte-mode codewords, function modules and
 * placement for versions 1 to 10. Tests derive the expected version from the byte count and the
 * table of data codewords. They also pin the format and version bits, the pixel layout, and the
 * answers to empty or too long text and to level numbers out of range. Reading the matrix back
 * assumes mask 0.
 */
#include <QtTest>

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <climits>

#include "web/qrcodegenerator.h"

using Matrix = QrCodeGenerator::Matrix;

namespace {

// Data codewords of versions 1 to 10 at levels L, M, Q, H (the standard's table).
constexpr int DataCodewords[10][4] = {
    {19, 16, 13, 9},     {34, 28, 22, 16},    {55, 44, 34, 26},    {80, 64, 48, 36},
    {108, 86, 62, 46},   {136, 108, 76, 60},  {156, 124, 88, 66},  {194, 154, 110, 86},
    {232, 182, 132, 100}, {274, 216, 154, 122},
};
const char *const LevelNames[4] = {"L", "M", "Q", "H"};

// The longest byte string a version takes: its data codewords less 3 (mode, count and
// terminator are budgeted as three whole bytes).
int maxBytes(int version, int level)
{
    // Version 1 at L takes 19 - 3 = 16 bytes, so 17 bytes already need version 2.
    return DataCodewords[version - 1][level] - 3;
}

int expectedVersion(qsizetype bytes, int level)
{
    // The smallest version that fits wins, and 0 means none does. At M, 41 bytes give version 3
    // and 42 give version 4.
    for (int v = 1; v <= 10; ++v) {
        if (bytes <= maxBytes(v, level))
            return v;
    }
    return 0;
}

int sideFor(int version)
{
    return 4 * version + 17;
}

// A web-address-like ASCII text, deterministic for a length.
QString asciiText(int length)
{
    static const QByteArray prefix = "http://192.168.1.20:8080/s/";
    static const QByteArray alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%/?=&+";
    QByteArray s = prefix.left(length);
    quint32 x = quint32(length);
    while (s.size() < length) {
        // Unsigned arithmetic wraps around by definition. The index comes from the upper bits, as
        // the low bits of such a generator repeat after short cycles.
        x = x * 1103515245u + 12345u;
        s.append(alphabet[(x >> 16) % alphabet.size()]);
    }
    return QString::fromLatin1(s);
}

// Each character of the pool takes three bytes in UTF-8, so callers divide a byte limit by 3. At M
// the limit of 213 bytes is met exactly by 71 characters.
QString chineseText(int characters)
{
    static const QString pool = QStringLiteral("文件传输手机电脑共享文件夹剪贴板笔记历史设置局域网");
    QString s;
    for (int i = 0; i < characters; ++i)
        s.append(pool[i % pool.size()]);
    return s;
}

// Control characters, Latin-1 letters (two UTF-8 bytes each) and an emoji (four).
QString binaryishText(int codePoints)
{
    QString s;
    // The values stay in 1 to 255, starting 1, 38, 75. As 37 and 255 share no factor, none repeats
    // within 255 steps, and NUL never occurs.
    for (int i = 0; i < codePoints; ++i)
        s.append(QChar(char16_t(1 + (i * 37) % 255)));
    return s + QStringLiteral("\U0001F600");
}

// Log/antilog-table Reed-Solomon over GF(256) with 0x11D, by long division.
QByteArray rsRemainder(const QByteArray &data, int ecCount)
{
    // The 255 powers are stored about twice over so that the sum of two logarithms, at most 508,
    // can index exp without a modulo.
    int exp[512];
    int log[256] = {};
    // x doubles each round, and an overflow past eight bits is folded back with 0x11D: after 0x80
    // comes 0x100 ^ 0x11D = 0x1D.
    for (int i = 0, x = 1; i < 255; ++i, x = (x << 1) ^ (x & 0x80 ? 0x11D : 0)) {
        exp[i] = x;
        log[x] = i;
    }
    for (int i = 255; i < 512; ++i)
        exp[i] = exp[i - 255];
    // Zero has no logarithm, so a zero factor must be caught before the lookup.
    auto mul = [&](int a, int b) { return a && b ? exp[log[a] + log[b]] : 0; };

    // Multiplies out (x + a^0)(x + a^1) and so on, with the highest power first. For ecCount 2 it
    // goes {1}, {1, 1}, {1, 3, 2}. The leading 1 matters for the division below.
    QList<int> gen{1};
    for (int i = 0; i < ecCount; ++i) {
        QList<int> next(gen.size() + 1, 0);
        for (int j = 0; j < gen.size(); ++j) {
            next[j] ^= gen[j];
            next[j + 1] ^= mul(gen[j], exp[i]);
        }
        gen = next;
    }
    QList<int> msg;
    for (char c : data)
        msg.append(quint8(c));
    msg.resize(data.size() + ecCount, 0);
    // Since gen[0] is 1, each round turns msg[i] into 0; coef is read first because the inner loop
    // overwrites it. What is left in the last ecCount entries is the remainder.
    for (int i = 0; i < data.size(); ++i) {
        const int coef = msg[i];
        for (int j = 0; j < gen.size(); ++j)
            msg[i + j] ^= mul(gen[j], coef);
    }
    QByteArray out;
    for (int i = 0; i < ecCount; ++i)
        out.append(char(msg[data.size() + i]));
    return out;
}

// Builds the codewords as a string of 0 and 1. For HI in version 1: 0100, count 00000010,
// 01001000, 01001001 and terminator 0000 pack into 40 24 84 90, and EC and 11 alternate up to the
// 19th byte. The bytes must fit the capacity.
QByteArray byteModeCodewords(const QByteArray &bytes, int version, int capacity)
{
    QString bits = QStringLiteral("0100");
    bits += QString::number(bytes.size(), 2).rightJustified(version < 10 ? 8 : 16, u'0');
    for (char c : bytes)
        bits += QString::number(quint8(c), 2).rightJustified(8, u'0');
    bits += QString(qMin<qsizetype>(4, capacity * 8 - bits.size()), u'0');
    while (bits.size() % 8)
        bits += u'0';
    QByteArray out;
    for (int i = 0; i < bits.size(); i += 8)
        out.append(char(bits.mid(i, 8).toInt(nullptr, 2)));
    for (int i = 0; out.size() < capacity; ++i)
        out.append(char(i % 2 ? 0x11 : 0xEC));
    return out;
}

// The centres are all pairs of the listed coordinates except the three that fall on finders: 4 - 3
// = 1 for version 2, 9 - 3 = 6 for version 7, none for version 1.
QList<QPoint> alignmentCentres(int version)
{
    static const QList<QList<int>> coords = {
        {}, {6, 18}, {6, 22}, {6, 26}, {6, 30}, {6, 34},
        {6, 22, 38}, {6, 24, 42}, {6, 26, 46}, {6, 28, 50},
    };
    QList<QPoint> out;
    const QList<int> &c = coords[version - 1];
    for (int r : c) {
        for (int col : c) {
            const bool inFinder = (r == 6 && col == 6) || (r == 6 && col == c.last())
                                  || (r == c.last() && col == 6);
            if (!inFinder)
                out.append(QPoint(col, r));
        }
    }
    return out;
}

bool isFunctionModule(int version, int r, int c)
{
    const int n = sideFor(version);
    if ((r < 9 && c < 9) || (r < 9 && c >= n - 8) || (r >= n - 8 && c < 9))
        return true; // finders, separators, format areas, the dark module
    if (r == 6 || c == 6)
        return true;
    for (const QPoint &p : alignmentCentres(version)) {
        if (qAbs(r - p.y()) <= 2 && qAbs(c - p.x()) <= 2)
            return true;
    }
    if (version >= 7 && ((r < 6 && c >= n - 11 && c < n - 8) || (c < 6 && r >= n - 11 && r < n - 8)))
        return true;
    return false;
}

// Every data module's bit in placement order, with mask 0 taken off.
QList<bool> readDataBits(const Matrix &m, int version)
{
    const int n = m.size();
    QList<bool> bits;
    int strip = 0;
    // Columns are taken in pairs from the right edge. strip counts the pairs and gives the
    // direction: even ones run upwards, odd ones down.
    for (int right = n - 1; right > 0; right -= 2, ++strip) {
        // Column 6 is the vertical timing line and belongs to no pair. Stepping over it shifts the
        // rest, so after 8 and 7 come 5 and 4, and the last pair is 1 and 0.
        if (right == 6)
            --right;
        for (int i = 0; i < n; ++i) {
            const int r = strip % 2 == 0 ? n - 1 - i : i;
            for (int c : {right, right - 1}) {
                // Mask 0 inverts modules where r + c is even, so the same comparison takes it off:
                // a dark module at (20, 20) reads as 0.
                if (!isFunctionModule(version, r, c))
                    bits.append(m[r][c] != ((r + c) % 2 == 0));
            }
        }
    }
    return bits;
}

QByteArray toBytes(const QList<bool> &bits, int count)
{
    QByteArray out(count, '\0');
    for (int i = 0; i < count * 8; ++i)
        out[i / 8] = char(quint8(out[i / 8]) | (bits[i] ? 0x80 >> (i % 8) : 0));
    return out;
}

// Draws encode()'s matrix without renderImage(), which takes a QString and so could not carry
// arbitrary bytes. Four modules of white on each side make the quiet zone a scanner expects.
QImage paintMatrix(const Matrix &m)
{
    const int scale = 4;
    const int margin = 4;
    QImage image((m.size() + 2 * margin) * scale, (m.size() + 2 * margin) * scale,
                 QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int r = y / scale - margin;
            const int c = x / scale - margin;
            if (r >= 0 && c >= 0 && r < m.size() && c < m.size() && m[r][c])
                image.setPixel(x, y, qRgb(0, 0, 0));
        }
    }
    return image;
}

// Reads a bit list from the matrix; negative coordinates count from the far edge.
int readBits(const Matrix &m, const QList<QPoint> &rowColOfBit)
{
    // x is the row and y the column here, the other way round from alignmentCentres(); -1 means n
    // - 1. The position in the list is the bit number.
    const int n = m.size();
    int value = 0;
    for (int i = 0; i < rowColOfBit.size(); ++i) {
        const int r = rowColOfBit[i].x() < 0 ? n + rowColOfBit[i].x() : rowColOfBit[i].x();
        const int c = rowColOfBit[i].y() < 0 ? n + rowColOfBit[i].y() : rowColOfBit[i].y();
        if (m[r][c])
            value |= 1 << i;
    }
    return value;
}

} // namespace

class TestQrCodeGenerator : public QObject
{
    Q_OBJECT

private:
    // Empty when zbarimg was not found; the tests then skip the decoding after their other checks.
    QString m_zbar;
    QTemporaryDir m_dir;
    int m_imageNo = 0;

    // zbarimg's reading of a saved image. Binary mode gives the raw bytes (no text
    // encoding guess); text mode gives the decoder's text with a trailing newline.
    QByteArray decode(const QImage &image, bool binary)
    {
        const QString path = m_dir.filePath(QStringLiteral("qr%1.png").arg(m_imageNo++));
        if (!image.save(path))
            return "<image not saved>";
        QStringList args{QStringLiteral("--raw"), QStringLiteral("-q")};
        if (binary)
            args << QStringLiteral("-Sbinary");
        QProcess zbar;
        zbar.setProcessChannelMode(QProcess::SeparateChannels); // zbar chatters on stderr
        zbar.start(m_zbar, args << path);
        if (!zbar.waitForFinished(20000))
            return "<zbarimg timed out>";
        return zbar.readAllStandardOutput();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    }

    void rendersDecodableSymbol_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("binary");

        for (int level = 0; level < 4; ++level) {
            const char *name = LevelNames[level];
            QTest::addRow("%s 1 byte", name) << asciiText(1) << level << false;
            // Each version is tried filled to its last byte and, below 10, one byte further, which
            // must give the next version. Version 10 has no next one;
            // tooLongOrEmptyGivesNoSymbol() covers that step.
            for (int v = 1; v <= 10; ++v) {
                const int last = maxBytes(v, level);
                QTest::addRow("%s v%d full, %d bytes", name, v, last)
                    << asciiText(last) << level << false;
                if (v < 10)
                    QTest::addRow("%s v%d first, %d bytes", name, v + 1, last + 1)
                        << asciiText(last + 1) << level << false;
            }
            QTest::addRow("%s Chinese short", name) << chineseText(5) << level << false;
            QTest::addRow("%s Chinese fills v10", name)
                << chineseText(maxBytes(10, level) / 3) << level << false;
            QTest::addRow("%s binary-ish", name)
                << binaryishText(level == 0 ? 120 : 40) << level << true;
        }
        QTest::addRow("M address with Chinese query")
            << QStringLiteral("http://192.168.31.7:8080/s/Ab3dE9?name=共享文件夹") << 1 << false;
    }

    void rendersDecodableSymbol()
    {
        QFETCH(QString, text);
        QFETCH(int, level);
        QFETCH(bool, binary);
        const QByteArray utf8 = text.toUtf8();

        const int version = expectedVersion(utf8.size(), level);
        QVERIFY2(version > 0, "test row does not fit version 10");
        QCOMPARE(QrCodeGenerator::encode(utf8, level).size(), sideFor(version));

        const QImage image = QrCodeGenerator::renderImage(text, 300, level, 4);
        QVERIFY(!image.isNull());
        if (m_zbar.isEmpty())
            QSKIP("zbarimg (zbar-tools) is not installed");
        const QByteArray decoded = decode(image, binary);
        if (binary && decoded.size() == utf8.size() + 1)
            QCOMPARE(decoded, utf8 + '\n'); // some zbar builds end binary output with a newline
        else
            QCOMPARE(decoded, binary ? utf8 : utf8 + '\n');
    }

    void encodesEveryByteValue()
    {
        // 256 values from 255 down to 0, which is not valid UTF-8, so they go to encode()
        // directly. At L, version 9 ends at 229 bytes, hence version 10.
        QByteArray all;
        for (int b = 255; b >= 0; --b)
            all.append(char(b));
        const Matrix m = QrCodeGenerator::encode(all, QrCodeGenerator::LevelL);
        QCOMPARE(m.size(), sideFor(10));
        if (m_zbar.isEmpty())
            QSKIP("zbarimg (zbar-tools) is not installed");
        const QByteArray decoded = decode(paintMatrix(m), true);
        QCOMPARE(decoded.left(all.size()), all);
    }

    void tooLongOrEmptyGivesNoSymbol_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("level");
        QTest::newRow("empty") << QString() << 1;
        for (int level = 0; level < 4; ++level) {
            const int tooMany = maxBytes(10, level) + 1;
            QTest::addRow("%s %d bytes", LevelNames[level], tooMany) << asciiText(tooMany) << level;
            QTest::addRow("%s Chinese one past v10", LevelNames[level])
                << chineseText(maxBytes(10, level) / 3 + 1) << level;
        }
    }

    void tooLongOrEmptyGivesNoSymbol()
    {
        QFETCH(QString, text);
        QFETCH(int, level);
        QVERIFY(QrCodeGenerator::renderImage(text, 212, level, 2).isNull());
        if (!text.isEmpty())
            QVERIFY(QrCodeGenerator::encode(text.toUtf8(), level).isEmpty());
    }

    void levelIndexOutsideRangeMeansM_data()
    {
        QTest::addColumn<int>("level");
        for (int level : {7, 4, -1, INT_MIN, INT_MAX})
            QTest::addRow("%d", level) << level;
    }

    void levelIndexOutsideRangeMeansM()
    {
        QFETCH(int, level);
        const QByteArray text = "http://10.0.0.2:8080/";
        const Matrix m = QrCodeGenerator::encode(text, QrCodeGenerator::LevelM);
        QCOMPARE(QrCodeGenerator::encode(text, level), m);
        // Shows that the comparison above can tell levels apart. The 21 bytes need version 2 at
        // both L and M, so the difference lies inside matrices of equal size.
        QVERIFY(QrCodeGenerator::encode(text, QrCodeGenerator::LevelL) != m);
    }

    void formatInformationForMask0_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("bits");
        QTest::newRow("L") << 0 << 0x77C4;
        QTest::newRow("M") << 1 << 0x5412;
        QTest::newRow("Q") << 2 << 0x355F;
        QTest::newRow("H") << 3 << 0x1689;
    }

    void formatInformationForMask0()
    {
        QFETCH(int, level);
        QFETCH(int, bits);
        // Bit 0 first. Around the top-left finder, and split between the other two.
        const QList<QPoint> first{{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8}, {7, 8}, {8, 8},
                                  {8, 7}, {8, 5}, {8, 4}, {8, 3}, {8, 2}, {8, 1}, {8, 0}};
        // This copy stops at row -7, as row -8 holds the dark module checked below. The copy above
        // leaves out (6, 8) and (8, 6), which lie on the timing lines.
        const QList<QPoint> second{{8, -1}, {8, -2}, {8, -3}, {8, -4}, {8, -5},
                                   {8, -6}, {8, -7}, {8, -8}, {-7, 8}, {-6, 8},
                                   {-5, 8}, {-4, 8}, {-3, 8}, {-2, 8}, {-1, 8}};
        for (const QByteArray &text : {QByteArray("A"), QByteArray(100, 'x')}) {
            const Matrix m = QrCodeGenerator::encode(text, level);
            QCOMPARE(readBits(m, first), bits);
            QCOMPARE(readBits(m, second), bits);
            QVERIFY2(m[m.size() - 8][8], "dark module");
        }
    }

    void versionInformation_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("bits");
        QTest::newRow("7") << 7 << 0x07C94;
        QTest::newRow("8") << 8 << 0x085BC;
        QTest::newRow("9") << 9 << 0x09A99;
        QTest::newRow("10") << 10 << 0x0A4D3;
    }

    void versionInformation()
    {
        QFETCH(int, version);
        QFETCH(int, bits);
        // Filling the version to its limit makes encode() choose exactly this one: 121 bytes at M
        // for version 7, where version 6 ends at 105.
        const Matrix m = QrCodeGenerator::encode(asciiText(maxBytes(version, 1)).toLatin1(), 1);
        QCOMPARE(m.size(), sideFor(version));
        QList<QPoint> topRight;
        QList<QPoint> bottomLeft;
        // Bit 4, for example, sits in row 1, column n - 10, and in the other copy in row n - 10,
        // column 1: the two blocks are mirror images across the diagonal.
        for (int i = 0; i < 18; ++i) {
            topRight.append(QPoint(i / 3, -11 + i % 3));
            bottomLeft.append(QPoint(-11 + i % 3, i / 3));
        }
        QCOMPARE(readBits(m, topRight), bits);
        QCOMPARE(readBits(m, bottomLeft), bits);
    }

    void codewordsReadBack_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("version");
        // The lengths must add up to the data codewords and end with a longest block, because the
        // interleaving runs up to blockLengths.last().
        QTest::addColumn<QList<int>>("blockLengths");
        QTest::addColumn<int>("ecPerBlock");
        QTest::newRow("1-Q one block") << QByteArray("HELLO") << 2 << 1 << QList<int>{13} << 13;
        QTest::newRow("4-M two blocks") << asciiText(42).toLatin1() << 1 << 4 << QList<int>{32, 32}
                                        << 18;
        QTest::newRow("5-Q uneven blocks")
            << asciiText(50).toLatin1() << 2 << 5 << QList<int>{15, 15, 16, 16} << 18;
        QTest::newRow("7-H with version info")
            << asciiText(60).toLatin1() << 3 << 7 << QList<int>{13, 13, 13, 13, 14} << 26;
        QTest::newRow("10-M 16-bit count")
            << asciiText(200).toLatin1() << 1 << 10 << QList<int>{43, 43, 43, 43, 44} << 26;
    }

    void codewordsReadBack()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, level);
        QFETCH(int, version);
        QFETCH(QList<int>, blockLengths);
        QFETCH(int, ecPerBlock);

        // The helpers against worked examples: the standard's 1-M error correction
        // example and "HI" in byte mode by hand.
        QCOMPARE(rsRemainder(QByteArray::fromHex("10200C5661 80EC11EC11EC11EC11EC11"), 10).toHex(),
                 QByteArray("a524d4c1ed36c7872c55"));
        QCOMPARE(byteModeCodewords("HI", 1, 19).toHex(),
                 QByteArray("40248490ec11ec11ec11ec11ec11ec11ec11ec"));

        const int dataCount = DataCodewords[version - 1][level];
        const QByteArray data = byteModeCodewords(text, version, dataCount);
        QList<QByteArray> dataBlocks;
        QList<QByteArray> ecBlocks;
        int offset = 0;
        for (int length : blockLengths) {
            dataBlocks.append(data.mid(offset, length));
            ecBlocks.append(rsRemainder(dataBlocks.last(), ecPerBlock));
            offset += length;
        }
        QCOMPARE(offset, dataCount);
        QByteArray expected;
        // Codewords are taken in turn from each block. With lengths 15, 15, 16, 16 the 16th round
        // finds only the last two blocks still filled.
        for (int i = 0; i < blockLengths.last(); ++i) {
            for (const QByteArray &b : dataBlocks) {
                if (i < b.size())
                    expected.append(b[i]);
            }
        }
        for (int i = 0; i < ecPerBlock; ++i) {
            for (const QByteArray &b : ecBlocks)
                expected.append(b[i]);
        }

        const Matrix m = QrCodeGenerator::encode(text, level);
        QCOMPARE(m.size(), sideFor(version));
        const QList<bool> bits = readDataBits(m, version);
        // Versions 2 to 6 have 7 modules left over after the last codeword. Version 5 has 134 * 8
        // + 7 = 1079 data modules.
        const int remainderBits = version >= 2 && version <= 6 ? 7 : 0;
        // Has to stand before toBytes(), which takes the length for granted; QCOMPARE leaves the
        // test on a mismatch.
        QCOMPARE(bits.size(), expected.size() * 8 + remainderBits);
        QCOMPARE(toBytes(bits, expected.size()).toHex(), expected.toHex());
        for (int i = expected.size() * 8; i < bits.size(); ++i)
            QVERIFY2(!bits[i], "remainder bits are light before masking");
    }

    void renderGeometry_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("sizePx");
        QTest::addColumn<int>("margin");
        QTest::addColumn<int>("modules");
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("side");
        // The scale is the whole pixels per module, 212 / (25 + 4) = 7, and the side is 7 * 29 =
        // 203, so the image may be smaller than asked.
        QTest::newRow("v2 in the mobile dialog") << 25 << 212 << 2 << 25 << 7 << 203;
        QTest::newRow("v3 in the mobile dialog") << 41 << 212 << 2 << 29 << 6 << 198;
        QTest::newRow("v4 in the mobile dialog") << 42 << 212 << 2 << 33 << 5 << 185;
        QTest::newRow("v2 in the short-link dialog") << 25 << 228 << 4 << 25 << 6 << 198;
        QTest::newRow("exact fit") << 1 << 250 << 2 << 21 << 10 << 250;
        // 10 / 37 would give 0, so the scale is held at 1 and the image grows past the requested
        // size.
        QTest::newRow("too few pixels") << 60 << 10 << 2 << 33 << 1 << 37;
        QTest::newRow("no margin") << 1 << 100 << 0 << 21 << 4 << 84;
        QTest::newRow("negative margin as none") << 1 << 100 << -3 << 21 << 4 << 84;
    }

    void renderGeometry()
    {
        QFETCH(int, bytes);
        QFETCH(int, sizePx);
        QFETCH(int, margin);
        QFETCH(int, modules);
        QFETCH(int, scale);
        QFETCH(int, side);
        const QString text = asciiText(bytes);
        const QImage image = QrCodeGenerator::renderImage(text, sizePx, QrCodeGenerator::LevelM, margin);
        QCOMPARE(image.format(), QImage::Format_RGB32);
        QCOMPARE(image.size(), QSize(side, side));

        const Matrix m = QrCodeGenerator::encode(text.toUtf8(), QrCodeGenerator::LevelM);
        QCOMPARE(m.size(), modules);
        const int quiet = qMax(0, margin);
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                // Pixels in the margin give a negative r or c, or one past the last module, and
                // must be white.
                const int r = y / scale - quiet;
                const int c = x / scale - quiet;
                const bool dark = r >= 0 && c >= 0 && r < modules && c < modules && m[r][c];
                if (image.pixel(x, y) != (dark ? 0xFF000000u : 0xFFFFFFFFu))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 (module %3,%4) should be %5")
                                         .arg(x).arg(y).arg(r).arg(c)
                                         .arg(dark ? "black" : "white")));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestQrCodeGenerator)
#include "tst_qrcodegenerator.moc"
