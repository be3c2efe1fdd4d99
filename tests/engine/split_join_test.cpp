// Items split in two by a file system, with other clusters between, joined again; and the
// cluster grids of the file systems that split them.

#include "engine/cluster_grid.h"
#include "engine/jpeg_scan.h"
#include "engine/split_join.h"
#include "tests/engine/formats/family_fixture.h"
#include "tests/engine/jpeg_encoder.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace quarrybin {
namespace {

using testing::ascii;
using testing::be16;
using testing::be32;
using testing::bytes;
using testing::cat;
using testing::encode_jpeg;
using testing::jpeg_options;
using testing::le16;
using testing::le32;
using testing::memory_source;
using testing::noise;
using testing::zeros;

// ---- Split items on a grid of small clusters

constexpr std::int64_t cluster = 512;
const cluster_grid grid{0, cluster};

bytes pad_to_cluster(bytes b, unsigned seed) {
    const std::size_t n = (cluster - b.size() % cluster) % cluster;
    return cat({b, noise(n, seed)});
}

// An input that holds `item` from its second cluster on, its first `first` clusters, then
// `gap`, then the rest.
struct split_input {
    bytes data;
    std::int64_t start = cluster;
    std::vector<byte_range> pieces;
};

split_input split(const bytes& item, std::int64_t first, const bytes& gap) {
    const auto cut = static_cast<std::ptrdiff_t>(first * cluster);
    split_input in;
    in.data = cat({noise(cluster, 91), bytes(item.begin(), item.begin() + cut), gap,
                   pad_to_cluster(bytes(item.begin() + cut, item.end()), 92), noise(cluster, 93)});
    in.pieces = {{cluster, cut},
                 {cluster + cut + static_cast<std::int64_t>(gap.size()),
                  static_cast<std::int64_t>(item.size()) - cut}};
    return in;
}

bytes assemble(const bytes& data, const std::vector<byte_range>& pieces) {
    bytes out;
    for (const auto& p : pieces)
        out.insert(out.end(), data.begin() + p.offset, data.begin() + p.end());
    return out;
}

// The item joined from `in`, checked to be byte for byte `item`.
void expect_joined(media_type kind, const split_input& in, const bytes& item,
                   std::string_view ext) {
    memory_source src(in.data);
    const auto j = join_split_item(kind, src, in.start, grid);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->pieces, in.pieces);
    EXPECT_EQ(j->end, in.pieces.back().end());
    EXPECT_EQ(j->ext, ext);
    EXPECT_TRUE(assemble(in.data, j->pieces) == item);
}

TEST(JpegScan, EncodedImagesDecodeToTheirEndOfImageAndNoFurther) {
    for (const jpeg_options o : {jpeg_options{}, jpeg_options{.restart = 3},
                                 jpeg_options{.width = 200, .height = 120, .color = false},
                                 jpeg_options{.width = 33, .height = 17, .restart = 1}}) {
        SCOPED_TRACE(::testing::Message()
                     << o.width << "x" << o.height << " restart " << o.restart);
        const bytes img = cat({encode_jpeg(o), noise(600, 5)});
        memory_source src(img);
        const auto im = jpeg_scan::read_headers(src, 0);
        ASSERT_TRUE(im.has_value());
        EXPECT_EQ(im->total_mcus,
                  std::int64_t{(o.width + (o.color ? 15 : 7)) / (o.color ? 16 : 8)} *
                      ((o.height + (o.color ? 15 : 7)) / (o.color ? 16 : 8)));
        jpeg_scan::decoder dec(*im, src);
        auto st = jpeg_scan::initial_state(*im);
        ASSERT_EQ(dec.run(st, src.size()), jpeg_scan::outcome::done);
        EXPECT_EQ(st.pos, static_cast<std::int64_t>(img.size()) - 600);
        EXPECT_EQ(st.mcu, im->total_mcus);
        // Stopped before every 97th byte and resumed there, the scan decodes the same.
        auto part = jpeg_scan::initial_state(*im);
        jpeg_scan::outcome r;
        for (std::int64_t lim = im->scan_start;
             (r = dec.run(part, lim)) == jpeg_scan::outcome::suspended; lim += 97)
            ASSERT_EQ(part.pos, lim);
        EXPECT_EQ(r, jpeg_scan::outcome::done);
        EXPECT_EQ(part.pos, st.pos);
    }
}

