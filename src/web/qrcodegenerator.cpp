/*
 * Turns bytes into a QR symbol and paints it as a black and white image. encode picks a version,
 * builds padded data codewords, cuts them into blocks with Reed-Solomon check bytes, interleaves
 * both and lays the result on a SymbolGrid, whose cells become the returned matrix. The grid
 * depends on its call order: function patterns claim their modules first, data flows into what is
 * left, the mask flips those data modules, and the format bits go in last, unmasked. Version and
 * level index the constant tables without range checks, so encode settles both before any other
 * step.
 */
#include "web/qrcodegenerator.h"

#include <QPainter>

#include <vector>

namespace {

// Both tables have one row per version up to this one, and versions count from 1, so version v
// reads row v - 1.
constexpr int MaxVersion = 10;

// dataCodewords is the total over all blocks, ecCodewordsPerBlock is for one. Their sum is the
// same at all four levels of a version: version 5 has 108 + 26 * 1 = 134 at L and 62 + 18 * 4 =
// 134 at Q.
struct LevelCapacity
{
    int dataCodewords;
    int ecCodewordsPerBlock;
    int blocks;
};

// Error correction characteristics of versions 1 to 10, columns L, M, Q, H.
constexpr LevelCapacity Capacity[MaxVersion][4] = {
    {{19, 7, 1}, {16, 10, 1}, {13, 13, 1}, {9, 17, 1}},
    {{34, 10, 1}, {28, 16, 1}, {22, 22, 1}, {16, 28, 1}},
    {{55, 15, 1}, {44, 26, 1}, {34, 18, 2}, {26, 22, 2}},
    {{80, 20, 1}, {64, 18, 2}, {48, 26, 2}, {36, 16, 4}},
    {{108, 26, 1}, {86, 24, 2}, {62, 18, 4}, {46, 22, 4}},
    {{136, 18, 2}, {108, 16, 4}, {76, 24, 4}, {60, 28, 4}},
    {{156, 20, 2}, {124, 18, 4}, {88, 18, 6}, {66, 26, 5}},
    {{194, 24, 2}, {154, 22, 4}, {110, 22, 6}, {86, 26, 6}},
    {{232, 30, 2}, {182, 22, 5}, {132, 20, 8}, {100, 24, 8}},
    {{274, 18, 4}, {216, 26, 5}, {154, 24, 8}, {122, 28, 8}},
};

// Alignment-pattern centre coordinates per version; 0 ends a row.
constexpr int AlignmentCentres[MaxVersion][4] = {
    {0},          {6, 18, 0},   {6, 22, 0},   {6, 26, 0},   {6, 30, 0},
    {6, 34, 0},   {6, 22, 38},  {6, 24, 42},  {6, 26, 46},  {6, 28, 50},
};

// Reaches the symbol through the format bits alone; applyMask has the matching condition written
// out, so the two must change together or readers will undo the wrong mask.
constexpr int MaskPattern = 0;

// The result indexes Capacity and LevelBits, so an index outside 0 to 3 has to be replaced before
// it gets there.
int normalisedLevel(int levelIndex)
{
    return levelIndex >= QrCodeGenerator::LevelL && levelIndex <= QrCodeGenerator::LevelH
               ? levelIndex
               : QrCodeGenerator::LevelM;
}

// The smallest version whose data codewords hold the bytes plus 3 (mode, count,
// terminator); 0 when none does.
int chooseVersion(qsizetype byteLength, int level)
{
    // Three bytes are exact for version 10, whose header and terminator take 4 + 16 + 4 bits.
    // Versions up to 9 take 4 + 8 + 4, leaving a spare byte for padding. At level L, 16 bytes fit
    // version 1 (19 >= 19) and 17 bytes go to version 2.
    for (int version = 1; version <= MaxVersion; ++version) {
        if (Capacity[version - 1][level].dataCodewords >= byteLength + 3)
            return version;
    }
    return 0;
}

// Remainder of value (already shifted left by the generator's degree) divided by the
// binary generator polynomial, as the BCH codes of format and version info need.
int bchRemainder(int value, int generator, int degree)
{
    // Long division without carries: the shifted generator's top bit clears the current bit, so
    // what remains lies below bit position degree. The value must be non-negative and fit in 31
    // bits.
    for (int bit = 30; bit >= degree; --bit) {
        if (value >> bit & 1)
            value ^= generator << (bit - degree);
    }
    return value;
}

// Five data bits (two for the level, three for the mask) followed by ten check bits. The final XOR
// keeps the pattern from being all light: level M with mask 0 has data 0 and remainder 0, and
// still gives 0x5412.
int formatBits(int level)
{
    static constexpr int LevelBits[4] = {1, 0, 3, 2}; // L, M, Q, H
    const int data = (LevelBits[level] << 3 | MaskPattern) << 10;
    return (data | bchRemainder(data, 0x537, 10)) ^ 0x5412;
}

// Six version bits followed by twelve check bits, 18 in all. Version 7 gives 0x07C94.
int versionBits(int version)
{
    const int data = version << 12;
    return data | bchRemainder(data, 0x1F25, 12);
}

// Multiplication in GF(256): shift and add, with XOR as the addition. Whenever x outgrows eight
// bits it is reduced by 0x11D, so 0x80 times 2 becomes 0x100, then 0x1D.
quint8 gfMultiply(quint8 a, quint8 b)
{
    unsigned product = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1)
            product ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= 0x11D;
    }
    return quint8(product);
}

