/*
 * Edits the actions file as text and uses the XML reader only to check it and to find offsets.
 * readLayout() records where the root and its actions lie; update() cuts the owned actions out of
 * a copy of that text, then inserts the new ones and writes the result through AtomicFile. The
 * cuts run from last to first, so the recorded offsets of the actions still to be visited stay
 * valid, and only rootEnd has to be adjusted. actionIds() reads the same layout.
 */
#include "platform/thunaractions.h"

#include "platform/atomicfile.h"
#include "platform/platformlogging.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QXmlStreamReader>

namespace ThunarActions {
namespace {

struct Span
{
    qsizetype begin = 0;
    qsizetype end = 0;
};

// Where things are in the file's text, as offsets into it.
struct Layout
{
    QString text;
    QList<Span> actions;       // every <action>…</action> under the root
    QStringList ids;           // their unique-ids, in the same order
    Span rootStart;            // "<actions>" or "<actions/>"
    qsizetype rootEnd = -1;    // where "</actions>" begins; -1 for an empty-element root
};

// The layout is filled during parsing, so after a false return it may be half filled and must not
// be used.
bool readLayout(const QString &path, Layout *layout)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isSymLink() || !info.isFile())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QStringDecoder utf8(QStringDecoder::Utf8);
    layout->text = utf8(file.readAll());
    // Invalid bytes were decoded to replacement characters, and writing the text back would lose
    // the originals, so such a file is refused.
    if (utf8.hasError())
        return false;

    // Offsets are taken at the end of element tags, which the reader reports exactly;
    // a tag begins at the last '<' before its end ('<' cannot appear inside a tag).
    const auto tagStart = [&](qsizetype end) { return layout->text.lastIndexOf(QLatin1Char('<'), end - 1); };
    QXmlStreamReader xml(layout->text);
    qsizetype rootStartEnd = -1;
    int depth = 0;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        const qsizetype offset = qsizetype(xml.characterOffset());
        if (token == QXmlStreamReader::StartDocument) {
            const QString encoding = xml.documentEncoding().toString();
            if (!encoding.isEmpty() && encoding.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) != 0)
                return false;
        } else if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (depth == 1) {
                if (rootStartEnd >= 0 || xml.name() != QLatin1String("actions"))
                    return false;
                rootStartEnd = offset;
                layout->rootStart = {tagStart(offset), offset};
            } else if (depth == 2 && xml.name() == QLatin1String("action")) {
                // The end stays -1 until the matching end tag is met. An empty id goes in at once,
                // so both lists keep the same index even for an action without a unique-id.
                layout->actions.append({tagStart(offset), -1});
                layout->ids.append(QString());
            } else if (depth == 3 && xml.name() == QLatin1String("unique-id") && !layout->actions.isEmpty()) {
                layout->ids.last() = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                --depth; // readElementText stops on the end element
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // For an empty-element tag the reader reports the start and the end at the same
            // offset. At depth 1 equal offsets therefore mean a root without an end tag to insert
            // before.
            if (depth == 2 && xml.name() == QLatin1String("action"))
                layout->actions.last().end = offset;
            else if (depth == 1)
                layout->rootEnd = offset == rootStartEnd ? -1 : tagStart(offset);
            --depth;
        }
    }
    return !xml.hasError() && rootStartEnd >= 0;
}

// The span widened to whole lines when the element stands on lines of its own.
Span wholeLines(const QString &text, Span span)
{
    // Indentation and the line break go with the element, so a cut leaves no blank line. With two
    // spaces at 10, the element from 12 to 21 and a newline at 21, the result is 10 to 22.
    qsizetype begin = span.begin;
    while (begin > 0 && (text.at(begin - 1) == QLatin1Char(' ') || text.at(begin - 1) == QLatin1Char('\t')))
        --begin;
    if (begin == 0 || text.at(begin - 1) == QLatin1Char('\n')) {
        qsizetype end = span.end;
        while (end < text.size() && (text.at(end) == QLatin1Char(' ') || text.at(end) == QLatin1Char('\t')))
            ++end;
        if (end < text.size() && text.at(end) == QLatin1Char('\n'))
            return {begin, end + 1};
    }
    return span;
}

QString element(const QString &name, const QString &value)
{
    // Both values go through one arg() call, so a sequence such as %1 inside a command is not
    // taken for a placeholder. Escaping keeps ampersands and angle brackets from breaking the XML.
    return QStringLiteral("\t<%1>%2</%1>\n").arg(name, value.toHtmlEscaped());
}

QString actionText(const Action &action)
{
    QString out = QStringLiteral("<action>\n");
    out += element(QStringLiteral("icon"), action.icon);
    out += element(QStringLiteral("name"), action.name);
    out += element(QStringLiteral("unique-id"), action.uniqueId);
    out += element(QStringLiteral("command"), action.command);
    out += element(QStringLiteral("description"), action.description);
    out += element(QStringLiteral("patterns"), QStringLiteral("*"));
    out += QStringLiteral("\t<directories/>\n");
    if (!action.directoriesOnly) {
        for (const char *kind : {"audio-files", "image-files", "other-files", "text-files", "video-files"})
            out += QStringLiteral("\t<%1/>\n").arg(QLatin1String(kind));
    }
    return out + QStringLiteral("</action>\n");
}

} // namespace

bool update(const QString &path, const QStringList &ownIds, const QList<Action> &add)
{
    if (!QFileInfo(path).exists())
        return false;
    Layout layout;
    if (!readLayout(path, &layout)) {
        qCInfo(lcPlatform) << "[ThunarActions] Thunar actions file left alone (missing or not a plain actions file):"
                           << path;
        return false;
    }
    QString text = layout.text;
    qsizetype rootEnd = layout.rootEnd;
    bool changed = false;
    for (qsizetype i = layout.actions.size() - 1; i >= 0; --i) {
        if (!ownIds.contains(layout.ids.at(i)) || layout.actions.at(i).end < 0)
            continue;
        const Span cut = wholeLines(text, layout.actions.at(i));
        text.remove(cut.begin, cut.end - cut.begin);
        // A cut ahead of the root's end tag moves that tag back: with rootEnd at 200 and a cut
        // from 50 to 80 it becomes 170. The -1 of an empty root does not pass this test.
        if (rootEnd >= cut.end)
            rootEnd -= cut.end - cut.begin;
        changed = true;
    }
    if (!add.isEmpty()) {
        QString inserted;
        for (const Action &action : add)
            inserted += actionText(action);
        if (rootEnd < 0) {
            // <actions/>: opened up to hold them
            text.replace(layout.rootStart.begin, layout.rootStart.end - layout.rootStart.begin,
                         QStringLiteral("<actions>\n") + inserted + QStringLiteral("</actions>"));
        } else {
            if (rootEnd > 0 && text.at(rootEnd - 1) != QLatin1Char('\n'))
                inserted.prepend(QLatin1Char('\n'));
            text.insert(rootEnd, inserted);
        }
        changed = true;
    }
    // With nothing cut or added the file is not rewritten, and that counts as success.
    if (!changed)
        return true;
    if (!AtomicFile::write(path, text.toUtf8(), QFileInfo(path).permissions())) {
        qCWarning(lcPlatform) << "[ThunarActions] cannot write" << path;
        return false;
    }
    return true;
}

// An action without a unique-id contributes an empty string. An empty list can mean an unreadable
// file as well as one without actions.
QStringList actionIds(const QString &path)
{
    Layout layout;
    return readLayout(path, &layout) ? layout.ids : QStringList();
}

} // namespace ThunarActions
