// The extended profile in the block scanner: structure walks find what the classic rules miss
// or cut, thumbnails go beside their photos, and broken candidates leave nothing behind.
#include "tests/engine/carve_fixture.h"
#include "tests/engine/formats/gif_builders.h"
#include "tests/engine/formats/jpeg_builders.h"

#include <algorithm>
#include <zlib.h>

namespace quarrybin::testing {
namespace {

namespace fx = quarrybin::testing;

struct walked_items {
    bytes photo, thumb, gif;
    std::int64_t thumb_in_photo;
};

// A camera-style photo (EXIF APP1 first, a thumbnail inside it) and a GIF whose image data
// holds 00 3B.
walked_items make_items() {
    walked_items w;
    w.thumb = fx::small_thumbnail();
    const bytes app1 = fx::exif_app1(false, w.thumb, 56, w.thumb.size());
    w.photo = fx::cat(
        {fx::soi, app1, fx::dqt(), fx::sof(), fx::dht(), fx::sos(), fx::scan_data(), fx::eoi});
    w.thumb_in_photo = fx::exif_thumb_at;
    w.gif =
        fx::cat({fx::header("GIF89a", 1), fx::frame({0x00, 0x3B, 0x01, 0x00, 0x3B}), fx::trailer});
    return w;
}

// A 3 x 2 true-colour TGA that ends in its footer: one its walk checks to the end.
bytes tga_with_footer() {
    return cat({{0x00, 0x00, 0x02},
                zeros(9),
                le16(3),
                le16(2),
                {24, 0},
                inert_noise(18, 4),
                zeros(8),
                ascii("TRUEVISION-XFILE."),
                {0x00}});
}

using extended = carve_test;
QUARRYBIN_BOTH_METHODS(extended);

TEST_P(extended, WalksFindWhatTheClassicRulesMissOrCut) {
    const walked_items w = make_items();
    const bytes noise = inert_noise(300, 9);
    const bytes truncated = slice(w.photo, 0, w.photo.size() - 1);
    const bytes file = cat({noise, w.photo, noise, w.gif, noise, truncated});
    const auto photo_at = static_cast<std::int64_t>(noise.size());
    const std::int64_t gif_at = photo_at + static_cast<std::int64_t>(w.photo.size() + noise.size());
    const std::int64_t cut_at = gif_at + static_cast<std::int64_t>(w.gif.size() + noise.size());
    const auto len = [](const bytes& b) { return static_cast<std::int64_t>(b.size()); };

    engine.set_profile(recognition_profile::extended);
    carve(file);
    // The truncated photo at the end is no item, but the whole thumbnail inside it is one.
    EXPECT_EQ(items(), (std::vector<found_item>{
                           {"/jpeg/1.jpg", photo_at, photo_at + len(w.photo)},
                           {"/jpeg/1tn.jpg", photo_at + w.thumb_in_photo,
                            photo_at + w.thumb_in_photo + len(w.thumb)},
                           {"/gif/1.gif", gif_at, gif_at + len(w.gif)},
                           {"/jpeg/2.jpg", cut_at + w.thumb_in_photo,
                            cut_at + w.thumb_in_photo + len(w.thumb)},
                       }));
    expect_items_are_exact_copies();
    EXPECT_EQ(state.found_of(media_type::jpeg), 2);
    EXPECT_EQ(state.found_of(media_type::gif), 1);
    EXPECT_EQ(view.log, (std::vector<std::string>{dir / "", "   input.bin - 3 resource "}));
    EXPECT_TRUE(view.errors.empty());

    // The classic rules on the same bytes: no photo (it does not begin with APP0), and the GIF
    // cut at the first 00 3B of its data.
    init_prog(state);
    view.items.clear();
    view.log.clear();
    engine.set_profile(recognition_profile::classic);
    carve(file);
    const bytes marker{0x00, 0x3B};
    const auto cut = std::search(file.begin() + gif_at, file.end(), marker.begin(), marker.end());
    EXPECT_EQ(items(), (std::vector<found_item>{{"/gif/1.gif", gif_at, cut - file.begin() + 2}}));
}

TEST_P(extended, AnItemItsWalkCannotVerifyHidesNoItemAndYieldsToOne) {
    // An accidental TGA header (raw pixels, no footer: nothing past it is checked) declaring
    // 30,000 bytes, and inside them a real TGA that ends in its footer.
    const bytes header = cat({{0x00, 0x00, 0x02}, zeros(9), le16(100), le16(100), {24, 0}});
    const bytes real = tga_with_footer();
    // Its rows alike, as a picture's are: only what starts inside it can tell it is none.
    bytes rows;
    const bytes row = inert_noise(300, 5);
    for (int y = 0; y < 100; ++y)
        rows = cat({rows, row});
    bytes file = cat({header, rows, inert_noise(100, 6)});
    put(file, 1000, real);
    const auto len = static_cast<std::int64_t>(real.size());

    engine.set_profile(recognition_profile::extended);
    carve(file);
    // The real one is found, and shows that the header around it was none.
    EXPECT_EQ(items(), (std::vector<found_item>{{"/tga/1.tga", 1000, 1000 + len}}));
    expect_items_are_exact_copies();

    // Where nothing checked starts inside it, the unchecked image is taken as its header says,
    // in its place among the items.
    state.out_path = dir / "alone";
    init_prog(state);
    view.items.clear();
    carve(cat({header, rows, real}));
    EXPECT_EQ(items(), (std::vector<found_item>{{"/tga/1.tga", 0, 30018},
                                                {"/tga/2.tga", 30018, 30018 + len}}));
}

TEST_P(extended, AnItemIsFoundWhereverItStartsAroundABlockEdge) {
    const bytes wav = cat({ascii("RIFF"), le32(4 + 24 + 18), ascii("WAVEfmt "), le32(16),
                           inert_noise(16, 3), ascii("data"), le32(10), inert_noise(10, 4)});
    const bytes tga = tga_with_footer();
    const bytes bmp = cat({ascii("BM"), le32(70), zeros(4), le32(54), le32(40), le32(2), le32(2),
                           le16(1), le16(24), zeros(24), inert_noise(16, 5)});
    const struct {
        const char* file;
        bytes item;
    } kinds[] = {
        {"/jpeg/1.jpg", fx::image()},
        {"/gif/1.gif", fx::cat({fx::header("GIF89a", 1), fx::frame({1, 2, 3}), fx::trailer})},
        {"/riff/wav/1.wav", wav},
        {"/tga/1.tga", tga},
        {"/bmp/1.bmp", bmp},
    };
    engine.set_profile(recognition_profile::extended);
    constexpr std::int64_t edge = 65535;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.file);
        for (std::int64_t at = edge - 40; at <= edge + 8; ++at) {
            SCOPED_TRACE(at);
            state.out_path = dir / ("o" + std::to_string(at));
            init_prog(state);
            view.items.clear();
            carve(cat({inert_noise(static_cast<std::size_t>(at), 1), k.item, inert_noise(200, 2)}));
            EXPECT_EQ(items(), (std::vector<found_item>{
                                   {k.file, at, at + static_cast<std::int64_t>(k.item.size())}}));
        }
    }
}

