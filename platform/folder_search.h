#pragma once
// Folder listings in the form the walks expect: every entry with its name, an attribute
// value and its size. The attribute value is made up from lstat, so that the walks can
// keep their rules in terms of attribute bits.

#include <cstdint>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace quarrybin {

namespace attr {
inline constexpr std::uint32_t read_only = 1;
inline constexpr std::uint32_t hidden = 2;
inline constexpr std::uint32_t system = 4;
inline constexpr std::uint32_t volume_label = 8;
inline constexpr std::uint32_t directory = 16;
inline constexpr std::uint32_t archive = 32;
inline constexpr std::uint32_t device = 64;
inline constexpr std::uint32_t reparse_point = 1024;
} // namespace attr

struct search_entry {
    std::string name; // without the folder
    std::uint32_t attributes = 0;
    std::int64_t size = 0; // bytes; 0 for anything but a regular file
};

struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const file_identity&) const = default;
};

// Attribute value of an entry: folder 16, regular file 32, symbolic link 1024, FIFO, socket
// or device 64; plus 1 when the user may not write it and 2 when its name begins with ".".
std::uint32_t attributes_of(mode_t mode, std::string_view name, bool writable);

// The identity of whatever `path` names, following symbolic links; false when it names
// nothing that can be looked at.
bool identity_of(const std::string& path, file_identity& out);

// How much a listing looks up per entry.
enum class search_detail {
    // The whole attribute value and the size: one lstat and one access check per entry.
    attributes,
    // The kind bits and the hidden bit from the listing itself (a lookup only where the file
    // system does not tell the kind), never the read-only bit; no size. For walks whose rule
    // the read-only bit does not change.
    kind,
    // As `kind`, and the size of each regular file (one lstat each).
    kind_and_size,
};

// One listing of one folder, "." and ".." included, in the order the file system returns
// the entries. Paths of any length are accepted: one that the system cannot open (too long,
// missing, no rights, not a folder) simply lists nothing.
class folder_search {
public:
    // With follow_link false, a folder reached through a symbolic link is not listed.
    explicit folder_search(const std::string& folder, bool follow_link = true,
                           search_detail detail = search_detail::attributes);
    // The folder `name` inside the open folder `parent` (AT_FDCWD for the working folder), so
    // that a folder below a path too long for the system is listed too.
    folder_search(int parent, const std::string& name, bool follow_link, search_detail detail);
    ~folder_search();
    folder_search(const folder_search&) = delete;
    folder_search& operator=(const folder_search&) = delete;

    // Whether the folder could be opened for listing.
    bool ok() const { return dir_ != nullptr; }
    // The errno of the opening when it failed: a walk tells a folder it could not open for
    // want of descriptors, where it passes one by that cannot be opened at all.
    int error() const { return error_; }
    // The open folder, for opening its entries relative to it; valid when ok().
    int fd() const { return fd_; }
    // The listed folder's identity; valid when ok().
    const file_identity& identity() const { return identity_; }
    // The next entry; false when there are no more. An entry that vanished before it could
    // be looked at is left out.
    bool next(search_entry& entry);

private:
    DIR* dir_ = nullptr;
    int fd_ = -1;
    search_detail detail_ = search_detail::attributes;
    int error_ = 0;
    file_identity identity_;
};

} // namespace quarrybin
