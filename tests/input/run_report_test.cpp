// The report file saved at the end of a run.

#include "tests/input/run_test_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

using run_report = run_test;

TEST_F(run_report, HoldsTheLogLinesEachEndedByCrLfAndReplacesAnOldFile) {
    const std::string in = mkdir("in");
    file("in/a.bin", small_gif());
    // Far longer than the new report, so a file overwritten without being cut short would keep x's
    // at its end and fail the whole-file comparison.
    const std::string report = file("report.txt", ascii(std::string(5000, 'x')));
    view.report = true;
    view.report_file = report;
    EXPECT_EQ(folder_run(in, tmp / "out"), run_outcome::finished);
    EXPECT_EQ(read_file(report), ascii(in + "/\r\n   a.bin - 1 resource \r\n"));
    EXPECT_TRUE(view.failures.empty());
}

// The file name is set and only the flag is off, so the flag alone must keep the old file as it
// was.
TEST_F(run_report, UntouchedWhenNotAskedFor) {
    const std::string in = mkdir("in");
    file("in/a.bin", small_gif());
    const std::string report = file("report.txt", ascii("old"));
    view.report = false;
    view.report_file = report;
    folder_run(in, tmp / "out");
    EXPECT_EQ(read_file(report), ascii("old"));
}

TEST_F(run_report, RelativeNameGoesIntoTheRunsOutputFolder) {
    const std::string in = mkdir("in");
    file("in/a.bin", small_gif());
    const std::string work = mkdir("work");
    const auto before = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before the checks. A
    // name resolved against it would land in work/rel.txt.
    std::filesystem::current_path(work);
    view.report = true;
    view.report_file = "rel.txt";
    folder_run(in, tmp / "out");
    // A second run finds the first one's items: its report goes with its own.
    file("in/b.bin", cat({small_gif(2), small_gif(3)}));
    folder_run(in, tmp / "out");
    std::filesystem::current_path(before);
    EXPECT_FALSE(exists(work + "/rel.txt"));
    // Still a.bin alone, although the second run had b.bin in its input too: the first report was
    // not overwritten.
    EXPECT_EQ(read_file(tmp / "out/rel.txt"), ascii(in + "/\r\n   a.bin - 1 resource \r\n"));
    const bytes report = read_file(tmp / "out/run-2/rel.txt");
    const std::string second(report.begin(), report.end());
    EXPECT_NE(second.find("   b.bin - 2 resource \r\n"), std::string::npos) << second;
}

TEST_F(run_report, ThatCannotBeCreatedIsToldAndTheRunStillFinishes) {
    const std::string in = mkdir("in");
    file("in/a.bin", small_gif());
    const std::string names[] = {tmp / "no/such/folder/report.txt", mkdir("a folder"), ""};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // Assigned in place, since the engine was built with this object. Failures and trace left
        // from the pass before would break the one-element comparison.
        view = trace_view{};
        view.report = true;
        view.report_file = name;
        EXPECT_EQ(folder_run(in, tmp / "out"), run_outcome::report_failed);
        EXPECT_EQ(view.failures, std::vector<std::string>{"Cannot create file " + name});
        ASSERT_GE(view.trace.size(), 5u);
        // The failure comes before the closing steps, which still run in full. The time reads 0:00
        // because the fixture's clock stands still.
        EXPECT_EQ(std::vector<std::string>(view.trace.end() - 5, view.trace.end()),
                  (std::vector<std::string>{"failure Cannot create file " + name,
                                            "status Operating time:  0:00  Seconds", "statistics",
                                            "reset", "caption Start"}));
        EXPECT_EQ(view.progress, 0);
        EXPECT_FALSE(driver.running());
    }
}

TEST(run_report_file, WritesLinesLiterallyAndNothingForAnEmptyLog) {
    temp_dir tmp;
    const std::string name = tmp / "r.txt";
    // Percent signs must come out as text. The empty second entry still gets its own line end,
    // hence two CR LF pairs in a row.
    ASSERT_EQ(write_report(name, {"   100% %s %d.bin - 2 resource ", ""}), report_result::saved);
    EXPECT_EQ(read_file(name), ascii("   100% %s %d.bin - 2 resource \r\n\r\n"));
    ASSERT_EQ(write_report(name, {}), report_result::saved);
    EXPECT_TRUE(read_file(name).empty());
    // Long logs go out in several writes; none of it may be lost.
    std::vector<std::string> many(20000, "   some file.bin - 1 resource ");
    ASSERT_EQ(write_report(name, many), report_result::saved);
    // CR LF adds two bytes to each 30-character line: 32 times 20000 is 640000 bytes.
    EXPECT_EQ(read_file(name).size(), many.size() * (many[0].size() + 2));
}

} // namespace
} // namespace quarrybin::testing
