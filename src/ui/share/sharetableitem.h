#pragma once

#include <QTableWidgetItem>

// A cell of the remote detail table. Folders (and shares) stay above files in both
// sort directions; the size and time columns sort by their numbers, the others by
// their texts ignoring case.
class ShareTableItem : public QTableWidgetItem
{
public:
    enum SortKind { NameKind = 0, SizeKind = 1, TimeKind = 2, TypeKind = 3 };

    ShareTableItem(const QString &text, int sortKind, bool isDir, qint64 sortValue);

    bool operator<(const QTableWidgetItem &other) const override;

    int sortKind() const { return m_sortKind; }
    bool isDir() const { return m_isDir; }
    qint64 sortValue() const { return m_sortValue; }

private:
    int m_sortKind;
    bool m_isDir;
    qint64 m_sortValue;
};
