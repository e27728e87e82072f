#include "app/startuplog.h"

#include "platform/crashhandler.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>

namespace {

QBasicMutex g_logMutex;
// A message raised while a line is being written (by the file layer) is dropped rather
// than re-entering the writer.
thread_local bool t_writing = false;

QString levelWord(QtMsgType type)
{
    switch (type) {
    case QtInfoMsg: return QStringLiteral("INFO");
    case QtWarningMsg: return QStringLiteral("WARNING");
    case QtCriticalMsg: return QStringLiteral("CRITICAL");
    case QtFatalMsg: return QStringLiteral("FATAL");
    case QtDebugMsg:
    default: return QStringLiteral("DEBUG");
    }
}

} // namespace

void writeStartupLog(const QString &text)
{
    if (t_writing)
        return;
    t_writing = true;
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray line = (now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) + QLatin1Char(' ')
                             + text + QStringLiteral("\r\n")).toUtf8();
    CrashHandler::setLocalTimeOffset(now.offsetFromUtc());
    {
        QMutexLocker locker(&g_logMutex);
        QFile file(QStringLiteral("startup.log"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write(line);
    }
    t_writing = false;
}

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    writeStartupLog(QStringLiteral("[%1] %2").arg(levelWord(type), message));
}
