#pragma once

#include <functional>

// The threads that every connection's sealing and opening of frames share: a few, so
// that a sealed transfer has several cores while the socket, the disk and the file's
// digest keep theirs. Jobs given to them must not block.
class FrameWorkers
{
public:
    static int count();
    static void start(std::function<void()> job);
};
