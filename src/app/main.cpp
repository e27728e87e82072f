#include <QApplication>

#include "ui/mainwindow.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halcyonbridge"));
    QApplication::setOrganizationName(QStringLiteral("HalcyonbridgeApp"));
    MainWindow *window = new MainWindow;
    window->show();
    const int code = app.exec();
    delete window;
    return code;
}
