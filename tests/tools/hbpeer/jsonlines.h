#pragma once

#include <QJsonObject>
#include <QString>

// The output of hb-peer: one compact JSON object a line on stdout, flushed at once,
// with "event" and "t" (wall-clock milliseconds since the epoch, comparable between
// the hosts of one lab) besides the given fields.
namespace JsonLines {

void print(const QString &event, QJsonObject fields = QJsonObject());

} // namespace JsonLines
