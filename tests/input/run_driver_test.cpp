// Whole runs through the driver: the run sequence, the folder walk and its mends, refusals
// and the one-run-at-a-time rule.

#include "tests/input/run_test_tree.h"

#include <QImage>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

using namespace std::chrono_literals;

// The trace without the per-file status lines, whose order follows the file system.
std::vector<std::string> run_steps(const std::vector<std::string>& trace) {
    std::vector<std::string> out;
    // rfind with position 0 is a prefix test. File lines carry an absolute path and so begin with
    // "status /"; the empty status and the operating time do not and are kept.
    for (const auto& t : trace)
        if (t.rfind("status /", 0) != 0) out.push_back(t);
    return out;
}

using run_driver_sequence = run_test;

// One GIF lies between two stretches of noise, the second file is noise alone and the third is
// empty. The empty file adds nothing to the byte total but still counts, which gives three files
// and one find.
TEST_F(run_driver_sequence, ThreeFilesFolderRunsFromStartToStartInOrder) {
    const std::string in = mkdir("in");
    const std::string a =
        file("in/a.bin", cat({inert_noise(100, 2), small_gif(), inert_noise(50, 3)}));
    const std::string b = file("in/b.bin", inert_noise(70000, 4));
    const std::string c = file("in/c.bin", bytes{});
    const std::string out = tmp / "out";
    // Leftovers of an earlier run that the reset must clear.
    view.log = {"typed by the user"};
    state.found_of(media_type::gif) = 7;
    state.total_files = 9;
    // This is the very folder about to be scanned. The log expected below still opens with the
    // folder's line, so a value left from an earlier run must not suppress it.
    state.last_log_dir = in + "/";
    icon.set(QImage(1, 1, QImage::Format_ARGB32));
    // One kind is switched off so that the comparison with state.wanted shows the caller's choice
    // arriving there, and not a default of everything on.
    auto wanted = all_kinds();
    wanted[index_of(media_type::png)] = false;

    EXPECT_EQ(folder_run(in, out, wanted), run_outcome::finished);

    const std::int64_t total = size_of(a) + size_of(b) + size_of(c);
    EXPECT_EQ(run_steps(view.trace),
              (std::vector<std::string>{"clear_log", "status ", "caption Stop",
                                        "max " + std::to_string(total),
                                        "status Operating time:  0:00  Seconds", "statistics",
                                        "reset", "caption Start"}));
    // The classic rules know none of the extended profile's own kinds.
    for (const auto& kind : media_table)
        if (kind.extended_only) wanted[index_of(kind.type)] = false;
    EXPECT_EQ(state.wanted, wanted);
    EXPECT_EQ(view.shown_total_files, 3);
    EXPECT_EQ(view.shown_found[index_of(media_type::gif)], 1);
    // The view notes the progress at the moment the statistics are shown. The trace puts the reset
    // after that, which is why the live value on the next line is already 0.
    EXPECT_EQ(view.progress_at_statistics, total); // the bar ended full
    EXPECT_EQ(view.progress, 0);
    EXPECT_EQ(view.log, (std::vector<std::string>{in + "/", "   a.bin - 1 resource "}));
    EXPECT_TRUE(icon.current().isNull());
    EXPECT_TRUE(view.errors.empty());
    EXPECT_TRUE(view.failures.empty());
    EXPECT_EQ(read_file(out + "/gif/1.gif"), small_gif());
    EXPECT_FALSE(driver.running());
}

TEST_F(run_driver_sequence, ElapsedTimeDropsHoursAndTruncatesSeconds) {
    const std::string in = mkdir("in");
    file("in/a.bin", small_gif());
    // The first reading is the start of the run and any later one is 65 min 3.999 s on, however
    // often the driver asks. The display keeps 65 - 60 = 5 minutes and cuts 3.999 to 3 seconds,
    // while last_elapsed keeps the full duration.
    int calls = 0;
    driver.set_clock([&] {
        return std::chrono::steady_clock::time_point{} + (calls++ == 0 ? 0s : 65min + 3s + 999ms);
    });
    folder_run(in, tmp / "out");
    EXPECT_EQ(view.status, "Operating time:  5:03  Seconds");
    EXPECT_EQ(driver.last_elapsed(), 65min + 3s + 999ms);
}

