// Many workers against one: every call on the view in the same order, the same output tree
// byte for byte, on files and ranges of files that the workers classify ahead of the commit.
#include "tests/engine/carve_fixture.h"
#include "tests/engine/formats/gif_builders.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <sys/stat.h>

namespace quarrybin::testing {
namespace {

// Everything the engine shows, as one sequence of lines.
class ordered_view : public recording_view {
public:
    void set_status(std::string_view text) override { trace.push_back("status " + s(text)); }
    void step_progress(std::int64_t n) override { trace.push_back("step " + std::to_string(n)); }
    void append_log(std::string_view line) override {
        recording_view::append_log(line);
        trace.push_back("log " + s(line));
    }
    void show_error(std::string_view message, std::string_view path) override {
        trace.push_back("error " + s(message) + " " + s(path));
    }
    void pump_events() override {
        trace.emplace_back("pump");
        if (++pumped == stop_at_pump) stop->store(true);
    }
    void item_written(const item_record& it) override {
        trace.push_back("item " + it.path + " " + it.source + " " + std::to_string(it.start) + " " +
                        std::to_string(it.end) + " " + std::to_string(static_cast<int>(it.kind)));
    }

    std::vector<std::string> trace;
    int pumped = 0;
    int stop_at_pump = -1;
    std::atomic<bool>* stop = nullptr;

private:
    static std::string s(std::string_view v) { return std::string(v); }
};

class list_of_files : public carve_list {
public:
    explicit list_of_files(const std::vector<std::string>& paths) : paths_(paths) {}
    bool next(source_name& file) override {
        if (at_ == paths_.size()) return false;
        file = {paths_[at_], AT_FDCWD, paths_[at_], {}};
        ++at_;
        return true;
    }
    void before_carve(const source_name& file) override { order.push_back("before " + file.path); }
    void after_carve(const source_name& file) override { order.push_back("after " + file.path); }
    std::vector<std::string> order;

private:
    const std::vector<std::string>& paths_;
    std::size_t at_ = 0;
};

// Items that open in one range of blocks and close ranges later, thumbnails across a task's
// edge, and plenty of size-prefixed items: several MiB, so that a file is many tasks.
bytes long_input(std::uint32_t seed) {
    std::mt19937 rng(seed);
    bytes out;
    while (out.size() < (std::size_t{3} << 20) + seed * 7919) {
        switch (rng() % 5) {
        case 0:
            out = cat({out, gif_item(40 + rng() % 3000, rng())});
            break;
        case 1: // opens now, closes some 600 KiB later
            out = cat({out, ascii("GIF89a"), inert_noise(600000 + rng() % 100000, rng()),
                       bytes{0x00, 0x3B}});
            break;
        case 2: // a thumbnail inside a JPEG that spans ranges
            out = cat({out, bytes{0xFF, 0xD8, 0xFF, 0xE0}, inert_noise(300000, rng()),
                       jpeg_item(200, rng()), inert_noise(300000, rng()), bytes{0xFF, 0xD9}});
            break;
        case 3:
            out = cat({out, bmp_item(40 + rng() % 5000, rng()),
                       riff_item("AVI ", 16 + rng() % 3000, rng())});
            break;
        default: {
            bytes noise(rng() % 70000);
            for (auto& b : noise)
                b = static_cast<std::uint8_t>(rng());
            out = cat({out, noise});
        }
        }
    }
    return out;
}

struct run_result {
    std::vector<std::string> trace;
    std::vector<std::string> order;
    std::array<std::int64_t, media_type_count> found;
    std::map<std::string, bytes> tree;
    bool operator==(const run_result&) const = default;
};

run_result carve_all(const std::vector<std::string>& inputs, const std::string& out, int jobs,
                     bool as_list, int stop_at_pump = -1,
                     recognition_profile profile = recognition_profile::classic,
                     std::size_t event_cap = 0, read_mode mode = read_mode::automatic) {
    scan_state state;
    state.out_path = out;
    state.wanted.fill(true);
    ordered_view view;
    std::atomic<bool> stop{false};
    view.stop = &stop;
    view.stop_at_pump = stop_at_pump;
    carver engine(state, view);
    engine.set_jobs(jobs);
    engine.set_parallel_threshold(0); // small files too go through the workers
    engine.set_profile(profile);
    engine.set_read_mode(mode);
    if (event_cap > 0) engine.set_task_event_cap(event_cap);
    engine.set_stop_flag(&stop);
    list_of_files list(inputs);
    if (as_list) {
        engine.carve_files(list);
    } else {
        for (const auto& in : inputs)
            engine.ripper_proc(in);
    }
    EXPECT_EQ(state.source, -1);
    // The output root differs between runs; everything else must not.
    return run_result{replaced(view.trace, out, "OUT"), list.order, state.found, tree_of(out)};
}

class parallel_scan : public ::testing::Test {
protected:
    parallel_scan() {
        for (std::uint32_t seed = 1; seed <= 3; ++seed)
            add("long" + std::to_string(seed), long_input(seed));
        std::mt19937 rng(9);
        for (int i = 0; i < 40; ++i) {
            bytes b;
            for (int n = 0; n < 1 + i % 4; ++n)
                b = cat({b, gif_item(40 + rng() % 200, rng()), inert_noise(rng() % 3000, rng()),
                         png_item(60, rng())});
            add("small/" + std::to_string(i), i % 5 == 4 ? inert_noise(500, rng()) : b);
        }
        add("empty", {});
        add("one_block", cat({inert_noise(65535 - 48, 1), small_gif(2)}));
        add("one_more", cat({inert_noise(65535, 3), bytes{0x3B}}));
        inputs.push_back(dir / "missing");
        std::filesystem::create_directory(dir / "a_folder");
        inputs.push_back(dir / "a_folder");
        ::mkfifo((dir / "fifo").c_str(), 0600);
        inputs.push_back(dir / "fifo");
        add("long_last", long_input(4));
    }
    void add(const std::string& name, const bytes& content) {
        std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
        write_file(dir / name, content);
        inputs.push_back(dir / name);
    }

