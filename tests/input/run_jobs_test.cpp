// A folder run with many workers against one: the same calls on the view in the same order,
// icons offered at the same points, the same output tree and report, on a tree with every
// kind of entry the walk meets.

#include "tests/input/run_test_tree.h"

#include <map>
#include <random>

namespace quarrybin::testing {
namespace {

class full_trace_view : public trace_view {
public:
    void step_progress(std::int64_t n) override {
        trace.push_back("step " + std::to_string(n));
        trace_view::step_progress(n);
    }
    void append_log(std::string_view line) override {
        trace.push_back("log " + std::string(line));
        trace_view::append_log(line);
    }
    void show_error(std::string_view message, std::string_view path) override {
        trace.push_back("error " + std::string(message) + " " + std::string(path));
        trace_view::show_error(message, path);
    }
    void pump_events() override {
        trace.emplace_back("pump");
        trace_view::pump_events();
    }
    void item_written(const item_record& it) override {
        trace.push_back("item " + it.path + " " + it.source + " " + std::to_string(it.start) + " " +
                        std::to_string(it.end));
        trace_view::item_written(it);
    }
};

struct run_record {
    std::vector<std::string> trace;
    std::array<std::int64_t, media_type_count> found;
    std::int64_t total_files;
    std::map<std::string, bytes> tree;
    bytes report;
    bool operator==(const run_record&) const = default;
};

// Field by field, so that a difference shows where it is.
void expect_same(const run_record& got, const run_record& want) {
    EXPECT_EQ(got.trace, want.trace);
    EXPECT_EQ(got.found, want.found);
    EXPECT_EQ(got.total_files, want.total_files);
    EXPECT_EQ(got.tree == want.tree, true);
    EXPECT_EQ(got.report, want.report);
}

// The report goes beside the input, never into it.
run_record run_with(const std::string& in, const std::string& out, int jobs) {
    scan_state state;
    full_trace_view view;
    view.report = true;
    view.report_file = std::filesystem::path(in).parent_path() / ("report" + std::to_string(jobs));
    carver engine(state, view);
    engine.set_jobs(jobs);
    plain_window_icon icon;
    run_driver driver(engine, icon,
                      [&](const std::string& path) { view.trace.push_back("icon " + path); });
    driver.set_clock([] { return std::chrono::steady_clock::time_point{}; });
    state.in_path = in;
    state.out_path = out;
    EXPECT_EQ(driver.riperClick(all_kinds()), run_outcome::finished);

    return run_record{replaced(view.trace, out, "OUT"), state.found, state.total_files,
                      tree_of(out), read_file(view.report_file)};
}

TEST(run_jobs, FolderRunsGiveTheOneCoreRunWithAnyNumberOfWorkers) {
    temp_dir tmp;
    const std::string in = tmp / "in";
    std::mt19937 rng(3);
    // Folders with files with and without finds, so that folder lines come and go, and a
    // large file that is many ranges.
    for (int f = 0; f < 12; ++f) {
        const std::string folder = in + "/d" + std::to_string(f % 5) + "/s" + std::to_string(f);
        std::filesystem::create_directories(folder);
        for (int i = 0; i < 15; ++i) {
            bytes b = inert_noise(rng() % 4000, rng());
            if (rng() % 3 != 0) b = cat({b, small_gif(rng()), inert_noise(rng() % 500, rng())});
            if (rng() % 4 == 0)
                b = cat({b, bytes{0xFF, 0xD8, 0xFF, 0xE0}, zeros(30), {0xFF, 0xD9}});
            const std::string name = std::to_string(i) + (i % 7 == 3   ? ".exe"
                                                          : i % 7 == 5 ? ".DLL"
                                                                       : ".bin");
            write_file(folder + "/" + name, b);
        }
    }
    bytes big;
    while (big.size() < (std::size_t{2} << 20))
        big = cat({big, inert_noise(rng() % 200000, rng()), small_gif(rng())});
    write_file(in + "/d1/big.dat", big);
    // What the walk passes over or cannot open.
    std::filesystem::create_symlink(in + "/d1/big.dat", in + "/d2/link");
    std::filesystem::create_directory_symlink(in + "/d1", in + "/d3/dirlink");
    ASSERT_EQ(::mkfifo((in + "/d4/fifo").c_str(), 0600), 0);
    write_file(in + "/d0/.hidden", small_gif(9));
    write_file(in + "/d0/locked", small_gif(10));
    ::chmod((in + "/d0/locked").c_str(), 0);
    // An output folder inside the input, spelled as the walk spells it.
    const std::string inner_out = in + "/d2/out";

    const run_record one = run_with(in, inner_out, 1);
    EXPECT_GT(one.found[index_of(media_type::gif)], 100);
    EXPECT_GT(one.total_files, 180);
    for (int jobs : {2, 8}) {
        SCOPED_TRACE(jobs);
        std::filesystem::remove_all(inner_out);
        expect_same(run_with(in, inner_out, jobs), one);
    }
    // And into an output root outside the input.
    expect_same(run_with(in, tmp / "out8", 8), run_with(in, tmp / "out1", 1));
}

} // namespace
} // namespace quarrybin::testing
