#pragma once

// Answers for the modal dialogs that the code under test opens (message boxes, file
// dialogs), handed to ModalAnswer (modalanswer.h), which runs them on the dialog's loop.

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace UiTest {

// What a message box said, and the button that answered it.
struct MessageBoxSeen
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Answers the next message box with button; NoButton closes it as the window's close
// button does (Escape).
inline std::function<void(QWidget *)> answerMessageBox(MessageBoxSeen *seen, QMessageBox::StandardButton button)
{
    return [seen, button](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            modal->close();
            return;
        }
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        seen->buttons = box->standardButtons();
        if (button == QMessageBox::NoButton)
            box->reject();
        else
            box->button(button)->click();
    };
}

// What a file dialog offered.
struct FileDialogSeen
{
    QString caption;
    QStringList nameFilters;
    QStringList proposed; // the selected files when it opened
};

// Accepts the next file dialog with path, or cancels it when path is empty.
inline std::function<void(QWidget *)> answerFileDialog(FileDialogSeen *seen, const QString &path)
{
    return [seen, path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        seen->caption = dialog->windowTitle();
        seen->nameFilters = dialog->nameFilters();
        seen->proposed = dialog->selectedFiles();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog hides it; it checks the name first
    };
}

} // namespace UiTest
