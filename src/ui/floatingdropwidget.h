#pragma once

#include "protocol/deviceinfo.h"

#include <QList>
#include <QPoint>
#include <QWidget>

class QLabel;

// A small pill that floats above every window: files and folders dropped on it go to
// the chosen computer without opening the main window. Shows the target, lets the user
// pick it from the computers online, can be dragged anywhere, restores the main window
// on a double-click and hides itself from its menu. Created once, without a parent, by
// the main window, which keeps it told of the computers online and of the selected one.
class FloatingDropWidget : public QWidget
{
    Q_OBJECT
public:
    // A press and release closer than this (horizontal plus vertical distance) is a click.
    static constexpr int ClickDistance = 4;

    explicit FloatingDropWidget(QWidget *parent = nullptr);

    // Keeps the target while a computer with its id is online; a lone computer becomes it.
    void setDevices(const QList<DeviceInfo> &devices);
    void setTargetDevice(const DeviceInfo &device);
    // Shows and raises; the first call places the window near the bottom-right corner.
    void showAtCorner();
    void refreshLabels();
    // The computer menu, run modally; with paths, choosing a computer sends them to it.
    void showDeviceMenu(const QPoint &globalPos, const QStringList &localPaths);

    const QList<DeviceInfo> &devices() const { return m_devices; }
    // An empty id: none chosen.
    const DeviceInfo &targetDevice() const { return m_target; }

Q_SIGNALS:
    void filesDropped(const QStringList &localPaths, const DeviceInfo &targetDevice);
    void restoreMainWindowRequested();
    void hiddenByUser();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    bool hasTarget() const { return !m_target.id.isEmpty(); }
    void setDragHover(bool hover);
    QPoint globalCentre() const;

    QList<DeviceInfo> m_devices;
    DeviceInfo m_target;
    QLabel *m_title = nullptr;
    QLabel *m_status = nullptr;
    bool m_dragHover = false;
    bool m_pressed = false;
    QPoint m_dragOffset;
    QPoint m_pressPos;
    bool m_positioned = false;
};
