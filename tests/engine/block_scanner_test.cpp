// Opening, the block loop and its boundaries, the log lines and the item writer.
#include "tests/engine/carve_fixture.h"

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

using scanner = carve_test;
QUARRYBIN_BOTH_METHODS(scanner);

// A block is 65535 bytes, so the count is the size divided by that, rounded up: 65536 needs a
// second block for its one last byte. An empty file still goes through one block. The view is
// pumped once for each block, which is how the blocks are counted here.
TEST_P(scanner, BlockCountFollowsTheSizeTakenAtOpening) {
    struct case_ {
        std::size_t size;
        int blocks;
    };
    for (const auto& c : {case_{0, 1}, case_{1, 1}, case_{65535, 1}, case_{65536, 2},
                          case_{3 * 65535, 3}, case_{3 * 65535 + 1, 4}}) {
        SCOPED_TRACE(c.size);
        // The fixture's view lives through the whole loop, so its counters are cleared for each
        // size.
        view.pumps = 0;
        view.progress = 0;
        carve(inert_noise(c.size, 1));
        EXPECT_EQ(view.pumps, c.blocks);
        EXPECT_EQ(view.progress, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(view.status, dir / "input.bin");
    }
    // The view's log was not cleared between sizes: none of the six files without finds may have
    // left a line.
    EXPECT_TRUE(view.log.empty());
    EXPECT_TRUE(view.items.empty());
}

// The pieces add up to 6 + 65528 + 1 + 1 = 65536 bytes, which puts 0x05 at offset 65534, the last
// byte of the first block, and ";" at 65535, alone in the second. The item's end is exclusive,
// hence 65536.
TEST_P(scanner, FindInTheOneByteOfTheLastBlockClosesAnOpenGifWhateverPrecedesIt) {
    // The byte before index 0 of a block reads as zero, so ";" there closes an open GIF even
    // though the file holds 0x05 before it.
    bytes file = cat({ascii("GIF89a"), inert_noise(65535 - 7, 2), {0x05}, {0x3B}});
    ASSERT_EQ(file.size(), 65536u);
    carve(file);
    EXPECT_EQ(items(), (std::vector<found_item>{{"/gif/1.gif", 0, 65536}}));
    expect_items_are_exact_copies();
}

// The scan does not carry a partial marker from one block to the next. Both halves of the test put
// an FF at offset 65534 and the byte completing the marker at 65535, first for a start and then
// for an end.
TEST_P(scanner, MarkersStraddlingTwoBlocksAreNotFound) {
    // FF D8 FF E0 with the FF as the last byte of the first block, then a whole JPEG.
    bytes file = inert_noise(65535 - 1, 3);
    file = cat({file, {0xFF, 0xD8, 0xFF, 0xE0}, inert_noise(50, 4), {0xFF, 0xD9}, jpeg_item(60)});
    carve(file);
    // 65534 bytes of noise, the split start marker, 50 bytes and a stray end marker come before
    // the whole JPEG, so it starts at 65590. The stray end marker closes nothing because no item
    // is open.
    const std::int64_t second = 65534 + 4 + 50 + 2;
    EXPECT_EQ(items(), (std::vector<found_item>{{"/jpeg/1.jpg", second, second + 60}}));

    // An end-of-image whose FF ends a full block does not close; the next FF D9 does.
    view.items.clear();
    // Restarts the numbering, so that the second file's item is 1.jpg again.
    init_prog(state);
    bytes open_jpeg = cat({{0xFF, 0xD8, 0xFF, 0xE0}, inert_noise(65535 - 5, 5), {0xFF}});
    carve(cat({open_jpeg, {0xD9}, inert_noise(100, 6), {0xFF, 0xD9}}));
    EXPECT_EQ(items(), (std::vector<found_item>{{"/jpeg/1.jpg", 0, 65536 + 100 + 2}}));
}

// The item runs from 1000 to 301000 and so touches five blocks, more than any one of them could
// supply; its bytes are compared with the input.
TEST_P(scanner, ItemsSpanManyBlocksAndAreCopiedFromTheFile) {
    bytes file = cat({inert_noise(1000, 7), gif_item(300000), inert_noise(1000, 8)});
    carve(file);
    EXPECT_EQ(items(), (std::vector<found_item>{{"/gif/1.gif", 1000, 301000}}));
    expect_items_are_exact_copies();
}

// The folder line is written together with the first file line that needs it, and again on coming
// back to a folder seen before. SWF items do not count in the log: a file with only those gets no
// line, and two of them beside a BMP give "1 resource". The % in a name must come out literally
// and not act as a format.
TEST_P(scanner, LogWritesAFolderLineOnEachChangeOfFolderAndAFileLinePerFileWithFinds) {
    const bytes one = gif_item(50);
    carve(one, "a/x.dat");
    carve(cat({one, one}), "a/y.dat");
    carve(inert_noise(50, 1), "a/nothing.dat");
    carve(cat({swf_item(50), swf_item(50)}), "b/only-swf.dat");
    carve(cat({swf_item(50), swf_item(50), bmp_item(50)}), "b/two swf 100% one bmp.dat");
    carve(one, "a/z.dat");
    EXPECT_EQ(view.log, (std::vector<std::string>{dir / "a/", "   x.dat - 1 resource ",
                                                  "   y.dat - 2 resource ", dir / "b/",
                                                  "   two swf 100% one bmp.dat - 1 resource ",
                                                  dir / "a/", "   z.dat - 1 resource "}));
}

// Clearing the switch silences the log alone: the item is still carved. The remembered folder
// stays empty too, as no folder line was written.
TEST_P(scanner, LogStaysEmptyWhileShowStatisticIsCleared) {
    view.statistic = false;
    carve(gif_item(50));
    EXPECT_EQ(items().size(), 1u);
    EXPECT_TRUE(view.log.empty());
    EXPECT_TRUE(state.last_log_dir.empty());
}

TEST_P(scanner, FileThatCannotBeOpenedIsReportedAndSkipped) {
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so an opening
    // that blocks would hang the test. A folder is in the list because a read-only open of one can
    // succeed; opening alone does not prove that there is a file to scan.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder");
    view.status = "before";
    for (const std::string& path : {dir / "missing", dir / "folder", fifo}) {
        SCOPED_TRACE(path);
        view.errors.clear();
        // Called directly because these paths have no content to be written first. The rest of the
        // checks show that a refused path leaves status, progress and log as they were.
        engine.ripper_proc(path);
        EXPECT_EQ(view.errors, (std::vector<recorded_error>{{"Error open file", path}}));
    }
    EXPECT_EQ(view.status, "before");
    EXPECT_EQ(view.progress_steps, 0);
    EXPECT_EQ(view.pumps, 0);
    EXPECT_TRUE(view.log.empty());
}

// The refusal comes as an error naming the input, and no block is scanned. The static refusal
// function must give a reason for the same state, so a caller can ask before starting.
TEST_P(scanner, EmptyOutputRootRefusesTheScanBeforeAnythingIsRead) {
    state.out_path.clear();
    carve(gif_item(50));
    EXPECT_EQ(view.errors,
              (std::vector<recorded_error>{{"No output folder chosen", dir / "input.bin"}}));
    EXPECT_EQ(view.pumps, 0);
    EXPECT_TRUE(view.items.empty());
    EXPECT_FALSE(carver::refusal(state).empty());
}

TEST_P(scanner, OutputRootLosesItsTrailingSeparatorAndSecondRunOverwrites) {
    state.out_path += "/";
    carve(cat({gif_item(50, 1), gif_item(70, 2)}));
    // The stored root itself is changed, while the type folder derived from it keeps its trailing
    // separator.
    EXPECT_EQ(state.out_path, dir / "out");
    EXPECT_EQ(state.type_dir, dir / "out/gif/");
    init_prog(state);
    const bytes second = gif_item(40, 3);
    carve(second);
    EXPECT_EQ(read_file(dir / "out/gif/1.gif"), second);
    EXPECT_EQ(read_file(dir / "out/gif/2.gif").size(), 70u); // from the first run, untouched
}

// A failed item keeps its number: the next GIF becomes 2.gif, not 1.gif, and both the counter and
// the log line say 2. The second item begins at 50 + 70000 = 70050, in the second block, so the
// scan did go on past the failure.
TEST_P(scanner, FailedWriteKeepsTheCountersSteppedAndTheScanGoesOn) {
    // A folder where the first GIF's file would go makes its write fail.
    std::filesystem::create_directories(dir / "out/gif/1.gif");
    carve(cat({gif_item(50, 1), inert_noise(70000, 9), gif_item(60, 2)}));
    EXPECT_EQ(view.errors,
              (std::vector<recorded_error>{{"Error write file", dir / "out/gif/1.gif"}}));
    EXPECT_EQ(items(), (std::vector<found_item>{{"/gif/2.gif", 70050, 70110}}));
    expect_items_are_exact_copies();
    EXPECT_EQ(state.found_of(media_type::gif), 2);
    ASSERT_EQ(view.log.size(), 2u);
    EXPECT_EQ(view.log[1], "   input.bin - 2 resource ");
}

// Numbering starts at 1, so the source's only GIF would be written to the very path being read.
// Overwriting it would destroy the input during the scan.
TEST_P(scanner, ItemFileThatIsTheSourceItselfIsNotOverwritten) {
    // An earlier run's item carved again into the same root would be its own first item.
    const bytes gif = gif_item(80);
    std::filesystem::create_directories(dir / "out/gif");
    write_file(dir / "out/gif/1.gif", gif);
    engine.ripper_proc(dir / "out/gif/1.gif");
    EXPECT_EQ(view.errors,
              (std::vector<recorded_error>{{"Error write file", dir / "out/gif/1.gif"}}));
    EXPECT_EQ(read_file(dir / "out/gif/1.gif"), gif);
}

TEST_P(scanner, EntriesPlantedInTheOutputAreReplacedNeverWrittenThrough) {
    namespace fs = std::filesystem;
    const bytes gif = gif_item(50);
    const bytes keep = ascii("the file outside the output root");
    struct case_ {
        const char* name;
        void (*plant)(const fs::path& out, const fs::path& outside);
        bool written; // else "Error write file"
    };
    const std::vector<case_> cases{
        {"symbolic link to a file",
         [](const fs::path& out, const fs::path& outside) {
             // A write that followed the link would change the target outside.
             fs::create_symlink(outside / "target", out / "gif/1.gif");
         },
         true},
        {"dangling symbolic link",
         [](const fs::path& out, const fs::path& outside) {
             // Following this link would create a new file outside, which the check on "missing"
             // would find.
             fs::create_symlink(outside / "missing", out / "gif/1.gif");
         },
         true},
        {"hard link",
         [](const fs::path& out, const fs::path& outside) {
             // Both names share one file, so truncating and rewriting it in place would change the
             // outside one as well; the entry has to be replaced by a new file.
             fs::create_hard_link(outside / "target", out / "gif/1.gif");
         },
         true},
        {"FIFO",
         [](const fs::path& out, const fs::path&) {
             // Opening a FIFO for writing can wait for a reader, so it has to be replaced and not
             // opened.
             ASSERT_EQ(::mkfifo((out / "gif/1.gif").c_str(), 0600), 0);
         },
         true},
        {"type folder that is a link",
         [](const fs::path& out, const fs::path& outside) {
             fs::remove(out / "gif");
             // A linked type folder is refused, where a linked item is replaced. The output root
             // alone may be a link, as OutputRootThatIsALinkIsFollowedOnce shows.
             fs::create_directory_symlink(outside, out / "gif");
         },
         false},
        {"type folder that is a file",
         [](const fs::path& out, const fs::path&) {
             fs::remove(out / "gif");
             write_file(out / "gif", ascii("not a folder"));
         },
         false},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = fs::path(dir / c.name) / "out";
        const fs::path outside = fs::path(dir / c.name) / "outside";
        fs::create_directories(out / "gif");
        fs::create_directories(outside);
        write_file(outside / "target", keep);
        c.plant(out, outside);
        state.out_path = out;
        init_prog(state);
        view.items.clear();
        view.errors.clear();
        carve(gif);

        EXPECT_EQ(read_file(outside / "target"), keep);
        // symlink_status looks at the entry itself, so a link at this name would count as existing
        // even if it led nowhere.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")));
        EXPECT_FALSE(fs::exists(outside / "1.gif"));
        if (c.written) {
            EXPECT_TRUE(view.errors.empty());
            // Without symlink_status a link to a regular file would pass as well.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "gif/1.gif")));
            EXPECT_EQ(read_file(out / "gif/1.gif"), gif);
        } else {
            EXPECT_EQ(view.errors,
                      (std::vector<recorded_error>{{"Error write file", out / "gif/1.gif"}}));
        }
    }
}

TEST_P(scanner, ItemsArePublishedWholeEitherWayAndLeaveNoHiddenNames) {
    namespace fs = std::filesystem;
    // A process that has ended, for a hidden name a killed run left behind.
    const pid_t gone = ::fork();
    // _exit leaves out the exit handlers and buffered output the child copied from the test
    // process. Reaping it afterwards matters: until then its process id still names a zombie and
    // could pass for a running process.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string stale = ".quarrybin-" + std::to_string(gone) + "-7.partial";
    // The parent of the test process stands for another program that is still running and owns its
    // hidden file.
    const std::string live = ".quarrybin-" + std::to_string(::getppid()) + "-7.partial";
    // The setting is static and outlasts the test, so the destructor puts it back on every way out
    // of this scope, including an early return or an exception.
    struct restore {
        ~restore() { output_tree::set_unnamed_files(true); }
    } guard;
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files linked in" : "hidden names renamed");
        output_tree::set_unnamed_files(unnamed);
        const fs::path out = fs::path(dir / (unnamed ? "a" : "b")) / "out";
        fs::create_directories(out / "gif");
        write_file(out / "gif/1.gif", ascii("an earlier run's item"));
        write_file(dir / "outside", ascii("outside"));
        // The second item's name is occupied by a link, and the first by an ordinary file, so each
        // way of publishing must replace both kinds.
        fs::create_symlink(dir / "outside", out / "gif/2.gif");
        write_file(out / "gif" / stale, ascii("cut short"));
        write_file(out / "gif" / live, ascii("still being written"));
        state.out_path = out;
        init_prog(state);
        view.errors.clear();
        const bytes a = gif_item(50, 1), b = gif_item(60, 2);
        carve(cat({a, b}));

        EXPECT_TRUE(view.errors.empty());
        EXPECT_EQ(read_file(out / "gif/1.gif"), a);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "gif/2.gif")));
        EXPECT_EQ(read_file(out / "gif/2.gif"), b);
        EXPECT_EQ(read_file(dir / "outside"), ascii("outside"));
        // What a killed run left is cleared where hidden names are used; another process's
        // file being written stays; nothing of this run's is left beside its items.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(out / "gif"))
            left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected{live, "1.gif", "2.gif"};
        // With unnamed files there are no hidden names to tidy, so the stale one stays; with
        // hidden names it is removed.
        if (unnamed) expected.insert(expected.begin(), stale);
        // Directory order is unspecified, so both lists are sorted before they are compared.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);

        // The file being carved is never replaced by its own item, whatever the way.
        view.errors.clear();
        // The number has to go back to 1 for the item to claim the name of the file it is read
        // from.
        init_prog(state);
        engine.ripper_proc(out / "gif/1.gif");
        EXPECT_EQ(view.errors,
                  (std::vector<recorded_error>{{"Error write file", out / "gif/1.gif"}}));
        EXPECT_EQ(read_file(out / "gif/1.gif"), a);
    }
}

