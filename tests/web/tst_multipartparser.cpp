/*
 * Checks a push parser for multipart/form-data: how it finds the boundary in a Content-Type, which
 * events it emits for a body and how it answers unusable input. The helper feed() plays the
 * caller: it appends pieces to one buffer, turns the parser's events into one text line per part
 * and removes the consumed bytes. Tests compare those lines and the last status for a body given
 * whole, cut in two or byte by byte, so the split must not change the result. The largest number
 * of unconsumed bytes is bounded as well.
 */
#include <QtTest>

#include "web/multipartparser.h"

using Status = MultipartParser::Status;
using Type = MultipartParser::Event::Type;
Q_DECLARE_METATYPE(MultipartParser::Status)

namespace {

// It is 25 bytes long and itself begins with four dashes, so a delimiter line starts with six.
// With the CRLF and two dashes in front a full delimiter is 29 bytes, the figure behind the
// lengths expected further down.
const QByteArray Boundary = "----WebKitFormBoundaryQ7x";

// What a caller rebuilds from the events: one line per part, then the status.
struct Outcome
{
    // Breaches of the event order are added here as extra lines, so a comparison with the expected
    // parts fails on them without a separate check.
    QStringList parts;
    Status status = Status::Incomplete;
    qsizetype mostKept = 0; // largest number of bytes the caller had to keep between calls
};

// All six values go into one arg() call, which fills the markers in a single pass. Chained calls
// would search the already inserted text again, and percent-encoded data such as %01 would then be
// taken for a marker.
QString describePart(const MultipartParser::Part &p, const QByteArray &data, bool ended)
{
    return QStringLiteral("%1|%2|%3|%4|%5|%6")
        .arg(p.name, p.fileName, p.isFile ? "file" : "field", p.contentType,
             QString::fromLatin1(data.toPercentEncoding()), ended ? "end" : "open");
}

// Feeds the pieces into one buffer as a connection does: append, parse, handle the
// events, drop what was consumed.
Outcome feed(const QByteArray &boundary, const QList<QByteArrayView> &pieces)
{
    MultipartParser parser(boundary);
    Outcome out;
    QByteArray buffer;
    MultipartParser::Part part;
    QByteArray data;
    bool open = false;
    for (const QByteArrayView piece : pieces) {
        buffer += piece;
        const auto r = parser.parse(buffer);
        for (const auto &e : r.events) {
            switch (e.type) {
            case Type::PartBegin:
                if (open)
                    out.parts << QStringLiteral("begin inside a part");
                part = e.part;
                data.clear();
                open = true;
                break;
            case Type::PartData:
                if (!open || e.data.isEmpty())
                    out.parts << QStringLiteral("stray or empty data");
                data += e.data;
                break;
            case Type::PartEnd:
                out.parts << describePart(part, data, true);
                open = false;
                break;
            }
        }
        if (r.consumed < 0 || r.consumed > buffer.size())
            out.parts << QStringLiteral("consumed out of range");
        // Bytes the parser did not consume stay at the front, and the next call sees them again
        // with the new piece behind them. The size is taken after the removal, so it counts only
        // what had to wait.
        buffer.remove(0, r.consumed);
        out.mostKept = qMax(out.mostKept, buffer.size());
        out.status = r.status;
        // Only Bad ends the feeding. After Done the remaining pieces are still passed in, which is
        // how the tests see that an epilogue is consumed as well.
        if (r.status == Status::Bad)
            break;
    }
    if (open)
        out.parts << describePart(part, data, false);
    return out;
}

Outcome feedWhole(const QByteArray &boundary, const QByteArray &body)
{
    return feed(boundary, {body});
}

// The CRLF after the data belongs to the delimiter that follows, not to the content. That is why
// the text starts with the two dashes alone and why results can be strung together, but the first
// needs a line end or the start of the body before it.
QByteArray filePart(const QByteArray &name, const QByteArray &fileName, const QByteArray &data)
{
    return "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\""
         + fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

// A browser-like form: preamble, a text field, two files (one holding boundary-like
// text that is no delimiter), an empty file, the closing delimiter and an epilogue.
const QByteArray Form = "preamble to ignore\r\n"
                        "--" + Boundary + "\r\n"
                        "Content-Disposition: form-data; name=\"note\"\r\n"
                        "\r\n"
                        "hello\r\nworld\r\n"
                        + filePart("files", "中文.txt", "line1\r\n-" + Boundary + "x--" + Boundary + "\r--" + Boundary + "\r\n\r\nend")
                        + filePart("files", "b.bin", QByteArray("\0\1\2\r\n-", 6))
                        + filePart("files", "", "")
                        + "--" + Boundary + "--\r\nepilogue --" + Boundary + "\r\n";

// What feed() should list for Form. CR, LF and control bytes appear percent-encoded, while a
// hyphen stays as it is. The near-delimiters come back as data: the first has one dash too few,
// the second has no CRLF before it and the third only a CR. The file without a name is still a
// part, with no data.
const QStringList FormParts = {
    "note||field||hello%0D%0Aworld|end",
    "files|中文.txt|file|application/octet-stream|line1%0D%0A-" + Boundary + "x--" + Boundary + "%0D--"
        + Boundary + "%0D%0A%0D%0Aend|end",
    "files|b.bin|file|application/octet-stream|%00%01%02%0D%0A-|end",
    "files||file|application/octet-stream||end",
};

} // namespace

class TestMultipartParser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void boundaryFromContentType_data()
    {
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QByteArray>("boundary");
        QTest::newRow("browser") << "multipart/form-data; boundary=----WebKitFormBoundaryQ7x"
                                 << QByteArray("----WebKitFormBoundaryQ7x");
        QTest::newRow("quoted") << "multipart/form-data; boundary=\"a b:c\"" << QByteArray("a b:c");
        QTest::newRow("followed by a parameter") << "multipart/form-data; boundary= xyz ; charset=utf-8"
                                                 << QByteArray("xyz");
        QTest::newRow("only one pair of quotes removed") << "multipart/form-data; boundary=\"\"q\"\""
                                                         << QByteArray("\"q\"");
        QTest::newRow("lone quote kept") << "multipart/form-data; boundary=\"q" << QByteArray("\"q");
        // No boundary gives an empty array, the same as an empty value; a parser built with that
        // reports Bad, as refusesUnusableInput() checks.
        QTest::newRow("missing") << "multipart/form-data" << QByteArray();
        QTest::newRow("other letter case is not the parameter") << "multipart/form-data; Boundary=x"
                                                                << QByteArray();
        QTest::newRow("empty value") << "multipart/form-data; boundary=" << QByteArray();
        QTest::newRow("utf-8") << "multipart/form-data; boundary=界" << QByteArray("界");
    }
    void boundaryFromContentType()
    {
        QFETCH(QString, contentType);
        QTEST(MultipartParser::boundaryFromContentType(contentType), "boundary");
    }