// Coefficients of the product of (x - 2^i), i = 0..degree-1, highest power first.
std::vector<quint8> rsGenerator(int degree)
{
    std::vector<quint8> poly{1};
    quint8 root = 1;
    for (int i = 0; i < degree; ++i) {
        std::vector<quint8> next(poly.size() + 1, 0);
        // Multiplying by x keeps a coefficient at j, multiplying by the root adds it at j + 1;
        // minus and plus are both XOR here. Degree 2 runs {1}, {1, 1}, {1, 3, 2}, and the leading
        // coefficient stays 1.
        for (size_t j = 0; j < poly.size(); ++j) {
            next[j] ^= poly[j];
            next[j + 1] ^= gfMultiply(poly[j], root);
        }
        poly.swap(next);
        root = gfMultiply(root, 2);
    }
    return poly;
}

// The block's check bytes: polynomial division with rem as a shift register of degree bytes. The
// generator must have degree 1 or more, because rem.front() needs an element.
QByteArray rsRemainder(const QByteArray &block, const std::vector<quint8> &generator)
{
    const int degree = int(generator.size()) - 1;
    std::vector<quint8> rem(degree, 0);
    for (char c : block) {
        const quint8 factor = quint8(c) ^ rem.front();
        rem.erase(rem.begin());
        rem.push_back(0);
        // The generator's leading 1 is skipped, since its term cancels the byte just shifted out.
        for (int j = 0; j < degree; ++j)
            rem[j] ^= gfMultiply(generator[j + 1], factor);
    }
    return QByteArray(reinterpret_cast<const char *>(rem.data()), degree);
}

// Collects bits most significant first. bytes() expects a whole number of bytes: its buffer has
// size() / 8 entries, so a set bit in an unfinished last byte would land outside it.
class BitStream
{
public:
    void append(unsigned value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            m_bits.push_back(value >> i & 1);
    }
    int size() const { return int(m_bits.size()); }
    QByteArray bytes() const
    {
        QByteArray out(size() / 8, '\0');
        for (int i = 0; i < size(); ++i) {
            if (m_bits[i])
                out[i / 8] = char(quint8(out[i / 8]) | 0x80 >> (i % 8));
        }
        return out;
    }

private:
    std::vector<bool> m_bits;
};

