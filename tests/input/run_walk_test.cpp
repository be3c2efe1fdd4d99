// The folder search under the walks: attribute values made up from lstat, and paths of any
// length listed or passed over without harm.

#include "input/run_driver.h"
#include "platform/folder_search.h"
#include "tests/input/run_test_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

std::map<std::string, std::uint32_t> listing(const std::string& folder) {
    std::map<std::string, std::uint32_t> out;
    folder_search search(folder);
    search_entry e;
    while (search.next(e))
        out[e.name] = e.attributes;
    return out;
}

TEST(run_walk_search, AttributeValuesComeFromLstat) {
    temp_dir tmp;
    write_file(tmp / "file", bytes(12, 7));
    write_file(tmp / ".hidden", {});
    write_file(tmp / "ro", {});
    ::chmod((tmp / "ro").c_str(), 0444);
    std::filesystem::create_directory(tmp / "dir");
    std::filesystem::create_directory(tmp / ".hdir");
    std::filesystem::create_symlink(tmp / "file", tmp / "link");
    std::filesystem::create_directory_symlink(tmp / "dir", tmp / ".dirlink");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

    const auto got = listing(tmp.path());
    const std::uint32_t ro = ::geteuid() == 0 ? 32 : 33; // the superuser may write anything
    const std::map<std::string, std::uint32_t> want{
        {".", 18},   {"..", 18},    {"file", 32},   {".hidden", 34},    {"ro", ro},
        {"dir", 16}, {".hdir", 18}, {"link", 1024}, {".dirlink", 1026}, {"fifo", 64},
    };
    EXPECT_EQ(got, want);

    folder_search search(tmp.path());
    search_entry e;
    std::int64_t size = -1;
    while (search.next(e))
        if (e.name == "file") size = e.size;
    EXPECT_EQ(size, 12);
}

// The walks list with fewer lookups: the same names and kinds, the same decision for each
// entry, only the read-only bit (which no decision reads) left out; sizes where asked for.
TEST(run_walk_search, LighterListingsDecideEveryEntryAlike) {
    temp_dir tmp;
    write_file(tmp / "file", bytes(12, 7));
    write_file(tmp / ".hidden", bytes(3, 1));
    write_file(tmp / "ro", {});
    ::chmod((tmp / "ro").c_str(), 0444);
    std::filesystem::create_directory(tmp / "dir");
    std::filesystem::create_directory(tmp / ".hdir");
    std::filesystem::create_symlink(tmp / "file", tmp / "link");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    const auto list = [&](search_detail detail) {
        std::map<std::string, std::pair<entry_kind, std::int64_t>> out;
        std::map<std::string, std::uint32_t> attributes;
        folder_search search(tmp.path(), true, detail);
        search_entry e;
        while (search.next(e)) {
            out[e.name] = {classify(e), e.size};
            attributes[e.name] = e.attributes & ~attr::read_only;
        }
        return std::make_pair(out, attributes);
    };
    const auto full = list(search_detail::attributes);
    const auto sized = list(search_detail::kind_and_size);
    EXPECT_EQ(sized, full);
    auto kinds = list(search_detail::kind);
    EXPECT_EQ(kinds.second, full.second);
    for (auto& [name, decision] : kinds.first) {
        EXPECT_EQ(decision.first, full.first.at(name).first) << name;
        EXPECT_EQ(decision.second, 0) << name;
    }
    EXPECT_EQ(kinds.first.size(), full.first.size());
}

TEST(run_walk_search, FoldersThatCannotBeListedListNothing) {
    temp_dir tmp;
    write_file(tmp / "file", {});
    std::filesystem::create_directory(tmp / "dir");
    std::filesystem::create_directory_symlink(tmp / "dir", tmp / "link");
    const std::string too_long = tmp.path().string() + "/" + std::string(PATH_MAX + 10, 'a');
    for (const std::string& p : {tmp / "missing", tmp / "file", std::string(), too_long}) {
        folder_search s(p);
        search_entry e;
        EXPECT_FALSE(s.ok()) << p.size();
        EXPECT_FALSE(s.next(e));
    }
    EXPECT_TRUE(folder_search(tmp / "link").ok());
    EXPECT_FALSE(folder_search(tmp / "link", false).ok());
}

// A chain of folders with 200-character names below `root`, deeper than any path the system
// accepts. Made, filled and removed relative to open folders, since no full path to the
// bottom works.
class deep_tree {
public:
    static constexpr std::size_t name_length = 200;

