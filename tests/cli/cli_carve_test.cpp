// quarrybin-carve run as a user runs it, on trees made in a temporary folder.

#include "tests/cli/carve_runner.h"
#include "tests/input/icon_fixtures.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace quarrybin::testing {
namespace {

// The result is 46 bytes: 8 of signature, 30 of noise, 4 of "IEND" and 4 of its checksum. There
// are no real chunks in between, yet the tests expect it to be carved as a PNG; the seed tells one
// item from another.
bytes png_item(std::uint32_t seed) {
    return cat({bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, inert_noise(30, seed),
                ascii("IEND"), bytes{0xAE, 0x42, 0x60, 0x82}});
}

// Rows in the order the program prints them, compared by index. The test reads each label with
// `>>`, so a label with a space in it would break the comparison.
const char* const statistics_labels[] = {"JPG",      "GIF", "PNG", "BMP", "ANI", "AVI",
                                         "FLC/FLIC", "TGA", "WAV", "SWF", "ICO"};

TEST(cli_carve, FolderRunLogsThenPrintsTheStatisticsAndSavesTheReport) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    std::filesystem::create_directories(tmp / "in/sub");
    write_file(tmp / "in/a.bin", small_gif(1));
    // Holds no item, so it adds to the file total while the log has no line for it.
    write_file(tmp / "in/c.bin", inert_noise(100, 2));
    write_file(tmp / "in/sub/b.bin", cat({small_gif(3), png_item(4)}));
    // Passed over: the output root inside the input, a link back up the tree, a FIFO.
    std::filesystem::create_directories(tmp / "in/out/gif");
    // Were this carved again, the GIF count would be 3 and the file total 4.
    write_file(tmp / "in/out/gif/old.gif", small_gif(5));
    std::filesystem::create_directory_symlink(tmp / "in", tmp / "in/loop");
    // Opening a FIFO to read waits for a writer, and there is none, so a program that did not pass
    // it over would hang here.
    ASSERT_EQ(::mkfifo((tmp / "in/fifo").c_str(), 0600), 0);

    // Relative operands with a trailing slash: the log still names full folders.
    const run_result r = carve({"--log", "--report", "r.txt", "in/", "in/out"}, root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    // Two folder lines and two file lines, then the time and the file total, eleven type rows and
    // three closing counts. The fixed indices below rely on this total, hence the ASSERT.
    ASSERT_EQ(lines.size(), 4u + 2u + 11u + 3u);
    // The walk's order follows the file system; each folder line is followed by its file.
    const std::set<std::pair<std::string, std::string>> logged{{lines[0], lines[1]},
                                                               {lines[2], lines[3]}};
    const std::set<std::pair<std::string, std::string>> expected{
        {root + "/in/", "   a.bin - 1 resource "}, {root + "/in/sub/", "   b.bin - 2 resource "}};
    EXPECT_EQ(logged, expected);
    EXPECT_TRUE(lines[4].starts_with("Operating time:  ")) << lines[4];
    EXPECT_TRUE(lines[4].ends_with("  Seconds")) << lines[4];
    EXPECT_EQ(lines[5], "Total files: 3");
    for (std::size_t i = 0; i < 11; ++i) {
        std::istringstream row(lines[6 + i]);
        std::string label;
        int count = -1;
        row >> label >> count;
        EXPECT_EQ(label, statistics_labels[i]);
        EXPECT_EQ(count, label == "GIF" ? 2 : label == "PNG" ? 1 : 0) << label;
    }
    EXPECT_EQ(lines[17], "Items written: 3");
    EXPECT_EQ(lines[18], "Items failed: 0");
    EXPECT_EQ(lines[19], "Passed over for their size: 0");
    std::string report;
    // The report holds the log alone, without the statistics, and ends its lines in CR LF where
    // standard output has LF only.
    for (std::size_t i = 0; i < 4; ++i)
        report += lines[i] + "\r\n";
    EXPECT_EQ(text_of(tmp / "r.txt"), report);
    // The output already held an item: this run's went into a folder of their own.
    EXPECT_TRUE(exists(tmp / "in/out/run-2/gif/2.gif"));
    EXPECT_FALSE(exists(tmp / "in/out/run-2/gif/3.gif"));
    EXPECT_EQ(read_file(tmp / "in/out/gif/old.gif"), small_gif(5));
    EXPECT_FALSE(exists(tmp / "in/out/gif/1.gif"));
}

TEST(cli_carve, JsonIsAllOfStdoutAndTracesEveryItemWhileTheLogGoesToStderr) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    // The pieces put the items at known offsets: 100 bytes of noise, a 48-byte GIF up to 148, 7
    // bytes of noise, a 46-byte PNG from 155 to 201, and a GIF up to 249.
    const bytes content =
        cat({inert_noise(100, 1), small_gif(2), inert_noise(7, 3), png_item(4), small_gif(5)});
    write_file(tmp / "f.bin", content);