    void readsForm()
    {
        const Outcome out = feedWhole(Boundary, Form);
        QCOMPARE(out.parts, FormParts);
        QCOMPARE(out.status, Status::Done);
        QCOMPARE(out.mostKept, 0); // the epilogue is consumed too
    }

    void sameResultWhateverTheSplit()
    {
        // Both ends are included: cut 0 feeds an empty first piece and cut Form.size() an empty
        // last one, so parse() must also cope with no new bytes.
        for (qsizetype cut = 0; cut <= Form.size(); ++cut) {
            const Outcome out = feed(Boundary, {QByteArrayView(Form).first(cut), QByteArrayView(Form).sliced(cut)});
            QVERIFY2(out.parts == FormParts && out.status == Status::Done,
                     qPrintable(QStringLiteral("split at %1: %2").arg(cut).arg(out.parts.join(u'\n'))));
        }
        QList<QByteArrayView> bytes;
        for (qsizetype i = 0; i < Form.size(); ++i)
            bytes.append(QByteArrayView(Form).sliced(i, 1));
        const Outcome out = feed(Boundary, bytes);
        QCOMPARE(out.parts, FormParts);
        QCOMPARE(out.status, Status::Done);
        QVERIFY(out.mostKept <= MultipartParser::MaxPartHeadSize + Boundary.size() + 8);
    }

