/*
 * Extracts translatable literals from C++ source text, without compiling it, and holds the
 * dictionaries against them. maskSource makes two copies of equal length: scanSource finds calls
 * in the one with literals blanked, then reads the text at the same offset in the other, so
 * masking must never move a character. Faults are gathered as strings and reported together rather
 * than one per run. A table of small samples tests the scanner itself; the dictionary tests need
 * the source tree named by HB_SOURCE_DIR, and one of them also runs python3.
 */
#include <QtTest>

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>

// Every text the sources pass to LanguageManager needs a real translation in each of the
// five dictionaries, with the same %N placeholders. The calls are read from the sources
// in the forms languagemanager.h allows:
//     LanguageManager::instance()->translate(<literal>)
//     LanguageManager::text(<literal>)
//     HB_TR_NOOP("…")                        (a text translated later through a variable)
// where <literal> is QStringLiteral("…") or "…" (adjacent literals joined). A call whose
// argument is not a literal is not seen; one whose literal is filled or joined before the
// call (.arg() inside it) is a fault: the dictionary is keyed by the template.

namespace {

// Each code names both the embedded resource and the JSON file in the source tree.
const QStringList Dictionaries = {QStringLiteral("zh_TW"), QStringLiteral("en"), QStringLiteral("ja"),
                                   QStringLiteral("vi"), QStringLiteral("ko")};

// Result of one scan. A call adds to one list at most, and a text used twice is listed twice.
struct Found
{
    QStringList texts;
    QStringList errors; // "file:line: what"
};

// Tells an R that opens a raw string from one that merely ends a longer name before a quote.
bool isIdentifierChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// The source with comments turned into blanks (line breaks kept, so offsets and line
// numbers stay), and a copy in which string and character literals are blanked too, for
// finding calls outside literals.
void maskSource(const QString &source, QString &code, QString &outsideLiterals)
{
    code = source;
    outsideLiterals = source;
    // Blanks one character in place: comments in both copies, literals only in outsideLiterals.
    // Line breaks stay in both, since line numbers are counted from them.
    const auto blank = [&](qsizetype i, bool comment) {
        if (source.at(i) == QLatin1Char('\n'))
            return;
        outsideLiterals[i] = QLatin1Char(' ');
        if (comment)
            code[i] = QLatin1Char(' ');
    };
    const qsizetype n = source.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = source.at(i);
        const QChar next = i + 1 < n ? source.at(i + 1) : QChar();
        if (c == QLatin1Char('/') && next == QLatin1Char('/')) {
            for (; i < n && source.at(i) != QLatin1Char('\n'); ++i)
                blank(i, true);
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            const qsizetype end = source.indexOf(QStringLiteral("*/"), i + 2);
            const qsizetype stop = end < 0 ? n : end + 2;
            for (; i < stop; ++i)
                blank(i, true);
            // The inner loop stops one past the comment and the outer loop steps again; without
            // this the character after it would be skipped.
            --i;
        } else if (c == QLatin1Char('R') && next == QLatin1Char('"') && (i == 0 || !isIdentifierChar(source.at(i - 1)))) {
            // In a raw string, quotes and backslashes mean nothing; only the closing bracket, the
            // delimiter and a quote end it. R"x(a"b)x" has the delimiter x and ends at )x", which
            // is delimiter length + 2 characters.
            const qsizetype open = source.indexOf(QLatin1Char('('), i + 2);
            const QString delimiter = source.mid(i + 2, open - i - 2);
            const qsizetype end = source.indexOf(QLatin1Char(')') + delimiter + QLatin1Char('"'), open);
            const qsizetype stop = end < 0 ? n : end + delimiter.size() + 2;
            for (; i < stop; ++i)
                blank(i, false);
            --i;
        } else if (c == QLatin1Char('"') || (c == QLatin1Char('\'') && (i == 0 || !source.at(i - 1).isLetterOrNumber()))) {
            // a ' after a digit or letter is a digit separator, not a character literal
            blank(i, false);
            for (++i; i < n && source.at(i) != c; ++i) {
                blank(i, false);
                if (source.at(i) == QLatin1Char('\\') && i + 1 < n)
                    blank(++i, false);
            }
            // False only for a literal left open at the end of the source.
            if (i < n)
                blank(i, false);
        }
    }
}