// Header, bytes, terminator and padding, filling the capacity of the version and level exactly.
// The caller must have chosen a version that holds the data; nothing is cut here.
QByteArray dataCodewords(const QByteArray &data, int version, int level)
{
    const int capacityBits = Capacity[version - 1][level].dataCodewords * 8;
    BitStream bits;
    bits.append(0b0100, 4);
    // The count field widens to 16 bits from version 10. Eight bits suffice below that: version 9
    // at L takes at most 232 - 3 = 229 bytes.
    bits.append(unsigned(data.size()), version <= 9 ? 8 : 16);
    for (char c : data)
        bits.append(quint8(c), 8);
    // With a version from chooseVersion at least four bits are left, so the terminator is complete
    // and the stream already ends on a byte boundary (4 + 8 + 4 or 4 + 16 + 4 bits around the
    // data).
    bits.append(0, qMin(4, capacityBits - bits.size()));
    bits.append(0, (8 - bits.size() % 8) % 8);
    QByteArray codewords = bits.bytes();
    // The pad bytes alternate from 0xEC whatever the data length: five bytes at version 1, level L
    // make 7 codewords, and 12 pad bytes bring them to 19.
    for (bool even = true; codewords.size() * 8 < capacityBits; even = !even)
        codewords.append(char(even ? 0xEC : 0x11));
    return codewords;
}

// The first codeword of every block, then the second, ...; shorter blocks run out first.
QByteArray interleave(const QList<QByteArray> &blocks)
{
    qsizetype longest = 0;
    for (const QByteArray &block : blocks)
        longest = qMax(longest, block.size());
    QByteArray out;
    for (qsizetype i = 0; i < longest; ++i) {
        for (const QByteArray &block : blocks) {
            if (i < block.size())
                out.append(block[i]);
        }
    }
    return out;
}

// Splits into blocks (shorter ones first), adds each block's error correction, then
// interleaves the data and after it the error correction.
QByteArray finalCodewords(const QByteArray &data, int version, int level)
{
    const LevelCapacity &cap = Capacity[version - 1][level];
    // Version 5 at Q splits 62 codewords over 4 blocks: 62 / 4 = 15 with 2 left over, so two
    // blocks of 15 come before two of 16.
    const int shortLength = cap.dataCodewords / cap.blocks;
    const int shortBlocks = cap.blocks - cap.dataCodewords % cap.blocks;
    const std::vector<quint8> generator = rsGenerator(cap.ecCodewordsPerBlock);

    QList<QByteArray> dataBlocks;
    QList<QByteArray> ecBlocks;
    for (int b = 0, offset = 0; b < cap.blocks; ++b) {
        const int length = shortLength + (b < shortBlocks ? 0 : 1);
        dataBlocks.append(data.mid(offset, length));
        ecBlocks.append(rsRemainder(dataBlocks.last(), generator));
        offset += length;
    }

    return interleave(dataBlocks) + interleave(ecBlocks);
}

// The square of modules under construction. m_isData is kept apart from the cell state because
// after placeData a data module looks just like a function module, and the mask may touch data
// alone.
class SymbolGrid
{
public:
    explicit SymbolGrid(int version)
        : m_version(version), m_size(4 * version + 17), m_cells(m_size * m_size, Unset),
          m_isData(m_size * m_size, false)
    {
    }

    // Finders come first so that alignment centres inside them are recognised as taken. Alignment
    // precedes timing because centres such as (6, 22) in version 7 lie on the timing row and would
    // otherwise be skipped. Timing precedes the format areas, which would otherwise turn its dark
    // modules at (6, 8) and (8, 6) light.
    void placeFunctionPatterns()
    {
        placeFinder(0, 0);
        placeFinder(0, m_size - 7);
        placeFinder(m_size - 7, 0);
        placeAlignmentPatterns();
        placeTimingPatterns();
        set(m_size - 8, 8, true);
        reserveFormatAreas();
        if (m_version >= 7)
            placeVersionInfo();
    }

