// quarrybin-carve under a small descriptor limit: fewer jobs where the limit cannot keep the
// jobs asked for busy, never fewer files.

#include "tests/cli/carve_runner.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace quarrybin::testing {
namespace {

// The program started by a shell that has set the limits first.
run_result carve_limited(const std::string& limits, std::vector<std::string> args,
                         const std::string& cwd) {
    run_setup shell;
    shell.program = "/bin/sh";
    args.insert(args.begin(), {"-c", limits + " && exec \"$0\" \"$@\"", QUARRYBIN_CARVE});
    return carve(args, cwd, shell);
}

// The summary with the elapsed time left out and the output folder's name spelled OUT.
QJsonObject comparable(const std::string& out, const std::string& out_folder) {
    std::string text = out;
    for (std::size_t at = 0; (at = text.find(out_folder, at)) != std::string::npos;)
        text.replace(at, out_folder.size(), "OUT");
    QJsonObject j = json_of(text);
    j.remove("elapsed_s");
    return j;
}

std::string text_of(const QJsonValue& v) {
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

TEST(cli_descriptors, ManyJobsUnderASmallLimitGiveTheOneJobRun) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    // 2,000 files in 110 folders, every other one holding a GIF, so that many of the files
    // read ahead stay open until committed: far more files and folders than descriptors.
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; ++b) {
            const std::string folder = "in/a" + std::to_string(a) + "/b" + std::to_string(b);
            std::filesystem::create_directories(tmp / folder);
            for (int f = 0; f < 20; ++f) {
                const auto seed = static_cast<std::uint32_t>(a * 200 + b * 20 + f);
                write_file(tmp / (folder + "/f" + std::to_string(f) + ".bin"),
                           f % 2 == 0 ? cat({inert_noise(30, seed), small_gif(seed)})
                                      : inert_noise(60, seed));
            }
        }

    const struct {
        const char* what;
        const char* limits;
    } cases[] = {
        {"soft and hard limit 64", "ulimit -n 64"},
        // The soft limit is raised to the hard one: one job runs within the 16.
        {"soft limit 16 under a hard 64", "ulimit -Sn 16 && ulimit -Hn 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result one =
            carve_limited(c.limits, {"--verbose", "--jobs", "1", "--json", "in", "out1"}, root);
        const run_result many =
            carve_limited(c.limits, {"--verbose", "--jobs", "8", "--json", "in", "out8"}, root);
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(one.err, "");
        EXPECT_EQ(many.status, 0) << many.err;
        // Told once, under --verbose: fewer jobs than asked for, and more than one.
        const std::string told = "quarrybin-carve: descriptor limit 64: running ? jobs\n";
        const std::size_t digit = told.find('?');
        ASSERT_EQ(many.err.size(), told.size()) << many.err;
        EXPECT_EQ(many.err.substr(0, digit), told.substr(0, digit));
        EXPECT_EQ(many.err.substr(digit + 1), told.substr(digit + 1));
        EXPECT_TRUE(many.err[digit] >= '2' && many.err[digit] <= '7') << many.err;

        const QJsonObject want = comparable(one.out, root + "/out1");
        EXPECT_EQ(want.value("total_files").toInt(), 2000);
        EXPECT_EQ(want.value("found").toObject().value("gif").toInt(), 1000);
        EXPECT_TRUE(want.value("errors").toArray().isEmpty());
        const QJsonObject got = comparable(many.out, root + "/out8");
        EXPECT_EQ(got.value("total_files").toInt(), want.value("total_files").toInt());
        EXPECT_EQ(text_of(got.value("found")), text_of(want.value("found")));
        const QJsonArray errors = got.value("errors").toArray();
        EXPECT_EQ(errors.size(), 0) << (errors.isEmpty() ? "" : text_of(errors.first()));
        // Whole, with the items in the same order: too long to show where they differ.
        EXPECT_EQ(got.value("items").toArray().size(), want.value("items").toArray().size());
        EXPECT_TRUE(got == want);
        EXPECT_TRUE(tree_of(root + "/out8") == tree_of(root + "/out1"));
        std::filesystem::remove_all(tmp / "out1");
        std::filesystem::remove_all(tmp / "out8");
    }
}

// A tree deeper than the limit lets any walk go: the folder that cannot be opened is told,
// and every file above it is scanned.
TEST(cli_descriptors, AFolderOpenedWithoutADescriptorFreeIsToldNeverPassedBy) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    constexpr int depth = 100;
    std::string folder = root + "/in";
    std::vector<std::string> folders;
    for (int level = 0; level < depth; ++level) {
        folder += "/d" + std::to_string(level);
        folders.push_back(folder);
        std::filesystem::create_directories(folder);
        write_file(folder + "/a.bin", small_gif(static_cast<std::uint32_t>(level)));
        write_file(folder + "/b.bin", inert_noise(40, static_cast<std::uint32_t>(level)));
    }
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(jobs);
        const run_result r =
            carve_limited("ulimit -n 80", {"--jobs", jobs, "--json", "in", "out"}, root);
        EXPECT_EQ(r.status, 1);
        const QJsonObject j = json_of(r.out);
        std::vector<std::string> told;
        for (const QJsonValue& e : j.value("errors").toArray())
            if (e.toObject().value("message").toString() == "Error open folder")
                told.push_back(e.toObject().value("path").toString().toStdString());
        ASSERT_EQ(told.size(), 1u) << r.err;
        const auto at = std::find(folders.begin(), folders.end(), told.front());
        ASSERT_NE(at, folders.end()) << told.front();
        // Not a file lost without a word: those above the folder told, and none below it.
        EXPECT_EQ(j.value("total_files").toInt(), 2 * (at - folders.begin()));
        std::filesystem::remove_all(tmp / "out");
    }
}

} // namespace
} // namespace quarrybin::testing
