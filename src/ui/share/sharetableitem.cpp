/*
 * Compares two cells of one column for QTableWidget's sort, settling folder against file before
 * any number or text is looked at.
 */
#include "ui/share/sharetableitem.h"

#include <QHeaderView>
#include <QTableWidget>

ShareTableItem::ShareTableItem(const QString &text, int sortKind, bool isDir, qint64 sortValue)
    : QTableWidgetItem(text)
    , m_sortKind(sortKind)
    , m_isDir(isDir)
    , m_sortValue(sortValue)
{
}

bool ShareTableItem::operator<(const QTableWidgetItem &other) const
{
    const auto *that = dynamic_cast<const ShareTableItem *>(&other);
    if (!that)
        return QTableWidgetItem::operator<(other);
    if (m_isDir == that->m_isDir) {
        if (m_sortKind == SizeKind || m_sortKind == TimeKind)
            return m_sortValue < that->m_sortValue;
        return text().compare(that->text(), Qt::CaseInsensitive) < 0;
    }
    // The view reverses the comparison when sorting down; folders stay on top anyway.
    const QTableWidget *table = tableWidget();
    const bool descending = table && table->horizontalHeader()->isSortIndicatorShown()
                            && table->horizontalHeader()->sortIndicatorOrder() == Qt::DescendingOrder;
    // Sorting down, the view asks whether the right cell is less than the left. File against
    // folder gives true here, so the folder still comes first.
    return descending ? !m_isDir : m_isDir;
}
