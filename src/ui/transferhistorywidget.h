#pragma once

#include "transfer/transferrecord.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;
class TransferHistoryManager;

// The history tab: the records of the history store as a tree (one row per transfer,
// one child row per file), narrowed by a search text and two filters, sorted by a
// header click, with a summary line and row actions (open the folder, send again,
// remove, reveal a file). Keeps no copy of the history: rebuilt from the store on every
// change.
class TransferHistoryWidget : public QWidget
{
    Q_OBJECT
public:
    enum Column { TimeColumn, PeerColumn, ContentColumn, SizeColumn, SpeedColumn, StatusColumn, ActionColumn, ColumnCount };

    // On the process-wide store.
    explicit TransferHistoryWidget(QWidget *parent = nullptr);
    explicit TransferHistoryWidget(TransferHistoryManager *history, QWidget *parent = nullptr);

    // Whether a sorts before b by that column in that order (ties: neither).
    static bool compareRecords(const TransferRecord &a, const TransferRecord &b, int column, Qt::SortOrder order);
    // Offers the send's files that still exist for sending again.
    void retransferRecord(const TransferRecord &record);

    int sortColumn() const { return m_sortColumn; }
    Qt::SortOrder sortOrder() const { return m_sortOrder; }

public Q_SLOTS:
    void refreshList();
    void onSearchTextChanged(const QString &text);
    void onFilterChanged();
    void onClearAllClicked();

Q_SIGNALS:
    void retransferFilesRequested(const QStringList &filePaths);

private:
    QWidget *buildTopCard();
    QWidget *buildTableCard();
    QWidget *buildEmptyPanel(QWidget *parent);
    void onHeaderClicked(int section);
    bool passesFilters(const TransferRecord &record, const QString &search) const;
    void addRecordRow(const TransferRecord &record);
    QWidget *rowActions(const TransferRecord &record);
    QWidget *locateAction(const QString &location);

    TransferHistoryManager *const m_history;
    int m_sortColumn = TimeColumn;
    Qt::SortOrder m_sortOrder = Qt::DescendingOrder;

    QLineEdit *m_search = nullptr;
    QComboBox *m_directionFilter = nullptr;
    QComboBox *m_statusFilter = nullptr;
    QLabel *m_summary = nullptr;
    QTreeWidget *m_tree = nullptr;
    QWidget *m_emptyPanel = nullptr;
};
