#include "platform/folder_search.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quarrybin {

std::uint32_t attributes_of(mode_t mode, std::string_view name, bool writable) {
    std::uint32_t value = 0;
    if (S_ISDIR(mode))
        value = attr::directory;
    else if (S_ISREG(mode))
        value = attr::archive;
    else if (S_ISLNK(mode))
        value = attr::reparse_point;
    else
        value = attr::device;
    if (!writable) value |= attr::read_only;
    if (!name.empty() && name.front() == '.') value |= attr::hidden;
    return value;
}

bool identity_of(const std::string& path, file_identity& out) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    out = {st.st_dev, st.st_ino};
    return true;
}

folder_search::folder_search(const std::string& folder, bool follow_link, search_detail detail)
    : folder_search(AT_FDCWD, folder, follow_link, detail) {}

folder_search::folder_search(int parent, const std::string& folder, bool follow_link,
                             search_detail detail)
    : detail_(detail) {
    if (folder.empty()) {
        error_ = ENOENT;
        return;
    }
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!follow_link) flags |= O_NOFOLLOW;
    // The name goes to the system as it is: there is no buffer of ours to overrun, and a
    // path the system finds too long fails here like any folder that cannot be listed.
    const int fd = ::openat(parent, folder.c_str(), flags);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    struct stat st {};
    DIR* dir = ::fstat(fd, &st) == 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        error_ = errno;
        ::close(fd);
        return;
    }
    identity_ = {st.st_dev, st.st_ino};
    dir_ = dir;
    fd_ = fd;
}

folder_search::~folder_search() {
    if (dir_ != nullptr) ::closedir(dir_);
}

namespace {

// The file type bits for a kind the listing reports, or 0 when it does not know.
mode_t mode_of(unsigned char type) {
    switch (type) {
    case DT_DIR:
        return S_IFDIR;
    case DT_REG:
        return S_IFREG;
    case DT_LNK:
        return S_IFLNK;
    case DT_FIFO:
        return S_IFIFO;
    case DT_SOCK:
        return S_IFSOCK;
    case DT_CHR:
        return S_IFCHR;
    case DT_BLK:
        return S_IFBLK;
    default:
        return 0;
    }
}

} // namespace

bool folder_search::next(search_entry& entry) {
    if (dir_ == nullptr) return false;
    const int fd = fd_;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir_);
        if (d == nullptr) return false;
        const std::string_view listed(d->d_name);
        if (detail_ != search_detail::attributes) {
            mode_t mode = mode_of(d->d_type);
            std::int64_t size = 0;
            if (mode == 0 || (S_ISREG(mode) && detail_ == search_detail::kind_and_size)) {
                struct stat st {};
                if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                mode = st.st_mode;
                if (S_ISREG(mode)) size = static_cast<std::int64_t>(st.st_size);
            }
            entry.name.assign(listed);
            entry.attributes = attributes_of(mode, listed, true);
            entry.size = size;
            return true;
        }
        struct stat st {};
        // Relative to the open folder, so the length of the folder's own path never matters.
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string_view name(d->d_name);
        // A link's own rights say nothing; asking through it would judge its target.
        const bool writable =
            S_ISLNK(st.st_mode) || ::faccessat(fd, d->d_name, W_OK, AT_EACCESS) == 0;
        entry.name.assign(name);
        entry.attributes = attributes_of(st.st_mode, name, writable);
        entry.size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
        return true;
    }
}

} // namespace quarrybin
