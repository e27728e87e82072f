#pragma once

#include <QString>

// Shows a file in the desktop's file manager with the file selected: the file manager's
// org.freedesktop.FileManager1.ShowItems on the session bus, else (no bus, no such
// service, an error or no answer in time) the folder that holds the file, opened with
// the desktop's URL handler. Returns at once; the answer is handled on the event loop.
class FileReveal
{
public:
    static constexpr int ReplyTimeoutMs = 3000;

    static void showInFolder(const QString &path);
};
