#pragma once

#include "protocol/deviceinfo.h"

#include <QMap>
#include <QWidget>

class QListWidget;
class QListWidgetItem;

// The computers files can be sent to: one row per peer, whether discovery found it, it
// pinged us or the user typed its address. A discovered entry takes the place of a typed
// one for the same address and port, and a peer that restarted (new device id, same
// address and port) takes over its old row. Holds no network logic: the main window
// feeds it records and reacts to its signals.
class DeviceListWidget : public QWidget
{
    Q_OBJECT
public:
    explicit DeviceListWidget(QWidget *parent = nullptr);

    // Inserts or refreshes the row of this peer; a record without an address is ignored.
    void addOrUpdateDevice(const DeviceInfo &device);
    void removeDevice(const QString &id);
    // The selected row's record; a default record when no row is selected.
    DeviceInfo selectedDevice() const;
    bool hasSelection() const;
    // The list while it has rows, else the searching panel.
    void updateEmptyState();

Q_SIGNALS:
    void selectedDeviceChanged(const DeviceInfo &device);
    void refreshRequested();
    void manualAddRequested(const QString &ip);

private Q_SLOTS:
    void onItemSelectionChanged();
    void onManualAddClicked();

private:
    QWidget *buildHeader();
    QWidget *buildEmptyPanel();
    void removeRow(int row);
    QListWidgetItem *selectedItem() const;
    DeviceInfo recordOf(const QListWidgetItem *item) const;
    void present(QListWidgetItem *item, const DeviceInfo &device) const;

    QListWidget *m_list = nullptr;
    QWidget *m_emptyWidget = nullptr;
    QMap<QString, DeviceInfo> m_records; // by device id; exactly the listed ids
};
