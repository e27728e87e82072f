/*
 * Reads, edits and writes key files as an ordered list of groups, each with an ordered list of key
 * and value pairs. parse() unescapes values on the way in and text() escapes them on the way out,
 * so the accessors in between deal in plain strings. Exec values have a second layer of quoting,
 * which quoteExecArgument() adds before setValue() and splitExec() removes after value().
 */
#include "platform/desktopentry.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <iterator>

namespace {

// '%' is absent because it needs doubling, not quotes; quoteExecArgument() does that in quoted and
// bare arguments alike.
const QString ReservedInExec = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
const QString EscapedInQuotes = QStringLiteral("\"`$\\");

// Accepts "Name" and the localized "Name[de]", but not an empty key, "Name[]" or a key with a
// blank inside.
bool isKey(const QString &key)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9-]+(\\[[^\\]\\[]+\\])?$"));
    return pattern.match(key).hasMatch();
}

void setOk(bool *ok, bool value)
{
    if (ok)
        *ok = value;
}

} // namespace

// A bad line clears the flag but parsing goes on, so the returned entry holds whatever could be
// read even when *ok is false.
DesktopEntry DesktopEntry::parse(const QString &text, bool *ok)
{
    DesktopEntry entry;
    bool valid = true;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        if (trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'))) {
            const QString name = trimmed.mid(1, trimmed.size() - 2);
            if (name.isEmpty() || name.contains(QLatin1Char('[')) || name.contains(QLatin1Char(']'))
                || entry.groups().contains(name))
                valid = false;
            entry.m_groups.append({name, {}});
            continue;
        }
        // Only the first '=' separates: "Exec=env A=b" gives the key "Exec" and the value "env
        // A=b".
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? QString() : line.left(eq).trimmed();
        // The check for a missing group also guards the last() call below, which needs a non-empty
        // list.
        if (eq < 0 || entry.m_groups.isEmpty() || !isKey(key)) {
            valid = false;
            continue;
        }
        // Blanks around '=' are not part of the value; "\s" keeps a leading blank.
        QString raw = line.mid(eq + 1);
        // Only leading blanks go; trailing ones stay in the value.
        qsizetype start = 0;
        while (start < raw.size() && (raw.at(start) == QLatin1Char(' ') || raw.at(start) == QLatin1Char('\t')))
            ++start;
        entry.m_groups.last().second.append({key, unescapeValue(raw.mid(start))});
    }
    setOk(ok, valid);
    return entry;
}

DesktopEntry DesktopEntry::read(const QString &path, bool *ok)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setOk(ok, false);
        return DesktopEntry();
    }
    return parse(QString::fromUtf8(file.readAll()), ok);
}

void DesktopEntry::setValue(const QString &group, const QString &key, const QString &value)
{
    auto groupIt = std::find_if(m_groups.begin(), m_groups.end(), [&](const auto &g) { return g.first == group; });
    if (groupIt == m_groups.end()) {
        m_groups.append({group, {}});
        // Appending may move the list's storage, so the old iterator is dropped and a new one
        // taken from the end.
        groupIt = std::prev(m_groups.end());
    }
    Entries &entries = groupIt->second;
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.first == key; });
    if (it != entries.end())
        it->second = value;
    else
        entries.append({key, value});
}

// A missing key and an empty value both give an empty string; contains() tells them apart.
QString DesktopEntry::value(const QString &group, const QString &key) const
{
    for (const auto &g : m_groups) {
        if (g.first != group)
            continue;
        for (const auto &e : g.second) {
            if (e.first == key)
                return e.second;
        }
    }
    return QString();
}

bool DesktopEntry::contains(const QString &group, const QString &key) const
{
    for (const auto &g : m_groups) {
        if (g.first == group)
            return std::any_of(g.second.begin(), g.second.end(), [&](const auto &e) { return e.first == key; });
    }
    return false;
}

QStringList DesktopEntry::groups() const
{
    QStringList names;
    for (const auto &g : m_groups)
        names << g.first;
    return names;
}

