/*
 * Loads page templates from resources and puts values in place of their placeholders. fill scans
 * the template from left to right and appends to a separate string, so inserted text is not
 * scanned again. shareTokenPage joins the steps: it loads the template, escapes the token and
 * display name, then fills them in; fill itself does no escaping.
 */
#include "web/webtemplate.h"

#include <QFile>

namespace {
// A placeholder name: upper-case letters, digits and "_" (never empty).
bool isNameChar(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}
}

QString WebTemplate::fill(QStringView templateText, const Values &values)
{
    QString out;
    out.reserve(templateText.size());
    qsizetype done = 0;
    // done marks the end of the template text already copied, and each search resumes there. Both
    // branches move it forward, so the loop ends.
    for (qsizetype open = templateText.indexOf(u"{{"); open >= 0; open = templateText.indexOf(u"{{", done)) {
        qsizetype end = open + 2;
        while (end < templateText.size() && isNameChar(templateText.at(end)))
            ++end;
        // Requires at least one name character and "}}" right after the name, so "{{}}",
        // "{{name}}" and "{{A B}}" stay as text.
        const bool closed = end > open + 2 && templateText.mid(end).startsWith(u"}}");
        const auto value = closed ? values.constFind(templateText.mid(open + 2, end - open - 2).toString())
                                  : values.constEnd();
        if (value == values.constEnd()) {
            // Not one of ours: keep its first brace and look again just after it.
            out += templateText.mid(done, open + 1 - done);
            // Moving on by one brace finds a placeholder behind an extra one: in "{{{TOKEN}}" the
            // try at 0 fails, "{" is copied, and the try at 1 matches.
            done = open + 1;
            continue;
        }
        out += templateText.mid(done, open - done);
        out += *value;
        done = end + 2;
    }
    out += templateText.mid(done);
    return out;
}

std::optional<QString> WebTemplate::load(const QString &resourcePath)
{
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

QString WebTemplate::htmlEscaped(QStringView text)
{
    QString out;
    // The extra eighth is only a guess at the growth from escaping; the string still grows if more
    // is needed.
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += QLatin1String("&amp;"); break;
        case u'<': out += QLatin1String("&lt;"); break;
        case u'>': out += QLatin1String("&gt;"); break;
        case u'"': out += QLatin1String("&quot;"); break;
        case u'\'': out += QLatin1String("&#39;"); break;
        default: out += c;
        }
    }
    return out;
}

std::optional<QString> WebTemplate::shareTokenPage(const QString &token, const QString &displayName,
                                                   bool isSingleFile)
{
    const std::optional<QString> text = load(QStringLiteral(":/web/share_token.html"));
    if (!text)
        return std::nullopt;
    // The flag needs no escaping, as it can only be one of two fixed words.
    return fill(*text, {{QStringLiteral("TOKEN"), htmlEscaped(token)},
                        {QStringLiteral("DISPLAY_NAME"), htmlEscaped(displayName)},
                        {QStringLiteral("IS_SINGLE_FILE"), isSingleFile ? QStringLiteral("true") : QStringLiteral("false")}});
}

QString WebTemplate::indexPage()
{
    return load(QStringLiteral(":/web/index.html")).value_or(QStringLiteral("<html><body>Web UI resource missing</body></html>"));
}
