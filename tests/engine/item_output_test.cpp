// The item output on its own: the names and counters each way of numbering gives, the file's
// log line, and the hand-made items' numbers for each verdict of their check.
#include "engine/item_output.h"
#include "tests/support/recording_view.h"
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

// Drives item_output directly, without a scan, and checks the files it writes, the records it
// shows the view and the counters it leaves in the shared scan_state. The fixture writes a
// patterned input file, opens it and announces it with begin_source, so that items can then be
// given as byte ranges of it. One test puts such ranges under each way of numbering and ends the
// source to get its log line. The other passes ready-made bytes with a callback whose verdict
// decides whether the file and its number are kept.
class item_output_test : public ::testing::Test {
protected:
    item_output_test() {
        state.out_path = dir / "out";
        // The pattern repeats only every 256 bytes, so a copy taken from a slightly wrong offset
        // does not match.
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] = static_cast<std::uint8_t>(i * 7 + 1);
        write_file(dir / "in.bin", input);
        fd = ::open((dir / "in.bin").c_str(), O_RDONLY);
        struct stat st {};
        ::fstat(fd, &st);
        output.begin_source({source,
                             {fd, &system_reader(), false},
                             static_cast<std::int64_t>(input.size()),
                             {st.st_dev, st.st_ino},
                             &read_errors});
    }
    ~item_output_test() override { ::close(fd); }

    temp_dir dir;
    // Parentheses give 4000 bytes; in braces the number would be read as a single element.
    bytes input = bytes(4000);
    const std::string source = dir / "in.bin";
    int fd = -1;
    scan_state state;
    recording_view view;
    read_error_log read_errors{[](std::int64_t, std::int64_t) {}};
    // Declared after state and view because it is built from them, and members are built in
    // declaration order.
    item_output output{state, view};
};

// The first JPEG takes number 1 and `as_last` reuses it. `as_next` borrows 2 without using it up,
// so the next full JPEG is 2 as well and the JPEG count ends at 2, not 4.
TEST_F(item_output_test, EachWayOfNumberingNamesAndCountsItsItem) {
    // Deliberately not in file order. The item spans 100 to 3100, but its file holds only 150
    // bytes: 3000 to 3099 first, then 100 to 149.
    const std::vector<byte_range> pieces{{3000, 100}, {100, 50}};
    struct step {
        found_item item;
        item_number number;
        const char* name; // below the output root
    } steps[] = {
        {{media_type::jpeg, "", ".jpg", 0, 300}, item_number::next, "/jpeg/1.jpg"},
        {{media_type::jpeg, "tn", ".jpg", 10, 40}, item_number::as_last, "/jpeg/1tn.jpg"},
        {{media_type::jpeg, "tn", ".jpg", 50, 90}, item_number::as_next, "/jpeg/2tn.jpg"},
        {{media_type::jpeg, "", ".jpg", 300, 800}, item_number::next, "/jpeg/2.jpg"},
        // Counted in the run, not in its file's line.
        {{media_type::swf, "", ".swf", 800, 900}, item_number::next, "/swf/1.swf"},
        {{media_type::png, "", ".png", 100, 3100, pieces}, item_number::next, "/png/1.png"},
    };
    for (const step& s : steps)
        output.put(s.item, s.number);
    output.settle();
    output.end_source(source);

    // Stops the test on a mismatch, since the loop indexes view.items by step.
    ASSERT_EQ(view.items.size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].name);
        const item_record& it = view.items[i];
        EXPECT_EQ(it.path, dir / "out" + steps[i].name);
        EXPECT_EQ(it.source, source);
        EXPECT_EQ(it.kind, steps[i].item.kind);
        EXPECT_EQ(it.start, steps[i].item.start);
        EXPECT_EQ(it.end, steps[i].item.end);
        bytes expected;
        if (steps[i].item.pieces.empty()) {
            expected =
                slice(input, static_cast<std::size_t>(it.start), static_cast<std::size_t>(it.end));
        } else {
            for (const byte_range& p : steps[i].item.pieces)
                expected = cat({expected, slice(input, static_cast<std::size_t>(p.offset),
                                                static_cast<std::size_t>(p.end()))});
        }
        EXPECT_EQ(read_file(it.path), expected);
    }
    EXPECT_EQ(view.items.back().fragments, pieces);
    EXPECT_EQ(state.found_of(media_type::jpeg), 2);
    EXPECT_EQ(state.found_of(media_type::swf), 1);
    EXPECT_EQ(state.found_of(media_type::png), 1);
    // Thumbnails count here although they leave the per-kind counters alone.
    EXPECT_EQ(state.items_written, 6);
    // The 3 is the two full JPEGs and the PNG: the thumbnails take no number of their own and the
    // SWF is left out of this line.
    EXPECT_EQ(view.log, (std::vector<std::string>{
                            dir / "",
                            "   in.bin - 3 resource ",
                            "      " + dir / "out/png/1.png" + " - joined from 2 pieces",
                        }));
    EXPECT_TRUE(view.errors.empty());
}