// May return code.size(), so callers check the bound before reading a character.
qsizetype skipSpace(const QString &code, qsizetype i)
{
    while (i < code.size() && code.at(i).isSpace())
        ++i;
    return i;
}

// Adjacent "…" literals from i, decoded; i ends after the last one. False when there is
// none or an escape is not one the check knows.
bool readLiterals(const QString &code, qsizetype &i, QString &text)
{
    bool any = false;
    // Spaces and line breaks between literals are skipped, which joins "a" "b" to ab as the
    // compiler does. Text is appended to, so the caller passes an empty string.
    for (i = skipSpace(code, i); i < code.size() && code.at(i) == QLatin1Char('"'); i = skipSpace(code, i)) {
        any = true;
        for (++i; i < code.size() && code.at(i) != QLatin1Char('"'); ++i) {
            if (code.at(i) != QLatin1Char('\\')) {
                text += code.at(i);
                continue;
            }
            // A backslash as the very last character yields a null QChar and falls to the default
            // case.
            const QChar e = ++i < code.size() ? code.at(i) : QChar();
            switch (e.unicode()) {
            case 'n': text += QLatin1Char('\n'); break;
            case 't': text += QLatin1Char('\t'); break;
            case 'r': text += QLatin1Char('\r'); break;
            case '"': case '\\': case '\'': text += e; break;
            // Refused rather than guessed: a wrongly decoded text would be looked up under a key
            // that does not exist.
            default: return false;
            }
        }
        ++i;
    }
    return any;
}

// Finds each call, reads its literal and then requires the call's closing bracket right after it.
// Whatever else follows means the text was changed before the lookup.
Found scanSource(const QString &source, const QString &fileName)
{
    Found found;
    QString code, outside;
    maskSource(source, code, outside);
    // The match ends behind the opening bracket, so its end is where the argument starts. White
    // space is allowed between the parts because calls are often spread over lines.
    static const QRegularExpression callPattern(QStringLiteral(
        R"((\bLanguageManager\s*::\s*instance\s*\(\s*\)\s*->\s*translate|\bLanguageManager\s*::\s*text|\bHB_TR_NOOP)\s*\()"));
    static const QRegularExpression literalMacro(QStringLiteral(R"(^QStringLiteral\s*\()"));
    // Searching the copy without literals keeps a call quoted inside a string from being counted;
    // its offsets hold for code as well.
    for (QRegularExpressionMatchIterator it = callPattern.globalMatch(outside); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const bool marker = match.captured(1) == QLatin1String("HB_TR_NOOP");
        const QString where = QStringLiteral("%1:%2: ").arg(fileName).arg(code.left(match.capturedStart()).count(QLatin1Char('\n')) + 1);
        qsizetype i = skipSpace(code, match.capturedEnd());
        const QRegularExpressionMatch wrapped = literalMacro.match(QStringView(code).mid(i));
        // The marker takes a bare literal only. With QStringLiteral inside it, i stays on the
        // macro's name, reading fails and the call is reported.
        if (!marker && wrapped.hasMatch())
            i += wrapped.capturedLength();
        const bool literal = wrapped.hasMatch() || (i < code.size() && code.at(i) == QLatin1Char('"'));
        QString text;
        if (!readLiterals(code, i, text)) {
            // A variable as argument is passed over, but a marker without a literal, or a literal
            // that cannot be decoded, is an error.
            if (marker || literal)
                found.errors << where + QStringLiteral("the text is not a plain string literal");
            continue; // a variable: its texts are marked where they are written
        }
        if (wrapped.hasMatch()) {
            i = skipSpace(code, i);
            // This bracket belongs to QStringLiteral; the one of the call itself is checked next.
            if (i >= code.size() || code.at(i) != QLatin1Char(')')) {
                found.errors << where + QStringLiteral("QStringLiteral holds more than the text");
                continue;
            }
            ++i;
        }
        i = skipSpace(code, i);
        // For "共 %1 个" followed by .arg(n) the next character is a dot, for "前缀" + name it is a
        // plus; both are reported here.
        if (i >= code.size() || code.at(i) != QLatin1Char(')')) {
            found.errors << where + QStringLiteral("\"%1\" is filled or joined before it is translated; "
                                                   "translate the template, then fill it").arg(text);
            continue;
        }
        found.texts << text;
    }
    return found;
}

