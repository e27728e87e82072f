#pragma once

#include "app/applook.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <QtTest>

// Widget tests: the program's own font and style sheet, and screenshots of the states a
// test reaches, kept in <build>/test-artifacts/ui/ for a person to look at.
namespace UiTest {

// Call once, before the widgets under test are created.
inline void applyAppLook()
{
    QApplication::setFont(AppLook::applicationFont());
    qApp->setStyleSheet(AppLook::styleSheet());
}

inline QString artifactDir()
{
    const QString binary = qEnvironmentVariable("HB_BINARY_DIR");
    const QString dir = (binary.isEmpty() ? QDir::currentPath() : binary) + QStringLiteral("/test-artifacts/ui");
    QDir().mkpath(dir);
    return dir;
}

// Shows the widget (when it is not shown yet), lets it lay out and paint, and writes
// <name>.png; returns the file's path, empty when it could not be written.
inline QString saveScreenshot(QWidget *widget, const QString &name)
{
    if (!widget->isVisible()) {
        widget->show();
        if (!QTest::qWaitForWindowExposed(widget->window()))
            return {};
    }
    QCoreApplication::processEvents();
    const QString path = artifactDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    return widget->grab().save(path) ? path : QString();
}

} // namespace UiTest
