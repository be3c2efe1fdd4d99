/*
 * Feeds small executables built in memory to icon_harvester and checks the .ico files, the running
 * count and the messages that come out. Most tests write a file into a temporary folder, pass its
 * path to ShowIcon and read the result back from out/icon. The count in scan_state doubles as the
 * next file number, so the tests follow closely which outcomes advance it: a kept icon and a name
 * that cannot be made do, while a generic icon and a file that cannot be read do not. The last two
 * tests swap the image classes for a scripted reader, to reach the item list and the failure
 * message directly.
 */
#include "input/icon_harvester.h"
#include "input/icon_shell.h"
#include "input/window_icon.h"
#include "tests/input/icon_fixtures.h"
#include "tests/support/recording_view.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace quarrybin {
namespace {

using namespace quarrybin::testing;

// Compares position by position up to the shorter length, so it counts bytes that agree in place,
// not bytes shared somewhere. This is the measure the 700 limit is tested against.
std::size_t equal_bytes(const bytes& a, const std::array<std::uint8_t, icon_image_size>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] == b[i]) ++n;
    return n;
}

// A failed write only marks the test as failed and does not stop it; the caller then gets whatever
// was left in the buffer, so check its size before relying on it.
bytes image_bytes(const QImage& image) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(write_icon_image(image, out));
    return out;
}

// Member order matters here. Members are built from top to bottom, so state, view and icon exist
// before engine and harvester are given them, and they are destroyed in reverse, so the temporary
// folder goes last.
class IconHarvester : public ::testing::Test {
protected:
    // The references are built here because some tests read them without harvesting anything
    // first.
    IconHarvester() : engine(state, view), harvester(engine, icon) {
        state.out_path = dir / "out";
        harvester.build_reference_icons();
    }

    std::string icon_file(int number) const {
        return dir / ("out/icon/" + std::to_string(number) + ".ico");
    }
    // Also the number the next kept icon will take: with 2 found, the next file is 2.ico.
    std::int64_t found() const { return state.found_of(media_type::icon); }
    // Writes `content` as `name` and harvests it.
    void harvest(const std::string& name, const bytes& content) {
        write_file(dir / name, content);
        harvester.ShowIcon(dir / name);
    }

    temp_dir dir;
    scan_state state;
    recording_view view;
    carver engine;
    plain_window_icon icon;
    icon_harvester harvester;
};

// Both sides must go through the same writer, since the comparison is made on finished file bytes
// and any difference in colour reduction would lower the match.
TEST_F(IconHarvester, ReferenceImagesAreTheGenericIconsThroughTheSameWriter) {
    const bytes res1 = image_bytes(load_resource_icon("RES1"));
    const bytes res2 = image_bytes(load_resource_icon("RES2"));
    ASSERT_EQ(res1.size(), icon_image_size);
    EXPECT_EQ(bytes(harvester.reference_icons()[0].begin(), harvester.reference_icons()[0].end()),
              res1);
    EXPECT_EQ(bytes(harvester.reference_icons()[1].begin(), harvester.reference_icons()[1].end()),
              res2);
    EXPECT_EQ(harvester.reference_lengths(), (std::array<std::size_t, 2>{766, 766}));
    // Far apart, so that neither generic icon is mistaken for a near copy of the other.
    EXPECT_LT(equal_bytes(res1, harvester.reference_icons()[1]), 600u);
    // Building the references must not touch the window's icon.
    EXPECT_TRUE(icon.current().isNull());
}

// Three input forms meet in one output form: a 4-bit DIB, a 48-pixel PNG that has to be scaled,
// and a 32-bit DIB in a PE32+ file.
TEST_F(IconHarvester, ThreeExecutablesWithIconsGiveZeroOneAndTwoDotIco) {
    const QImage last = solid(32, qRgb(0, 0, 255));
    harvest("a.exe", pe_with_icon(solid(32, qRgb(255, 0, 0)), 4));
    harvest("b.dll", pe_file({{rt_icon, 1, png_of(solid(48, qRgb(0, 255, 0)))},
                              {rt_group_icon, 1, icon_group({{48, 32, 1}})}}));
    harvest("c.EXE", pe_with_icon(last, 32, {.wide = true}));

    EXPECT_TRUE(view.errors.empty());
    EXPECT_EQ(found(), 3);
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        // The layout behind the offsets is 6 bytes of header, 16 of directory entry, 40 of bitmap
        // header and 64 of palette, which puts the colour bits at 126. They take 32 * 32 / 2 = 512
        // bytes, up to 638, and the mask takes 128 more, up to 766.
        const bytes f = read_file(icon_file(n));
        ASSERT_EQ(f.size(), 766u);
        EXPECT_EQ(f[8], 4);
        EXPECT_EQ(f[9], 0);
        EXPECT_EQ(slice(f, 10, 14), zeros(4));
    }
    EXPECT_FALSE(exists(icon_file(3)));
    // Solid colours: the colour bits are one nibble all through, the mask opaque.
    EXPECT_EQ(slice(read_file(icon_file(0)), 126, 638), bytes(512, 0x99));
    EXPECT_EQ(slice(read_file(icon_file(1)), 126, 638), bytes(512, 0xAA));
    EXPECT_EQ(slice(read_file(icon_file(2)), 126, 638), bytes(512, 0xCC));
    EXPECT_EQ(slice(read_file(icon_file(2)), 638, 766), zeros(128));
    // The window shows the icon harvested last.
    EXPECT_EQ(icon.current(), to_standard_size(last));
}

