// quarrybin-carve stopped by a signal in the middle of writing a large item, or by the reader
// of its standard output going away.

#include "tests/cli/carve_runner.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace quarrybin::testing {
namespace {

// Whether `path` holds the item whole: the size, the header and zeros up to the end.
bool whole_big_bmp(const std::string& path) {
    if (std::filesystem::file_size(path) != big_item) return false;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bytes head(64);
    bool ok = ::pread(fd, head.data(), head.size(), 0) == 64 && head[0] == 'B' && head[1] == 'M' &&
              head[14] == 0x28;
    bytes tail(4096, 1);
    ok = ok && ::pread(fd, tail.data(), tail.size(), big_item - tail.size()) == 4096 &&
         std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; });
    ::close(fd);
    return ok;
}

TEST(cli_stop, ASignalEndsTheRunAsAFinishedOneWithoutAPartialItem) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    std::filesystem::create_directory(tmp / "in");
    write_big_bmp(tmp / "in/big.bin");
    const struct {
        int sig;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        std::filesystem::remove_all(tmp / "out");
        const pid_t pid =
            start_carve({"--types", "bmp", "--json", "--log", "--report", "r.txt", "in", "out"},
                        root, tmp / "stdout", tmp / "stderr");
        const bool started = wait_for_item_in_flight(pid, tmp / "out/bmp");
        ::kill(pid, c.sig);
        EXPECT_EQ(exit_status_of(pid), c.status);
        ASSERT_TRUE(started);

        // Whatever is left in the type folder is whole; nothing half-written stays.
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(tmp / "out/bmp")) {
            ++files;
            EXPECT_EQ(entry.path().filename(), "1.bmp");
            EXPECT_TRUE(whole_big_bmp(entry.path())) << entry.path();
        }
        EXPECT_LE(files, 1u);

        const QJsonObject j = json_of(text_of(tmp / "stdout"));
        EXPECT_EQ(j.value("interrupted"), QJsonValue(true));
        EXPECT_EQ(j.value("total_files").toInt(-1), 1);
        // An item is listed exactly when its file was kept.
        EXPECT_EQ(j.value("items").toArray().size(), static_cast<qsizetype>(files));
        EXPECT_TRUE(exists(tmp / "r.txt"));
        EXPECT_EQ(text_of(tmp / "stderr").find("Error"), std::string::npos)
            << text_of(tmp / "stderr");
    }
}

TEST(cli_stop, ASecondSignalEndsTheProgramAtOnceAndAPipeSignalIsNone) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    write_big_bmp(tmp / "big.bin");
    const struct {
        int first, second;
        bool summary; // the run ended cleanly
    } cases[] = {{SIGINT, SIGTERM, false}, {SIGPIPE, SIGINT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::filesystem::remove_all(tmp / "out");
        const pid_t pid = start_carve({"--types", "bmp", "--json", "big.bin", "out"}, root,
                                      tmp / "stdout", tmp / "stderr");
        const bool started = wait_for_item_in_flight(pid, tmp / "out/bmp");
        // Both made pending while the program stands still, so that the first cannot finish
        // the run before the second arrives.
        ::kill(pid, SIGSTOP);
        int stopped = 0;
        ::waitpid(pid, &stopped, WUNTRACED);
        ::kill(pid, c.first);
        ::kill(pid, c.second);
        ::kill(pid, SIGCONT);
        // Threads may take the two at the same time, so either may count as the second; what
        // tells the end at once from a clean one is the summary that was or was not written.
        const int status = exit_status_of(pid);
        EXPECT_TRUE(status == 128 + c.first || status == 128 + c.second) << status;
        EXPECT_EQ(text_of(tmp / "stdout").find("\"interrupted\":true") != std::string::npos,
                  c.summary);
        EXPECT_TRUE(started);
    }
}

// The reader is gone before the user stops the run: the writes of the summary that follow
// meet a closed pipe, which is not the user asking twice.
TEST(cli_stop, ABrokenPipeWhileStoppingIsNoSecondSignal) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    write_big_bmp(tmp / "big.bin");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    run_setup setup;
    setup.out_fd = ends[1];
    const pid_t pid =
        start_carve({"--types", "bmp", "--json", "--report", "r.txt", "big.bin", "out"}, root, {},
                    tmp / "stderr", setup);
    ::close(ends[1]);
    ::close(ends[0]);
    const bool started = wait_for_item_in_flight(pid, tmp / "out/bmp");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(exit_status_of(pid), 143);
    EXPECT_TRUE(started);
    EXPECT_EQ(text_of(tmp / "stderr"), "");
    EXPECT_EQ(text_of(tmp / "r.txt"), root + "/\r\n   big.bin - 1 resource \r\n" +
                                          "Stopped before the end: 0 items written\r\n");
}

