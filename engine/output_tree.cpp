#include "engine/output_tree.h"

#include "engine/media_type.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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

constexpr int item_flags = O_RDWR | O_CLOEXEC | O_NOCTTY;
constexpr std::string_view temp_prefix = ".quarrybin-";
constexpr std::string_view temp_suffix = ".partial";

std::atomic<bool> unnamed_allowed{true};
// How an unnamed file is linked in: by its descriptor (which needs the right to look up any
// file, as root has), through /proc, or not at all (hidden names then). Known before the first
// item is made, so that no item is made in a way that cannot be named.
enum class link_by { descriptor, proc, none };

link_by how_to_link() {
    static const link_by way = [] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (::syscall(SYS_capget, &header, caps) == 0 &&
            (caps[CAP_DAC_READ_SEARCH / 32].effective & (1u << (CAP_DAC_READ_SEARCH % 32))) != 0)
            return link_by::descriptor;
        return ::access("/proc/self/fd", X_OK) == 0 ? link_by::proc : link_by::none;
    }();
    return way;
}

std::atomic<unsigned long> temp_serial{0};

int link_unnamed(int fd, int dir, const char* name) {
    if (how_to_link() == link_by::descriptor) return ::linkat(fd, "", dir, name, AT_EMPTY_PATH);
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW);
}

// Removes the hidden names that killed runs left in the folder `fd`.
void remove_stale_temps(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return;
    }
    while (const dirent* d = ::readdir(dir))
        if (output_tree::is_stale_temp(d->d_name)) ::unlinkat(fd, d->d_name, 0);
    ::closedir(dir);
}

// Whether items in the folder `fd` are written under hidden names, as open_item finds it;
// where they are, names left by a killed run are cleared away first.
void look_at_new_folder(int fd) {
    if (unnamed_allowed.load(std::memory_order_relaxed) && how_to_link() != link_by::none) {
        const int probe = ::openat(fd, ".", O_TMPFILE | item_flags, 0666);
        if (probe >= 0) {
            ::close(probe);
            return;
        }
    }
    remove_stale_temps(fd);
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
    if (fd >= 0) {
        look_at_new_folder(fd);
        folders_.push_back({std::string(subfolder), fd});
    }
    return fd;
}

bool output_tree::open_item(int dir, item_file& file) {
    file.temp[0] = '\0';
    if (unnamed_allowed.load(std::memory_order_relaxed) && how_to_link() != link_by::none) {
        file.fd = ::openat(dir, ".", O_TMPFILE | item_flags, 0666);
        // Otherwise the named way's failure, where it fails too, says best what is wrong (a
        // folder removed meanwhile refuses unnamed files with EPERM).
        if (file.fd >= 0) return true;
    }
    // A hidden name of this process alone: the process id tells a later run whether it is
    // still being written.
    std::snprintf(file.temp, sizeof file.temp, "%.*s%ld-%lu%.*s", int(temp_prefix.size()),
                  temp_prefix.data(), static_cast<long>(::getpid()),
                  temp_serial.fetch_add(1, std::memory_order_relaxed), int(temp_suffix.size()),
                  temp_suffix.data());
    file.fd = ::openat(dir, file.temp, O_CREAT | O_EXCL | O_NOFOLLOW | item_flags, 0666);
    if (file.fd < 0) file.temp[0] = '\0';
    return file.fd >= 0;
}

bool output_tree::publish(int dir, item_file& file, const char* name,
                          std::pair<dev_t, ino_t> keep) {
    const bool named = file.temp[0] != '\0';
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A name that is taken is replaced only now, when its successor is whole. Renaming
        // replaces at once; linking needs the old entry gone first.
        if (named) {
            struct stat st {};
            if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == keep.first &&
                st.st_ino == keep.second)
                break;
            if (::renameat(dir, file.temp, dir, name) != 0) break;
        } else if (link_unnamed(file.fd, dir, name) != 0) {
            if (errno != EEXIST) break;
            // Something has the name: a file of an earlier run, a link, a FIFO. Only the file
            // being carved is kept, whatever name it is reached by.
            struct stat st {};
            if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == keep.first &&
                st.st_ino == keep.second)
                break;
            if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) break;
            continue;
        }
        file.temp[0] = '\0';
        if (::close(std::exchange(file.fd, -1)) != 0) {
            // The last writes may not have reached the file after all.
            const int err = errno;
            ::unlinkat(dir, name, 0);
            errno = err;
            return false;
        }
        return true;
    }
    const int err = errno;
    discard(dir, file);
    errno = err;
    return false;
}

void output_tree::discard(int dir, item_file& file) {
    if (file.fd >= 0) ::close(std::exchange(file.fd, -1));
    if (file.temp[0] != '\0') ::unlinkat(dir, file.temp, 0);
    file.temp[0] = '\0';
}

bool output_tree::is_stale_temp(std::string_view name) {
    if (!name.starts_with(temp_prefix) || !name.ends_with(temp_suffix)) return false;
    name.remove_prefix(temp_prefix.size());
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos) return false;
    long pid = 0;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9' || pid > (1L << 40)) return false;
        pid = pid * 10 + (c - '0');
    }
    // One of ours, or of another process still writing it, stays.
    if (pid == static_cast<long>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void output_tree::set_unnamed_files(bool allowed) {
    unnamed_allowed.store(allowed, std::memory_order_relaxed);
}

bool holds_items(const std::string& root) {
    for (const auto& kind : media_table) {
        if (kind.subfolder.empty()) continue;
        const std::string folder = root + std::string(kind.subfolder);
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) continue;
        bool found = false;
        while (const dirent* d = ::readdir(dir)) {
            // Hidden names are items still being written, or left by a run that was killed.
            if (d->d_name[0] == '.') continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                found = true;
                break;
            }
        }
        ::closedir(dir);
        if (found) return true;
    }
    return false;
}

std::string new_run_folder(const std::string& root) {
    for (int n = 2;; ++n) {
        const std::string name = "/run-" + std::to_string(n);
        struct stat st {};
        if (::lstat((root + name).c_str(), &st) != 0 && errno == ENOENT) return name;
    }
}

std::string output_refusal(const std::string& root) {
    const auto said = [&](const char* what, int error) {
        return std::string(what) + root + ": " + std::strerror(error);
    };
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return said("Cannot make the output folder ", ec.value());
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return said("Cannot open the output folder ", errno);
    // A file made and dropped at once: the bits of the folder do not tell for root, a
    // read-only mount does not show in them at all.
    int probe = ::openat(fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0 && errno != EROFS && errno != EACCES && errno != EPERM) {
        char name[64];
        std::snprintf(name, sizeof name, ".quarrybin-probe-%ld", static_cast<long>(::getpid()));
        probe = ::openat(fd, name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (probe >= 0) ::unlinkat(fd, name, 0);
    }
    const int error = errno;
    if (probe >= 0) ::close(probe);
    struct statvfs vfs {};
    const bool measured = ::fstatvfs(fd, &vfs) == 0;
    ::close(fd);
    if (probe < 0) return said("Cannot write to the output folder ", error);
    if (measured &&
        static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize) <
            least_output_room)
        return "No room in the output folder " + root;
    return {};
}

} // namespace quarrybin
