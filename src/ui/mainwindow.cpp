#include "ui/mainwindow.h"

#include <QDebug>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Halcyonbridge"));
    resize(960, 640);
}

MainWindow::~MainWindow() = default;

void MainWindow::handleCommand(const QString &action, const QStringList &paths)
{
    qDebug() << "[MainWindow] command" << action << paths;
}