    // Fills the unset modules in the zigzag order, right module of each pair first.
    void placeData(const QByteArray &codewords)
    {
        const int totalBits = int(codewords.size()) * 8;
        int bit = 0;
        bool upward = true;
        // m_size is odd, so right runs over even columns down to 8, then 5, 3 and 1; the last
        // strip covers columns 1 and 0. The direction flips with every strip.
        for (int right = m_size - 1; right >= 1; right -= 2, upward = !upward) {
            if (right == 6)
                right = 5; // the vertical timing column is not part of any strip
            for (int step = 0; step < m_size; ++step) {
                const int row = upward ? m_size - 1 - step : step;
                for (int col = right; col >= right - 1; --col) {
                    if (cell(row, col) != Unset)
                        continue;
                    // Modules beyond the last codeword bit become light but still count as data
                    // and are masked: version 2 has 359 free modules for 44 * 8 = 352 bits.
                    const bool dark = bit < totalBits
                                      && (quint8(codewords[bit / 8]) >> (7 - bit % 8) & 1);
                    set(row, col, dark);
                    m_isData[index(row, col)] = true;
                    ++bit;
                }
            }
        }
    }

    // Mask pattern 0: invert data modules whose row plus column is even.
    void applyMask()
    {
        // Inverting is its own opposite, so a second call would undo the first.
        for (int row = 0; row < m_size; ++row) {
            for (int col = 0; col < m_size; ++col) {
                if (m_isData[index(row, col)] && (row + col) % 2 == 0)
                    set(row, col, cell(row, col) == Light);
            }
        }
    }

    // Writes the 15 bits twice, least significant first, over the reserved light modules. They
    // stay unmasked because a reader needs them to learn which mask to remove.
    void placeFormatInfo(int level)
    {
        const int bits = formatBits(level);
        for (int i = 0; i < 15; ++i) {
            const bool dark = bits >> i & 1;
            // Around the top-left finder: up column 8, then left along row 8,
            // stepping over the timing modules.
            if (i < 6)
                set(i, 8, dark);
            else if (i < 8)
                set(i + 1, 8, dark);
            else if (i == 8)
                set(8, 7, dark);
            else
                set(8, 14 - i, dark);
            // The second copy: row 8 at the right, then column 8 at the bottom.
            if (i < 8)
                set(8, m_size - 1 - i, dark);
            else
                set(m_size - 15 + i, 8, dark);
        }
    }

    // Anything not Dark comes out as false, so an unset module would read as light.
    QrCodeGenerator::Matrix matrix() const
    {
        QrCodeGenerator::Matrix out(m_size, QList<bool>(m_size, false));
        for (int row = 0; row < m_size; ++row) {
            for (int col = 0; col < m_size; ++col)
                out[row][col] = cell(row, col) == Dark;
        }
        return out;
    }

private:
    // Unset marks a module as free; placeData claims whatever still has this state.
    enum State : quint8 { Unset, Light, Dark };

    int index(int row, int col) const { return row * m_size + col; }
    State cell(int row, int col) const { return m_cells[index(row, col)]; }
    void set(int row, int col, bool dark) { m_cells[index(row, col)] = dark ? Dark : Light; }
    void setIfUnset(int row, int col, bool dark)
    {
        if (cell(row, col) == Unset)
            set(row, col, dark);
    }

    // The 7x7 finder with its light separator ring, clipped at the symbol's edges.
    void placeFinder(int top, int left)
    {
        for (int dr = -1; dr <= 7; ++dr) {
            for (int dc = -1; dc <= 7; ++dc) {
                const int row = top + dr;
                const int col = left + dc;
                if (row < 0 || row >= m_size || col < 0 || col >= m_size)
                    continue;
                // Distance from the finder's centre: 0, 1 and 3 are dark, 2 is the light ring
                // inside and 4 the separator.
                const int ring = qMax(qAbs(dr - 3), qAbs(dc - 3));
                set(row, col, ring != 2 && ring != 4);
            }
        }
    }