// An icon already in the output format must pass through without change, including colours under
// masked pixels, which a trip through an ordinary image could lose.
TEST_F(IconHarvester, OwnSixteenColourIconIsReproducedExactly) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    bytes colour(512), mask(128);
    for (auto& b : colour)
        b = static_cast<std::uint8_t>(random());
    for (auto& b : mask)
        b = static_cast<std::uint8_t>(random());
    const bytes dib = raw_dib(32, 32, 4, standard_palette(), colour, mask);
    harvest("own.exe", pe_file({{rt_icon, 1, dib}, {rt_group_icon, 1, icon_group({{32, 4, 1}})}}));

    ASSERT_TRUE(view.errors.empty());
    const bytes f = read_file(icon_file(0));
    ASSERT_EQ(f.size(), 766u);
    EXPECT_EQ(slice(f, 126, 638), colour);
    EXPECT_EQ(slice(f, 638, 766), mask);
}

TEST_F(IconHarvester, GenericIconsAreDiscardedAndUseUpNoNumber) {
    harvest("first.exe", pe_with_icon(solid(32, qRgb(255, 0, 0)), 4));
    // Three ways to have no icon of its own: a resource tree without an icon group, an empty
    // resource section, and a file that is not a PE at all. None of them may raise an error or
    // leave a gap between 0.ico and 1.ico.
    harvest("bare.exe", pe_file({{rt_version, 1, zeros(64)}}));
    harvest("bare.dll", pe_file(bytes{}));
    harvest("text.BPL", ascii("not a PE file"));
    harvest("second.exe", pe_with_icon(solid(32, qRgb(0, 255, 0)), 4));

    EXPECT_TRUE(view.errors.empty());
    EXPECT_EQ(found(), 2);
    EXPECT_EQ(slice(read_file(icon_file(0)), 126, 128), (bytes{0x99, 0x99}));
    EXPECT_EQ(slice(read_file(icon_file(1)), 126, 128), (bytes{0xAA, 0xAA}));
    EXPECT_FALSE(exists(icon_file(2)));
}

TEST_F(IconHarvester, OnlyGenericIconsLeaveAnEmptyIconFolder) {
    harvest("bare.exe", pe_file(bytes{}));
    harvest("bare.dll", pe_file(bytes{}));
    EXPECT_EQ(found(), 0);
    // The folder is made even though nothing is kept, and no partly written file may remain in it.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out/icon"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out/icon"));
}

TEST_F(IconHarvester, SevenHundredEqualBytesKeepTheFileSevenHundredAndOneDiscardIt) {
    const QImage generic = load_resource_icon("RES1");
    bytes kept;
    for (const std::size_t equal : {std::size_t{700}, std::size_t{701}}) {
        SCOPED_TRACE(equal);
        // Each changed pixel changes one byte of the colour bits: the high half of byte j
        // of the colour bits is pixel 2 * (j % 16) of row 31 - j / 16.
        QImage image = generic;
        // For 700 equal bytes this changes 766 - 700 = 66 pixels, and for 701 it changes 65. The
        // last one for 700 is j = 65, which gives x = 2 * (65 % 16) = 2 and y = 31 - 65 / 16 = 27.
        for (std::size_t j = 0; j < icon_image_size - equal; ++j) {
            const int x = static_cast<int>(2 * (j % 16)), y = 31 - static_cast<int>(j / 16);
            const QRgb p = image.pixel(x, y);
            // The next palette entry, wrapping from 15 to 0, always differs from the current one,
            // so the byte must change. Alpha is kept so that the mask bytes stay equal.
            const rgb_colour& c = standard_colours[(nearest_standard_colour(p) + 1) % 16];
            image.setPixel(x, y, qRgba(c.r, c.g, c.b, qAlpha(p)));
        }
        const bytes expected = image_bytes(image);
        // Proves the setup before the harvester is judged: the match with the first reference is
        // exactly the intended one, and the second reference is too far away to cause the discard.
        ASSERT_EQ(equal_bytes(expected, harvester.reference_icons()[0]), equal);
        ASSERT_LE(equal_bytes(expected, harvester.reference_icons()[1]), 700u);

        // Both rounds aim at 0.ico, so the second can show that a discarded icon leaves the
        // earlier file alone.
        state.found_of(media_type::icon) = 0;
        harvest("near.exe", pe_with_icon(image, 32));
        if (equal == 700) {
            EXPECT_EQ(found(), 1);
            kept = expected;
            EXPECT_EQ(read_file(icon_file(0)), kept);
        } else {
            // Discarded before it was ever named: the icon kept under 0.ico stays.
            EXPECT_EQ(found(), 0);
            EXPECT_EQ(read_file(icon_file(0)), kept);
        }
    }
    EXPECT_TRUE(view.errors.empty());
}

