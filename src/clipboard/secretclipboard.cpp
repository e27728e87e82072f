/*
 * Puts text on the clipboard with a marker format beside it, and tells from that marker whether
 * clipboard contents are secret.
 */
#include "clipboard/secretclipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

const char SecretClipboard::HintFormat[] = "x-kde-passwordManagerHint";
const char SecretClipboard::HintValue[] = "secret";

void SecretClipboard::setText(const QString &text, QClipboard *clipboard)
{
    if (!clipboard)
        clipboard = QGuiApplication::clipboard();
    auto *mime = new QMimeData;
    mime->setText(text);
    mime->setData(QLatin1String(HintFormat), QByteArray(HintValue));
    clipboard->setMimeData(mime);
}

bool SecretClipboard::isSecret(const QMimeData *mime)
{
    // Null data is not secret; whitespace around the value is ignored.
    return mime && mime->data(QLatin1String(HintFormat)).trimmed() == HintValue;
}
