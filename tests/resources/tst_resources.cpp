/*
 * Checks the program's embedded resources from two sides: the source tree is scanned for the ":/"
 * paths it names, and the compiled-in files are opened, parsed and drawn. For the scan, comments
 * are blanked, paths are matched with their file and line, and each is looked up among the
 * resources. The icon test reads every SVG as text for its colour and renders it to count visible
 * pixels. HB_SOURCE_DIR must name the source tree; the icon sheet goes below HB_BINARY_DIR, or the
 * current directory if that is empty.
 */
#include <QtTest>

#include <algorithm>

#include <QComboBox>
#include <QDirIterator>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTableWidget>

namespace {

// One mention of a resource. A path named in several places has one entry for each, so a failure
// can list them all.
struct ResourceUse
{
    QString path;  // ":/…", a %N placeholder standing for one name
    QString where; // "file:line"
};

// The text with // and /* */ comments blanked (line breaks kept); literals are left alone.
QString withoutComments(QString text)
{
    QChar quote;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!quote.isNull()) {
            // Steps over the escaped character too, so that \" does not end the literal.
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == quote)
                quote = QChar();
            continue;
        }
        // An apostrophe right after a letter or digit, as in 1'000, is a digit separator. Taken as
        // an opening quote it would hide the code up to the next apostrophe.
        if (c == QLatin1Char('"') || (c == QLatin1Char('\'') && (i == 0 || !text.at(i - 1).isLetterOrNumber()))) {
            quote = c;
            continue;
        }
        const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
        if (c != QLatin1Char('/') || (next != QLatin1Char('/') && next != QLatin1Char('*')))
            continue;
        const bool line = next == QLatin1Char('/');
        const qsizetype end = line ? text.indexOf(QLatin1Char('\n'), i) : text.indexOf(QStringLiteral("*/"), i + 2);
        // A line comment ends before its line break, a block comment after its closing mark, and
        // an unclosed one at the end of the text.
        const qsizetype stop = end < 0 ? text.size() : (line ? end : end + 2);
        for (; i < stop; ++i)
            if (text.at(i) != QLatin1Char('\n'))
                text[i] = QLatin1Char(' ');
        // The blanking loop stops on the first character after the comment and the outer loop adds
        // one, so without this step that character, perhaps an opening quote, would be skipped.
        --i;
    }
    return text;
}