TEST_F(IconHarvester, NoIconShowsErrorWriteFileAndLeavesItsNumberToTheNextIcon) {
    // Calls ShowIcon directly because the harvest helper would create the file.
    harvester.ShowIcon(dir / "missing.exe");
    ASSERT_EQ(view.errors, (std::vector<recorded_error>{{"Error write file", icon_file(0)}}));
    EXPECT_EQ(found(), 0);
    // No empty file under the icon's name: a name is only ever given to a whole icon.
    EXPECT_FALSE(exists(icon_file(0)));
    EXPECT_TRUE(icon.current().isNull());

    harvest("good.exe", pe_with_icon(solid(32, qRgb(255, 0, 0)), 4));
    EXPECT_EQ(found(), 1);
    EXPECT_EQ(read_file(icon_file(0)).size(), 766u);
    EXPECT_EQ(view.errors.size(), 1u);
}

// Unlike an unreadable input, which leaves its number free, a blocked output name uses its number
// up. With a folder at 0.ico, the first icon fails as number 0 and the second is written as 1.ico.
TEST_F(IconHarvester, AnIconNameThatCannotBeMadeIsPassedOverLikeAnItems) {
    struct blocker {
        const char* what;
        std::function<void(const std::filesystem::path& out)> plant;
        std::vector<int> failed; // icon numbers shown as not written
    };
    const std::vector<blocker> blockers = {
        {"a file where the icon folder should be",
         [](const auto& out) { write_file(out / "icon", ascii("not a folder")); },
         {0, 1}},
        {"a folder at the first icon's name",
         [](const auto& out) { std::filesystem::create_directories(out / "icon/0.ico"); },
         {0}},
    };
    for (const blocker& b : blockers) {
        SCOPED_TRACE(b.what);
        // Each case starts from an empty output folder, so that what the previous one planted
        // cannot affect it.
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directories(dir / "out");
        b.plant(dir / "out");
        view.errors.clear();
        state.found_of(media_type::icon) = 0;
        harvest("one.exe", pe_with_icon(solid(32, qRgb(255, 0, 0)), 4));
        harvest("two.exe", pe_with_icon(solid(32, qRgb(0, 0, 255)), 4));
        std::vector<recorded_error> expected;
        for (const int n : b.failed)
            expected.push_back({"Error write file", icon_file(n)});
        EXPECT_EQ(view.errors, expected);
        // Both numbers are used up: the next icon never waits on a name that cannot be made.
        EXPECT_EQ(found(), 2);
        if (b.failed.size() == 1) {
            EXPECT_EQ(read_file(icon_file(1)).size(), 766u);
        }
    }
}

TEST_F(IconHarvester, LinksPlantedInTheIconFolderAreReplacedNeverWrittenThrough) {
    const bytes keep = ascii("a file outside the output root");
    write_file(dir / "outside", keep);
    std::filesystem::create_directories(dir / "out/icon");
    // One link has an existing target and the other dangles: writing through the first would
    // overwrite a file, and through the second would create one.
    std::filesystem::create_symlink(dir / "outside", icon_file(0));
    std::filesystem::create_symlink(dir / "nowhere", icon_file(1));
    harvest("a.exe", pe_with_icon(solid(32, qRgb(255, 0, 0)), 4));
    harvest("b.exe", pe_with_icon(solid(32, qRgb(0, 255, 0)), 4));
    EXPECT_TRUE(view.errors.empty());
    EXPECT_EQ(read_file(dir / "outside"), keep);
    EXPECT_FALSE(exists(dir / "nowhere"));
    for (int n = 0; n < 2; ++n) {
        // symlink_status looks at the entry itself; a plain status would follow a link and accept
        // one that points to a regular file.
        EXPECT_TRUE(
            std::filesystem::is_regular_file(std::filesystem::symlink_status(icon_file(n))));
        EXPECT_EQ(read_file(icon_file(n)).size(), 766u);
    }

    // An icon folder that is a link is not entered.
    view.errors.clear();
    std::filesystem::remove_all(dir / "out/icon");
    // The link leads back to the temporary folder, so an icon written through it would appear
    // there as 2.ico, the number due after two kept icons.
    std::filesystem::create_directory_symlink(dir / "", dir / "out/icon");
    harvest("c.exe", pe_with_icon(solid(32, qRgb(0, 0, 255)), 4));
    EXPECT_EQ(view.errors, (std::vector<recorded_error>{{"Error write file", icon_file(2)}}));
    EXPECT_FALSE(exists(dir / "2.ico"));
}