    const run_result r = carve({"--log", "--json", "f.bin", "out"}, root);
    EXPECT_EQ(r.status, 0);
    // For a single input the folder line names the folder that holds it. The comparison is exact,
    // so nothing but the log may reach stderr.
    EXPECT_EQ(r.err, root + "/\n   f.bin - 3 resource \n");

    const QJsonObject j = json_of(r.out);
    // The default of -1 makes a missing key fail the check, where a plain toInt() would read it as
    // 0; the same goes for the similar calls below.
    EXPECT_EQ(j.value("total_files").toInt(-1), 1);
    const QJsonObject found = j.value("found").toObject();
    EXPECT_EQ(found.size(), 11);
    EXPECT_EQ(found.value("gif").toInt(-1), 2);
    EXPECT_EQ(found.value("png").toInt(-1), 1);
    EXPECT_EQ(found.value("icon").toInt(-1), 0);
    EXPECT_TRUE(j.value("errors").toArray().isEmpty());
    EXPECT_TRUE(j.value("elapsed_s").isDouble());
    EXPECT_GE(j.value("elapsed_s").toDouble(-1), 0.0);
    // Compared as a JSON value so that a missing key, which is undefined and not false, fails.
    EXPECT_EQ(j.value("interrupted"), QJsonValue(false));

    const QJsonArray items = j.value("items").toArray();
    ASSERT_EQ(items.size(), 3);
    const struct {
        const char* path;
        const char* kind;
        std::size_t start, end;
    } want[] = {
        {"/out/gif/1.gif", "gif", 100, 148},
        {"/out/png/1.png", "png", 155, 201},
        {"/out/gif/2.gif", "gif", 201, 249},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject item = items[i].toObject();
        EXPECT_EQ(item.value("path").toString().toStdString(), root + want[i].path);
        EXPECT_EQ(item.value("kind").toString().toStdString(), want[i].kind);
        EXPECT_EQ(item.value("source").toString().toStdString(), root + "/f.bin");
        EXPECT_EQ(item.value("start").toInt(-1), static_cast<int>(want[i].start));
        EXPECT_EQ(item.value("end").toInt(-1), static_cast<int>(want[i].end));
        // `end` is one past the last byte, so the first item compares 148 - 100 = 48 bytes.
        EXPECT_EQ(read_file(root + want[i].path), slice(content, want[i].start, want[i].end));
    }
}

TEST(cli_carve, NamesThatAreNotUtf8ComeOutAsSurrogateEscapes) {
    temp_dir tmp;
    std::filesystem::create_directory(tmp / "in");
    // 0xff cannot occur in UTF-8 and 0x01 is a control character, so the name needs both kinds of
    // escape.
    write_file(tmp / "in/\xff\x01.bin", small_gif(1));
    const run_result r = carve({"--json", "in", "out"}, tmp.path().string());
    EXPECT_EQ(r.status, 0);
    // A byte that is not UTF-8 becomes the lone surrogate 0xDC00 plus its value, so 0xff gives
    // U+DCFF. The raw text is searched, since parsing it would hide how the name was escaped.
    EXPECT_NE(r.out.find("\"source\":\"" + tmp.path().string() + "/in/\\udcff\\u0001.bin\""),
              std::string::npos)
        << r.out;
}