TEST_P(extended, AnItemKeptInAFileSystemRecordIsWrittenAsTheFileSystemReadsIt) {
    // A small GIF stored inside an NTFS file record: the last two bytes of each 512-byte
    // sector hold the record's check value, and the bytes they displaced wait in its header.
    const struct {
        const char* what;
        std::size_t record_size, gif_at, data;
        bool torn;          // one sector's check value differs: no record
        std::size_t pieces; // written from this many pieces of the input
    } cases[] = {
        {"across one sector end", 1024, 0x120, 400, false, 3},
        {"inside one sector", 1024, 0x210, 200, false, 0},
        {"across two of a large record", 4096, 0x1d0, 700, false, 5},
        {"in a torn record", 1024, 0x120, 400, true, 0},
    };
    engine.set_profile(recognition_profile::extended);
    constexpr std::size_t record_at = 4096, usa = 0x30;
    constexpr std::uint8_t check[2] = {0x07, 0x00};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes gif =
            fx::cat({fx::header("GIF89a", 1), fx::frame(inert_noise(c.data, 3)), fx::trailer});
        bytes restored = cat({ascii("FILE"), le16(usa), le16(c.record_size / 512 + 1)});
        restored.resize(c.record_size);
        put(restored, c.gif_at, gif);
        bytes record = restored;
        record[usa] = check[0];
        record[usa + 1] = check[1];
        for (std::size_t i = 1; i <= c.record_size / 512; ++i) {
            record[usa + 2 * i] = restored[512 * i - 2];
            record[usa + 2 * i + 1] = restored[512 * i - 1];
            record[512 * i - 2] = check[0];
            record[512 * i - 1] = check[1] ^ (c.torn && i == 2 ? 1 : 0);
        }
        state.out_path = dir / c.what;
        init_prog(state);
        view.items.clear();
        carve(cat({inert_noise(record_at, 1), record, inert_noise(300, 2)}));
        const auto at = static_cast<std::int64_t>(record_at + c.gif_at);
        ASSERT_EQ(items(), (std::vector<found_item>{
                               {"/gif/1.gif", at, at + static_cast<std::int64_t>(gif.size())}}));
        EXPECT_EQ(view.items[0].fragments.size(), c.pieces);
        if (c.torn) {
            expect_items_are_exact_copies(); // as it lies, for want of anything better
        } else {
            EXPECT_EQ(read_file(view.items[0].path), gif);
        }
    }
}