    deep_tree(const std::string& root, int levels) : root_(root) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < levels; ++i) {
            ::mkdirat(fd, name().c_str(), 0700);
            const int next = ::openat(fd, name().c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        ::close(fd);
    }
    ~deep_tree() {
        const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        remove_below(fd);
        ::close(fd);
    }

    // Path of the folder at `level` (0 = root).
    std::string folder(int level) const {
        std::string p = root_;
        for (int i = 0; i < level; ++i)
            p += "/" + name();
        return p;
    }
    void put(int level, const std::string& file, const bytes& content) const {
        const int fd = open_level(level);
        const int f = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(f, 0);
        ASSERT_EQ(::write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(f);
        ::close(fd);
    }
    void make_folder(int level, const std::string& sub) const {
        const int fd = open_level(level);
        ::mkdirat(fd, sub.c_str(), 0700);
        ::close(fd);
    }
    static std::string name() { return std::string(name_length, 'd'); }

private:
    int open_level(int level) const {
        int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < level; ++i) {
            const int next = ::openat(fd, name().c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        return fd;
    }
    static void remove_below(int fd) {
        DIR* dir = ::fdopendir(::dup(fd));
        std::vector<std::string> names;
        while (const dirent* d = ::readdir(dir))
            if (std::string_view(d->d_name) != "." && std::string_view(d->d_name) != "..")
                names.emplace_back(d->d_name);
        ::closedir(dir);
        for (const auto& n : names) {
            const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0) {
                remove_below(sub);
                ::close(sub);
                ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
            } else {
                ::unlinkat(fd, n.c_str(), 0);
            }
        }
    }
    std::string root_;
};

using run_walk_paths = run_test;

// Found evidence must not vanish because of where it lies: the walk goes down by descriptor,
// so files below paths longer than the system takes are carved and logged by their full paths.
TEST_F(run_walk_paths, FilesBelowPathsOfAnyLengthAreCarved) {
    const std::string in = mkdir("in");
    // 6 levels: a path of some 1,200 characters, longer than any fixed pattern buffer.
    deep_tree shallow(mkdir("in/a"), 6);
    shallow.put(6, "deep.bin", small_gif(1));
    // 30 levels: some 6,000 characters; the bottom cannot be named as one path.
    deep_tree deep(mkdir("in/b"), 30);
    deep.put(30, "deep.bin", small_gif(2));
    ASSERT_GT(shallow.folder(6).size(), 1000u);
    ASSERT_GT(deep.folder(30).size(), static_cast<std::size_t>(PATH_MAX));
    // Near the limit: a name of the longest length a file system allows makes the path too
    // long, and so does a folder of such a name.
    const std::string root = mkdir("in/c");
    const int step = static_cast<int>(deep_tree::name_length) + 1;
    const int levels = (PATH_MAX - 1 - 7 - static_cast<int>(root.size())) / step;
    deep_tree tree(root, levels);
    const std::string last = tree.folder(levels);
    const std::string long_name(NAME_MAX, 'f');
    ASSERT_GT((last + "/" + long_name).size(), static_cast<std::size_t>(PATH_MAX - 1));
    tree.put(levels, long_name, small_gif(3));
    const std::string long_folder(NAME_MAX, 'g');
    tree.make_folder(levels, long_folder);
    tree.put(levels, long_folder + "/x.bin", small_gif(4));

    for (int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        engine.set_jobs(jobs);
        folder_run(in, tmp / "out");
        EXPECT_TRUE(view.errors.empty());
        EXPECT_EQ(state.total_files, 4);
        EXPECT_EQ(state.found_of(media_type::gif), 4);
        const auto gif_size = static_cast<std::int64_t>(small_gif(1).size());
        EXPECT_EQ(view.progress_max, 4 * gif_size);
        EXPECT_EQ(view.progress_at_statistics, 4 * gif_size);
        std::vector<std::string> sources;
        for (const auto& it : view.items) {
            sources.push_back(it.source);
            EXPECT_EQ(read_file(it.path).size(), small_gif(1).size());
        }
        std::sort(sources.begin(), sources.end());
        std::vector<std::string> want{shallow.folder(6) + "/deep.bin",
                                      deep.folder(30) + "/deep.bin", last + "/" + long_name,
                                      last + "/" + long_folder + "/x.bin"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(sources, want);
        EXPECT_NE(std::find(view.log.begin(), view.log.end(), deep.folder(30) + "/"),
                  view.log.end());
        view.items.clear();
    }
}

} // namespace
} // namespace quarrybin::testing