TEST(cli_carve, ReportedErrorsGoToStderrAndEndWithStatusOne) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    write_file(tmp / "f.bin", small_gif(1));

    const run_result missing = carve({"--json", "missing.bin", "out"}, root);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error open file: " + root + "/missing.bin\n");
    const QJsonObject j = json_of(missing.out);
    // An input that cannot be opened still counts as a file.
    EXPECT_EQ(j.value("total_files").toInt(-1), 1);
    const QJsonArray errors = j.value("errors").toArray();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].toObject().value("message").toString(), "Error open file");
    EXPECT_EQ(errors[0].toObject().value("path").toString().toStdString(), root + "/missing.bin");

    // A report that cannot be saved is told; the run has still carved and counted.
    const run_result report = carve({"--report", "no/such/r.txt", "f.bin", "out"}, root);
    EXPECT_EQ(report.status, 1);
    // The report's name appears as it was typed, unlike an input's, which is told with its full
    // path.
    EXPECT_EQ(report.err, "Cannot create file no/such/r.txt\n");
    EXPECT_NE(report.out.find("Total files: 1\n"), std::string::npos);
    EXPECT_EQ(read_file(root + "/out/gif/1.gif"), small_gif(1));
}

TEST(cli_carve, TypesChooseTheKindsAndAnEmptyListStillCountsFiles) {
    temp_dir tmp;
    write_file(tmp / "f.bin", cat({small_gif(1), png_item(2)}));
    const struct {
        const char* types;
        int gif, png;
    } cases[] = {{"png", 0, 1}, {"gif,png", 1, 1}, {"", 0, 0}};
    // The three runs write below the same `out`, so only the counts are checked and not the item
    // names, which depend on what is already there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.types);
        const run_result r =
            carve({"--json", "--types", c.types, "f.bin", "out"}, tmp.path().string());
        EXPECT_EQ(r.status, 0);
        const QJsonObject found = json_of(r.out).value("found").toObject();
        EXPECT_EQ(found.value("gif").toInt(-1), c.gif);
        EXPECT_EQ(found.value("png").toInt(-1), c.png);
        EXPECT_EQ(json_of(r.out).value("total_files").toInt(-1), 1);
    }
}

TEST(cli_carve, UsageErrorsExitTwoAndTouchNothing) {
    temp_dir tmp;
    // A good input, so that the refusal comes from the command line and not from a file that
    // cannot be opened.
    write_file(tmp / "f.bin", small_gif(1));
    // These are missing, empty or extra operands, unknown types and options, values given to
    // switches or left off, bad job counts and profiles, and two options that exclude each other.
    // Job counts are refused for 0, -1 and 1025 and for text that only starts as a number ("4x").
    // "mpeg" is refused too, though the settings have a box of that name.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"f.bin"},
        {"f.bin", ""},
        {"", "out"},
        {"f.bin", "out", "more"},
        {"--types", "gif,mp3", "f.bin", "out"},
        {"--types", "mpeg", "f.bin", "out"},
        {"--types", "gif,", "f.bin", "out"},
        {"--bogus", "f.bin", "out"},
        {"-x", "f.bin", "out"},
        {"--log=yes", "f.bin", "out"},
        {"f.bin", "out", "--report"},
        {"--jobs", "0", "f.bin", "out"},
        {"--jobs", "two", "f.bin", "out"},
        {"--jobs=-1", "f.bin", "out"},
        {"--jobs", "4x", "f.bin", "out"},
        {"--jobs", "1025", "f.bin", "out"},
        {"f.bin", "out", "--jobs"},
        {"--profile", "fast", "f.bin", "out"},
        {"--profile=", "f.bin", "out"},
        {"--quiet", "--progress", "f.bin", "out"},
        {"--verbose=1", "f.bin", "out"},
    };
    for (const auto& args : cases) {
        std::string shown;
        // Brackets keep an empty operand visible in a failure message: [f.bin][].
        for (const auto& a : args)
            shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        const run_result r = carve(args, tmp.path().string());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("quarrybin-carve: ")) << r.err;
        // The output folder must not be made before the command line has been checked in full.
        EXPECT_FALSE(exists(tmp / "out"));
    }
}

