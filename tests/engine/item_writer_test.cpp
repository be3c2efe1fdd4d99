// Items handed to writer threads against items copied on the committing thread: the same calls
// on the view in the same order, the same output tree, when a stop, a write error, a folder
// removed under the run or unreadable bytes meet items still in the writers' hands.
#include "tests/engine/carve_fixture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

// Reads as pread does, except that reads touching `bad` fail as a disk's bad sectors do.
class failing_reader final : public input_reader {
public:
    explicit failing_reader(byte_range bad) : bad_(bad) {}
    ssize_t read_at(int fd, void* into, std::size_t n, std::int64_t offset) const override {
        if (offset < bad_.end() && bad_.offset < offset + static_cast<std::int64_t>(n)) {
            errno = EIO;
            return -1;
        }
        return ::pread(fd, into, n, static_cast<off_t>(offset));
    }

private:
    byte_range bad_;
};

struct scenario {
    const char* name;
    int stop_at_item = -1;        // the view sets the stop flag when shown this item
    int stop_at_pump = -1;        // ... or when pumped this often
    int remove_gifs_at_pump = -1; // the GIF folder is removed under the run
    bool blocked = false;         // names and a folder that cannot be written
    std::int64_t bad_at = -1;     // an unreadable 4 KiB range of each input
};

class trace_view : public recording_view {
public:
    void set_status(std::string_view t) override { trace.push_back("status " + std::string(t)); }
    void append_log(std::string_view line) override { trace.push_back("log " + std::string(line)); }
    void show_error(std::string_view message, std::string_view path) override {
        trace.push_back("error " + std::string(message) + " " + std::string(path));
    }
    void read_error(std::string_view path, std::int64_t at, std::int64_t n) override {
        trace.push_back("unreadable " + std::string(path) + " " + std::to_string(at) + " " +
                        std::to_string(n));
    }
    void block_scanned(std::int64_t n) override { trace.push_back("block " + std::to_string(n)); }
    void pump_events() override {
        trace.emplace_back("pump");
        ++pumped;
        if (pumped == s.stop_at_pump) stop->store(true);
        if (pumped == s.remove_gifs_at_pump) std::filesystem::remove_all(out + "/gif");
    }
    void item_written(const item_record& it) override {
        trace.push_back("item " + it.path + " " + std::to_string(it.start) + " " +
                        std::to_string(it.end) + (it.damaged ? " damaged" : ""));
        if (++shown == s.stop_at_item) stop->store(true);
    }

    scenario s;
    std::string out;
    std::atomic<bool>* stop = nullptr;
    std::vector<std::string> trace;
    int pumped = 0;
    int shown = 0;
};

struct run_result {
    std::vector<std::string> trace;
    std::array<std::int64_t, media_type_count> found;
    std::map<std::string, bytes> tree;
    bool operator==(const run_result&) const = default;
};

class item_writers : public ::testing::Test {
protected:
    item_writers() {
        // Many small items to a block, of two kinds, in two files: a handful of blocks each.
        std::mt19937 rng(5);
        for (int f = 0; f < 2; ++f) {
            bytes b;
            while (b.size() < 300000)
                b = cat({b, gif_item(40 + rng() % 400, rng()), inert_noise(rng() % 900, rng()),
                         png_item(60 + rng() % 300, rng())});
            inputs.push_back(dir / ("in" + std::to_string(f)));
            write_file(inputs.back(), b);
        }
    }

    run_result carve(const scenario& s, const std::string& out, int jobs, int writers) {
        if (s.blocked) {
            std::filesystem::create_directories(out + "/gif/2.gif");
            std::filesystem::create_directories(out + "/gif/30.gif");
            write_file(out + "/png", {});
        }
        scan_state state;
        state.out_path = out;
        state.wanted.fill(true);
        std::atomic<bool> stop{false};
        trace_view view;
        view.s = s;
        view.out = out;
        view.stop = &stop;
        carver engine(state, view);
        engine.set_jobs(jobs);
        engine.set_parallel_threshold(0);
        engine.set_item_writers(writers);
        engine.set_stop_flag(&stop);
        failing_reader reader({s.bad_at, 4096});
        if (s.bad_at >= 0) engine.set_input_reader(reader);
        for (const auto& in : inputs)
            engine.ripper_proc(in);
        EXPECT_EQ(state.source, -1);
        return run_result{replaced(view.trace, out, "OUT"), state.found, tree_of(out)};
    }