TEST_P(scanner, OutputRootThatIsALinkIsFollowedOnce) {
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "out");
    carve(gif_item(50));
    EXPECT_TRUE(view.errors.empty());
    EXPECT_EQ(read_file(dir / "real/gif/1.gif"), gif_item(50));
}

TEST_P(scanner, TypeFolderRemovedDuringARunIsMadeAgain) {
    // The counters are not reset between the two runs, so the second item is 2.gif. It also shows
    // that a type folder made earlier is not assumed to be there still.
    carve(gif_item(50, 1));
    std::filesystem::remove_all(dir / "out");
    carve(gif_item(50, 2));
    EXPECT_TRUE(view.errors.empty());
    EXPECT_EQ(read_file(dir / "out/gif/2.gif"), gif_item(50, 2));
}

TEST_P(scanner, FolderThatCannotBeCreatedShowsAsAFailedWrite) {
    // With a regular file at the root's path no folder can be made below it. The failure is
    // reported once, under the item's full path, and the find still counts.
    write_file(dir / "out", ascii("a file where the output root should be"));
    carve(gif_item(50));
    EXPECT_EQ(view.errors,
              (std::vector<recorded_error>{{"Error write file", dir / "out/gif/1.gif"}}));
    EXPECT_EQ(state.found_of(media_type::gif), 1);
}