    void placeAlignmentPatterns()
    {
        const int *centres = AlignmentCentres[m_version - 1];
        for (int i = 0; i < 4 && centres[i] != 0; ++i) {
            for (int j = 0; j < 4 && centres[j] != 0; ++j) {
                // Testing the centre is enough: version 7 has 3 * 3 = 9 combinations of 6, 22 and
                // 38, and the three in finder corners drop out.
                if (cell(centres[i], centres[j]) != Unset)
                    continue; // inside a finder pattern
                for (int dr = -2; dr <= 2; ++dr) {
                    for (int dc = -2; dc <= 2; ++dc)
                        set(centres[i] + dr, centres[j] + dc, qMax(qAbs(dr), qAbs(dc)) != 1);
                }
            }
        }
    }

    void placeTimingPatterns()
    {
        for (int i = 0; i < m_size; ++i) {
            setIfUnset(6, i, i % 2 == 0);
            setIfUnset(i, 6, i % 2 == 0);
        }
    }

    // Held light until the format bits are written after masking.
    void reserveFormatAreas()
    {
        // Without this placeData would run codeword bits through these modules, and
        // placeFormatInfo would then overwrite them.
        for (int i = 0; i <= 8; ++i) {
            setIfUnset(8, i, false);
            setIfUnset(i, 8, false);
        }
        for (int i = 0; i < 8; ++i)
            setIfUnset(8, m_size - 1 - i, false);
        for (int i = 0; i < 7; ++i)
            setIfUnset(m_size - 1 - i, 8, false);
    }

    // 6x3 above the bottom-left finder and its transpose left of the top-right one.
    void placeVersionInfo()
    {
        const int bits = versionBits(m_version);
        for (int i = 0; i < 18; ++i) {
            const bool dark = bits >> i & 1;
            set(i / 3, m_size - 11 + i % 3, dark);
            set(m_size - 11 + i % 3, i / 3, dark);
        }
    }

    // The constructor computes m_size from m_version and the vectors' lengths from m_size, so this
    // declaration order must stay.
    int m_version;
    int m_size;
    std::vector<State> m_cells;
    std::vector<bool> m_isData;
};

} // namespace

// Empty data still yields a version 1 symbol; renderImage turns empty text away itself.
QrCodeGenerator::Matrix QrCodeGenerator::encode(const QByteArray &data, int levelIndex)
{
    const int level = normalisedLevel(levelIndex);
    const int version = chooseVersion(data.size(), level);
    if (version == 0)
        return {};

    SymbolGrid grid(version);
    grid.placeFunctionPatterns();
    grid.placeData(finalCodewords(dataCodewords(data, version, level), version, level));
    grid.applyMask();
    grid.placeFormatInfo(level);
    return grid.matrix();
}

QImage QrCodeGenerator::renderImage(const QString &text, int sizePx, int levelIndex, int margin)
{
    if (text.isEmpty())
        return {};
    const Matrix modules = encode(text.toUtf8(), levelIndex);
    if (modules.isEmpty())
        return {};

    margin = qMax(0, margin);
    const int side = int(modules.size()) + 2 * margin;
    // A version 1 symbol with margin 4 is 29 modules wide: sizePx 200 gives scale 6 and a 174
    // pixel image, sizePx 20 gives scale 1 and 29 pixels.
    const int scale = qMax(1, sizePx / side);
    QImage image(side * scale, side * scale, QImage::Format_RGB32);
    if (image.isNull())
        return image;
    // A new QImage holds uninitialised pixels, and the loop below paints just the dark modules.
    image.fill(Qt::white);

    QPainter painter(&image);
    for (int row = 0; row < modules.size(); ++row) {
        for (int col = 0; col < modules.size(); ++col) {
            if (modules[row][col])
                painter.fillRect((margin + col) * scale, (margin + row) * scale, scale, scale,
                                 Qt::black);
        }
    }
    return image;
}