// Numbers start at 0 here. After 0.ico is kept, the dropped item and the empty one both leave 1
// free; the failed check uses it up, so the last item becomes 2.ico.
TEST_F(item_output_test, AHandMadeItemsNumberFollowsItsCheck) {
    const bytes made = filled(64, 0x5A);
    struct step {
        made_check verdict;
        bool empty;                  // nothing to write
        const char* kept;            // the name it is kept under, or null
        const char* error = nullptr; // the name an error is shown for
    } steps[] = {
        {made_check::keep, false, "0.ico"},
        {made_check::drop, false, nullptr},            // its number stays free
        {made_check::keep, true, nullptr, "1.ico"},    // and with nothing written
        {made_check::failed, false, nullptr, "1.ico"}, // passed over
        {made_check::keep, false, "2.ico"},
    };
    std::vector<recorded_error> errors;
    std::size_t kept = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(static_cast<int>(&s - steps));
        bool checked = false;
        // The item has no range in a source file, hence -1 for both ends. The callback captures
        // locals by reference and `checked` is read straight after, so it has to run before
        // put_made returns.
        output.put_made({media_type::icon, "", ".ico", -1, -1}, "a.exe",
                        s.empty ? std::span<const std::uint8_t>() : std::span(made),
                        [&](int written) {
                            checked = true;
                            bytes back(made.size());
                            // The bytes must already be in the file, through a descriptor that can
                            // be read, when the check is called.
                            EXPECT_EQ(::pread(written, back.data(), back.size(), 0),
                                      static_cast<ssize_t>(made.size()));
                            EXPECT_EQ(back, made);
                            // Set for every verdict, yet an error is expected only for `failed`: a
                            // leftover errno alone must not cause one.
                            errno = EIO;
                            return s.verdict;
                        });
        // With nothing to write, the check is not called at all.
        EXPECT_EQ(checked, !s.empty);
        if (s.error) errors.push_back({"Error write file", dir / "out/icon/" + s.error});
        if (s.kept) {
            ASSERT_EQ(view.items.size(), ++kept);
            EXPECT_EQ(view.items.back().path, dir / "out/icon/" + s.kept);
            EXPECT_EQ(view.items.back().source, "a.exe");
            EXPECT_FALSE(view.items.back().copied);
            EXPECT_EQ(read_file(view.items.back().path), made);
        }
        // Also covers the steps that keep nothing: they must add no record.
        EXPECT_EQ(view.items.size(), kept);
    }
    EXPECT_EQ(view.errors, errors);
    // The counter follows the numbers used, 0 to 2, and so includes the failed item that has no
    // file.
    EXPECT_EQ(state.found_of(media_type::icon), 3);
    EXPECT_EQ(tree_of(dir / "out/icon").size(), 2u); // nothing left of the others
}

} // namespace
} // namespace quarrybin::testing
