// A run asked to stop: the walk goes no further than the file being scanned, and the run
// still ends as every run does.

#include "tests/input/run_test_tree.h"

#include <atomic>

namespace quarrybin::testing {
namespace {

class run_stop : public run_test {};

class run_stop_jobs : public run_test, public ::testing::WithParamInterface<int> {};

// With workers too: the files they have opened ahead are left uncommitted.
TEST_P(run_stop_jobs, AStopDuringTheFirstFilesScanEndsTheWalkThereAndTheRunAsUsual) {
    engine.set_jobs(GetParam());
    mkdir("in/sub");
    for (const char* name : {"in/a.bin", "in/b.bin", "in/sub/c.bin"})
        file(name, small_gif(1));
    std::atomic<bool> stop{false};
    engine.set_stop_flag(&stop);
    // Raised from the scanner's own yield, as a signal arriving mid-scan would be seen.
    view.on_pump = [&] {
        if (state.scanning) stop = true;
    };

    EXPECT_EQ(folder_run(tmp / "in", tmp / "out"), run_outcome::finished);
    EXPECT_EQ(state.total_files, 1);
    EXPECT_EQ(state.total_bytes, 3 * 48); // the pre-pass ran whole before the stop
    EXPECT_TRUE(view.items.empty());
    EXPECT_EQ(view.statistics_shown, 1);
    ASSERT_GE(view.trace.size(), 2u);
    EXPECT_EQ(view.trace[view.trace.size() - 2], "reset");
    EXPECT_EQ(view.trace.back(), "caption Start");
}

INSTANTIATE_TEST_SUITE_P(jobs, run_stop_jobs, ::testing::Values(1, 4));

TEST_F(run_stop, AStopDuringThePrePassScansNothing) {
    mkdir("in");
    for (const char* name : {"in/a.bin", "in/b.bin", "in/c.bin"})
        file(name, small_gif(1));
    std::atomic<bool> stop{false};
    engine.set_stop_flag(&stop);
    view.on_pump = [&] { stop = true; }; // the pre-pass yields before its second entry

    EXPECT_EQ(folder_run(tmp / "in", tmp / "out"), run_outcome::finished);
    EXPECT_EQ(state.total_files, 0);
    EXPECT_LT(state.total_bytes, 3 * 48);
    EXPECT_EQ(view.statistics_shown, 1);
}

} // namespace
} // namespace quarrybin::testing