TEST(cli_carve, HelpAndVersionAnswerOnStdout) {
    temp_dir tmp;
    const run_result help = carve({"--help"}, tmp.path().string());
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: quarrybin-carve [OPTION]... INPUT OUTPUT\n"));
    for (const char* option : {"--types", "--log", "--report", "--json", "--quiet", "--jobs",
                               "--profile", "--progress", "--verbose"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // The version is given though the output operand is missing, so it comes ahead of the operand
    // check.
    const run_result version = carve({"f.bin", "--version"}, tmp.path().string());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("quarrybin-carve ") + QUARRYBIN_VERSION + "\n");
}

TEST(cli_carve, FolderRunHarvestsIconsOfExecutablesWhenIconIsAmongTheTypes) {
    temp_dir tmp;
    std::filesystem::create_directory(tmp / "in");
    const bytes own = pe_with_icon(solid(32, qRgb(255, 0, 0)), 4);
    write_file(tmp / "in/a.exe", own);
    write_file(tmp / "in/A.Exe", own);                 // not an extension that is harvested
    write_file(tmp / "in/bare.dll", pe_file(bytes{})); // the generic icon: written, then dropped
    // Of the three files only a.exe yields an icon that stays, hence 1; with only GIFs chosen not
    // even the icon folder is made.
    const struct {
        std::vector<std::string> types;
        int icons;
        bool folder;
    } cases[] = {{{}, 1, true}, {{"--types", "gif"}, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icons);
        // Without this the second run would meet the first one's icon folder, and the check that
        // there is none would fail.
        std::filesystem::remove_all(tmp / "out");
        std::vector<std::string> args = c.types;
        args.insert(args.end(), {"--json", "in", "out"});
        const run_result r = carve(args, tmp.path().string());
        EXPECT_EQ(r.status, 0) << r.err;
        const QJsonObject j = json_of(r.out);
        EXPECT_EQ(j.value("total_files").toInt(-1), 3);
        EXPECT_EQ(j.value("found").toObject().value("icon").toInt(-1), c.icons);
        EXPECT_EQ(exists(tmp / "out/icon"), c.folder);
        if (c.icons == 1) {
            // The ICO header takes 6 bytes, its one entry 16, the bitmap header 40, the 16-colour
            // palette 64, the 4-bit pixels 32 * 16 = 512 and the 1-bit mask 32 * 4 = 128: 766 in
            // all.
            EXPECT_EQ(read_file(tmp / "out/icon/0.ico").size(), 766u);
            EXPECT_FALSE(exists(tmp / "out/icon/1.ico"));
            // Listed with the other items, pointing at the image data it was made from.
            const QJsonArray items = j.value("items").toArray();
            ASSERT_EQ(items.size(), 1);
            const QJsonObject item = items[0].toObject();
            EXPECT_EQ(item.value("kind").toString(), "icon");
            EXPECT_EQ(item.value("path").toString().toStdString(), (tmp / "out/icon/0.ico"));
            EXPECT_EQ(item.value("source").toString().toStdString(), tmp / "in/a.exe");
            const auto start = static_cast<std::size_t>(item.value("start").toInt(-1));
            const auto end = static_cast<std::size_t>(item.value("end").toInt(-1));
            // Both offsets are checked before slicing: a missing one would be -1, which turns into
            // a huge size_t.
            ASSERT_LE(start, end);
            ASSERT_LE(end, own.size());
            // The range covers the image data alone, 766 - 22 = 744 bytes, without the ICO header
            // and entry, which are made for the written file.
            EXPECT_EQ(slice(own, start, end),
                      dib_of(solid(32, qRgb(255, 0, 0)), 4, standard_palette()));
        }
    }
}

// A folder planted where the first icon would go holds up no icon after it: that name is
// told and passed over, as an item's would be.
TEST(cli_carve, AnIconNameThatCannotBeMadeIsPassedOver) {
    temp_dir tmp;
    std::filesystem::create_directories(tmp / "in");
    std::filesystem::create_directories(tmp / "out/icon/0.ico");
    write_file(tmp / "in/a.exe", pe_with_icon(solid(32, qRgb(255, 0, 0)), 4));
    write_file(tmp / "in/b.exe", pe_with_icon(solid(32, qRgb(0, 0, 255)), 4));
    const run_result r = carve({"--json", "in", "out"}, tmp.path().string());
    EXPECT_EQ(r.status, 1);
    // With the system's reason: a folder holds the name.
    EXPECT_EQ(r.err, "Error write file: " + (tmp / "out/icon/0.ico") + ": Is a directory\n");
    const QJsonObject j = json_of(r.out);
    // Both icons were found; the count is not reduced for the one that could not be written, while
    // `items` lists only the other.
    EXPECT_EQ(j.value("found").toObject().value("icon").toInt(-1), 2);
    const QJsonArray items = j.value("items").toArray();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].toObject().value("path").toString().toStdString(), tmp / "out/icon/1.ico");
    // Which executable's icon got this name depends on the order of the walk, so only the size,
    // the same for both, is checked.
    EXPECT_EQ(read_file(tmp / "out/icon/1.ico").size(), 766u);
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "out/icon/0.ico"));
}
TEST(cli_carve, ProgressBarOnATerminalUnlessQuiet) {
    temp_dir tmp;
    std::filesystem::create_directory(tmp / "in");
    write_file(tmp / "in/a.bin", inert_noise(200000, 1));
    int status = -1;
    const std::string bar = carve_on_terminal({"in", "out"}, tmp.path().string(), status);
    if (status == -2) GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(status, 0);
    EXPECT_NE(bar.find("] 100%"), std::string::npos) << bar;
    EXPECT_TRUE(bar.ends_with("\r\x1b[K")) << bar; // cleared when the run ends
    const std::string quiet =
        carve_on_terminal({"--quiet", "in", "out"}, tmp.path().string(), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(quiet, "");
    // A single input counts its own size, which no folder listing adds up.
    const std::string single = carve_on_terminal({"in/a.bin", "out"}, tmp.path().string(), status);
    EXPECT_EQ(status, 0);
    // 200000 / 1024 is 195.3, the size shown in both places.
    EXPECT_NE(single.find("] 100%  195.3 KiB / 195.3 KiB  "), std::string::npos) << single;
}

TEST(cli_carve, ProgressGivesALineASecondWhenStderrIsNoTerminal) {
    temp_dir tmp;
    write_file(tmp / "f.bin", inert_noise(200000, 1));
    const run_result r = carve({"--progress", "--jobs", "1", "f.bin", "out"}, tmp.path().string());
    EXPECT_EQ(r.status, 0);
    const auto lines = lines_of(r.err);
    // The number of lines depends on how long the run takes, so only a least number is asked for.
    ASSERT_GE(lines.size(), 2u) << r.err;
    for (const auto& line : lines)
        EXPECT_TRUE(line.starts_with("Progress: ")) << line;
    EXPECT_TRUE(lines.back().starts_with("Progress: 100%  195.3 KiB / 195.3 KiB  ")) << r.err;
    EXPECT_TRUE(lines.back().ends_with(" done")) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

TEST(cli_carve, ControlCharactersInNamesAreEscapedOnTheTerminalAndKeptElsewhere) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    std::filesystem::create_directory(tmp / "in");
    // A line feed would break the log line in two, and ESC [2J clears the screen of a terminal
    // that receives it.
    const std::string name = "x\ny\x1b[2J.bin";
    const std::string shown = "x\\ny\\x1b[2J.bin";
    write_file(tmp / ("in/" + name), small_gif(1));

    // Piped and in the report: the bytes as they are.
    const run_result piped = carve({"--log", "--report", "r.txt", "in", "out"}, root);
    EXPECT_EQ(piped.status, 0);
    // Searched for as a whole, since splitting into lines would cut the name at its line feed.
    EXPECT_NE(piped.out.find("   " + name + " - 1 resource \n"), std::string::npos);
    EXPECT_EQ(text_of(tmp / "r.txt"), root + "/in/\r\n   " + name + " - 1 resource \r\n");
    // On stderr, where the log goes under --json, and in messages: escaped.
    const run_result json = carve({"--log", "--json", "in", "out"}, root);
    EXPECT_EQ(json.err, root + "/in/\n   " + shown + " - 1 resource \n");
    const run_result missing = carve({"no\x1bsuch\n.bin", "out"}, root);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error open file: " + root + "/no\\x1bsuch\\n.bin\n");

    // Standard output on a terminal: escaped too.
    int status = -1;
    const std::string screen =
        carve_on_terminal({"--log", "in", "out"}, root, status, on_terminal::out);
    if (status == -2) GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(status, 0);
    EXPECT_NE(screen.find("   " + shown + " - 1 resource "), std::string::npos) << screen;
    // Standard error goes to /dev/null in this run, so an ESC on the screen could not come from a
    // progress bar there, only from what standard output was given.
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
}

// CSI J (erase below the cursor) with CSI as the code point U+009B and as the lone byte a
// Latin-1 terminal takes for it: escaped byte by byte as the C0 characters are, while the
// letters about them, "é" among them, stay as they are.
TEST(cli_carve, C1ControlsInNamesAreEscapedWhetherUtf8OrNot) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    std::filesystem::create_directory(tmp / "in");
    // C2 9B is U+009B in UTF-8 and gives two escapes, one for each byte, while C3 A9 is "é" and
    // passes unchanged. In the second name 9B stands alone and gives one.
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"caf\xc3\xa9\xc2\x9bJ.bin", "caf\xc3\xa9\\xc2\\x9bJ.bin"},
        {"raw\x9bJ.bin", "raw\\x9bJ.bin"},
    };
    for (const auto& c : cases)
        write_file(tmp / ("in/" + c.name), small_gif(1));

    const run_result json = carve({"--log", "--json", "in", "out"}, root);
    EXPECT_EQ(json.status, 0);
    int status = -1;
    const std::string screen =
        carve_on_terminal({"--log", "in", "out"}, root, status, on_terminal::out);
    // The checks of stderr need no terminal, so the test goes on without one instead of skipping.
    const bool tty = status != -2; // else no pseudo-terminal here
    if (tty) {
        EXPECT_EQ(status, 0);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_NE(json.err.find("   " + c.shown + " - 1 resource \n"), std::string::npos)
            << json.err;
        if (tty) {
            EXPECT_NE(screen.find("   " + c.shown + " - 1 resource "), std::string::npos) << screen;
        }
    }
    EXPECT_EQ(json.err.find('\x9b'), std::string::npos) << json.err;
    EXPECT_EQ(screen.find('\x9b'), std::string::npos) << screen;
}

