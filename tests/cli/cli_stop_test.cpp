// quarrybin-carve stopped by a signal in the middle of writing a large item.

#include "tests/cli/carve_runner.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace quarrybin::testing {
namespace {

constexpr std::uint32_t big_item = std::uint32_t{1} << 30;

// A sparse file of 1 GiB that is one BMP from its first byte to its last: its copy takes a
// while, and a signal sent once the item file shows up lands in the middle of it.
void write_big_bmp(const std::string& path) {
    bytes head(64, 0);
    put(head, 0, ascii("BM"));
    put(head, 2, le32(big_item));
    head[14] = 0x28;
    write_file(path, head);
    std::filesystem::resize_file(path, big_item);
}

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

bool wait_for(const std::string& path, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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
        const bool started = wait_for(tmp / "out/bmp/1.bmp", std::chrono::seconds(30));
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

TEST(cli_stop, ASecondSignalEndsTheProgramAtOnce) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    write_big_bmp(tmp / "big.bin");
    const pid_t pid = start_carve({"--types", "bmp", "--json", "big.bin", "out"}, root,
                                  tmp / "stdout", tmp / "stderr");
    const bool started = wait_for(tmp / "out/bmp/1.bmp", std::chrono::seconds(30));
    // Both made pending while the program stands still, so that the first cannot finish
    // the run before the second arrives.
    ::kill(pid, SIGSTOP);
    int stopped = 0;
    ::waitpid(pid, &stopped, WUNTRACED);
    ::kill(pid, SIGINT);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    // Threads may take the two at the same time, so either may count as the second; what
    // tells the end at once from a clean one is the summary that was never written.
    const int status = exit_status_of(pid);
    EXPECT_TRUE(status == 130 || status == 143) << status;
    EXPECT_EQ(text_of(tmp / "stdout").find("interrupted"), std::string::npos);
    EXPECT_TRUE(started);
}

} // namespace
} // namespace quarrybin::testing
