// quarrybin-carve meeting what an unlucky user meets on the output side and the input side:
// killed in the middle of an item, a full output disk, an input cut during the run. Whatever
// happens, no file carries an item's name unless it is the whole item.

#include "tests/cli/carve_runner.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace quarrybin::testing {
namespace {

std::vector<std::string> entries_of(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
        if (!e.is_directory()) names.push_back(e.path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(cli_output, SigkillInTheMiddleOfAnItemLeavesNothingUnderItsName) {
    temp_dir tmp;
    std::filesystem::create_directory(tmp / "in");
    write_big_bmp(tmp / "in/big.bin");
    const pid_t pid = start_carve({"--types", "bmp", "--json", "in/big.bin", "out"},
                                  tmp.path().string(), tmp / "stdout", tmp / "stderr");
    const bool in_flight = wait_for_item_in_flight(pid, tmp / "out/bmp");
    ::kill(pid, SIGKILL);
    exit_status_of(pid);
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(entries_of(tmp / "out"), std::vector<std::string>{});
}

TEST(cli_output, AnInputCutDuringTheRunIsTheInputsFaultAndLeavesNoPartialItem) {
    temp_dir tmp;
    std::filesystem::create_directory(tmp / "in");
    const std::string in = tmp / "in/big.bin";
    write_big_bmp(in);
    const pid_t pid = start_carve({"--types", "bmp", "--json", "in/big.bin", "out"},
                                  tmp.path().string(), tmp / "stdout", tmp / "stderr");
    const bool in_flight = wait_for_item_in_flight(pid, tmp / "out/bmp");
    std::filesystem::resize_file(in, 1 << 20);
    EXPECT_EQ(exit_status_of(pid), 1);
    ASSERT_TRUE(in_flight);

    const std::string message =
        "File shrank during the run: " + in + ", 1048576 bytes read of " + std::to_string(big_item);
    EXPECT_EQ(text_of(tmp / "stderr"), message + "\n");
    const QJsonObject json = json_of(text_of(tmp / "stdout"));
    EXPECT_TRUE(json["items"].toArray().isEmpty());
    ASSERT_EQ(json["errors"].toArray().size(), 1);
    EXPECT_EQ(json["errors"][0]["message"].toString().toStdString(), message);
    EXPECT_EQ(entries_of(tmp / "out"), std::vector<std::string>{});
}

TEST(cli_output, AFullOutputDiskEndsTheRunWithOneMessageAndACompleteReport) {
    temp_dir tmp;
    const std::string out = tmp / "out";
    std::filesystem::create_directory(out);
    const small_tmpfs disk(out, "256k");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();

    // Twenty files of a 40 KiB GIF each: the first few fit, the rest find the disk full.
    std::map<std::string, bytes> gifs;
    for (std::uint32_t i = 0; i < 20; ++i) {
        const bytes gif = cat({ascii("GIF89a"), inert_noise(40 * 1024, i), bytes{0x00, 0x3B}});
        const std::string name = "in/" + std::to_string(100 + i) + ".bin";
        std::filesystem::create_directories(tmp / "in");
        write_file(tmp / name, gif);
        gifs[tmp / name] = gif;
    }
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        std::filesystem::remove_all(out + "/gif");
        const run_result r =
            carve({"--jobs", jobs, "--json", "--report", "r.txt", "in", "out"}, tmp.path());
        EXPECT_EQ(r.status, 1);
        const QJsonObject json = json_of(r.out);
        const QJsonArray items = json["items"].toArray();
        EXPECT_GE(items.size(), 3);
        const std::string message =
            "Output disk is full: " + std::to_string(items.size()) + " items written";
        EXPECT_EQ(r.err, message + "\n");
        ASSERT_EQ(json["errors"].toArray().size(), 1);
        EXPECT_EQ(json["errors"][0]["message"].toString().toStdString(), message);
        EXPECT_FALSE(json["interrupted"].toBool());
        // Every item listed is whole, and nothing else is in the output.
        std::vector<std::string> listed;
        for (const auto& value : items) {
            const QJsonObject item = value.toObject();
            const std::string path = item["path"].toString().toStdString();
            listed.push_back(std::filesystem::path(path).lexically_relative(out).string());
            EXPECT_EQ(read_file(path), gifs[item["source"].toString().toStdString()]) << path;
        }
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(entries_of(out), listed);
        // The report is written whole beside it.
        EXPECT_FALSE(text_of(tmp / "r.txt").empty());
    }
}

} // namespace
} // namespace quarrybin::testing
