#pragma once

// Names the calling thread as tools show it (top -H, perf, gdb): at most 15 bytes.
namespace ThreadName {
void setCurrent(const char *name);
}