// Comments and blank lines were not kept by parse(), so writing back a file that was read drops
// them.
QString DesktopEntry::text() const
{
    QString out;
    for (const auto &g : m_groups) {
        if (!out.isEmpty())
            out += QLatin1Char('\n');
        out += QLatin1Char('[') + g.first + QStringLiteral("]\n");
        for (const auto &e : g.second)
            out += e.first + QLatin1Char('=') + escapeValue(e.second) + QLatin1Char('\n');
    }
    return out;
}

// The argument a b$5% becomes "a b\$5%%" with its quotes. An empty one becomes a pair of quotes,
// as it would otherwise vanish from the line. The result still lacks the string escapes: text()
// later doubles the backslash.
QString DesktopEntry::quoteExecArgument(const QString &argument)
{
    const bool quote = argument.isEmpty()
        || std::any_of(argument.begin(), argument.end(), [](QChar c) { return ReservedInExec.contains(c); });
    QString out;
    if (quote)
        out += QLatin1Char('"');
    for (const QChar c : argument) {
        if (quote && EscapedInQuotes.contains(c))
            out += QLatin1Char('\\');
        out += c;
        if (c == QLatin1Char('%'))
            out += c;
    }
    if (quote)
        out += QLatin1Char('"');
    return out;
}

// A quoted part joins the text around it, so a"b c"d is the single argument ab cd. On an
// unterminated quote the arguments completed before it are returned.
QStringList DesktopEntry::splitExec(const QString &exec, bool *ok)
{
    QStringList arguments;
    QString current;
    // Tracked apart from current, so that a pair of quotes with nothing inside still counts as an
    // argument.
    bool inArgument = false;
    const qsizetype n = exec.size();
    // Past the end this gives a null character, which matches none of the tests below, so looking
    // one ahead needs no bounds check.
    const auto at = [&](qsizetype i) { return i < n ? exec.at(i) : QChar(); };
    for (qsizetype i = 0; i < n;) {
        const QChar c = exec.at(i);
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inArgument)
                arguments << current;
            current.clear();
            inArgument = false;
            ++i;
        } else if (c == QLatin1Char('"')) {
            inArgument = true;
            for (++i;; ) {
                if (i >= n) {
                    setOk(ok, false);
                    return arguments;
                }
                const QChar q = exec.at(i);
                if (q == QLatin1Char('"')) {
                    ++i;
                    break;
                }
                // A backslash before any other character is literal and stays in the argument.
                if (q == QLatin1Char('\\') && EscapedInQuotes.contains(at(i + 1))) {
                    current += exec.at(i + 1);
                    i += 2;
                } else if (q == QLatin1Char('%') && at(i + 1) == QLatin1Char('%')) {
                    current += q;
                    i += 2;
                } else {
                    current += q;
                    ++i;
                }
            }
        } else {
            inArgument = true;
            current += c;
            // One '%' has been appended already; stepping over both characters of "%%" leaves just
            // that one, while "%F" is copied in full.
            i += (c == QLatin1Char('%') && at(i + 1) == QLatin1Char('%')) ? 2 : 1;
        }
    }
    if (inArgument)
        arguments << current;
    setOk(ok, true);
    return arguments;
}

QString DesktopEntry::escapeValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        // Only a blank in first place needs the escape, because parse() strips leading blanks from
        // the raw value.
        case ' ':
            out += i == 0 ? QStringLiteral("\\s") : QStringLiteral(" ");
            break;
        default: out += c;
        }
    }
    return out;
}

// Works in one pass, taking escapes as pairs: two backslashes followed by n give a backslash and
// the letter n, not a line break. A lone backslash at the end is kept.
QString DesktopEntry::unescapeValue(const QString &raw)
{
    QString out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (c != QLatin1Char('\\') || i + 1 >= raw.size()) {
            out += c;
            continue;
        }
        switch (raw.at(i + 1).unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        default: // not a string escape: kept for the Exec rules (\" \$ …)
            out += c;
            out += raw.at(i + 1);
        }
        ++i;
    }
    return out;
}