// Returns the numbers as a set, so a translation may reorder or repeat them: "%2 %1 %1" equals "%1
// %2". The localized form %L1 counts as 1.
QSet<QString> placeholders(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(R"(%L?(\d{1,2}))"));
    QSet<QString> numbers;
    for (QRegularExpressionMatchIterator it = pattern.globalMatch(text); it.hasNext();)
        numbers.insert(it.next().captured(1));
    return numbers;
}

// Empty when the variable is not set.
QString sourceDir()
{
    return qEnvironmentVariable("HB_SOURCE_DIR");
}

// Reads the copy built into the resources, not the file in the source tree. error is written on
// failure only, so callers pass an empty string and test it afterwards.
QJsonObject loadDictionary(const QString &code, QString *error)
{
    QFile file(QStringLiteral(":/i18n/%1.json").arg(code));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: not in the resources").arg(code);
        return {};
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject())
        *error = QStringLiteral("%1: not a JSON object: %2").arg(code, parseError.errorString());
    // An empty object when the document is not one, so the caller has to look at error first.
    return document.object();
}

} // namespace

class TestI18nCoverage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row gives a source text, the texts expected from it in order, and the expected errors.
    void scannerReadsTheAllowedForms_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("errors");
        using L = QStringList;
        QTest::newRow("instance form") << "x = LanguageManager::instance()->translate(QStringLiteral(\"发送\"));"
                                       << L{"发送"} << L{};
        QTest::newRow("static form, filled afterwards")
            << "LanguageManager::text(QStringLiteral(\"在线 %1 台\")).arg(n);" << L{"在线 %1 台"} << L{};
        QTest::newRow("plain literal") << "LanguageManager::text(\"取消\");" << L{"取消"} << L{};
        // The sample is escaped twice: the scanner sees a backslash and an n, and must return a
        // real line break.
        QTest::newRow("adjacent literals and escapes")
            << "LanguageManager::text(QStringLiteral(\"第一行\\n\" \"说 \\\"好\\\"\"))" << L{"第一行\n说 \"好\""} << L{};
        QTest::newRow("spread over lines")
            << "LanguageManager::instance()\n    ->translate(\n        QStringLiteral(\"多行\"))" << L{"多行"} << L{};
        QTest::newRow("marker") << "const QString t = QStringLiteral(HB_TR_NOOP(\"标语\"));" << L{"标语"} << L{};
        QTest::newRow("several on one line")
            << "f(LanguageManager::text(\"甲\"), LanguageManager::text(\"乙\"));" << L{"甲", "乙"} << L{};
        QTest::newRow("comments ignored")
            << "// LanguageManager::text(QStringLiteral(\"注释\"))\n/* LanguageManager::text(\"块\") */"
            << L{} << L{};
        // Covers what could throw the masking out of step: the quote in '"' must not open a
        // string, the ' in 1'000 must not open a character literal, and the raw string holds
        // quotes of its own.
        QTest::newRow("inside a literal ignored")
            << "s = \"LanguageManager::text(\\\"x\\\")\"; c = '\"'; n = 1'000; r = R\"(LanguageManager::text(\"y\"))\";"
            << L{} << L{};
        QTest::newRow("other translate functions ignored")
            << "painter.translate(10, 20); QCoreApplication::translate(\"ctx\", \"源\");" << L{} << L{};
        QTest::newRow("a variable is not seen") << "LanguageManager::text(message);" << L{} << L{};
        QTest::newRow("filled before translation")
            << "\n\nLanguageManager::text(QStringLiteral(\"共 %1 个\").arg(n));" << L{}
            << L{"f.cpp:3: \"共 %1 个\" is filled or joined before it is translated; translate the template, then fill it"};
        QTest::newRow("joined before translation")
            << "LanguageManager::text(\"前缀\" + name);" << L{}
            << L{"f.cpp:1: \"前缀\" is filled or joined before it is translated; translate the template, then fill it"};
        QTest::newRow("marker needs a literal") << "HB_TR_NOOP(name)" << L{}
                                                << L{"f.cpp:1: the text is not a plain string literal"};
        QTest::newRow("unknown escape") << "LanguageManager::text(\"\\x41\")" << L{}
                                        << L{"f.cpp:1: the text is not a plain string literal"};
    }
    void scannerReadsTheAllowedForms()
    {
        QFETCH(QString, source);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, errors);
        // The file name must be the one the expected errors begin with.
        const Found found = scanSource(source, QStringLiteral("f.cpp"));
        QCOMPARE(found.texts, texts);
        QCOMPARE(found.errors, errors);
    }

    void dictionariesAreFlatAndCanonical()
    {
        for (const QString &code : Dictionaries) {
            QString error;
            const QJsonObject dictionary = loadDictionary(code, &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            // Nested objects, numbers and null are refused, because a lookup expects one string
            // per key.
            for (auto it = dictionary.constBegin(); it != dictionary.constEnd(); ++it)
                QVERIFY2(it.value().isString(), qPrintable(code + QStringLiteral(": not a string: ") + it.key()));

            // The form the merge driver (scripts/i18n-merge.py) writes, so merges stay small.
            const QString path = sourceDir() + QStringLiteral("/src/resources/i18n/%1.json").arg(code);
            QProcess python;
            // Python loads the file and writes it again with sorted keys and a two-space indent; a
            // file already in that form comes back unchanged.
            python.start(QStringLiteral("python3"),
                         {QStringLiteral("-c"),
                          QStringLiteral("import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
                                         "sys.stdout.write(json.dumps(d,ensure_ascii=False,indent=2,sort_keys=True)+'\\n')"),
                          path});
            // Also fails when python3 cannot be started.
            QVERIFY(python.waitForFinished(30000));
            // Checked before the comparison, so a file Python cannot parse is not reported as
            // badly formatted.
            QCOMPARE(python.exitCode(), 0);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Compared byte for byte, the final line break included. A duplicate key fails as
            // well, since Python keeps only its last value.
            QVERIFY2(file.readAll() == python.readAllStandardOutput(),
                     qPrintable(code + QStringLiteral(".json is not in canonical form (sorted keys, two-space indent)")));
        }
    }

    void everyTranslatedTextHasTranslations()
    {
        // Without this check the scan would look in "/src" and could pass having found nothing.
        QVERIFY2(!sourceDir().isEmpty(), "HB_SOURCE_DIR is not set");
        Found all;
        // Maps each text to the first file it was seen in, so a text used in many places is
        // checked once per dictionary and reported with one location.
        QMap<QString, QString> firstUse;
        QDirIterator files(sourceDir() + QStringLiteral("/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                           QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            // Matches the header and the source file alike, as baseName drops the suffix.
            if (QFileInfo(path).baseName() == QLatin1String("languagemanager"))
                continue; // defines the forms
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString relative = QDir(sourceDir()).relativeFilePath(path);
            const Found found = scanSource(QString::fromUtf8(file.readAll()), relative);
            all.errors += found.errors;
            for (const QString &text : found.texts) {
                if (!firstUse.contains(text))
                    firstUse.insert(text, relative);
            }
        }

        // Scanner errors come first, so one run shows both bad calls and missing translations.
        QStringList failures = all.errors;
        for (const QString &code : Dictionaries) {
            QString error;
            const QJsonObject dictionary = loadDictionary(code, &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            for (auto it = firstUse.constBegin(); it != firstUse.constEnd(); ++it) {
                // A missing key, a value that is not a string and a blank translation all end up
                // empty here and are reported as lacking.
                const QString translation = dictionary.value(it.key()).toString();
                if (translation.trimmed().isEmpty())
                    failures << QStringLiteral("%1.json lacks \"%2\" (%3)").arg(code, it.key(), it.value());
                else if (placeholders(translation) != placeholders(it.key()))
                    failures << QStringLiteral("%1.json: placeholders of \"%2\" differ").arg(code, it.key());
            }
        }
        // Checked after all dictionaries were read, so the message lists every gap. Dictionary
        // keys that no source uses are not reported.
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
        qInfo("%lld texts checked in %lld dictionaries", qlonglong(firstUse.size()), qlonglong(Dictionaries.size()));
    }
};

QTEST_GUILESS_MAIN(TestI18nCoverage)
#include "tst_i18ncoverage.moc"