// Each sample would be an item with its switch set. A cleared switch stops the counting as well as
// the writing, and the output root is not created when there is nothing to put in it.
TEST_P(scanner, EverySwitchClearedFindsNothing) {
    state.wanted.fill(false);
    carve(
        cat({gif_item(50), png_item(50), jpeg_item(50), tga_item(50), bmp_item(50), swf_item(50),
             riff_item("AVI ", 50), riff_item("ACON", 50), riff_item("WAVE", 50), flic_item(50)}));
    EXPECT_TRUE(view.items.empty());
    EXPECT_FALSE(exists(state.out_path));
    for (auto n : state.found)
        EXPECT_EQ(n, 0);
}

TEST(join_path, JoinsWithoutDoublingTheSeparator) {
    EXPECT_EQ(join_path("/out", "/gif/"), "/out/gif/");
    EXPECT_EQ(join_path("/", "/gif/"), "/gif/");
    // An empty root yields an absolute path at the top of the filesystem, so a caller must rule
    // out an empty root before joining.
    EXPECT_EQ(join_path("", "/gif/"), "/gif/");
}

// A view that truncates the file being scanned once it has been opened.
class shrinking_view : public recording_view {
public:
    // Must be set before the scan starts, since the first pump truncates this path.
    std::string victim;
    void pump_events() override {
        // The base class counts the pump, so it has to run first for the comparison with 1 to
        // catch the first block.
        recording_view::pump_events();
        if (pumps == 1) {
            EXPECT_EQ(::truncate(victim.c_str(), 1000), 0);
        }
    }
};

