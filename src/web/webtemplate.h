#pragma once

#include <QHash>
#include <QString>
#include <QStringView>

#include <optional>

// Fills the web server's page templates. Placeholders are "{{NAME}}" in the
// template's own text; filling is one pass over that text, so a value that itself
// holds "{{...}}" (a file name, the text of a previewed file) shows as it is.
// Values go in verbatim: escape them for their context before filling.
class WebTemplate
{
public:
    using Values = QHash<QString, QString>; // placeholder name without braces -> text

    // The template with every placeholder that has a value replaced; placeholders
    // without one stay as written.
    static QString fill(QStringView templateText, const Values &values);

    // A resource (":/web/preview.html") decoded as UTF-8; nullopt when it cannot be read.
    static std::optional<QString> load(const QString &resourcePath);

    // Text for an HTML text node or a quoted attribute value: & < > " and ' become
    // character references; everything else is kept.
    static QString htmlEscaped(QStringView text);

    // ":/web/share_token.html" filled for one short link: {{TOKEN}} and
    // {{DISPLAY_NAME}} HTML-escaped, {{IS_SINGLE_FILE}} the literal true or false.
    // nullopt when the template is missing (the route answers 500 "Template missing").
    static std::optional<QString> shareTokenPage(const QString &token, const QString &displayName,
                                                 bool isSingleFile);

    // The phone page ":/web/index.html", or a short fallback page when it is missing.
    static QString indexPage();
};
