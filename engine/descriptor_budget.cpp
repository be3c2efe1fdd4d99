#include "engine/descriptor_budget.h"

#include "engine/media_type.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>

namespace quarrybin {
namespace {

// Files ahead for each worker when descriptors are plenty: enough to keep it reading while
// the committer copies, few enough that what waits stays small.
constexpr std::size_t files_per_job = 48;

// Beside the walk and the files read ahead: the output root, its type folders and the two
// more a type folder is opened and first looked at through; an item file on every writer
// and on the committer; and a few the program opens now and then (the report, the errors
// kept for the summary, a library being loaded).
std::size_t kept_aside(int writers) {
    return 1 + media_type_count + 2 + static_cast<std::size_t>(std::max(writers, 0)) + 1 + 8;
}

} // namespace

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::size_t{1} << 16;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is more than the system gives one process: its own ceiling
        // is then what can be had.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            std::ifstream in("/proc/sys/fs/nr_open");
            rlim_t ceiling = 0;
            if (in >> ceiling && ceiling > limit.rlim_cur) {
                raised.rlim_cur = ceiling;
                ::setrlimit(RLIMIT_NOFILE, &raised);
            }
        }
    }
    return descriptor_limit();
}

std::size_t descriptors_open() {
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        std::size_t n = 0;
        while (const dirent* d = ::readdir(dir))
            if (d->d_name[0] != '.') ++n;
        ::closedir(dir);
        return n - 1; // the listing's own
    }
    // Without /proc: asked one by one, as far as a program's own would reach.
    const std::size_t most = std::min<std::size_t>(descriptor_limit(), 4096);
    std::size_t n = 0;
    for (std::size_t fd = 0; fd < most; ++fd)
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
    return n;
}

descriptor_budget budget_descriptors(std::size_t limit, std::size_t open, int jobs, int writers) {
    jobs = std::max(jobs, 1);
    descriptor_budget b;
    b.limit = limit;
    const std::size_t kept = open + kept_aside(writers);
    const std::size_t free = limit > kept ? limit - kept : 0;
    // A third for the folders: the walk's way down and what it has listed ahead.
    b.folders = free / 3;
    // The rest for files, two descriptors each: a file waiting keeps its folder open, and in
    // a tree of one file a folder, after the walk has left it, that folder is the file's own.
    b.files = std::min((free - b.folders) / 2, files_per_job * static_cast<std::size_t>(jobs));
    // A worker reads one file while the one it read before waits to be committed.
    b.jobs =
        static_cast<int>(std::clamp<std::size_t>(b.files / 2, 1, static_cast<std::size_t>(jobs)));
    return b;
}

} // namespace quarrybin
