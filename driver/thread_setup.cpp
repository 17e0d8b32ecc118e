// Setup of the two streaming threads: a name for debuggers and tools, and
// the highest normal priority where the system allows it (where it does not,
// they run at the default one).
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "device.h"

void tarvik_raise_thread_priority(void)
{
#if defined(__linux__)
    // On Linux a nice value applies to one thread when given its thread id.
    const id_t tid = (id_t)syscall(SYS_gettid);
    (void)setpriority(PRIO_PROCESS, tid, -10);
#endif
}

void tarvik_name_thread(const char *name)
{
#if defined(__linux__)
    (void)pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}
