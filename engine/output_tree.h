#pragma once
// Where item files are created. Below the output root nothing is followed: type folders are
// made and opened relative to the root's descriptor, items relative to their folder's, and an
// existing entry at an item's name is replaced, never written through. So a link planted in
// the output tree cannot send a write anywhere else.

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quarrybin {

class output_tree {
public:
    output_tree() = default;
    ~output_tree();
    output_tree(const output_tree&) = delete;
    output_tree& operator=(const output_tree&) = delete;

    // The descriptor of root + subfolder ("/riff/avi/"), made with its parents when missing.
    // The root itself is the user's choice and may be a link; it is opened once and kept while
    // `root` stays the same. -1 when a folder cannot be made or a part below the root is not a
    // real folder. Kept until forget() or a change of root.
    int folder(const std::string& root, std::string_view subfolder);
    // Drops the kept descriptors, so that the next folder() looks again (after a failed create:
    // the folder may have been removed meanwhile). Items still being written in them keep
    // them open until close_forgotten().
    void forget();
    void close_forgotten();

    // An item file being written: open for writing and reading back, and without a name of its
    // own until publish().
    struct item_file {
        int fd = -1;
        char temp[48] = {}; // its hidden name where the folder has no unnamed files, else empty
    };
    // Opens a new item file in the folder `dir`; false (errno set) when it cannot be made.
    static bool open_item(int dir, item_file& file);
    // Gives the whole item `file` the name `name` in `dir` and closes it, replacing whatever
    // entry has that name, except the file `keep` (device, inode): that one is never replaced.
    // False (errno set) when it cannot be named; nothing of it is left then.
    static bool publish(int dir, item_file& file, const char* name, std::pair<dev_t, ino_t> keep);
    // Closes an item file that is not to be kept, leaving nothing of it behind.
    static void discard(int dir, item_file& file);
    // The hidden names of items being written where unnamed files cannot be had, and whether
    // `name` is one left by a process that has ended.
    static bool is_stale_temp(std::string_view name);
    // Tests force the hidden-name way, which FAT and exFAT take, on any file system.
    static void set_unnamed_files(bool allowed);

    // How many folders this tree has made: whoever remembers what the output tree holds
    // knows by it when to look again.
    std::uint64_t folders_made() const { return made_; }

private:
    struct kept {
        std::string subfolder;
        int fd;
    };
    std::string root_;
    int root_fd_ = -1;
    std::vector<kept> folders_;
    std::vector<int> forgotten_;
    std::uint64_t made_ = 0;
};

// Whether `root` holds items of an earlier run: a file in one of the kinds' folders.
bool holds_items(const std::string& root);
// The folder below `root` for a run that leaves root's items alone: "/run-N" with the least
// N from 2 on that names nothing in root yet.
std::string new_run_folder(const std::string& root);
// Why no item could be written below `root`, made with its parents when missing: it cannot
// be made, is no folder, cannot be written or has no room left. Empty when it can.
std::string output_refusal(const std::string& root);
// Free bytes below which an output folder counts as full before the run.
inline constexpr std::int64_t least_output_room = std::int64_t{64} << 10;

} // namespace quarrybin
