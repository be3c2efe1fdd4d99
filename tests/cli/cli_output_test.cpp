// quarrybin-carve meeting what an unlucky user meets on the output side and the input side:
// killed in the middle of an item, a full output disk, an input cut during the run. Whatever
// happens, no file carries an item's name unless it is the whole item.

#include "tests/cli/carve_runner.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <csignal>
#include <filesystem>
#include <fstream>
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

// A SWF header declaring `size` bytes at `at` of a file of zeros, which match no other rule.
void put_swf(const std::string& path, std::int64_t at, std::uint32_t size) {
    bytes head = cat({ascii("FWS"), bytes{10}, le32(size)});
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
}

std::vector<std::uintmax_t> sizes_in(const std::string& folder) {
    std::vector<std::uintmax_t> sizes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        sizes.push_back(e.file_size());
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

TEST(cli_output, SizeLimitsPassItemsOverAndTheJsonCountsThem) {
    temp_dir tmp;
    const std::string in = tmp / "in.bin";
    write_file(in, {});
    std::filesystem::resize_file(in, std::int64_t{160} << 20);
    constexpr std::uint32_t mib = 1 << 20;
    put_swf(in, 0, 2 * mib);
    put_swf(in, std::int64_t{4} << 20, 12 * mib);
    put_swf(in, std::int64_t{20} << 20, 30 * mib);
    put_swf(in, std::int64_t{60} << 20, 100 * mib);
    const struct {
        std::vector<std::string> limits;
        std::vector<std::uintmax_t> written;
        int passed_over;
    } cases[] = {
        // The classic profile's default keeps a SWF to 64 MiB.
        {{}, {2 * mib, 12 * mib, 30 * mib}, 1},
        {{"--max-size", "10M"}, {2 * mib}, 3},
        {{"--max-size=12m", "--min-size", "3072K"}, {12 * mib}, 3},
        {{"--max-size", "1G"}, {2 * mib, 12 * mib, 30 * mib, 100 * mib}, 0},
        {{"--min-size", "0", "--max-size", "2097152"}, {2 * mib}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits.empty() ? "default" : c.limits[0] + " " + c.limits[1]);
        std::filesystem::remove_all(tmp / "out");
        std::vector<std::string> args{"--types", "swf", "--json"};
        args.insert(args.end(), c.limits.begin(), c.limits.end());
        args.insert(args.end(), {"in.bin", "out"});
        const run_result r = carve(args, tmp.path().string());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sizes_in(tmp / "out/swf"), c.written);
        const QJsonObject j = json_of(r.out);
        EXPECT_EQ(j["passed_over"].toInt(-1), c.passed_over);
        EXPECT_EQ(j["written"].toInt(-1), static_cast<int>(c.written.size()));
        // Passed over is not found: the numbers have no gaps.
        EXPECT_EQ(j["found"]["swf"].toInt(-1), static_cast<int>(c.written.size()));
        EXPECT_EQ(exists(tmp / "out/swf/1.swf"), !c.written.empty());
    }
    for (const char* bad : {"10X", "-1", "M", "1.5G", "99999999999G"}) {
        const run_result r = carve({"--max-size", bad, "in.bin", "out"}, tmp.path().string());
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("invalid --max-size"), std::string::npos) << r.err;
    }
    const run_result crossed =
        carve({"--min-size", "2M", "--max-size", "1M", "in.bin", "out"}, tmp.path().string());
    EXPECT_EQ(crossed.status, 2);
}

TEST(cli_output, ASecondRunIntoTheSameFolderLeavesTheFirstRunsItemsAlone) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    std::filesystem::create_directory(tmp / "in");
    write_file(tmp / "in/a.bin", cat({small_gif(1), inert_noise(100, 2), small_gif(3)}));
    ASSERT_EQ(carve({"in", "out"}, root).status, 0);
    const auto first = tree_of(tmp / "out");
    ASSERT_EQ(first.size(), 3u); // the folder gif and its two items

    // Another input into the same folder: a numbered folder of its own, the first run's
    // items as they were.
    write_file(tmp / "in/a.bin", small_gif(9));
    const run_result second = carve({"--json", "in", "out"}, root);
    EXPECT_EQ(second.status, 0);
    const QJsonArray items = json_of(second.out)["items"].toArray();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0]["path"].toString().toStdString(), tmp / "out/run-2/gif/1.gif");
    EXPECT_EQ(read_file(tmp / "out/run-2/gif/1.gif"), small_gif(9));
    auto now = tree_of(tmp / "out");
    for (const auto& [path, content] : first)
        EXPECT_EQ(now[path], content) << path;
    ASSERT_EQ(carve({"in", "out"}, root).status, 0);
    EXPECT_TRUE(exists(tmp / "out/run-3/gif/1.gif"));

    // --replace: into the folder itself, over the first run's item of the same name.
    ASSERT_EQ(carve({"--replace", "in", "out"}, root).status, 0);
    EXPECT_EQ(read_file(tmp / "out/gif/1.gif"), small_gif(9));
    EXPECT_EQ(read_file(tmp / "out/gif/2.gif"), small_gif(3));
    EXPECT_FALSE(exists(tmp / "out/run-4"));
}

TEST(cli_output, AnOutputThatCannotBeWrittenIsToldOnceBeforeOrDuringTheRun) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    std::filesystem::create_directories(tmp / "out");
    std::filesystem::create_directory(tmp / "in");
    write_file(tmp / "in/a.bin", cat({small_gif(1), small_gif(2), small_gif(3)}));
    write_file(tmp / "file", ascii("a file where a folder should be"));
    // The output below a file: refused before anything is read, whoever runs it.
    const run_result refused = carve({"in", "file/out"}, root);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "Cannot make the output folder " + (tmp / "file/out") + ": Not a directory\n");
    EXPECT_EQ(refused.out, "");

    // The root can be written but the kind's folder cannot be made: each item is told with
    // the reason, and the summary counts none written and three failed.
    write_file(tmp / "out/gif", ascii("a file where the gif folder should be"));
    const run_result r = carve({"in", "out"}, root);
    EXPECT_EQ(r.status, 1);
    std::string told;
    for (int n = 1; n <= 3; ++n)
        told += "Error write file: " + (tmp / "out/gif/") + std::to_string(n) +
                ".gif: Not a directory\n";
    EXPECT_EQ(r.err, told);
    EXPECT_NE(r.out.find("\nItems written: 0\nItems failed: 3\n"), std::string::npos) << r.out;
}

} // namespace
} // namespace quarrybin::testing
