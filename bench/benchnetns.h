#pragma once

#include <QList>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

// A benchmark whose servers listen on every IPv4 address runs in a network namespace
// of its own, with only loopback up: it calls this first thing in main().
namespace BenchNetns {

inline bool inPrivateNetwork()
{
    return qEnvironmentVariableIsSet("HB_BENCH_NETNS");
}

// Runs this program again inside a private network namespace; returns only on
// failure. As root the namespace is a plain one (so that the benchmark may still make
// netns labs from inside it); otherwise a user namespace makes it possible.
inline void reenter(char **argv)
{
    setenv("HB_BENCH_NETNS", "1", 1);
    const char *script = "ip link set lo up && exec \"$0\" \"$@\"";
    QList<const char *> args{"unshare"};
    if (::geteuid() != 0)
        args.append("-r");
    args << "-n" << "sh" << "-c" << script;
    for (char **a = argv; *a; ++a)
        args.append(*a);
    args.append(nullptr);
    execvp("unshare", const_cast<char *const *>(args.data()));
    std::perror("unshare");
}

} // namespace BenchNetns