// Minutes are taken modulo 60 with no hour shown, so 60 min gives 0:00 and 25 h 1 min gives 1:00.
// Seconds are cut and not rounded, so 59.999 s stays 0:59, and a negative duration is shown as
// zero.
TEST(run_elapsed, FormatsMinutesOfTheHourAndTwoDigitSeconds) {
    const struct {
        std::chrono::nanoseconds elapsed;
        const char* text;
    } cases[] = {
        {0s, "0:00"},          {999ms, "0:00"},        {59s + 999ms, "0:59"}, {60s, "1:00"},
        {10min + 7s, "10:07"}, {59min + 59s, "59:59"}, {60min, "0:00"},       {65min + 3s, "5:03"},
        {25h + 1min, "1:00"},  {-5s, "0:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_elapsed(c.elapsed), c.text) << c.elapsed.count();
    EXPECT_EQ(operating_time_text(65min + 3s), "Operating time:  5:03  Seconds");
}

// Three GIFs in two files, one of them in a subfolder, give numbering that goes on across files
// and folders. Any counter, log line or maximum carried over from the first run would make the
// second one differ.
TEST_F(run_driver_sequence, TwoRunsInARowGiveTheSameCountersAndProgressMaximum) {
    const std::string in = mkdir("in");
    file("in/a.bin", cat({small_gif(1), small_gif(2)}));
    mkdir("in/sub");
    file("in/sub/b.bin", small_gif(3));
    const std::string out = tmp / "out";
    folder_run(in, out);
    const auto found = state.found;
    const auto total_files = state.total_files;
    const auto max = view.progress_max;
    const auto log = view.log;
    std::vector<std::string> names;
    for (const auto& i : view.items)
        names.push_back(i.path);
    // The recorded items pile up across runs, so they are cleared here to leave the second run's
    // paths alone in the list.
    view.items.clear();

    // Taken before the second run, so that the comparison below can show that run leaving the
    // first run's items unchanged.
    const auto first_items = tree_of(out);
    folder_run(in, out);
    EXPECT_EQ(state.found, found);
    EXPECT_EQ(state.found_of(media_type::gif), 3);
    EXPECT_EQ(state.total_files, total_files);
    EXPECT_EQ(view.progress_max, max);
    EXPECT_EQ(view.log, log);
    // The second run numbers its items as the first did, in a folder of its own beside the
    // first run's items, which stay as they were.
    std::vector<std::string> again;
    for (const auto& i : view.items)
        again.push_back(i.path);
    EXPECT_EQ(replaced(again, out + "/run-2/", out + "/"), names);
    EXPECT_EQ(view.statistics_shown, 2);
    // Kept non-const for operator[]: a path missing from the tree gives a default entry, which
    // then fails the comparison with the item's content.
    auto after = tree_of(out);
    for (const auto& [path, content] : first_items) {
        EXPECT_EQ(after[path], content) << path;
        EXPECT_EQ(after["/run-2" + path], content) << path;
    }
    EXPECT_EQ(state.run_folder, "/run-2");

    // A third run takes the next number; with replace on, the root itself again.
    folder_run(in, out);
    EXPECT_EQ(state.run_folder, "/run-3");
    EXPECT_TRUE(exists(out + "/run-3/gif/3.gif"));
    // With replace on, the run folder is empty and numbering starts again at 1 in the root, so the
    // last of the three items is gif/3.gif there and no run-4 appears.
    driver.set_replace(true);
    folder_run(in, out);
    EXPECT_EQ(state.run_folder, "");
    EXPECT_EQ(view.items.back().path, out + "/gif/3.gif");
    EXPECT_FALSE(exists(out + "/run-4"));
}

// The name ends in .exe, yet a single-file run offers nothing to the icon harvester; the folder
// walk does that. A file that cannot be opened still counts as one file, and a total of 1 after
// the second run shows that the count started afresh.
TEST_F(run_driver_sequence, SingleFileRunCountsOneFileAndOffersNoIcon) {
    const std::string exe = file("setup.exe", small_gif());
    EXPECT_EQ(file_run(exe, tmp / "out"), run_outcome::finished);
    EXPECT_EQ(view.shown_total_files, 1);
    EXPECT_EQ(view.shown_found[index_of(media_type::gif)], 1);
    // A single file's size is the progress total: no pre-pass measures it.
    EXPECT_EQ(view.progress_max, static_cast<std::int64_t>(small_gif().size()));
    EXPECT_TRUE(icon_calls.empty());

    const std::string missing = tmp / "missing.bin";
    file_run(missing, tmp / "out");
    EXPECT_EQ(view.shown_total_files, 1);
    EXPECT_EQ(view.errors, (std::vector<recorded_error>{{"Error open file", missing}}));
}

TEST_F(run_driver_sequence, RefusedRunsTouchNothing) {
    const std::string in = mkdir("in");
    file("in/a.bin", small_gif());
    const struct {
        std::string in;
        std::string out;
        const char* message;
    } cases[] = {
        {in, "", "No output folder chosen"},
        {"", tmp / "out", "No input folder chosen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        view = trace_view{};
        // A mark left by an earlier run. It must still be 7 afterwards, because a refusal comes
        // before the reset, just as it comes before the output folder is made.
        state.found_of(media_type::gif) = 7;
        EXPECT_EQ(folder_run(c.in, c.out), run_outcome::refused);
        EXPECT_EQ(view.failures, std::vector<std::string>{c.message});
        EXPECT_EQ(view.trace, std::vector<std::string>{std::string("failure ") + c.message});
        EXPECT_EQ(state.found_of(media_type::gif), 7);
        EXPECT_FALSE(exists(tmp / "out"));
    }
    // A single file without a name is not refused: it simply cannot be opened.
    view = trace_view{};
    EXPECT_EQ(file_run("", tmp / "out"), run_outcome::finished);
    EXPECT_EQ(view.errors, (std::vector<recorded_error>{{"Error open file", ""}}));
}

// The pump callback runs while the driver is in the middle of a run and presses start again from
// inside it. An inner run that was let in would reset the shared counters or show a second set of
// statistics, so both are checked at the end.
TEST_F(run_driver_sequence, StartPressedDuringARunIsIgnored) {
    const std::string in = mkdir("in");
    file("in/a.bin", small_gif());
    file("in/b.bin", small_gif());
    std::vector<run_outcome> inner;
    view.on_pump = [&] {
        EXPECT_TRUE(driver.running());
        inner.push_back(driver.riperClick(all_kinds()));
    };
    EXPECT_EQ(folder_run(in, tmp / "out"), run_outcome::finished);
    // If the driver did not pump at all, the loop below would have nothing to check and would
    // pass.
    ASSERT_FALSE(inner.empty());
    for (auto o : inner)
        EXPECT_EQ(o, run_outcome::busy);
    EXPECT_EQ(view.statistics_shown, 1);
    EXPECT_EQ(state.found_of(media_type::gif), 2);
    EXPECT_EQ(state.total_files, 2);
    EXPECT_FALSE(driver.running());
}

using run_driver_walk = run_test;

TEST_F(run_driver_walk, HiddenAndReadOnlyEntriesAreScannedAndEntered) {
    const std::string in = mkdir("in");
    std::int64_t total = 0;
    total += size_of(file("in/.hidden.bin", small_gif(1)));
    const std::string ro = file("in/ro.bin", small_gif(2));
    total += size_of(ro);
    mkdir("in/.dir");
    total += size_of(file("in/.dir/x.bin", small_gif(3)));
    // The file is written before the folder becomes read-only, since a folder without write
    // permission takes no new entries. Listing and reading still work under 0555 and 0444.
    mkdir("in/rodir");
    total += size_of(file("in/rodir/y.bin", small_gif(4)));
    ::chmod(ro.c_str(), 0444);
    ::chmod((tmp / "in/rodir").c_str(), 0555);

    folder_run(in, tmp / "out");
    EXPECT_EQ(state.total_files, 4);
    EXPECT_EQ(state.found_of(media_type::gif), 4);
    EXPECT_EQ(view.progress_max, total);
    EXPECT_EQ(view.progress_at_statistics, total);
    EXPECT_TRUE(view.errors.empty());
}

// The output holds GIFs of its own in the cases made before the run. Finding just the two input
// files shows that the output was recognised by the folder it leads to and not by how its path is
// written.
TEST_F(run_driver_walk, OutputRootInsideTheInputIsPassedOverUnderAnySpelling) {
    const struct {
        const char* name;
        const char* out; // relative to the test folder; "link" is a symbolic link to in/out
        bool made_before;
    } cases[] = {
        {"exact", "in/out", true},
        {"trailing slash", "in/out/", true},
        {"dot segment", "in/./out", true},
        {"doubled slash", "in//out", true},
        {"symbolic link", "link", true},
        {"exact, made by the run", "in/out", false},
        {"dot segment, made by the run", "in/./out", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, so output made by one case cannot be there before
        // the run in the next.
        temp_dir t;
        std::filesystem::create_directories(t / "in");
        write_file(t / "in/a.bin", small_gif(1));
        write_file(t / "in/b.bin", small_gif(2));
        // In the last two cases the output does not exist when the run starts. The run creates it
        // inside the tree it is about to walk, and the walk has to pass over it all the same.
        if (c.made_before) {
            std::filesystem::create_directories(t / "in/out/gif");
            std::filesystem::create_directories(t / "in/out/deeper");
            write_file(t / "in/out/gif/1.gif", small_gif(3));
            write_file(t / "in/out/deeper/z.bin", small_gif(4));
        }
        std::filesystem::create_directory_symlink(t / "in/out", t / "link");
        view = trace_view{};
        folder_run(t / "in", t / c.out);
        EXPECT_EQ(state.total_files, 2);
        EXPECT_EQ(state.found_of(media_type::gif), 2);
        // The pre-pass has to leave out the same folder as the scan; if it counted the output's
        // files, the bar could not end full.
        EXPECT_EQ(view.progress_max, size_of(t / "in/a.bin") + size_of(t / "in/b.bin"));
        EXPECT_TRUE(view.errors.empty());
        EXPECT_FALSE(exists(t / "in/out/gif/3.gif"));
    }
}

// The whole input is the output root here, so even a.bin, which no run has written, is left out of
// both the count and the byte total.
TEST_F(run_driver_walk, InputEqualToOutputScansNothing) {
    const std::string in = mkdir("in");
    file("in/a.bin", small_gif());
    folder_run(in, in);
    EXPECT_EQ(view.shown_total_files, 0);
    EXPECT_EQ(view.progress_max, 0);
    EXPECT_EQ(state.found_of(media_type::gif), 0);
}

TEST_F(run_driver_walk, InputInsideTheOutputsItemFoldersScansNothingOfThem) {
    // Carving an earlier run's GIF folder into the same root would write into the folder
    // being walked, and could go on carving its own items.
    const std::string gifs = mkdir("out/gif");
    const bytes one = small_gif(1), two = small_gif(2);
    file("out/gif/1.gif", one);
    file("out/gif/2.gif", two);
    folder_run(gifs, tmp / "out");
    EXPECT_EQ(view.shown_total_files, 0);
    EXPECT_TRUE(view.errors.empty());
    EXPECT_EQ(read_file(tmp / "out/gif/1.gif"), one);
    EXPECT_EQ(read_file(tmp / "out/gif/2.gif"), two);
    EXPECT_FALSE(exists(tmp / "out/gif/3.gif"));

    // A folder of the output tree that the run does not write into is scanned as usual.
    mkdir("out/kept");
    file("out/kept/a.bin", small_gif(3));
    folder_run(tmp / "out/kept", tmp / "out");
    EXPECT_EQ(view.shown_total_files, 1);
    EXPECT_EQ(state.found_of(media_type::gif), 1);
}

// An empty input name is refused, but a name that leads nowhere counts as a folder with no files:
// the run goes through its steps, shows statistics once and returns the button to Start.
TEST_F(run_driver_walk, MissingInputFolderEndsNormallyWithoutAMessage) {
    EXPECT_EQ(folder_run(tmp / "nowhere", tmp / "out"), run_outcome::finished);
    EXPECT_EQ(view.shown_total_files, 0);
    EXPECT_EQ(view.statistics_shown, 1);
    EXPECT_TRUE(view.errors.empty());
    EXPECT_TRUE(view.failures.empty());
    EXPECT_EQ(view.status, "Operating time:  0:00  Seconds");
    EXPECT_EQ(view.start_caption, "Start");
}

// Following any of the three links would show: loop leads back into the input, alias.bin would
// count a.bin twice, and outside would bring in the second GIF. The byte total equals a.bin alone,
// so the pre-pass passes over them too.
TEST_F(run_driver_walk, LinksAreNotFollowedAndFifosArePassedOver) {
    const std::string in = mkdir("in");
    const std::string a = file("in/a.bin", small_gif());
    std::filesystem::create_directory_symlink(in, in + "/loop");
    std::filesystem::create_symlink(a, in + "/alias.bin");
    std::filesystem::create_directory_symlink(tmp / "elsewhere", in + "/outside");
    mkdir("elsewhere");
    file("elsewhere/e.bin", small_gif(2));
    // ASSERT, because without the FIFO in place the test would pass without having tried one.
    ASSERT_EQ(::mkfifo((in + "/fifo").c_str(), 0600), 0);

    folder_run(in, tmp / "out"); // a FIFO that were opened would hang here
    EXPECT_EQ(state.total_files, 1);
    EXPECT_EQ(state.found_of(media_type::gif), 1);
    EXPECT_EQ(view.progress_max, size_of(a));
    EXPECT_EQ(view.progress_at_statistics, size_of(a));
    EXPECT_TRUE(view.errors.empty());
}

// A mode of 0 stops the owner from opening the file or listing the folder. The file gives an error
// line and still counts, so the total is a.bin and locked.bin; the folder is skipped in silence
// and b.bin inside it is not counted.
TEST_F(run_driver_walk, UnreadableFileIsReportedAndUnlistableFolderIsNot) {
    if (::geteuid() == 0) GTEST_SKIP() << "rights do not stop the superuser from reading";
    const std::string in = mkdir("in");
    file("in/a.bin", small_gif(1));
    const std::string locked = file("in/locked.bin", small_gif(2));
    mkdir("in/closed");
    file("in/closed/b.bin", small_gif(3));
    ::chmod(locked.c_str(), 0);
    ::chmod((in + "/closed").c_str(), 0);

    EXPECT_EQ(folder_run(in, tmp / "out"), run_outcome::finished);
    EXPECT_EQ(view.errors, (std::vector<recorded_error>{{"Error open file", locked}}));
    EXPECT_EQ(state.total_files, 2); // the locked file was handed to the scanner
    EXPECT_EQ(state.found_of(media_type::gif), 1);
    EXPECT_TRUE(view.failures.empty());
    EXPECT_EQ(view.start_caption, "Start");
}

// .EXE and .dll are accepted but the mixed-case .Exe is not, nor are .ocx and a name that merely
// contains .exe. The folder tools.exe is walked like any other and is not offered itself, which
// makes six files: five beside it and its readme.
TEST_F(run_driver_walk, ExecutablesGoToTheIconHarvesterBeforeTheScan) {
    const std::string in = mkdir("in");
    for (const char* name : {"Setup.EXE", "lib.dll", "Setup.Exe", "x.ocx", "dir.exe.txt"})
        file(std::string("in/") + name, inert_noise(10, 1));
    mkdir("in/tools.exe");
    file("in/tools.exe/readme", inert_noise(10, 2));

    folder_run(in, tmp / "out");
    // The walk follows the order of the file system, so the calls are sorted before they are
    // compared; upper case sorts before lower case.
    std::sort(icon_calls.begin(), icon_calls.end());
    EXPECT_EQ(icon_calls, (std::vector<std::string>{in + "/Setup.EXE", in + "/lib.dll"}));
    EXPECT_EQ(state.total_files, 6);
    for (const auto& path : icon_calls) {
        // A missing "icon" line gives end(), which is not before any position, so the comparison
        // fails in that case too.
        const auto offered = std::find(view.trace.begin(), view.trace.end(), "icon " + path);
        const auto scanned = std::find(view.trace.begin(), view.trace.end(), "status " + path);
        EXPECT_LT(offered, scanned) << path;
    }

    icon_calls.clear();
    // With icons switched off the harvester is not called, but the same six files are still
    // scanned for other kinds.
    auto no_icons = all_kinds();
    no_icons[index_of(media_type::icon)] = false;
    folder_run(in, tmp / "out", no_icons);
    EXPECT_TRUE(icon_calls.empty());
    EXPECT_EQ(state.total_files, 6);
}

TEST_F(run_driver_walk, PrePassTotalsBeyondFourGibibytes) {
    const std::string in = mkdir("in");
    // Each file is 3 GiB and the sum is 6442450944 bytes. Cut to 32 bits it would come out as
    // 2147483648, so the total has to be kept in 64 bits from file to file.
    for (const char* name : {"in/big1", "in/big2"}) {
        const std::string p = tmp / name;
        write_file(p, {});
        std::filesystem::resize_file(p, std::uintmax_t{3} << 30); // sparse
    }
    // count_size is called here without a run around it, so the test sets the output path and the
    // starting total in the state itself.
    state.out_path = tmp / "out";
    state.total_bytes = 0;
    EXPECT_EQ(driver.count_size(in), std::int64_t{6} << 30);
}

// Single bits decide, whatever else is set: 39 is 32 + 4 + 2 + 1 and remains a file, and 8208 is
// 8192 + 16 and is a folder because of the 16. The order of the tests matters where bits meet:
// 1024 outweighs 16, so that entry is passed over, while 16 outweighs 8, so 63 is a folder
// although 8 alone is passed over. The names . and .. are passed over in spite of their folder
// bit, which keeps a walk from circling.
TEST(run_driver_classify, AttributeBitsDecideNotTheWholeValue) {
    const struct {
        const char* name;
        std::uint32_t value;
        entry_kind kind;
    } cases[] = {
        {"a", 32, entry_kind::file},          {"a", 33, entry_kind::file},
        {"a", 34, entry_kind::file},          {"a", 39, entry_kind::file},
        {"a", 128, entry_kind::file},         {"a", 2080, entry_kind::file},
        {"a", 0, entry_kind::file},           {"d", 16, entry_kind::folder},
        {"d", 17, entry_kind::folder},        {"d", 18, entry_kind::folder},
        {"d", 48, entry_kind::folder},        {"d", 8208, entry_kind::folder},
        {".", 18, entry_kind::passed_over},   {"..", 18, entry_kind::passed_over},
        {"l", 1024, entry_kind::passed_over}, {"j", 16 | 1024, entry_kind::passed_over},
        {"f", 64, entry_kind::passed_over},   {"v", 8, entry_kind::passed_over},
        {"d", 63, entry_kind::folder},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify({c.name, c.value, 0}), c.kind) << c.name << " " << c.value;
}

} // namespace
} // namespace quarrybin::testing
