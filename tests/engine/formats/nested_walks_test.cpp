// Candidates nested inside one another whose walks all fail late: each would walk to the end
// of the file again. The walks of one file read (and inflate) at most a bounded multiple of
// its size, counted where they read, and nothing they meet past that is believed.

#include "engine/formats/registry.h"
#include "engine/source_reader.h"
#include "tests/engine/formats/family_fixture.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <gtest/gtest.h>
#include <zlib.h>

namespace quarrybin::testing {
namespace {

using namespace formats;

constexpr std::size_t nested_size = std::size_t{256} << 10;

void append(bytes& out, const bytes& part) {
    out.insert(out.end(), part.begin(), part.end());
}

bytes times(const bytes& unit, std::size_t n) {
    bytes out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// A start of image in the last two bytes of each 16-byte APP15 segment.
bytes nested_jpeg() {
    return cat({{0xFF, 0xD8},
                times(cat({{0xFF, 0xEF, 0x00, 0x0E}, filled(10, 0), {0xFF, 0xD8}}),
                      (nested_size - 2) / 16)});
}

// JUNK chunks holding AVI heads that declare the file's end; a last 4 bytes that are no chunk.
bytes nested_riff() {
    const std::size_t n = (nested_size - 16) / 20, total = 12 + 20 * n + 4;
    bytes out = cat({ascii("RIFF"), le32(static_cast<std::uint32_t>(total - 8)), ascii("AVI ")});
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = out.size() + 8;
        append(out, cat({ascii("JUNK"), le32(12), ascii("RIFF"),
                         le32(static_cast<std::uint32_t>(total - at - 8)), ascii("AVI ")}));
    }
    return cat({out, filled(4, 0)});
}

// Unknown chunks holding lossless WebP heads that declare the file's end, each with its image
// chunk; a last 4 bytes that are no chunk.
bytes nested_webp() {
    const bytes image = cat({ascii("VP8L"), le32(6), {0x2F, 0, 0, 0, 0, 0}});
    const std::size_t n = (nested_size - 30) / 34, total = 12 + 14 + 34 * n + 4;
    bytes out =
        cat({ascii("RIFF"), le32(static_cast<std::uint32_t>(total - 8)), ascii("WEBP"), image});
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = out.size() + 8;
        append(out, cat({ascii("JUNK"), le32(26), ascii("RIFF"),
                         le32(static_cast<std::uint32_t>(total - at - 8)), ascii("WEBP"), image}));
    }
    return cat({out, filled(4, 0)});
}

// RLE headers of 16384 x 16384 pixels, each one raw packet of the one before.
bytes nested_tga() {
    const bytes head = cat({{0, 0, 10}, filled(9, 0), le16(16384), le16(16384), {24, 0}});
    return cat({head, times(cat({{0x05}, head}), (nested_size - 18) / 19)});
}

// GIF heads in the last bytes of sub-blocks: every chain of sub-blocks joins the one before.
bytes nested_gif() {
    const bytes head =
        cat({ascii("GIF89a"), {1, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2}});
    return cat({head, times(cat({{255}, filled(231, 0), head}), (nested_size - 24) / 256), {7}});
}

// PNG heads whose IDAT runs to one bad CRC at the end.
bytes nested_png() {
    const std::size_t n = nested_size / 41;
    const bytes data = cat({be32(16), be32(16), {8, 2, 0, 0, 0}});
    const bytes ihdr_type = cat({ascii("IHDR"), data});
    const bytes ihdr = cat(
        {be32(13), ihdr_type, be32(static_cast<std::uint32_t>(crc32(0, ihdr_type.data(), 17)))});
    bytes out;
    for (std::size_t i = 0; i < n; ++i)
        append(out, cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                         ihdr,
                         be32(static_cast<std::uint32_t>((n - i - 1) * 41)),
                         ascii("IDAT")}));
    return cat({out, filled(8, 0), ascii("IEND"), filled(4, 0)});
}

// FLI headers, each the body of a prefix chunk of the one before, all ending at the file's
// end; no frame anywhere, so every count is wrong.
bytes nested_flic() {
    const std::size_t n = (nested_size - 144) / 144, total = 128 + 144 * n + 16;
    const auto head = [&](std::size_t at) {
        bytes h = cat({le32(static_cast<std::uint32_t>(total - at)), le16(0xAF11), le16(1),
                       le16(320), le16(200), le16(8)});
        h.resize(128);
        return h;
    };
    bytes out = head(0);
    for (std::size_t i = 0; i < n; ++i)
        append(out, cat({le32(144), le16(0xF100), filled(10, 0), head(out.size() + 16)}));
    return cat({out, le32(16), le16(0xF100), filled(10, 0)});
}