TEST(scanner_faults, FileThatShrinksWhileItIsScannedIsReportedAndLeavesNoPartialItem) {
    temp_dir dir;
    scan_state state;
    state.out_path = dir / "out";
    state.wanted.fill(true);
    shrinking_view view;
    view.victim = dir / "in";
    carver engine(state, view);
    // The BMP's declared size fits the size taken at opening but not the file that is left.
    bytes file = inert_noise(140000, 4);
    // The BMP would run from 900 to 30900, well inside the 140000 bytes taken at opening, yet the
    // file is cut at 1000. The GIF at 100000 lies in the second block, which is scanned after the
    // cut.
    put(file, 900, bmp_item(30000));
    put(file, 100000, gif_item(100));
    write_file(view.victim, file);
    engine.ripper_proc(view.victim);
    // The input is to blame, once, and not the item's write.
    EXPECT_TRUE(view.errors.empty());
    EXPECT_EQ(view.failures,
              (std::vector<std::string>{"File shrank during the run: " + view.victim +
                                        ", 1000 bytes read of 140000"}));
    // The find is counted from its header even though its file could not be completed.
    EXPECT_EQ(state.found_of(media_type::bmp), 1);
    // What arrived before the source ended is not an item.
    EXPECT_FALSE(std::filesystem::exists(dir / "out/bmp/1.bmp"));
    // Checking for an empty folder also rules out a leftover under a hidden name.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out/bmp"));
    // Past the new end the scan sees zeros: the GIF is gone, and all three blocks were scanned.
    EXPECT_EQ(state.found_of(media_type::gif), 0);
    // 140000 bytes at 65535 a block make three, by the size taken at opening and not the shortened
    // one.
    EXPECT_EQ(view.pumps, 3);
}

} // namespace
} // namespace quarrybin::testing
