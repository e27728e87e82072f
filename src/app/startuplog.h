#pragma once

#include <QString>
#include <QtGlobal>

// The start-up log "startup.log" in the working directory: one line per entry,
// "yyyy-MM-dd hh:mm:ss.zzz <text>" in local time, UTF-8, CR LF. The file is opened for
// each line and closed after it, and never truncated. Lines may come from any thread:
// one lock serialises them. Failures are silent.
void writeStartupLog(const QString &text);

// Qt message handler that sends every message to the start-up log as "[LEVEL] message"
// (DEBUG, INFO, WARNING, CRITICAL, FATAL); nothing goes to the console.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