    void readsOddBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("parts");
        QTest::addColumn<Status>("status");
        const QByteArray d = "--" + Boundary;
        QTest::newRow("no parts") << QByteArray(d + "--") << QStringList{} << Status::Done;
        QTest::newRow("body starts with the delimiter, no CRLF after closing")
            << QByteArray(d + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + d + "--")
            << QStringList{"a||field||1|end"} << Status::Done;
        // The headers run straight into the next delimiter, so there is no blank line to end them.
        // No event may appear for a, and parsing has to pick up again at b.
        QTest::newRow("part without blank line is skipped")
            << QByteArray(d + "\r\nContent-Disposition: form-data; name=\"a\"; filename=\"x\"\r\n" + d
                          + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n" + d + "--")
            << QStringList{"b||field||2|end"} << Status::Done;
        QTest::newRow("part without headers") << QByteArray(d + "\r\n\r\nvalue\r\n" + d + "--")
                                              << QStringList{"||field||value|end"} << Status::Done;
        // The second CRLF ends the head and also starts the closing delimiter. The file is empty,
        // so it begins and ends with no data event between.
        QTest::newRow("blank line shared with the next delimiter")
            << QByteArray(d + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"e.txt\"\r\n\r\n" + d + "--")
            << QStringList{"f|e.txt|file|||end"} << Status::Done;
        QTest::newRow("unquoted filename is a field")
            << QByteArray(d + "\r\nContent-Disposition: form-data; name=\"f\"; filename=a.txt\r\n\r\nx\r\n" + d + "--")
            << QStringList{"f||field||x|end"} << Status::Done;
        QTest::newRow("unclosed filename is a field")
            << QByteArray(d + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\r\n\r\nx\r\n" + d + "--")
            << QStringList{"f||field||x|end"} << Status::Done;
        QTest::newRow("filename before name, header names in any case")
            << QByteArray(d + "\r\ncontent-type: text/plain\r\nCONTENT-DISPOSITION: form-data; filename=\"a\\b.txt\"; name=\"up\"\r\n\r\nx\r\n" + d + "--")
            << QStringList{"up|a\\b.txt|file|text/plain|x|end"} << Status::Done;
        QTest::newRow("name= inside another parameter is not the name")
            << QByteArray(d + "\r\nContent-Disposition: form-data; xname=\"no\"; name=\"yes\"\r\n\r\nx\r\n" + d + "--")
            << QStringList{"yes||field||x|end"} << Status::Done;
        QTest::newRow("padding after the delimiter")
            << QByteArray(d + "  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + d + "--")
            << QStringList{"a||field||1|end"} << Status::Done;
        // A body cut short: the tail that could begin a delimiter is held back.
        QTest::newRow("body ends inside a file")
            << QByteArray(d + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"t.bin\"\r\n\r\n"
                          + QByteArray(100, 'z') + "\r\n--" + Boundary.left(4))
            << QStringList{"f|t.bin|file||" + QString(105 - Boundary.size(), u'z') + "|open"}
            << Status::Incomplete;
        QTest::newRow("no delimiter at all") << QByteArray("just text, no form") << QStringList{}
                                             << Status::Incomplete;
    }
    void readsOddBodies()
    {
        QFETCH(QByteArray, body);
        const Outcome whole = feedWhole(Boundary, body);
        QTEST(whole.parts, "parts");
        QTEST(whole.status, "status");
        // The same, fed byte by byte.
        QList<QByteArrayView> bytes;
        for (qsizetype i = 0; i < body.size(); ++i)
            bytes.append(QByteArrayView(body).sliced(i, 1));
        // Byte-by-byte feeding must release the same amount, even for the body cut short: 108
        // bytes follow its blank line, the last 28 are held back because that is one less than a
        // delimiter, and 80 z come out either way.
        const Outcome pieces = feed(Boundary, bytes);
        QCOMPARE(pieces.status, whole.status);
        QCOMPARE(pieces.parts, whole.parts);
    }

    void refusesUnusableInput_data()
    {
        QTest::addColumn<QByteArray>("boundary");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Status>("status");
        const QByteArray d = "--" + Boundary;
        // With an empty boundary this body would read as a proper form, with -- as delimiter and
        // ---- as the end, so the refusal has to come from the boundary itself.
        QTest::newRow("empty boundary") << QByteArray() << QByteArray("--\r\n\r\nx\r\n----") << Status::Bad;
        QTest::newRow("boundary with CR") << QByteArray("a\rb") << QByteArray("--a\rb--") << Status::Bad;
        QTest::newRow("boundary with LF") << QByteArray("a\nb") << QByteArray("--a\nb--") << Status::Bad;
        const QByteArray disposition = "\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: ";
        // Gives size bytes and then the blank line. The leading CRLF, which ends the delimiter
        // line, is part of the count; the final four bytes are not. size must be at least
        // disposition.size().
        auto head = [&](qsizetype size) {
            return disposition + QByteArray(size - disposition.size(), 'p') + "\r\n\r\n";
        };
        QTest::newRow("part head of exactly the limit")
            << Boundary << QByteArray(d + head(MultipartParser::MaxPartHeadSize) + "x\r\n" + d + "--")
            << Status::Done;
        QTest::newRow("part head one byte over")
            << Boundary << QByteArray(d + head(MultipartParser::MaxPartHeadSize + 1) + "x\r\n" + d + "--")
            << Status::Bad;
        QTest::newRow("endless part head")
            << Boundary << QByteArray(d + disposition + QByteArray(4 * MultipartParser::MaxPartHeadSize, 'p'))
            << Status::Bad;
    }
    void refusesUnusableInput()
    {
        QFETCH(QByteArray, boundary);
        QFETCH(QByteArray, body);
        QFETCH(Status, status);
        QCOMPARE(feedWhole(boundary, body).status, status);
        // In 1000-byte pieces the verdict is the same and the caller never keeps more
        // than one part head's worth.
        QList<QByteArrayView> pieces;
        for (qsizetype i = 0; i < body.size(); i += 1000)
            pieces.append(QByteArrayView(body).sliced(i, qMin<qsizetype>(1000, body.size() - i)));
        const Outcome out = feed(boundary, pieces);
        QCOMPARE(out.status, status);
        // The extra 1000 is one piece: the limit can only be noticed once a piece has been added,
        // and feed() measures before it stops on Bad.
        QVERIFY(out.mostKept <= MultipartParser::MaxPartHeadSize + boundary.size() + 8 + 1000);
        // Once bad, it stays bad and takes nothing more.
        if (status == Status::Bad) {
            MultipartParser parser(boundary);
            parser.parse(body);
            // On a fresh parser with a usable boundary this would be a complete form without parts
            // and give Done.
            const auto again = parser.parse("--" + boundary + "--");
            QCOMPARE(again.status, Status::Bad);
            QCOMPARE(again.consumed, 0);
            QVERIFY(again.events.isEmpty());
        }
    }

    void largeFileNeverBuffered()
    {
        // 8 MiB of data full of near-delimiters, fed in 64 KiB reads: every byte comes
        // out once and the caller keeps less than a delimiter between reads.
        QByteArray content;
        // Also 29 bytes like the real delimiter, but # replaces the last byte, so the mismatch
        // shows only at the very end.
        const QByteArray noise = "\r\n--" + Boundary.left(Boundary.size() - 1) + "#";
        // Each round adds 29 + 977 = 1006 bytes. A read of 65536 bytes is 65 rounds and 146 bytes,
        // so the cut falls at a shifting place in the pattern from one read to the next. The
        // filler letter changes too, which helps to show lost or swapped stretches.
        while (content.size() < 8 * 1024 * 1024)
            content += noise + QByteArray(977, char('a' + content.size() % 26));
        const QByteArray body = filePart("f", "big.bin", content) + "--" + Boundary + "--\r\n";
        QList<QByteArrayView> pieces;
        for (qsizetype i = 0; i < body.size(); i += 65536)
            pieces.append(QByteArrayView(body).sliced(i, qMin<qsizetype>(65536, body.size() - i)));

        MultipartParser parser(Boundary);
        QByteArray buffer;
        QByteArray received;
        qsizetype mostKept = 0;
        int ends = 0;
        for (const QByteArrayView piece : pieces) {
            buffer += piece;
            const auto r = parser.parse(buffer);
            for (const auto &e : r.events) {
                if (e.type == Type::PartData)
                    received += e.data;
                else if (e.type == Type::PartEnd)
                    ++ends;
            }
            buffer.remove(0, r.consumed);
            mostKept = qMax(mostKept, buffer.size());
        }
        QCOMPARE(parser.status(), Status::Done);
        QCOMPARE(ends, 1);
        QVERIFY(received == content);
        // At most 28 bytes may wait, one less than the 29-byte delimiter. A parser that held back
        // whole reads could pass the content check and would fail here.
        QVERIFY2(mostKept < Boundary.size() + 4, qPrintable(QString::number(mostKept)));
    }
};

QTEST_GUILESS_MAIN(TestMultipartParser)
#include "tst_multipartparser.moc"