TEST_F(IconHarvester, WithoutAnOutputRootNothingIsWritten) {
    state.out_path.clear();
    harvest("good.exe", pe_with_icon(solid(32, qRgb(255, 0, 0)), 4));
    ASSERT_EQ(view.errors.size(), 1u);
    EXPECT_EQ(view.errors[0].message, error_no_output);
    EXPECT_EQ(found(), 0);
    // The icon folder's path must not be set either when there is no root to put it under.
    EXPECT_TRUE(state.type_dir.empty());
}

// A reader that hands out what the test says, so that every answer a reader may give can be
// met without the image classes.
class scripted_reader : public icon_reader {
public:
    bool available() override { return usable; }
    std::string failure() const override { return "no reader here"; }
    // The same image answers for every name, so both generic icons are identical here.
    std::vector<std::uint8_t> resource_image(std::string_view) override { return generic; }
    icon_found icon_of(const std::string&) override { return next; }

    bool usable = true;
    std::vector<std::uint8_t> generic = std::vector<std::uint8_t>(icon_image_size, 0);
    icon_found next;
};

TEST(IconHarvesterItems, KeptIconsAreListedWithTheRangeTheyWereMadeFromOrNone) {
    temp_dir dir;
    scan_state state;
    recording_view view;
    carver engine(state, view);
    state.out_path = dir / "out";
    auto owned = std::make_unique<scripted_reader>();
    // Taken before ownership moves to the harvester, so the test can change the answers between
    // calls. It stays valid only while the harvester lives.
    scripted_reader& reader = *owned;
    icon_harvester harvester(engine, std::move(owned));

    // Shares no byte with the all-zero generic image, so it is far below the discard limit.
    reader.next.image.assign(icon_image_size, 0xAB);
    reader.next.range = image_range{4096, 4096 + 744};
    harvester.ShowIcon(dir / "a.exe");
    // The image stays the same as for a.exe and is still kept as 1.ico: repeats of an earlier icon
    // are not dropped, only near copies of the generic ones.
    reader.next.range.reset();
    harvester.ShowIcon(dir / "b.exe");
    reader.next.image = reader.generic; // the generic icon: dropped, not listed
    harvester.ShowIcon(dir / "c.exe");

    EXPECT_TRUE(view.errors.empty());
    ASSERT_EQ(view.items.size(), 2u);
    const item_record& copied = view.items[0];
    EXPECT_EQ(copied.kind, media_type::icon);
    EXPECT_EQ(copied.path, dir / "out/icon/0.ico");
    EXPECT_EQ(copied.source, dir / "a.exe");
    EXPECT_TRUE(copied.copied);
    EXPECT_EQ(copied.start, 4096);
    EXPECT_EQ(copied.end, 4096 + 744);
    EXPECT_EQ(view.items[1].path, dir / "out/icon/1.ico");
    EXPECT_FALSE(view.items[1].copied);
    EXPECT_FALSE(exists(dir / "out/icon/2.ico"));
}

TEST(IconHarvesterItems, AReaderThatCannotBeHadIsToldOnceAndNothingIsWritten) {
    temp_dir dir;
    scan_state state;
    recording_view view;
    carver engine(state, view);
    state.out_path = dir / "out";
    auto reader = std::make_unique<scripted_reader>();
    // Must be set before the move, which leaves this pointer null.
    reader->usable = false;
    icon_harvester harvester(engine, std::move(reader));
    harvester.ShowIcon(dir / "a.exe");
    harvester.ShowIcon(dir / "b.dll");
    // Two calls give one message, and it arrives as a failure rather than as a write error tied to
    // a file name.
    EXPECT_EQ(view.failures, (std::vector<std::string>{"no reader here"}));
    EXPECT_TRUE(view.items.empty());
    EXPECT_EQ(state.found_of(media_type::icon), 0);
    EXPECT_FALSE(exists(dir / "out/icon"));
}

} // namespace
} // namespace quarrybin