// A PNG of about `n` bytes whose walk checks every byte (its CRCs).
bytes checked_png(std::size_t n, std::uint32_t seed) {
    auto chunk = [](std::string_view type, const bytes& data) {
        const bytes body = cat({ascii(type), data});
        const auto crc =
            static_cast<std::uint32_t>(crc32(0L, body.data(), static_cast<uInt>(body.size())));
        return cat({fx::be32(static_cast<std::uint32_t>(data.size())), body, fx::be32(crc)});
    };
    return cat({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
                chunk("IHDR", cat({fx::be32(64), fx::be32(64), {8, 2, 0, 0, 0}})),
                chunk("IDAT", inert_noise(n, seed)),
                chunk("IEND", {})});
}

// `file` laid out as ext2 writes it from block `first` of a grid of `block`-byte blocks at
// `origin`: twelve data blocks, an indirect block, block / 4 more, a double indirect block
// and the next indirect block, and so on. Returns the image from offset 0.
bytes ext2_layout(const bytes& file, std::int64_t block, std::int64_t origin, std::int64_t first) {
    const auto b = static_cast<std::size_t>(block);
    const std::size_t per = b / 4, blocks = (file.size() + b - 1) / b;
    enum class slot_kind { data, single, twice };
    std::vector<std::pair<slot_kind, std::size_t>> slots; // what, and which data block it holds
    for (std::size_t d = 0; d < blocks; ++d) {
        if (d == 12) slots.push_back({slot_kind::single, d});
        if (d >= 12 + per && (d - 12 - per) % per == 0) {
            if (d == 12 + per) slots.push_back({slot_kind::twice, d});
            slots.push_back({slot_kind::single, d});
        }
        slots.push_back({slot_kind::data, d});
    }
    bytes image(static_cast<std::size_t>(origin) +
                (static_cast<std::size_t>(first) + slots.size() + 4) * b);
    auto number = [&](std::size_t s) {
        return static_cast<std::uint32_t>(first) + static_cast<std::uint32_t>(s);
    };
    for (std::size_t s = 0; s < slots.size(); ++s) {
        const std::size_t at =
            static_cast<std::size_t>(origin) + (static_cast<std::size_t>(first) + s) * b;
        bytes body;
        if (slots[s].first == slot_kind::data) {
            const std::size_t from = slots[s].second * b;
            body = slice(file, from, std::min(file.size(), from + b));
        } else {
            // The numbers of the next `per` data blocks, or of the next indirect blocks.
            const slot_kind want =
                slots[s].first == slot_kind::single ? slot_kind::data : slot_kind::single;
            for (std::size_t t = s + 1; t < slots.size() && body.size() < b; ++t) {
                if (slots[t].first == slot_kind::twice) break;
                if (slots[t].first == want) body = cat({body, le32(number(t))});
                if (want == slot_kind::data && slots[t].first != slot_kind::data) break;
            }
        }
        put(image, at, body);
    }
    return image;
}