// What stops a scan as this image's: each fault placed in a real scan.
TEST(JpegScan, FaultsInTheScanFailIt) {
    const bytes good = encode_jpeg({.restart = 4});
    memory_source gsrc(good);
    const auto im = jpeg_scan::read_headers(gsrc, 0);
    ASSERT_TRUE(im.has_value());
    const std::size_t eoi = good.size() - 2;
    std::size_t rst = 0; // the first restart marker
    for (std::size_t i = static_cast<std::size_t>(im->scan_start); i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xD0) {
            rst = i;
            break;
        }
    ASSERT_GT(rst, 0u);
    struct fault {
        const char* name;
        bytes data;
    };
    auto with = [&](std::size_t at, bytes put, std::size_t remove = 0) {
        bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
        b.insert(b.end(), put.begin(), put.end());
        b.insert(b.end(), good.begin() + static_cast<std::ptrdiff_t>(at + remove), good.end());
        return b;
    };
    const fault faults[] = {
        {"a restart marker out of turn", with(rst + 1, {0xD1}, 1)},
        {"a restart marker missing", with(rst, {}, 2)},
        {"an end of image one MCU early", with(rst, {0xFF, 0xD9})},
        {"a marker inside the data", with(rst - 8, {0xFF, 0xC4})},
        {"data where the end of image belongs", with(eoi, {0x12, 0x34})},
        {"no end of image", bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(eoi))},
        {"an invalid code (sixteen one bits)", with(rst + 2, {0xFF, 0x00, 0xFF, 0x00})},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        memory_source src(f.data);
        jpeg_scan::decoder dec(*im, src);
        auto st = jpeg_scan::initial_state(*im);
        EXPECT_EQ(dec.run(st, src.size()), jpeg_scan::outcome::failed);
    }
}

TEST(SplitJoin, JpegInTwoPiecesIsJoinedWhateverLiesBetween) {
    struct row {
        const char* name;
        jpeg_options image;
        std::int64_t first; // clusters in the first piece
        int gap_kind;       // 0 noise, 1 another photo's entropy data, 2 zeros
        std::int64_t gap;   // clusters between
    };
    const row rows[] = {
        {"noise between", {}, 5, 0, 3},
        {"noise between, restart markers", {.restart = 2}, 7, 0, 1},
        {"another photo's data between", {}, 6, 1, 4},
        {"another photo's data between, restart markers", {.restart = 4}, 9, 1, 2},
        {"another photo's data between, grey", {.color = false, .seed = 3}, 4, 1, 5},
        {"zeros between, cut in the first MCU row", {}, 2, 2, 2},
        {"a long gap", {.seed = 4}, 3, 0, 200},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const bytes a = encode_jpeg(r.image);
        ASSERT_GT(static_cast<std::int64_t>(a.size()), (r.first + 2) * cluster);
        jpeg_options other = r.image;
        other.seed += 10;
        const bytes b = encode_jpeg(other);
        const auto n = static_cast<std::size_t>(r.gap * cluster);
        bytes gap = r.gap_kind == 0 ? noise(n, 7) : r.gap_kind == 2 ? bytes(n, 0) : bytes{};
        if (r.gap_kind == 1) { // clusters from the middle of the other photo's scan
            ASSERT_GT(b.size(), 2 * cluster + n);
            gap.assign(b.begin() + 2 * cluster,
                       b.begin() + static_cast<std::ptrdiff_t>(2 * cluster + n));
        }
        expect_joined(media_type::jpeg, split(a, r.first, gap), a, ".jpg");
    }
}

