#pragma once

#include <QStringList>

// "hb-peer web": the phone web server, headless. args are the words after "web".
int runWebCommand(const QStringList &args);
// The usage lines of the web command, for hb-peer --help.
QString webCommandHelp();