TEST_P(extended, AFileOnExt2IsWrittenWithoutTheIndirectBlocksAmongItsData) {
    const struct {
        const char* what;
        std::size_t size;
        std::int64_t block, origin, first;
        bool superblock;
        std::size_t pieces; // 0: the one run
    } cases[] = {
        {"one indirect block", 40000, 1024, 0, 8, true, 2},
        {"a double indirect block", 300000, 1024, 0, 8, true, 3},
        {"no superblock, 4 KiB blocks, a partition at sector 63", 90000, 4096, 63 * 512, 2, false,
         2},
        {"twelve blocks: nothing to leave out", 12 * 1024, 1024, 0, 8, true, 0},
    };
    engine.set_profile(recognition_profile::extended);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes png = checked_png(c.size - 57, 7);
        bytes image = ext2_layout(png, c.block, c.origin, c.first);
        if (c.superblock)
            put(image, 1024,
                cat({zeros(24), le32(c.block == 1024 ? 0 : 2), zeros(28), {0x53, 0xEF}}));
        state.out_path = dir / c.what;
        init_prog(state);
        view.items.clear();
        carve(image);
        ASSERT_EQ(view.items.size(), 1u);
        EXPECT_EQ(read_file(view.items[0].path), png);
        EXPECT_EQ(view.items[0].start, c.origin + c.first * c.block);
        EXPECT_EQ(view.items[0].fragments.size(), c.pieces);
        // The log says so under the file's line.
        ASSERT_FALSE(view.log.empty());
        if (c.pieces > 0) {
            EXPECT_EQ(view.log.back(), "      " + view.items[0].path + " - joined from " +
                                           std::to_string(c.pieces) + " pieces");
        } else {
            EXPECT_EQ(view.log.back(), "   input.bin - 1 resource ");
        }
    }

    // An indirect block that does not point at the block after it is not one: the PNG is
    // walked as it lies, its CRC fails, and nothing is written.
    const bytes png = checked_png(40000, 8);
    bytes image = ext2_layout(png, 1024, 0, 8);
    put(image, 1024, cat({zeros(24), le32(0), zeros(28), {0x53, 0xEF}}));
    image[8 * 1024 + 12 * 1024] ^= 1;
    state.out_path = dir / "elsewhere";
    init_prog(state);
    view.items.clear();
    carve(image);
    EXPECT_TRUE(view.items.empty());
}

TEST_P(extended, ARealExt2ImageGivesItsFilesBackWhole) {
    // Made by the file system's own tools, as a user's image is: 1 KiB blocks, so that the
    // larger files have double indirect blocks.
    const std::vector<bytes> files = {checked_png(5000, 1), checked_png(70000, 2),
                                      checked_png(1200000, 3)};
    std::filesystem::create_directory(dir / "files");
    for (std::size_t i = 0; i < files.size(); ++i)
        write_file(dir / ("files/" + std::to_string(i) + ".png"), files[i]);
    const std::string image = dir / "ext2.img";
    const std::string make = "mke2fs -q -F -t ext2 -b 1024 -d '" + std::string(dir / "files") +
                             "' '" + image + "' 4M >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mke2fs (e2fsprogs) is not installed";
    // A file deleted, and a later one written into its hole and on past the files after it:
    // only its inode says where its blocks are.
    const bytes late = checked_png(90000, 4);
    write_file(dir / "late.png", late);
    const std::string rewrite = "cd '" + dir.path().string() + "' && debugfs -w -R 'rm 1.png' '" +
                                image + "' >/dev/null 2>&1 && debugfs -w -R 'write late.png " +
                                "late.png' '" + image + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(rewrite.c_str()), 0);
    engine.set_profile(recognition_profile::extended);
    carve(read_file(image));
    std::vector<bytes> written;
    std::size_t joined = 0;
    for (const auto& it : view.items) {
        written.push_back(read_file(it.path));
        if (written.back() == late) joined = it.fragments.size();
    }
    for (std::size_t i : {0u, 2u})
        EXPECT_NE(std::find(written.begin(), written.end(), files[i]), written.end()) << i;
    EXPECT_GT(joined, 1u); // found, and from its pieces

    // Its inode cleared, as a deleted folder's files may be: its indirect block still lists
    // where its blocks past the twelfth are.
    const std::string clear = "debugfs -w -R 'clri late.png' '" + image + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(clear.c_str()), 0);
    state.out_path = dir / "cleared";
    init_prog(state);
    view.items.clear();
    carve(read_file(image));
    joined = 0;
    for (const auto& it : view.items)
        if (read_file(it.path) == late) joined = it.fragments.size();
    EXPECT_GT(joined, 1u);
}

TEST_P(extended, SwitchedOffKindsAndBrokenCandidatesLeaveNoTrace) {
    const walked_items w = make_items();
    bytes broken_gif = w.gif;
    broken_gif.pop_back(); // no trailer: the walk meets the end of the file
    state.wants(media_type::jpeg) = false;
    engine.set_profile(recognition_profile::extended);
    carve(cat({w.photo, inert_noise(100, 3), broken_gif}));
    EXPECT_TRUE(view.items.empty());
    EXPECT_FALSE(exists(state.out_path));
    EXPECT_EQ(state.found_of(media_type::jpeg) + state.found_of(media_type::gif), 0);
}

} // namespace
} // namespace quarrybin::testing
