#pragma once

#include <QString>

class QClipboard;
class QMimeData;

// Clipboard contents marked secret the way desktop clipboard managers expect
// ("x-kde-passwordManagerHint: secret"): managers keep no history of them and the
// clipboard sync never sends them to peers. For links that carry a share password.
class SecretClipboard
{
public:
    static const char HintFormat[];
    static const char HintValue[];

    // Puts text on the clipboard (null: the application's) marked secret.
    static void setText(const QString &text, QClipboard *clipboard = nullptr);
    static bool isSecret(const QMimeData *mime);
};
