#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// A freedesktop.org Desktop Entry (or Desktop-Entry-like key file: autostart entries,
// Dolphin service menus, Nemo actions): groups of Key=Value lines, kept in file order.
// Values are held unescaped; text() writes them with the string escapes (\s \n \t \r \\).
class DesktopEntry
{
public:
    // Parses text; *ok is false when a line is neither a comment, a group header nor
    // Key=Value, when a key comes before the first group, or a group repeats.
    static DesktopEntry parse(const QString &text, bool *ok = nullptr);
    // The file parsed as UTF-8; *ok false also when it cannot be read.
    static DesktopEntry read(const QString &path, bool *ok = nullptr);

    void setValue(const QString &group, const QString &key, const QString &value);
    QString value(const QString &group, const QString &key) const;
    bool contains(const QString &group, const QString &key) const;
    QStringList groups() const;
    QString text() const;

    // One argument of an Exec line: quoted when it holds a reserved character (blank,
    // quote, $, backslash, …), with '%' written as "%%" so no field code can appear.
    static QString quoteExecArgument(const QString &argument);
    // An Exec value (unescaped) split into its arguments, "%%" read as '%' and field
    // codes such as %F kept as they are; *ok false for an unterminated quote.
    static QStringList splitExec(const QString &exec, bool *ok = nullptr);

    static QString escapeValue(const QString &value);
    static QString unescapeValue(const QString &raw);

private:
    using Entries = QList<QPair<QString, QString>>;
    QList<QPair<QString, Entries>> m_groups;
};