    temp_dir dir;
    std::vector<std::string> inputs;
};

TEST_F(parallel_scan, EveryJobCountGivesTheOneCoreRun) {
    const run_result one = carve_all(inputs, dir / "out1", 1, true);
    EXPECT_GT(one.tree.size(), 200u);
    EXPECT_GT(one.found[index_of(media_type::jpeg)], 3);
    for (int jobs : {2, 8}) {
        SCOPED_TRACE(jobs);
        EXPECT_EQ(carve_all(inputs, dir / ("list" + std::to_string(jobs)), jobs, true), one);
    }
    // One file at a time: its ranges go to the workers.
    run_result single = carve_all(inputs, dir / "single", 8, false);
    single.order = one.order;
    EXPECT_EQ(single, one);
}

TEST_F(parallel_scan, WorkersReadingFromOneMappingOfTheFileGiveTheOneCoreRun) {
    // Every file of more than one range mapped for its workers, or none; and one whose ranges
    // are sparse enough to be mapped and many enough that the pages behind the commit are let
    // go of while its workers go on.
    add("large", cat({long_input(10), inert_noise(std::size_t{100} << 20, 10), long_input(11)}));
    const run_result one = carve_all(inputs, dir / "out1", 1, true);
    for (auto mode : {read_mode::mapped, read_mode::read}) {
        SCOPED_TRACE(mode == read_mode::mapped ? "mapped" : "read");
        const std::string out = dir / (mode == read_mode::mapped ? "mapped" : "read");
        EXPECT_EQ(carve_all(inputs, out, 8, true, -1, recognition_profile::classic, 0, mode), one);
    }
}

TEST_F(parallel_scan, RangesThatReachTheCapOnEventsAreFinishedByTheCommitter) {
    // GIF trailers in every other byte, the first closing a GIF, then items of every kind in
    // ranges whose workers stop after their first block or after a few.
    const bytes gif = small_gif(5);
    bytes dense = slice(gif, 0, gif.size() - 2);
    while (dense.size() < (std::size_t{3} << 20))
        dense.insert(dense.end(), {0x00, 0x3B});
    add("dense", cat({dense, long_input(6), dense}));
    const run_result one = carve_all(inputs, dir / "out1", 1, true);
    for (std::size_t cap : {1, 5000}) {
        SCOPED_TRACE(cap);
        EXPECT_EQ(carve_all(inputs, dir / ("cap" + std::to_string(cap)), 8, true, -1,
                            recognition_profile::classic, cap),
                  one);
    }
}

TEST_F(parallel_scan, ADenseFileBeforeManySmallOnesGetsItsRangesWhileTheirOpeningsWait) {
    // The openings of the files behind it hold tasks out while its ranges, shrunk to the
    // density seen, are still to come.
    inputs.clear();
    bytes dense;
    while (dense.size() < (std::size_t{2} << 20))
        dense.insert(dense.end(), {0x00, 0x3B});
    add("dense", cat({dense, long_input(7)}));
    for (int i = 0; i < 1500; ++i)
        add("many/" + std::to_string(i), i % 3 == 0 ? small_gif(i) : inert_noise(200, i));
    const run_result one = carve_all(inputs, dir / "out1", 1, true);
    EXPECT_EQ(carve_all(inputs, dir / "out8", 8, true), one);
}

TEST_F(parallel_scan, TheExtendedProfileGivesTheOneCoreRunToo) {
    // Items of real structure among the inputs: photos with thumbnails, images, one file of
    // many ranges with items across their edges.
    std::vector<bytes> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(QUARRYBIN_FORMAT_SEEDS))
        seeds.push_back(read_file(entry.path()));
    std::sort(seeds.begin(), seeds.end());
    std::mt19937 rng(4);
    bytes many;
    while (many.size() < (std::size_t{2} << 20)) {
        many = cat({many, inert_noise(rng() % 90000, rng()), seeds[rng() % seeds.size()]});
        if (many.size() < (std::size_t{64} << 10))
            add("seeds/" + std::to_string(many.size()), many);
    }
    add("seeds/many", many);
    const auto extended = recognition_profile::extended;
    const run_result one = carve_all(inputs, dir / "out1", 1, true, -1, extended);
    EXPECT_GT(one.tree.size(), 50u);
    EXPECT_EQ(carve_all(inputs, dir / "out8", 8, true, -1, extended), one);
}

TEST_F(parallel_scan, WalksMadeAheadAreCutOffAtTheOneCoreRunsCandidate) {
    // Start-of-image markers nested in APP15 segments, each walk running to the end of the file
    // and failing there, and a GIF in every other segment: the file's walk budget is spent
    // after a few dozen of the nested walks, and the GIFs after that point are lost. The
    // workers walk the same candidates under budgets of their own; what their walks cost is
    // charged to the file's budget as the committer takes them, so the cut falls on the same
    // candidate, and the same GIFs are found, whatever the jobs.
    namespace fx = quarrybin::testing;
    const bytes gif = fx::cat({fx::header("GIF89a", 1), fx::frame({1, 2, 3}), fx::trailer});
    const bytes unit = {0xFF, 0xEF, 0x00, 0x0E, 0xFF, 0xD8, 0xFF, 0xEF,
                        0x00, 0x08, 0,    0,    0,    0,    0,    0};
    const bytes holder = cat({{0xFF, 0xEF, 0x00, static_cast<std::uint8_t>(2 + gif.size())}, gif});
    bytes nest = {0xFF, 0xD8};
    while (nest.size() < (std::size_t{3} << 20)) {
        nest.insert(nest.end(), unit.begin(), unit.end());
        nest.insert(nest.end(), holder.begin(), holder.end());
    }
    inputs.clear();
    add("nested", nest);
    add("after", cat({inert_noise(70000, 3), gif}));
    const auto extended = recognition_profile::extended;
    const run_result one = carve_all(inputs, dir / "out1", 1, true, -1, extended);
    const std::int64_t gifs = one.found[index_of(media_type::gif)];
    EXPECT_GT(gifs, 2);     // some before the cut, and the one of "after"
    EXPECT_LT(gifs, 10000); // most of the nesting's lost
    EXPECT_EQ(carve_all(inputs, dir / "out8", 8, true, -1, extended), one);
}

TEST_F(parallel_scan, ItemsThatCannotBeWrittenAreReportedInOrder) {
    // Numbers 2 and 5 of the GIFs and the whole PNG folder are taken by entries that cannot
    // be replaced.
    const auto block = [](const std::string& out) {
        std::filesystem::create_directories(out + "/gif/2.gif");
        std::filesystem::create_directories(out + "/gif/5.gif");
        write_file(out + "/png", {});
    };
    block(dir / "out1");
    block(dir / "out8");
    const run_result one = carve_all(inputs, dir / "out1", 1, true);
    const auto errors = std::count_if(one.trace.begin(), one.trace.end(), [](const auto& l) {
        return l.starts_with("error Error write file");
    });
    EXPECT_GT(errors, 40);
    EXPECT_EQ(carve_all(inputs, dir / "out8", 8, true), one);
}

TEST_F(parallel_scan, StopTakesEffectAtTheSameBlock) {
    for (int pump : {1, 2, 30, 60, 75}) {
        SCOPED_TRACE(pump);
        const run_result one = carve_all(inputs, dir / "out1", 1, true, pump);
        EXPECT_EQ(carve_all(inputs, dir / "out8", 8, true, pump), one);
        std::filesystem::remove_all(dir / "out1");
        std::filesystem::remove_all(dir / "out8");
    }
}

} // namespace
} // namespace quarrybin::testing
