// Whole runs under faults: odd entries in the tree, files that change while they are scanned,
// and an output that fills up. Each run must finish, say what failed, and leave every item it
// reports written complete.

#include "tests/input/run_test_tree.h"

#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

using run_faults = run_test;

bool make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::copy(path.begin(), path.end(), addr.sun_path);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void expect_items_whole(const recording_view& view) {
    for (const auto& item : view.items) {
        const bytes source = read_file(item.source);
        EXPECT_EQ(read_file(item.path), slice(source, static_cast<std::size_t>(item.start),
                                              static_cast<std::size_t>(item.end)))
            << item.path;
    }
}

TEST_F(run_faults, OddEntriesArePassedOverAndTheRunFinishes) {
    const std::string in = mkdir("in");
    const std::string a = file("in/a.bin", small_gif(1));
    ASSERT_EQ(::mkfifo((in + "/fifo").c_str(), 0600), 0);
    ASSERT_TRUE(make_socket(in + "/sock"));
    std::filesystem::create_symlink(in + "/gone", in + "/dangling");
    std::filesystem::create_directory_symlink(in, in + "/loop");
    const bool device = ::mknod((in + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

    EXPECT_EQ(folder_run(in, tmp / "out"), run_outcome::finished);
    EXPECT_EQ(state.total_files, 1);
    EXPECT_EQ(state.found_of(media_type::gif), 1);
    EXPECT_TRUE(view.errors.empty());
    EXPECT_EQ(view.progress_at_statistics, size_of(a)); // the bar ends full
    EXPECT_EQ(view.progress_max, size_of(a));
    if (!device) GTEST_SKIP() << "no device node could be made here; the rest passed";
}

TEST_F(run_faults, FileThatGrowsWhileScannedIsScannedAtItsSizeWhenOpened) {
    const std::string in = mkdir("in");
    bytes content = cat({small_gif(1), inert_noise(200000, 2)});
    const std::string grows = file("in/grows.bin", content);
    // After the first block, a second GIF is appended past the size taken at opening.
    view.on_pump = [&, blocks = 0]() mutable {
        if (view.status != grows || ++blocks != 2) return;
        std::ofstream(grows, std::ios::binary | std::ios::app)
            << "GIF89a" << std::string(30, 'x') << std::string(1, '\0') << ";";
    };
    folder_run(in, tmp / "out");
    EXPECT_EQ(state.found_of(media_type::gif), 1);
    EXPECT_EQ(view.progress_at_statistics, static_cast<std::int64_t>(content.size()));
    expect_items_whole(view);
}

TEST_F(run_faults, FullOutputEndsTheRunWithOneMessageAndLeavesOnlyWholeItems) {
    const std::string out = mkdir("out");
    const small_tmpfs disk(out, "256k");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();

    // Twenty 40 KiB GIFs: the first few fit, the rest find the disk full.
    mkdir("in");
    bytes content;
    for (std::uint32_t i = 0; i < 20; ++i)
        content = cat({content, ascii("GIF89a"), inert_noise(40 * 1024, i), bytes{0x00, 0x3B}});
    file("in/big.bin", content);
    EXPECT_EQ(folder_run(tmp / "in", out), run_outcome::finished);

    // The first item that finds no room ends the run: no message per item after it.
    EXPECT_LT(state.found_of(media_type::gif), 20);
    EXPECT_GE(view.items.size(), 3u);
    EXPECT_TRUE(view.errors.empty());
    EXPECT_EQ(view.failures,
              (std::vector<std::string>{
                  "Output disk is full: " + std::to_string(view.items.size()) + " items written"}));
    expect_items_whole(view);
    // Nothing but the items shown is left, not even under a hidden name.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out))
        files += e.is_regular_file();
    EXPECT_EQ(files, view.items.size());
    EXPECT_EQ(view.statistics_shown, 1);
    EXPECT_EQ(view.start_caption, "Start");
}

} // namespace
} // namespace quarrybin::testing