TEST(SplitJoin, JpegWhoseRestLiesBeforeItIsJoined) {
    // The rest of the photo in a hole before its first piece, other clusters between; the
    // first piece followed by noise.
    const bytes a = encode_jpeg({.seed = 6});
    const auto cut = static_cast<std::ptrdiff_t>(5 * cluster);
    const bytes rest = pad_to_cluster(bytes(a.begin() + cut, a.end()), 61);
    const bytes data = cat({noise(cluster, 62), rest, noise(3 * cluster, 63),
                            bytes(a.begin(), a.begin() + cut), noise(2 * cluster, 64)});
    const auto start = static_cast<std::int64_t>(cluster + rest.size() + 3 * cluster);
    split_input in{
        data, start, {{start, cut}, {cluster, static_cast<std::int64_t>(a.size()) - cut}}};
    memory_source src(in.data);
    const auto j = join_split_item(media_type::jpeg, src, in.start, grid);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->pieces, in.pieces);
    EXPECT_TRUE(assemble(in.data, j->pieces) == a);
}

TEST(SplitJoin, JpegWithoutItsContinuationIsRefused) {
    const bytes a = encode_jpeg({});
    const bytes b = encode_jpeg({.seed = 11});
    struct row {
        const char* name;
        bytes data;
    };
    const auto cut = 6 * cluster;
    const bytes head(a.begin(), a.begin() + cut);
    const row rows[] = {
        {"whole as it lies", cat({noise(cluster, 1), a, noise(4 * cluster, 2)})},
        {"noise after the first piece", cat({noise(cluster, 1), head, noise(a.size(), 3)})},
        // The other photo's scan decodes, to an end of image after the wrong number of MCUs.
        {"another photo's tail after the first piece",
         cat({noise(cluster, 1), head, noise(cluster, 4), bytes(b.begin() + 4 * cluster, b.end()),
              noise(cluster, 5)})},
        {"the rest of the photo one byte off",
         cat({noise(cluster, 1), head, noise(cluster + 1, 6), bytes(a.begin() + cut, a.end()),
              noise(cluster, 5)})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        memory_source src(r.data);
        EXPECT_FALSE(join_split_item(media_type::jpeg, src, cluster, grid).has_value());
    }
    // Not on the grid, or not a baseline JPEG.
    const auto in = split(a, 4, noise(cluster, 8));
    memory_source src(in.data);
    EXPECT_TRUE(join_split_item(media_type::jpeg, src, cluster, grid).has_value());
    EXPECT_FALSE(join_split_item(media_type::jpeg, src, cluster, {256, cluster}).has_value());
    bytes progressive = in.data;
    for (std::size_t i = cluster; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xC0) {
            progressive[i + 1] = 0xC2;
            break;
        }
    memory_source psrc(progressive);
    EXPECT_FALSE(join_split_item(media_type::jpeg, psrc, cluster, grid).has_value());
}

// ---- PNG

bytes chunk(std::string_view type, const bytes& data) {
    const bytes body = cat({ascii(type), data});
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    return cat({be32(static_cast<std::uint32_t>(data.size())), body, be32(crc)});
}

// A PNG whose IDAT chunks hold these many bytes each of one zlib stream.
bytes make_png(std::initializer_list<std::size_t> idat_sizes) {
    std::size_t total = 0;
    for (auto n : idat_sizes)
        total += n;
    // Rows of 64 grey pixels, each with its filter byte, compressed to at least `total` bytes.
    bytes raw;
    for (unsigned seed = 0; raw.size() < total * 2; ++seed) {
        raw.push_back(0);
        const bytes row = noise(64, seed);
        raw.insert(raw.end(), row.begin(), row.end());
    }
    uLongf zn = compressBound(static_cast<uLong>(raw.size()));
    bytes z(zn);
    compress(z.data(), &zn, raw.data(), static_cast<uLong>(raw.size()));
    z.resize(zn);
    EXPECT_GE(z.size(), total);
    z.resize(total); // the walk checks chunks, not the stream
    const auto rows = static_cast<std::uint32_t>(raw.size() / 65);
    bytes png = cat({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
                     chunk("IHDR", cat({be32(64), be32(rows), {8, 0, 0, 0, 0}}))});
    std::size_t at = 0;
    for (auto n : idat_sizes) {
        png = cat({png, chunk("IDAT", bytes(z.begin() + static_cast<std::ptrdiff_t>(at),
                                            z.begin() + static_cast<std::ptrdiff_t>(at + n)))});
        at += n;
    }
    return cat(
        {png, chunk("tEXt", ascii(std::string_view("Comment\0joined", 14))), chunk("IEND", {})});
}

TEST(SplitJoin, PngInTwoPiecesIsJoinedWhereTheChunkCrcHolds) {
    // The signature and IHDR take 33 bytes; each chunk 12 more than its data.
    struct row {
        const char* name;
        bytes png;
        std::int64_t first;
        std::int64_t gap;
    };
    const row rows[] = {
        {"cut inside an IDAT", make_png({4000}), 3, 1},
        {"cut inside an IDAT, a long gap", make_png({2000, 3000}), 5, 300},
        // 33 + 8 + 1493 = 1534: the chunk's CRC straddles the cut at 1536.
        {"cut inside a chunk's CRC", make_png({1493, 2000}), 3, 2},
        // 33 + 12 + 1491 = 1536: the next chunk starts on the cut.
        {"cut at a chunk's start", make_png({1491, 2000}), 3, 2},
        // 33 + 12 + 1487 = 1532: the next chunk's length field straddles the cut.
        {"cut inside a chunk's header", make_png({1487, 2000}), 3, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        expect_joined(media_type::png,
                      split(r.png, r.first, noise(static_cast<std::size_t>(r.gap * cluster), 17)),
                      r.png, ".png");
    }
    const bytes png = make_png({4000});
    const bytes head(png.begin(), png.begin() + 3 * cluster);
    for (const bytes& data :
         {cat({noise(cluster, 1), png, noise(cluster, 2)}),                   // whole
          cat({noise(cluster, 1), head, noise(png.size() + 4 * cluster, 3)}), // no continuation
          // the continuation one byte off the grid
          cat({noise(cluster, 1), head, noise(cluster + 1, 3),
               bytes(png.begin() + 3 * cluster, png.end()), noise(cluster, 2)})}) {
        memory_source src(data);
        EXPECT_FALSE(join_split_item(media_type::png, src, cluster, grid).has_value());
    }
}

// ---- RIFF

bytes riff_chunk(std::string_view id, const bytes& data) {
    bytes c = cat({ascii(id), le32(static_cast<std::uint32_t>(data.size())), data});
    if (data.size() % 2) c.push_back(0);
    return c;
}
bytes riff_list(std::string_view type, const bytes& children) {
    return riff_chunk("LIST", cat({ascii(type), children}));
}
bytes riff(std::string_view form, const bytes& chunks) {
    return cat(
        {ascii("RIFF"), le32(static_cast<std::uint32_t>(4 + chunks.size())), ascii(form), chunks});
}

bytes make_avi(int frames) {
    bytes movi, idx;
    for (int f = 0; f < frames; ++f) {
        movi = cat({movi, riff_chunk("00dc", noise(301 + 10 * static_cast<std::size_t>(f % 5),
                                                   static_cast<unsigned>(f)))});
        idx = cat({idx, ascii("00dc"), le32(16), le32(0), le32(301)});
    }
    return riff("AVI ", cat({riff_list("hdrl", riff_chunk("avih", bytes(56, 1))),
                             riff_list("movi", movi), riff_chunk("idx1", idx)}));
}

TEST(SplitJoin, RiffInTwoPiecesIsJoinedWhereTheTreeContinues) {
    // fmt at 12, data at 36 with its samples from 44 to 744: the cut at 512 lies in them, and
    // the LIST after them is the first header in the second piece.
    const bytes wav =
        riff("WAVE", cat({riff_chunk("fmt ", cat({le16(1), le16(1), le32(8000), le32(16000),
                                                  le16(2), le16(16)})),
                          riff_chunk("data", noise(700, 30)),
                          riff_list("INFO", riff_chunk("ISFT", ascii("joined by hand")))}));
    struct row {
        const char* name;
        media_type kind;
        bytes item;
        std::int64_t first, gap;
        std::string_view ext;
    };
    const row rows[] = {
        {"AVI, cut among the frames", media_type::avi, make_avi(40), 9, 2, ".avi"},
        {"AVI of a few frames, cut in the first", media_type::avi, make_avi(10), 1, 3, ".avi"},
        {"WAV, cut in the samples", media_type::wav, wav, 1, 4, ".wav"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto in =
            split(r.item, r.first, noise(static_cast<std::size_t>(r.gap * cluster), 41));
        expect_joined(r.kind, in, r.item, r.ext);
    }
    // Samples over six clusters, the first two before another file's first cluster: nothing in
    // them tells where the cut is, but the cluster that begins a RIFF of its own is no part of
    // this one (the latest cut, through it, would close the tree as well).
    const bytes long_wav =
        riff("WAVE", cat({riff_chunk("fmt ", cat({le16(1), le16(1), le32(8000), le32(16000),
                                                  le16(2), le16(16)})),
                          riff_chunk("data", noise(6 * cluster, 31)),
                          riff_list("INFO", riff_chunk("ISFT", ascii("joined by hand")))}));
    const bytes other = cat({ascii("RIFF"), le32(4 * cluster), ascii("WAVE")});
    expect_joined(media_type::wav,
                  split(long_wav, 2, cat({other, noise(3 * cluster - other.size(), 42)})), long_wav,
                  ".wav");
    // Whole as it lies, a PNG between its pieces read as samples: joined around it; a RIFF
    // there proves nothing (it may be split itself), and a photo whose scan does not decode
    // to its end is none either.
    const bytes png = pad_to_cluster(make_png({900, 700}), 43);
    const bytes sound =
        cat({ascii("RIFF"), le32(4 * cluster), ascii("WAVE"), noise(4 * cluster - 4, 44)});
    bytes photo = pad_to_cluster(encode_jpeg({.seed = 9}), 45);
    for (const auto& [between, joins] :
         {std::pair{png, true}, std::pair{sound, false}, std::pair{photo, true}}) {
        const auto in = split(long_wav, 2, between);
        memory_source src(in.data);
        const auto j =
            join_around_whole_item(media_type::wav, src, in.start,
                                   in.start + static_cast<std::int64_t>(long_wav.size()), grid);
        ASSERT_EQ(j.has_value(), joins);
        if (joins) {
            EXPECT_EQ(j->pieces, in.pieces);
        }
    }
    std::fill_n(photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 3), 80, 0);
    const auto broken = split(long_wav, 2, photo);
    memory_source bsrc(broken.data);
    EXPECT_FALSE(join_around_whole_item(media_type::wav, bsrc, broken.start,
                                        broken.start + static_cast<std::int64_t>(long_wav.size()),
                                        grid)
                     .has_value());
    const bytes avi = make_avi(40);
    const bytes head(avi.begin(), avi.begin() + 9 * cluster);
    for (const bytes& data : {cat({noise(cluster, 1), avi, noise(cluster, 2)}),
                              cat({noise(cluster, 1), head, noise(avi.size(), 3)})}) {
        memory_source src(data);
        EXPECT_FALSE(join_split_item(media_type::avi, src, cluster, grid).has_value());
    }
}

// ---- Cluster grids

bytes boot_sector() {
    bytes b(512, 0);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}
void put16(bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// FAT: reserved sectors, FATs of `fat` sectors, a root directory of `root` entries.
bytes fat_boot(std::uint32_t bps, std::uint8_t spc, std::uint32_t reserved, std::uint32_t fat,
               std::uint32_t root, std::uint32_t total, bool fat32) {
    bytes b = boot_sector();
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    std::memcpy(&b[3], "mkfs.fat", 8);
    put16(b, 11, bps);
    b[13] = spc;
    put16(b, 14, reserved);
    b[16] = 2;
    put16(b, 17, root);
    b[21] = 0xF8;
    if (fat32) {
        put32(b, 32, total);
        put32(b, 36, fat);
    } else {
        put16(b, 19, total);
        put16(b, 22, fat);
    }
    return b;
}

TEST(ClusterGrid, BootSectorsAndSuperblocksGiveTheGrid) {
    bytes exfat = boot_sector();
    std::memcpy(&exfat[3], "EXFAT   ", 8);
    exfat[72] = 0x00; // 2^20 sectors
    exfat[74] = 0x10;
    put32(exfat, 88, 2048); // the cluster heap 2048 sectors in
    exfat[108] = 9;
    exfat[109] = 8; // 128 KiB clusters
    bytes ntfs = boot_sector();
    std::memcpy(&ntfs[3], "NTFS    ", 8);
    put16(ntfs, 11, 512);
    ntfs[13] = 8;
    put32(ntfs, 40, 409599);
    bytes ntfs_big = ntfs;
    ntfs_big[13] = 0xF7; // 2^9 sectors: 256 KiB
    bytes ext(4096, 0);
    put32(ext, 1024 + 4, 1000); // blocks
    put32(ext, 1024 + 24, 2);   // 4 KiB
    put16(ext, 1024 + 56, 0xEF53);
    struct row {
        const char* name;
        bytes volume;
        grid_region want; // at the input's start
    };
    const row rows[] = {
        // 32 reserved sectors and two FATs of 1000: the data area at 2032 sectors.
        {"FAT32, 32 KiB clusters",
         fat_boot(512, 64, 32, 1000, 0, 200000, true),
         {{2032 * 512, 32768}, 0, 200000 * 512}},
        // 4 + 2 * 20 sectors, and 512 root entries of 32 bytes: 32 sectors more.
        {"FAT16, 2 KiB clusters",
         fat_boot(512, 4, 4, 20, 512, 40000, false),
         {{76 * 512, 2048}, 0, 40000 * 512}},
        {"FAT16, 4 KiB sectors",
         fat_boot(4096, 2, 1, 3, 512, 9000, false),
         {{11 * 4096, 8192}, 0, 9000LL * 4096}},
        {"exFAT", exfat, {{2048 * 512, 131072}, 0, 512LL << 20}},
        {"NTFS", ntfs, {{0, 4096}, 0, 409600LL * 512}},
        {"NTFS, clusters past 128 sectors", ntfs_big, {{0, 262144}, 0, 409600LL * 512}},
        {"ext2", ext, {{0, 4096}, 0, 4096000, true}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const bytes at0 = cat({r.volume, bytes(8192, 0)});
        memory_source src(at0);
        EXPECT_EQ(find_cluster_grids(src), std::vector<grid_region>{r.want});
        // The same volume as an MBR's second primary partition, 2048 sectors in.
        bytes disk = boot_sector();
        disk[446 + 16 + 4] = 0x0C;
        put32(disk, 446 + 16 + 8, 2048);
        put32(disk, 446 + 16 + 12, 1u << 24);
        disk = cat({disk, zeros(2048 * 512 - disk.size()), r.volume, zeros(8192)});
        memory_source dsrc(disk);
        const std::int64_t o = 2048 * 512;
        const grid_region in_partition{{r.want.grid.origin + o, r.want.grid.size},
                                       o,
                                       std::min(r.want.end + o, o + (std::int64_t{1} << 33)),
                                       r.want.inode_mapped};
        EXPECT_EQ(find_cluster_grids(dsrc), std::vector<grid_region>{in_partition});
    }
    for (const bytes& none : {bytes(8192, 0), noise(8192, 5),
                              cat({fat_boot(512, 3, 32, 1000, 0, 200000, true), bytes(4096, 0)})}) {
        memory_source src(none);
        EXPECT_TRUE(find_cluster_grids(src).empty());
    }
}

class file_source : public formats::source_bytes {
public:
    explicit file_source(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
        struct stat sb {};
        if (fd_ >= 0 && ::fstat(fd_, &sb) == 0) size_ = sb.st_size;
    }
    ~file_source() override {
        if (fd_ >= 0) ::close(fd_);
    }
    std::int64_t size() const override { return size_; }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        const ssize_t got = ::pread(fd_, out, n, offset);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    int fd_;
    std::int64_t size_ = 0;
};

std::string run_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A FAT32 file system as mkfs.vfat makes a camera card's: 32 KiB clusters, enough of them
// to be FAT32 (2.1 GB, sparse); fsck.fat names where its data area starts, and mcopy writes a
// file that must start on the grid.
TEST(ClusterGrid, GridOfARealFat32Image) {
    if (std::system("command -v mkfs.vfat && command -v fsck.fat && command -v mcopy") != 0)
        GTEST_SKIP() << "mkfs.vfat, fsck.fat or mcopy is missing (dosfstools, mtools)";
    const auto dir =
        std::filesystem::temp_directory_path() / ("split_join_fat32_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto img = (dir / "card.img").string(), file = (dir / "a.bin").string();
    const bytes marker = noise(3 * 32768, 77);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(marker.data()),
               static_cast<std::streamsize>(marker.size()));
    const std::string make = "mkfs.vfat -F 32 -s 64 -S 512 -C " + img + " 2200000 >/dev/null && " +
                             "MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + file + " ::a.bin";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string fsck = run_output("fsck.fat -v -n " + img);
    file_source src(img);
    const auto grids = find_cluster_grids(src);
    // The file's first bytes, looked for in the first clusters of the data area.
    bytes head(8 << 20);
    head.resize(src.read(0, head.data(), head.size()));
    std::filesystem::remove_all(dir);

    ASSERT_EQ(grids.size(), 1u);
    EXPECT_NE(fsck.find("32768 bytes per cluster"), std::string::npos) << fsck;
    EXPECT_NE(fsck.find("Data area starts at byte " + std::to_string(grids[0].grid.origin) + " "),
              std::string::npos)
        << fsck;
    EXPECT_EQ(grids[0].grid.size, 32768);
    // The volume ends at its last whole track, short of the file's end.
    const auto total = fsck.rfind(" sectors total");
    ASSERT_NE(total, std::string::npos);
    EXPECT_EQ(grids[0].end, 512 * std::stoll(fsck.substr(fsck.rfind('\n', total) + 1)));
    const auto at = std::search(head.begin(), head.end(), marker.begin(), marker.begin() + 64);
    ASSERT_NE(at, head.end());
    EXPECT_TRUE(grids[0].grid.on_boundary(at - head.begin()));
}

TEST(ClusterGrid, InferredFromTheAlignmentOfMostItems) {
    struct row {
        const char* name;
        std::vector<std::int64_t> starts;
        std::optional<cluster_grid> want;
    };
    const row rows[] = {
        {"all on 32 KiB past a 1 MiB origin + 4 KiB",
         {0x104000, 0x10C000, 0x134000, 0x204000},
         cluster_grid{0x4000, 0x8000}},
        {"three of four on 4 KiB", {0x1000, 0x3000, 0x8000, 0x9123}, cluster_grid{0, 0x1000}},
        {"half on 4 KiB, the rest on sectors",
         {0x1000, 0x3000, 0x8200, 0x9600},
         cluster_grid{0, 512}},
        {"unaligned", {1, 700, 1300}, std::nullopt},
        {"one item", {0x100000}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(infer_grid(r.starts), r.want);
    }
}

} // namespace
} // namespace quarrybin
