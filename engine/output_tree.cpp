#include "engine/output_tree.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quarrybin {
namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens (making it when missing) the folder `name` inside `parent`, refusing links; `made`
// counts a folder made.
int open_child(int parent, const std::string& name, std::uint64_t& made) {
    int fd = ::openat(parent, name.c_str(), dir_flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (::mkdirat(parent, name.c_str(), 0777) == 0)
        ++made;
    else if (errno != EEXIST)
        return -1;
    return ::openat(parent, name.c_str(), dir_flags);
}

} // namespace

output_tree::~output_tree() {
    forget();
    close_forgotten();
}

void output_tree::forget() {
    for (const kept& k : folders_)
        forgotten_.push_back(k.fd);
    folders_.clear();
    if (root_fd_ >= 0) forgotten_.push_back(root_fd_);
    root_fd_ = -1;
    root_.clear();
}

void output_tree::close_forgotten() {
    for (const int fd : forgotten_)
        ::close(fd);
    forgotten_.clear();
}

int output_tree::folder(const std::string& root, std::string_view subfolder) {
    if (root_fd_ < 0 || root != root_) {
        forget();
        std::error_code ec;
        // The root and its parents are the user's own path: created and followed as given.
        if (std::filesystem::create_directories(root.empty() ? std::string("/") : root, ec))
            ++made_;
        root_fd_ = ::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0) return -1;
        root_ = root;
    }
    for (const kept& k : folders_)
        if (k.subfolder == subfolder) return k.fd;

    int fd = ::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0);
    std::size_t at = 0;
    while (fd >= 0 && at < subfolder.size()) {
        const std::size_t slash = subfolder.find('/', at);
        const std::size_t stop = slash == std::string_view::npos ? subfolder.size() : slash;
        if (stop > at) {
            const int child = open_child(fd, std::string(subfolder.substr(at, stop - at)), made_);
            ::close(fd);
            fd = child;
        }
        at = stop + 1;
    }
    if (fd >= 0) folders_.push_back({std::string(subfolder), fd});
    return fd;
}

int output_tree::create(int dir, const char* name, std::pair<dev_t, ino_t> keep) {
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(dir, name, flags, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
        // Something has the name: a file of an earlier run, a link, a FIFO. It is replaced;
        // only the file being carved is kept, whatever name it is reached by.
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == keep.first &&
            st.st_ino == keep.second)
            return -1;
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return -1;
    }
    return -1;
}

} // namespace quarrybin
