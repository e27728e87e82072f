/*
 * Stamps an event with its name and time and writes it to stdout as one line, flushed so that a
 * reader on a pipe sees it immediately.
 */
#include "jsonlines.h"

#include <QDateTime>
#include <QJsonDocument>

#include <cstdio>

namespace JsonLines {

void print(const QString &event, QJsonObject fields)
{
    fields.insert(QStringLiteral("event"), event);
    fields.insert(QStringLiteral("t"), QDateTime::currentMSecsSinceEpoch());
    const QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace JsonLines
