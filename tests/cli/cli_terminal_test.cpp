// The terminal view on its own: what reaches the two streams and the JSON for the calls the
// engine makes, including those the engine only makes on damaged media.

#include "cli/terminal_view.h"
#include "tests/cli/carve_runner.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <cstdio>
#include <gtest/gtest.h>

namespace quarrybin::cli {
namespace {

using quarrybin::testing::json_of;

// The table fixes the rule byte by byte: newline, carriage return and tab get their short escapes,
// other controls and DEL become \x with two lowercase hex digits, and the rest passes unchanged. A
// backslash is not doubled, so the result is meant for display and cannot be reliably turned back
// into the input. The NUL case gives its length because a plain literal would end there.
TEST(cli_terminal, ControlCharactersAreEscapedAndAllElseIsKept) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain/name.bin", "plain/name.bin"},
        {"a\nb", "a\\nb"},
        {"\r\t", "\\r\\t"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x7f\x1f", "\\x7f\\x1f"},
        {"caf\xc3\xa9 \xff back\\slash", "caf\xc3\xa9 \xff back\\slash"},
        // C1: U+0080..U+009F in UTF-8, and their bytes where they are no UTF-8.
        {"\xc2\x9bm\xc2\x85\xc2\x80", "\\xc2\\x9bm\\xc2\\x85\\xc2\\x80"},
        {"a\x9bm\x80\x9f", "a\\x9bm\\x80\\x9f"},
        // Continuation bytes in that range inside other characters are theirs: U+00A0, the
        // euro sign, U+10FFFF.
        {"\xc2\xa0\xe2\x82\xac\xf4\x8f\xbf\xbf", "\xc2\xa0\xe2\x82\xac\xf4\x8f\xbf\xbf"},
        // Not UTF-8: a cut character, an overlong ESC, an encoded surrogate.
        {"\xe2\x82", "\xe2\\x82"},
        {"\xc0\x9b", "\xc0\\x9b"},
        {"\xed\x9f\xbf\xed\xa0\x80", "\xed\x9f\xbf\xed\xa0\\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_controls(c.in), c.out) << c.out;
}

// Captures what the view writes to its two streams.
class captured {
public:
    // Temporary files take any amount of output without a reader at the other end, so a view that
    // writes several MiB does not block the test as a full pipe would.
    captured() : out_(std::tmpfile()), err_(std::tmpfile()) {}
    ~captured() {
        std::fclose(out_);
        std::fclose(err_);
    }
    std::FILE* out() { return out_; }
    std::FILE* err() { return err_; }
    // The view writes through this same FILE, so its buffered bytes are flushed before they are
    // read back. Rewinding makes a call return everything since the start, not just what is new.
    static std::string text(std::FILE* f) {
        std::fflush(f);
        std::string s;
        std::rewind(f);
        // The character is kept as an int so that a 0xFF byte in the output is not taken for EOF.
        for (int c; (c = std::fgetc(f)) != EOF;)
            s += static_cast<char>(c);
        return s;
    }

private:
    std::FILE* out_;
    std::FILE* err_;
};

TEST(cli_terminal, ReadErrorsAndDamagedOrMadeItemsReachStderrAndTheJson) {
    carve_options options;
    options.json = true;
    // Declared before the view and therefore destroyed after it, which keeps both streams open for
    // the whole life of the view.
    captured io;
    terminal_view view(options, io.out(), io.err(), progress_style::none);
    // This item leaves its trailing fields at their defaults; the JSON must then omit the
    // "damaged" and "fragments" keys altogether.
    view.item_written({media_type::gif, "/o/gif/1.gif", "/dev/sdz", 0, 48});
    // The newline in the path separates the two outputs: stderr must show it escaped so that the
    // message stays on one line, while the JSON must give back the real path.
    view.read_error("/dev/sdz\n", 65536, 4096);
    // Fragments go in as offset and length but come out as start and end, so {100, 2} becomes
    // [100, 102]. Their lengths, 10000 + 2 + 9998, add up to the 20000 bytes between 60000 and
    // 80000. The middle piece lies before the item's start, which shows that pieces keep the order
    // of the item and are not sorted by offset.
    view.item_written({media_type::jpeg,
                       "/o/jpeg/1.jpg",
                       "/dev/sdz",
                       60000,
                       80000,
                       true,
                       true,
                       {{60000, 10000}, {100, 2}, {70002, 9998}}});
    // An item with no place in its source has -1 for both offsets, which must become null in the
    // JSON and not a number.
    view.item_written({media_type::icon, "/o/icon/0.ico", "/in/a.exe", -1, -1, false, false});
    EXPECT_TRUE(view.any_error());
    scan_state state;
    view.finish_json(state, std::chrono::milliseconds(1500), false);

    EXPECT_EQ(captured::text(io.err()), "Read error in /dev/sdz\\n at offset 65536, 4096 bytes\n");
    const QJsonObject j = json_of(captured::text(io.out()));
    const QJsonArray errors = j.value("errors").toArray();
    ASSERT_EQ(errors.size(), 1);
    const QJsonObject e = errors[0].toObject();
    EXPECT_EQ(e.value("message").toString(), "Read error");
    EXPECT_EQ(e.value("path").toString(), "/dev/sdz\n");
    // The fallback of -1 differs from the expected value, so a missing or non-numeric key fails
    // here as well.
    EXPECT_EQ(e.value("offset").toInteger(-1), 65536);
    EXPECT_EQ(e.value("length").toInteger(-1), 4096);

    const QJsonArray items = j.value("items").toArray();
    ASSERT_EQ(items.size(), 3);
    EXPECT_FALSE(items[0].toObject().contains("damaged"));
    EXPECT_EQ(items[1].toObject().value("damaged"), QJsonValue(true));
    EXPECT_EQ(items[1].toObject().value("start").toInteger(-1), 60000);
    EXPECT_FALSE(items[0].toObject().contains("fragments"));
    const QJsonArray pieces = items[1].toObject().value("fragments").toArray();
    ASSERT_EQ(pieces.size(), 3);
    EXPECT_EQ(pieces[1].toArray(), (QJsonArray{100, 102}));
    EXPECT_EQ(pieces[2].toArray(), (QJsonArray{70002, 80000}));
    EXPECT_TRUE(items[2].toObject().value("start").isNull());
    EXPECT_TRUE(items[2].toObject().value("end").isNull());
    EXPECT_EQ(j.value("elapsed_s").toDouble(), 1.5);
    EXPECT_EQ(j.value("interrupted"), QJsonValue(false));
}

// A disk with countless bad ranges: the errors array is kept out of memory past a point, and
// still comes out whole and in order, between the counters and the time.
TEST(cli_terminal, ManyErrorsComeOutWholeAndInOrder) {
    carve_options options;
    options.json = true;
    captured io;
    terminal_view view(options, io.out(), io.err(), progress_style::none);
    constexpr int count = 30000; // several MiB of JSON
    // Two kinds of error alternate, one read error to two write errors, so a mix-up of order
    // between the kinds would show, not only one within a kind.
    for (int i = 0; i < count; ++i) {
        if (i % 3 == 0)
            view.read_error("/dev/sdz", std::int64_t{4096} * i, 512);
        else
            view.show_error("Error write file", "/o/jpeg/" + std::to_string(i) + ".jpg");
    }
    scan_state state;
    view.finish_json(state, std::chrono::milliseconds(10), false);
    const QJsonObject j = json_of(captured::text(io.out()));
    const QJsonArray errors = j.value("errors").toArray();
    // This has to stop the test on a mismatch, since the loop below indexes the array up to count.
    ASSERT_EQ(errors.size(), count);
    for (int i = 0; i < count; ++i) {
        const QJsonObject e = errors[i].toObject();
        if (i % 3 == 0) {
            ASSERT_EQ(e.value("offset").toInteger(-1), std::int64_t{4096} * i) << i;
        } else {
            ASSERT_EQ(e.value("path").toString().toStdString(),
                      "/o/jpeg/" + std::to_string(i) + ".jpg")
                << i;
        }
    }
    // Keys on both sides of the long array are checked, so errors spilled in the wrong place or
    // left unterminated would be noticed.
    EXPECT_TRUE(j.value("found").isObject());
    EXPECT_EQ(j.value("elapsed_s").toDouble(), 0.01);
}

TEST(cli_terminal, ReportLinesAreWrittenAsTheyComeWithCrLf) {
    quarrybin::testing::temp_dir tmp;
    carve_options options;
    options.report = tmp / "r.txt";
    captured io;
    terminal_view view(options, io.out(), io.err(), progress_style::none);
    // The log is cleared before the first line is appended, in the order a run would use.
    view.clear_log();
    // Far more than one write's worth, so that most of it is on disk before the run ends.
    const std::string line = "   name\x1b\n.bin - 1 resource ";
    // The escape character and the newline in the name are expected back as they are: the report
    // is not escaped as stderr is. At 27 characters plus CR LF a line takes 29 bytes, 145000 for
    // the loop.
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        view.append_log(line);
        expected += line + "\r\n";
    }
    // Taken while the view still holds a tail in its buffer: some of the 145000 bytes must be in
    // the file already, but not the whole. Only show_statistics brings out the rest.
    const auto early = std::filesystem::file_size(tmp / "r.txt");
    EXPECT_GT(early, 0u);
    EXPECT_LT(early, expected.size());
    view.show_statistics(scan_state{});
    EXPECT_EQ(quarrybin::testing::text_of(tmp / "r.txt"), expected);
    EXPECT_EQ(captured::text(io.out()), ""); // --log not given
    EXPECT_FALSE(view.any_error());
}

TEST(cli_terminal, ProgressLinesCountBlocksOfOneFileAgainstItsSize) {
    carve_options options;
    captured io;
    terminal_view view(options, io.out(), io.err(), progress_style::lines);
    view.set_input_size(4 << 20);
    view.set_progress_max(0); // a single input: the pre-pass counts nothing
    view.step_progress(4 << 20);
    // 64 blocks of 65536 bytes make exactly the 4 MiB set above, so the last line must reach 100%.
    for (int i = 0; i < 64; ++i)
        view.block_scanned(65536);
    // Resetting ends the display and writes the closing line, so it has to come before the stream
    // is read.
    view.reset_progress();
    const auto lines = quarrybin::testing::lines_of(captured::text(io.err()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines.front().starts_with("Progress:   0%  0 B / 4.0 MiB  ")) << lines.front();
    EXPECT_TRUE(lines.back().starts_with("Progress: 100%  4.0 MiB / 4.0 MiB  ")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" done")) << lines.back();
}

TEST(cli_terminal, TheLastProgressLineOfAStoppedRunSaysWhereItStopped) {
    carve_options options;
    captured io;
    terminal_view view(options, io.out(), io.err(), progress_style::lines);
    view.set_progress_max(std::int64_t{100} << 20);
    view.step_progress(std::int64_t{100} << 20);
    // 112 blocks of 65536 bytes are 7 MiB, 7% of the 100 MiB. The step above already covers the
    // whole input, so the figure must come from the blocks scanned.
    for (int i = 0; i < 112; ++i)
        view.block_scanned(65536);
    // Must come before reset_progress, which picks "stopped" or "done" for the closing line.
    view.run_stopped();
    view.reset_progress();
    const auto lines = quarrybin::testing::lines_of(captured::text(io.err()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines.back().starts_with("Progress:   7%  7.0 MiB / 100.0 MiB  ")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" stopped")) << lines.back();
}

// Just one suffix letter is accepted, in either case, and text that is not a whole non-negative
// number gives no value. The last two rows sit on either side of the limit: 2^63 - 1 fits, while
// 8589934592G is 2^33 times 2^30, or 2^63, one too many.
TEST(cli_terminal, SizesTakeBytesOrKMGSuffixesOf1024) {
    const struct {
        const char* text;
        std::optional<std::int64_t> size;
    } cases[] = {
        {"0", 0},
        {"512", 512},
        {"10K", 10240},
        {"10k", 10240},
        {"3M", 3 << 20},
        {"2g", std::int64_t{2} << 30},
        {"", std::nullopt},
        {"K", std::nullopt},
        {"-5", std::nullopt},
        {"1.5M", std::nullopt},
        {"10KB", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"8589934592G", std::nullopt},
    };
    // Comparing optionals keeps a valid size of 0 apart from a refused text.
    for (const auto& c : cases)
        EXPECT_EQ(parse_size(c.text), c.size) << c.text;
}

} // namespace
} // namespace quarrybin::cli