// CRC-32 as PNG uses it, worked bit by bit from the low end: the register starts as all ones and
// is inverted at the end.
std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // mixed in for a set bit only.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A PNG icon whose header says it is 0 pixels wide, with a correct checksum, so that the
// image library itself complains about it.
bytes png_of_width_zero() {
    bytes png = png_of(solid(32, qRgb(0, 0, 255)));
    put(png, 16, bytes{0, 0, 0, 0}); // IHDR width
    // The checksum covers the chunk's type and data but not its length: 4 + 13 = 17 bytes from
    // offset 12, after the 8-byte signature and the 4-byte length. It therefore sits at 12 + 17 =
    // 29, high byte first.
    const std::uint32_t crc = crc32_of(png.data() + 12, 17);
    put(png, 29,
        bytes{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
              static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    return png;
}

TEST(cli_carve, ImageLibraryMessagesAreShownWithTheirFileUnderVerboseOnly) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    std::filesystem::create_directory(tmp / "in");
    write_file(tmp / "in/bad.exe", pe_file({{rt_icon, 1, png_of_width_zero()},
                                            {rt_group_icon, 1, icon_group({{32, 32, 1}})}}));
    const run_result quiet = carve({"in", "out"}, root);
    EXPECT_EQ(quiet.status, 0);
    // A damaged icon is no error of the run: the status is 0 both times, and only --verbose tells
    // of it.
    EXPECT_EQ(quiet.err, "");
    const run_result verbose = carve({"--verbose", "in", "out"}, root);
    EXPECT_EQ(verbose.status, 0);
    EXPECT_NE(verbose.err.find("libpng error: Invalid IHDR data: " + root + "/in/bad.exe\n"),
              std::string::npos)
        << verbose.err;
    // Any other line on stderr must end in the file's name too, so that no message arrives without
    // its source.
    for (const auto& line : lines_of(verbose.err))
        EXPECT_TRUE(line.ends_with(": " + root + "/in/bad.exe")) << line;
}

TEST(cli_carve, NoGuiLibraryIsMappedUntilAnExecutablesIconMustBeRead) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    std::filesystem::create_directories(tmp / "in");
    write_file(tmp / "in/a.bin", small_gif(1));
    write_file(tmp / "one.exe", pe_with_icon(solid(32, qRgb(255, 0, 0)), 4));
    run_setup trace;
    // Has the glibc loader write the libraries it searches for to stderr, where the name of the
    // GUI library can be looked for.
    trace.env = {"LD_DEBUG=libs"};
    // Both runs over "." meet one.exe; the one limited to GIF must do without the library, since
    // no icon is wanted.
    const struct {
        std::vector<std::string> args;
        bool gui;
    } cases[] = {
        {{"in/a.bin"}, false},
        {{"in"}, false},
        {{"one.exe"}, false}, // a single input's icon is not harvested
        {{"--types", "gif", "."}, false},
        {{"."}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("out");
        SCOPED_TRACE(args[args.size() - 2]);
        const run_result r = carve(args, root, trace);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("libQt6Gui") != std::string::npos, c.gui);
    }
}