// `| head -c 100`: a reader that takes the first bytes of the JSON and goes. Whichever way
// the program learns of it, by the signal or by the failed write alone, the run ends as a
// stopped one: whole items only, the report written, nothing said about standard output.
TEST(cli_stop, AClosedPipeStopsTheRunAsASignalDoes) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    std::filesystem::create_directory(tmp / "in");
    // Each file a run of BMP headers 64 bytes apart, each with its number in the reserved
    // field and declaring more than one write's worth of bytes: the items of a block are out
    // with the writers while the ones before them reach standard output. Long names, so that
    // the JSON's writes come every few items and the pipe breaks early in the run.
    constexpr std::uint32_t files = 8, per_file = 16, item_size = (std::uint32_t{5} << 20) / 4;
    const auto name_of = [](std::uint32_t f) {
        return std::string(200, 'n') + std::to_string(f) + ".bin";
    };
    std::vector<bytes> inputs;
    for (std::uint32_t f = 0; f < files; ++f) {
        bytes content(64 * (per_file - 1) + item_size, 0);
        for (std::uint32_t j = 0; j < per_file; ++j) {
            put(content, 64 * j, ascii("BM"));
            put(content, 64 * j + 2, le32(item_size));
            put(content, 64 * j + 6, le32(f * per_file + j));
            content[64 * j + 14] = 0x28;
        }
        write_file(tmp / ("in/" + name_of(f)), content);
        inputs.push_back(std::move(content));
    }
    const struct {
        const char* how;
        std::vector<int> ignored;
    } cases[] = {{"signal", {}}, {"write error", {SIGPIPE}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::filesystem::remove_all(tmp / "out");
        std::filesystem::remove(tmp / "r.txt");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        run_setup setup;
        setup.out_fd = ends[1];
        setup.ignored = c.ignored;
        const pid_t pid = start_carve(
            {"--types", "bmp", "--jobs", "4", "--json", "--report", "r.txt", "in", "out"}, root, {},
            tmp / "stderr", setup);
        ::close(ends[1]);
        char head[100];
        for (std::size_t got = 0; got < sizeof head;) {
            const ssize_t n = ::read(ends[0], head + got, sizeof head - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(ends[0]);
        EXPECT_EQ(exit_status_of(pid), 141);
        EXPECT_EQ(text_of(tmp / "stderr"), "");

        // Every item left is whole, its bytes those of its place in the input, and its file
        // is in the report; the run did stop before the end.
        const std::string report = text_of(tmp / "r.txt");
        EXPECT_TRUE(report.starts_with(root + "/in/\r\n")) << report.substr(0, 300);
        std::uint32_t items = 0;
        for (const auto& entry : std::filesystem::directory_iterator(tmp / "out/bmp")) {
            ++items;
            const bytes item = read_file(entry.path());
            ASSERT_GE(item.size(), 10u) << entry.path();
            const std::uint32_t id = item[6] | item[7] << 8 | std::uint32_t{item[8]} << 16 |
                                     std::uint32_t{item[9]} << 24;
            ASSERT_LT(id, files * per_file) << entry.path();
            const std::uint32_t f = id / per_file, start = 64 * (id % per_file);
            EXPECT_TRUE(item == slice(inputs[f], start, start + item_size))
                << entry.path() << " holds " << item.size() << " bytes";
            EXPECT_NE(report.find("\r\n   " + name_of(f) + " - "), std::string::npos) << f;
        }
        EXPECT_GT(items, 0u);
        EXPECT_LT(items, files * per_file);
        // The report says the run stopped, and how many items it kept.
        EXPECT_TRUE(report.ends_with(" resource \r\nStopped before the end: " +
                                     std::to_string(items) + " items written\r\n"))
            << report.substr(report.size() > 300 ? report.size() - 300 : 0);
    }
}

// The extended profile's walks over nested candidates take seconds: a stop is seen inside the
// walk in progress, not only before the next block.
TEST(cli_stop, ASignalStopsAWalkInProgress) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    // Starts of image in the last two bytes of 16-byte APP15 segments, 1 MiB of them, each
    // walking to the end of the chain and failing there; then 1 GiB of (sparse) zeros.
    bytes nested = {0xFF, 0xD8};
    for (int i = 0; i < (1 << 16); ++i)
        for (const std::uint8_t b :
             {0xFF, 0xEF, 0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xD8})
            nested.push_back(b);
    write_file(tmp / "nested.bin", nested);
    std::filesystem::resize_file(tmp / "nested.bin", big_item);
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        std::filesystem::remove_all(tmp / "out");
        const pid_t pid = start_carve({"--profile", "extended", "--types", "jpeg", "--jobs", jobs,
                                       "--json", "nested.bin", "out"},
                                      root, tmp / "stdout", tmp / "stderr");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto sent = std::chrono::steady_clock::now();
        ::kill(pid, SIGINT);
        EXPECT_EQ(exit_status_of(pid), 130);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent;
        EXPECT_LT(took.count(), 1.0);
        EXPECT_EQ(json_of(text_of(tmp / "stdout")).value("interrupted"), QJsonValue(true));
    }
}

} // namespace
} // namespace quarrybin::testing
