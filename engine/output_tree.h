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

    // Creates `name` in the folder `dir` for writing (and reading back), replacing whatever
    // entry has that name, except the file `keep` (device, inode): that one is never replaced.
    // -1 on failure.
    static int create(int dir, const char* name, std::pair<dev_t, ino_t> keep);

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

} // namespace quarrybin