// Every resource path the program's sources name: string literals beginning with ":/"
// in C++ and url(:/…) in style sheets.
QList<ResourceUse> resourceUses(const QString &sourceRoot)
{
    // The path must fill the whole literal and hold no white space. A bare ":/" does not match, as
    // at least one more character is required.
    static const QRegularExpression literal(QStringLiteral("\"(:/[^\"\\s]+)\""));
    static const QRegularExpression url(QStringLiteral("url\\(\\s*\"?(:/[^)\"\\s]+)"));
    QList<ResourceUse> uses;
    QDirIterator it(sourceRoot, {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.qss")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            continue;
        const QString text = withoutComments(QString::fromUtf8(in.readAll()));
        const QRegularExpression &pattern = file.endsWith(QLatin1String(".qss")) ? url : literal;
        for (QRegularExpressionMatchIterator m = pattern.globalMatch(text); m.hasNext();) {
            const QRegularExpressionMatch match = m.next();
            const int line = int(text.left(match.capturedStart()).count(QLatin1Char('\n'))) + 1;
            uses.append({match.captured(1), QDir(sourceRoot).relativeFilePath(file) + QLatin1Char(':') + QString::number(line)});
        }
    }
    return uses;
}

QStringList compiledResources()
{
    // The listing takes in everything registered under ":/", which can include resources of the Qt
    // libraries themselves.
    QStringList files;
    QDirIterator it(QStringLiteral(":/"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

// A plain path is looked up directly. ":/icons/%1.svg" becomes a pattern with [^/]+ for the
// placeholder, and one matching resource is enough, so the names filled in at run time are not
// checked one by one.
bool resourceExists(const QString &path, const QStringList &resources)
{
    static const QRegularExpression placeholder(QStringLiteral("%\\d+"));
    if (!path.contains(placeholder))
        return QFileInfo::exists(path);
    // Split before escaping: escape() would put a backslash before the %, and the split would
    // leave it behind in the pattern.
    QStringList pieces = path.split(placeholder);
    for (QString &piece : pieces)
        piece = QRegularExpression::escape(piece);
    const QRegularExpression filled(QRegularExpression::anchoredPattern(pieces.join(QStringLiteral("[^/]+"))));
    return std::any_of(resources.cbegin(), resources.cend(), [&](const QString &r) { return filled.match(r).hasMatch(); });
}

// The colour a line icon is drawn in, from the end of its name.
QString iconColour(const QString &baseName)
{
    // The first ending that fits decides, and a name with none of them gets the default below.
    // Colours are in lower case because the icon test lowers what it finds before comparing.
    static const QList<QPair<QString, QString>> suffixes = {
        {QStringLiteral("_white"), QStringLiteral("#ffffff")}, {QStringLiteral("_gray"), QStringLiteral("#94a3b8")},
        {QStringLiteral("_blue"), QStringLiteral("#2563eb")},  {QStringLiteral("_amber"), QStringLiteral("#d97706")}};
    for (const auto &[suffix, colour] : suffixes)
        if (baseName.endsWith(suffix))
            return colour;
    return QStringLiteral("#475569");
}

} // namespace

class TestResources : public QObject
{
    Q_OBJECT
private:
    // Gives an empty string if the file cannot be opened, so callers have to check for that or
    // compare against something that is not empty.
    static QString styleSheet()
    {
        QFile file(QStringLiteral(":/style.qss"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private Q_SLOTS:
    void appIconIs512Square()
    {
        const QImage icon(QStringLiteral(":/app_icon.png"));
        QVERIFY(!icon.isNull());
        QCOMPARE(icon.size(), QSize(512, 512));
        QVERIFY(icon.hasAlphaChannel());
    }

    void styleSheetParsesAndApplies()
    {
        const QString sheet = styleSheet();
        QVERIFY(!sheet.isEmpty());
        // Qt only logs a style sheet it cannot parse and carries on, so the warning itself must
        // fail the test. This has to stand before setStyleSheet to catch it.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        qApp->setStyleSheet(sheet);
        QWidget window;
        auto *send = new QPushButton(QStringLiteral("发送"), &window);
        // The two buttons differ only in text and object name, so the name is what the blue rule
        // selects. It is set before the window is shown, as a later change would not restyle the
        // widget by itself.
        send->setObjectName(QStringLiteral("sendButton"));
        auto *plain = new QPushButton(QStringLiteral("取消"), &window);
        new QComboBox(&window);
        auto *table = new QTableWidget(2, 2, &window);
        // Nothing is read from the table or the combo box. They are shown so that the sheet is
        // also applied to such widgets while warnings count as failures.
        table->setSortingEnabled(true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Rules reached the widgets: the primary button is blue, a plain one is not.
        QCOMPARE(send->palette().color(QPalette::Button), QColor(0x25, 0x63, 0xeb));
        QVERIFY(plain->palette().color(QPalette::Button) != QColor(0x25, 0x63, 0xeb));
        // The application object outlives this test, so the sheet is taken off again for the tests
        // that follow.
        qApp->setStyleSheet(QString());
    }

    // Every resource the style sheet names exists and renders at the size it is drawn at.
    void styleSheetImagesExist()
    {
        const QHash<QString, QSize> expected = {
            {QStringLiteral(":/icons/arrow_drop_down.svg"), QSize(16, 16)},
            {QStringLiteral(":/icons/check_white.svg"), QSize(24, 24)},
            {QStringLiteral(":/icons/sort_asc.svg"), QSize(9, 6)},
            {QStringLiteral(":/icons/sort_desc.svg"), QSize(9, 6)},
        };
        QSet<QString> referenced;
        const QRegularExpression url(QStringLiteral("url\\(\\s*\"?([^)\"]+)\"?\\s*\\)"));
        for (QRegularExpressionMatchIterator it = url.globalMatch(styleSheet()); it.hasNext();)
            referenced.insert(it.next().captured(1));
        // Equal sets work both ways: a new url() in the sheet needs an entry above, and an entry
        // the sheet no longer uses fails too.
        QCOMPARE(referenced, QSet<QString>(expected.keyBegin(), expected.keyEnd()));
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
            QSvgRenderer renderer(it.key());
            QVERIFY2(renderer.isValid(), qPrintable(it.key()));
            QCOMPARE(renderer.defaultSize(), it.value());
        }
    }

    void everyResourceTheSourcesNameExists()
    {
        const QString sourceRoot = qEnvironmentVariable("HB_SOURCE_DIR") + QStringLiteral("/src");
        const QList<ResourceUse> uses = resourceUses(sourceRoot);
        const auto named = [&](const QString &path) {
            return std::any_of(uses.cbegin(), uses.cend(), [&](const ResourceUse &u) { return u.path == path; });
        };
        // The scan sees both kinds of reference (or it checks nothing).
        QVERIFY2(named(QStringLiteral(":/style.qss")), qPrintable(sourceRoot));
        QVERIFY(named(QStringLiteral(":/icons/sort_asc.svg")));
        const QStringList resources = compiledResources();
        // Gathers every missing path before the check, so that one run reports them all with their
        // places.
        QStringList missing;
        for (const ResourceUse &use : uses)
            if (!resourceExists(use.path, resources))
                missing << use.where + QLatin1String(": ") + use.path;
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("not in resources.qrc:\n") + missing.join(QLatin1Char('\n'))));
    }

    // The 24 x 24 line icons: each one colour, the colour its name says; all drawn on one
    // sheet at 16, 24 and 48 px on white and on the accent blue for a person to compare.
    void lineIconsAreOneColourAndRender()
    {
        // These three are 16 x 16 or 9 x 6 and would fail the 24 x 24 check below;
        // styleSheetImagesExist covers their sizes.
        const QStringList legacy = {QStringLiteral("arrow_drop_down"), QStringLiteral("sort_asc"), QStringLiteral("sort_desc")};
        QStringList icons = QDir(QStringLiteral(":/icons")).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name);
        for (const QString &name : legacy)
            icons.removeAll(name + QLatin1String(".svg"));
        QVERIFY(icons.size() >= 39);

        const int sizes[] = {16, 24, 48};
        // A cell holds the three sizes with gaps of 8 before, between and after them: 88 + 32 =
        // 120 px.
        const int cellWidth = 16 + 24 + 48 + 4 * 8, rowHeight = 48 + 16, labelWidth = 150, columns = 3;
        // Rounds up: 39 icons in 3 columns give 41 / 3 = 13 rows, and 40 give 14.
        const int blockWidth = 2 * cellWidth + labelWidth, rows = int(icons.size() + columns - 1) / columns;
        QImage sheet(columns * blockWidth, rows * rowHeight, QImage::Format_ARGB32);
        sheet.fill(Qt::white);
        QPainter painter(&sheet);
        static const QRegularExpression colourPattern(QStringLiteral("#[0-9a-fA-F]{3,8}\\b"));
        for (int i = 0; i < icons.size(); ++i) {
            const QString path = QStringLiteral(":/icons/") + icons.at(i);
            // Fills column by column: with 13 rows, i = 14 lands in column 1, row 1, at left 390
            // and top 64.
            const int left = (i / rows) * blockWidth, top = (i % rows) * rowHeight;
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString svg = QString::fromUtf8(file.readAll());
            QSet<QString> colours;
            for (QRegularExpressionMatchIterator m = colourPattern.globalMatch(svg); m.hasNext();)
                colours.insert(m.next().captured().toLower());
            const QString expected = iconColour(QFileInfo(path).completeBaseName());
            // Exactly one colour must be found. An SVG without any hex colour gives an empty set
            // and fails as well.
            QVERIFY2(colours == QSet<QString>{expected}, qPrintable(path + QLatin1String(" should be drawn in ") + expected));
            QVERIFY2(svg.contains(QLatin1String("stroke-linecap=\"round\"")), qPrintable(path));

            QSvgRenderer renderer(path);
            QVERIFY2(renderer.isValid(), qPrintable(path));
            QCOMPARE(renderer.defaultSize(), QSize(24, 24));
            QCOMPARE(renderer.viewBoxF(), QRectF(0, 0, 24, 24));
            QImage small(16, 16, QImage::Format_ARGB32_Premultiplied);
            // On a transparent ground the alpha alone tells what was drawn, so white icons are
            // counted like the others.
            small.fill(Qt::transparent);
            QPainter smallPainter(&small);
            renderer.render(&smallPainter);
            // The painter ends before the pixels are read, so that all drawing has reached the
            // image.
            smallPainter.end();
            int inked = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    inked += qAlpha(small.pixel(x, y)) > 128;
            QVERIFY2(inked >= 8, qPrintable(path + QLatin1String(" is nearly invisible at 16 px")));

            for (int background = 0; background < 2; ++background) {
                const QRect cell(left + background * cellWidth, top, cellWidth - 4, rowHeight - 4);
                painter.fillRect(cell, background ? QColor(0x25, 0x63, 0xeb) : QColor(Qt::white));
                int x = cell.left() + 8;
                for (int size : sizes) {
                    // Centres each size in the 60 px high cell: the 16 px icon starts (60 - 16) /
                    // 2 = 22 px down. Across, the icons start 8, 32 and 64 px from the cell's left
                    // edge.
                    renderer.render(&painter, QRectF(x, cell.top() + (cell.height() - size) / 2, size, size));
                    x += size + 8;
                }
            }
            painter.setPen(QColor(0x33, 0x41, 0x55));
            painter.drawText(QRect(left + 2 * cellWidth + 4, top, labelWidth - 6, rowHeight - 4), Qt::AlignVCenter, icons.at(i));
        }
        painter.end();
        const QString binary = qEnvironmentVariable("HB_BINARY_DIR");
        const QString dir = (binary.isEmpty() ? QDir::currentPath() : binary) + QStringLiteral("/test-artifacts/ui");
        // save() does not create directories, so the path has to exist before it.
        QDir().mkpath(dir);
        QVERIFY(sheet.save(dir + QStringLiteral("/icon_sheet.png")));
    }
};

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
