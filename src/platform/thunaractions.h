#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The user's Thunar custom actions file (uca.xml). Our actions are spliced into the
// text or cut out of it, so everything else in the file stays byte for byte as the
// user (or Thunar) left it.
namespace ThunarActions {

struct Action
{
    QString uniqueId;
    QString name;
    QString icon;
    QString command;     // Thunar expands %F/%f and runs the result as a shell-like argv
    QString description;
    bool directoriesOnly = false;
};

// Removes every action whose unique-id is in ownIds, then appends add. Touches the
// file only when it is a regular file (no symlink), UTF-8, well-formed, with the root
// element <actions>; returns false, file unchanged, otherwise or when writing fails.
bool update(const QString &path, const QStringList &ownIds, const QList<Action> &add);

// The unique-ids of the actions in the file; empty when it cannot be read as above.
QStringList actionIds(const QString &path);

} // namespace ThunarActions