// A zlib movie declaring 1 GiB: `stage` bytes, then 96 MiB of zeros and no end of stream.
bytes swf_bomb(const bytes& stage) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    bytes packed(std::size_t{1} << 20);
    const bytes zeros(std::size_t{1} << 20);
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    for (int i = 0; i <= 96; ++i) {
        const bytes& in = i == 0 ? stage : zeros;
        z.next_in = const_cast<std::uint8_t*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        EXPECT_EQ(deflate(&z, i == 96 ? Z_SYNC_FLUSH : Z_NO_FLUSH), Z_OK);
    }
    packed.resize(packed.size() - z.avail_out);
    deflateEnd(&z);
    return cat({ascii("CWS"), {10}, le32(std::uint32_t{1} << 30), packed});
}

// A stage of 15-bit twips (550 x 400 pixels), 24 frames a second, one frame.
bytes stage() {
    return {0x78, 0x00, 0x05, 0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00, 0x18, 0x01, 0x00};
}

// Offers every candidate of `data` to the rows as the scanner does, in file order.
struct walked {
    std::int64_t read, inflated;
    bool cut_off;
    int items;
};
walked walk_all(const std::string& path, const bytes& data) {
    const auto src = input_source::open(path);
    EXPECT_TRUE(src);
    source_reader in(*src);
    int items = 0;
    bytes padded = cat({filled(8, 0), data, filled(32, 0)});
    for (std::size_t k = 0; k < data.size(); ++k)
        for (const format_row& row : extended_rows()) {
            const std::uint8_t* b = padded.data() + 8 + k;
            if (*b != row.first_byte || !row.signature(b)) continue;
            const std::int64_t start = static_cast<std::int64_t>(k) + row.start_delta;
            if (start < 0) continue;
            const walk_result r = row.walk(in, start);
            if (!in.cut_off() && r.outcome == verdict::item) ++items;
        }
    return {in.bytes(), in.inflated(), in.cut_off(), items};
}

TEST(nested_walks, EveryFamilyReadsABoundedMultipleOfTheFile) {
    const auto bound = [](std::int64_t floor, std::int64_t factor, const bytes& data) {
        return floor + factor * static_cast<std::int64_t>(data.size());
    };
    const bytes bomb = swf_bomb(stage());
    const bytes no_stage_bomb = swf_bomb(filled(13, 0));
    const struct {
        const char* name;
        bytes data;
        std::int64_t max_inflated; // -1: the file's budget
        bool cut_off;              // the file's budget was reached
    } cases[] = {
        {"jpeg", nested_jpeg(), 0, true},
        {"riff", nested_riff(), 0, true},
        {"webp", nested_webp(), 0, true},
        {"tga", nested_tga(), 0, true},
        {"gif", nested_gif(), 0, true},
        {"png", nested_png(), 0, true},
        {"flic", nested_flic(), 0, true},
        {"swf", cat({bomb, bomb}), -1, true},
        // No stage in the first bytes: the stream is given up at its first output.
        {"swf without a stage", cat({no_stage_bomb, no_stage_bomb}), 2 * 16384, false},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "in.bin";
        write_file(path, c.data);
        const walked w = walk_all(path, c.data);
        EXPECT_EQ(w.cut_off, c.cut_off);
        EXPECT_LE(w.read, bound(source_reader::read_floor, source_reader::read_factor, c.data));
        EXPECT_LE(w.inflated, c.max_inflated >= 0 ? c.max_inflated
                                                  : bound(source_reader::inflate_floor,
                                                          source_reader::inflate_factor, c.data));
        EXPECT_EQ(w.items, 0);
    }
}

// A stop request is seen at the walk's next read: it drops, and so does every later one.
TEST(nested_walks, AStopRefusesEveryReadAndInflation) {
    temp_dir dir;
    const bytes data = nested_jpeg();
    write_file(dir / "in.bin", data);
    const auto src = input_source::open(dir / "in.bin");
    ASSERT_TRUE(src);
    source_reader in(*src);
    std::atomic<bool> stop{false};
    in.set_stop_flag(&stop);
    std::uint8_t b[4];
    EXPECT_EQ(in.read(0, b, 4), 4u);
    EXPECT_TRUE(in.inflate(1 << 20));
    stop = true;
    EXPECT_EQ(in.read(0, b, 4), 0u);
    EXPECT_FALSE(in.inflate(1));
    EXPECT_EQ(extended_rows()[0].walk(in, 0).outcome, verdict::drop);
    EXPECT_TRUE(in.cut_off());
    // The next file starts afresh.
    stop = false;
    in.reset(src.get());
    EXPECT_FALSE(in.cut_off());
    EXPECT_EQ(in.read(0, b, 4), 4u);
}

} // namespace
} // namespace quarrybin::testing