TEST(cli_carve, AMissingIconReaderIsToldOnceAndTheRunGoesOn) {
    temp_dir tmp;
    const std::string root = tmp.path().string();
    // A copy of the program with no module beside it nor in a library folder above it.
    std::filesystem::create_directories(tmp / "bin");
    std::filesystem::copy_file(QUARRYBIN_CARVE, tmp / "bin/quarrybin-carve");
    std::filesystem::create_directories(tmp / "in");
    write_file(tmp / "in/a.exe", pe_with_icon(solid(32, qRgb(255, 0, 0)), 4));
    write_file(tmp / "in/b.dll", pe_with_icon(solid(32, qRgb(0, 255, 0)), 4));
    write_file(tmp / "in/c.bin", small_gif(1));
    run_setup copy;
    copy.program = tmp / "bin/quarrybin-carve";
    const run_result r = carve({"--json", "in", "out"}, root, copy);
    EXPECT_EQ(r.status, 1);
    const auto lines = lines_of(r.err);
    // Two executables need the reader, yet there is one message.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("Cannot load the icon reader quarrybin-icons.so")) << r.err;
    const QJsonObject j = json_of(r.out);
    EXPECT_EQ(j.value("found").toObject().value("icon").toInt(-1), 0);
    EXPECT_EQ(j.value("found").toObject().value("gif").toInt(-1), 1);
    EXPECT_EQ(j.value("total_files").toInt(-1), 3);
    EXPECT_EQ(j.value("errors").toArray().size(), 1);
}

} // namespace
} // namespace quarrybin::testing
