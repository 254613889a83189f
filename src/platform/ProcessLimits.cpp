/*
 * Sets two process-wide attributes, the soft open-file limit and the umask, which threads share
 * and child processes inherit.
 */
#include "platform/ProcessLimits.h"

#include <sys/resource.h>
#include <sys/stat.h>

void RaiseOpenFileLimit() {
    rlimit Limit{};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
        Limit.rlim_cur = Limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &Limit);
    }
}

void KeepNewFilesFromOthers() {
    ::umask(007);
}
