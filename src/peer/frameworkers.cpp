/*
 * Hands each job to one thread pool that is built on first use, and names a pool thread when it
 * runs its first job.
 */
#include "peer/frameworkers.h"

#include <QThread>
#include <QThreadPool>

#include "platform/threadname.h"

namespace {
QThreadPool *pool()
{
    static QThreadPool *workers = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(FrameWorkers::count());
        p->setExpiryTimeout(60000);
        return p;
    }();
    return workers;
}
} // namespace

int FrameWorkers::count()
{
    // 5 cores give 3 threads and 16 give 4; 2 cores or fewer still give 2.
    return qBound(2, QThread::idealThreadCount() - 2, 4);
}

void FrameWorkers::start(std::function<void()> job)
{
    pool()->start([job = std::move(job)] {
        static thread_local bool named = false; // once per pool thread, not per frame
        if (!named) {
            ThreadName::setCurrent("hb-frames");
            named = true;
        }
        job();
    });
}