    static std::size_t count(const run_result& r, std::string_view prefix) {
        return static_cast<std::size_t>(std::count_if(
            r.trace.begin(), r.trace.end(), [&](const auto& l) { return l.starts_with(prefix); }));
    }

    temp_dir dir;
    std::vector<std::string> inputs;
};

TEST_F(item_writers, GiveTheRunOfCopiesOnTheCommittingThread) {
    const scenario cases[] = {
        {"no event"},
        {"stop at the first item", 1},
        {"stop inside a block", 40},
        {"stop before a block", -1, 3},
        {"GIF folder removed between blocks", -1, -1, 2},
        {"names and a folder that cannot be written", -1, -1, -1, true},
        {"unreadable bytes inside items", -1, -1, -1, false, 70000},
    };
    std::size_t all_items = 0;
    for (const auto& s : cases) {
        SCOPED_TRACE(s.name);
        const std::string tag = std::to_string(&s - cases);
        const run_result here = carve(s, dir / ("here" + tag), 1, 0);
        const std::size_t items = count(here, "item ");
        if (all_items == 0) all_items = items;
        EXPECT_GT(items, 0u);
        if (s.stop_at_item > 0 || s.stop_at_pump > 0) {
            EXPECT_LT(items, all_items / 2);
            // Nothing half-written or not reported is left behind.
            std::size_t files = 0;
            for (const auto& [path, content] : here.tree)
                files += !content.empty();
            EXPECT_EQ(files, items);
        }
        if (s.blocked) {
            EXPECT_GT(count(here, "error Error write file"), 20u);
        }
        if (s.bad_at >= 0) {
            // The same range of each input.
            EXPECT_EQ(count(here, "unreadable "), inputs.size());
            EXPECT_GT(std::count_if(here.trace.begin(), here.trace.end(),
                                    [](const auto& l) { return l.ends_with(" damaged"); }),
                      0);
        }
        if (s.remove_gifs_at_pump > 0) {
            // The GIFs after the removal are written into a folder made again.
            EXPECT_TRUE(here.tree.contains("/gif"));
            EXPECT_LT(here.tree.size(), items + 2);
        }
        EXPECT_EQ(carve(s, dir / ("one" + tag), 1, 2), here);
        EXPECT_EQ(carve(s, dir / ("all" + tag), 8, 3), here);
    }
}

// The thumbnails of one JPEG all have its number: the last one found is the one kept, however
// the writers' copies overlap. A large thumbnail just before a small one lets the small one's
// copy finish first.
TEST_F(item_writers, ItemsThatShareANameArePublishedInCommitOrder) {
    bytes thumbnails;
    for (std::uint32_t i = 0; i < 6; ++i)
        thumbnails = cat({thumbnails, jpeg_item(i % 2 == 0 ? 3u << 20 : 200, 10 + i)});
    const bytes last = jpeg_item(300, 99);
    inputs = {dir / "photo"};
    write_file(inputs[0], cat({{0xFF, 0xD8, 0xFF, 0xE0},
                               inert_noise(500, 1),
                               thumbnails,
                               last,
                               inert_noise(500, 2),
                               {0xFF, 0xD9}}));
    const run_result here = carve({"thumbnails"}, dir / "here", 1, 0);
    ASSERT_EQ(here.tree.at("/jpeg/1tn.jpg"), last);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        const std::string tag = std::to_string(run);
        EXPECT_EQ(carve({"thumbnails"}, dir / ("two" + tag), 1, 2), here);
        EXPECT_EQ(carve({"thumbnails"}, dir / ("all" + tag), 8, 3), here);
    }
}

} // namespace
} // namespace quarrybin::testing
