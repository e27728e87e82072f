#pragma once

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>

class QFrame;

// The program's release history, newest first: one card per version with its badge,
// month, optional highlight and tagged entries. The content is built in.
class ChangelogDialog : public QDialog
{
    Q_OBJECT
public:
    using Entry = QPair<QString, QString>; // tag, text (both already translated)

    explicit ChangelogDialog(QWidget *parent = nullptr);

    // Texts arrive translated; the tag colour is chosen against the translated tags.
    static QFrame *createVersionCard(QWidget *parent, const QString &version, const QString &badge, bool isCurrent,
                                     const QString &date, const QString &highlight, const QList<Entry> &entries);
};
