/*
 * Sets the calling thread's name through pthreads on Linux; elsewhere the call does nothing.
 */
#include "platform/threadname.h"

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <pthread.h>
#endif

namespace ThreadName {

void setCurrent(const char *name)
{
#ifdef Q_OS_LINUX
    pthread_setname_np(pthread_self(), name);
#else
    Q_UNUSED(name);
#endif
}

} // namespace ThreadName
