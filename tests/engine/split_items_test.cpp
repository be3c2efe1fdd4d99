// Items that a file system split in two, carved by the extended profile from images of FAT32,
// exFAT and NTFS volumes whose boot sectors are built here: each item file holds the item's
// bytes, listed as the pieces it came from, and an item whose continuation is gone is never
// joined to something else.
#include "tests/engine/carve_fixture.h"
#include "tests/engine/formats/family_fixture.h"
#include "tests/engine/jpeg_encoder.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace quarrybin::testing {
namespace {

constexpr std::size_t cluster = 4096;

void put_le(bytes& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A volume's first sector, and where its cluster heap starts: never on a multiple of the
// cluster size from the image's start, so that only the boot sector can tell the grid.
struct volume {
    const char* name;
    bytes boot;
    std::size_t heap;
};

volume fat32(std::size_t sectors) {
    bytes b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    std::memcpy(&b[3], "MSWIN4.1", 8);
    put_le(b, 11, 512, 2);
    b[13] = cluster / 512;
    put_le(b, 14, 32, 2); // reserved sectors
    b[16] = 2;            // FATs
    b[21] = 0xF8;
    put_le(b, 32, sectors, 4);
    put_le(b, 36, 9, 4); // sectors per FAT
    put_le(b, 44, 2, 4); // the root directory's cluster
    std::memcpy(&b[82], "FAT32   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    return {"FAT32", b, (32 + 2 * 9) * 512};
}

volume exfat(std::size_t sectors) {
    bytes b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x76;
    b[2] = 0x90;
    std::memcpy(&b[3], "EXFAT   ", 8);
    put_le(b, 72, sectors, 8);
    put_le(b, 80, 24, 4); // the FAT
    put_le(b, 84, 8, 4);
    put_le(b, 88, 34, 4); // the cluster heap, in sectors
    put_le(b, 92, (sectors - 34) / (cluster / 512), 4);
    put_le(b, 96, 4, 4);
    b[108] = 9;
    b[109] = 3; // 512-byte sectors, 8 to a cluster
    b[110] = 1;
    b[510] = 0x55;
    b[511] = 0xAA;
    return {"exFAT", b, 34 * 512};
}

// NTFS counts clusters from the volume's start: the heap is cluster 1.
volume ntfs(std::size_t sectors) {
    bytes b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    std::memcpy(&b[3], "NTFS    ", 8);
    put_le(b, 11, 512, 2);
    b[13] = cluster / 512;
    b[21] = 0xF8;
    put_le(b, 40, sectors - 1, 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    return {"NTFS", b, cluster};
}

bytes png_chunk(std::string_view type, const bytes& data) {
    const bytes body = cat({ascii(type), data});
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    return cat({be32(static_cast<std::uint32_t>(data.size())), body, be32(crc)});
}

// A PNG whose walk checks every byte through the CRCs of its chunks.
bytes checked_png(std::size_t idat, std::uint32_t seed) {
    return cat({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
                png_chunk("IHDR", cat({be32(64), be32(64), {8, 0, 0, 0, 0}})),
                png_chunk("IDAT", noise(idat, seed)),
                png_chunk("IEND", {})});
}

// Clusters of the heap as a file system leaves them, written in order: the files' bytes, each
// run padded with zeros to its last cluster's end.
class heap_writer {
public:
    explicit heap_writer(std::size_t heap) : at_(heap) {}
    // Writes `b` from the next cluster on; its offset in the image.
    std::int64_t write(const bytes& b) {
        const auto offset = static_cast<std::int64_t>(at_);
        runs_.push_back({at_, b});
        at_ += (b.size() + cluster - 1) / cluster * cluster;
        return offset;
    }
    bytes image(const bytes& boot, std::size_t size) const {
        bytes img = cat({boot, zeros(size - boot.size())});
        for (const auto& [at, b] : runs_)
            put(img, at, b);
        return img;
    }
    std::size_t end() const { return at_; }

private:
    std::size_t at_;
    std::vector<std::pair<std::size_t, bytes>> runs_;
};

bytes head(const bytes& b, std::size_t clusters) {
    return slice(b, 0, clusters * cluster);
}
bytes tail(const bytes& b, std::size_t clusters) {
    return slice(b, clusters * cluster, b.size());
}

using split_items = carve_test;
QUARRYBIN_BOTH_METHODS(split_items);

TEST_P(split_items, SplitItemsOfEachFileSystemAreJoinedAndNoneWrongly) {
    // A photo with another photo's clusters between its pieces, a PNG with another file's,
    // and a photo whose continuation was overwritten: what follows its first piece is
    // another photo whole, then clusters of no item.
    const bytes photo = encode_jpeg({.width = 320, .height = 240, .seed = 1});
    const bytes between = encode_jpeg({.width = 160, .height = 120, .seed = 2});
    const bytes png = checked_png(5 * cluster, 3);
    const bytes lost = encode_jpeg({.width = 320, .height = 240, .seed = 4});
    const bytes later = encode_jpeg({.width = 160, .height = 120, .seed = 5});
    ASSERT_GT(photo.size(), 4 * cluster);
    ASSERT_GT(lost.size(), 4 * cluster);
    constexpr std::size_t sectors = 1 << 12; // 2 MiB
    engine.set_profile(recognition_profile::extended);
    for (const volume& v : {fat32(sectors), exfat(sectors), ntfs(sectors)}) {
        SCOPED_TRACE(v.name);
        heap_writer heap(v.heap);
        const std::int64_t photo_at = heap.write(head(photo, 3));
        const std::int64_t between_at = heap.write(between);
        const std::int64_t photo_rest = heap.write(tail(photo, 3));
        const std::int64_t png_at = heap.write(head(png, 2));
        heap.write(inert_noise(2 * cluster, 6));
        const std::int64_t png_rest = heap.write(tail(png, 2));
        const std::int64_t lost_at = heap.write(head(lost, 2));
        const std::int64_t later_at = heap.write(later);
        heap.write(inert_noise(8 * cluster, 7));
        ASSERT_LT(heap.end(), sectors * 512);

        state.out_path = dir / v.name;
        init_prog(state);
        view.items.clear();
        carve(heap.image(v.boot, sectors * 512));

        const auto len = [](const bytes& b) { return static_cast<std::int64_t>(b.size()); };
        const std::int64_t c = cluster;
        const struct {
            std::int64_t start;
            const bytes* item;
            std::vector<byte_range> fragments;
        } want[] = {
            {photo_at, &photo, {{photo_at, 3 * c}, {photo_rest, len(photo) - 3 * c}}},
            {between_at, &between, {}},
            {png_at, &png, {{png_at, 2 * c}, {png_rest, len(png) - 2 * c}}},
            {later_at, &later, {}},
        };
        ASSERT_EQ(view.items.size(), std::size(want));
        for (std::size_t i = 0; i < std::size(want); ++i) {
            SCOPED_TRACE(i);
            const auto& it = view.items[i];
            EXPECT_EQ(it.start, want[i].start);
            EXPECT_EQ(it.fragments, want[i].fragments);
            EXPECT_TRUE(read_file(it.path) == *want[i].item);
        }
        // Nothing starts at the photo that lost its continuation.
        for (const auto& it : view.items)
            EXPECT_NE(it.start, lost_at);
    }
}

TEST_P(split_items, SplitsThatHideThemselvesAreJoinedAsOnOneCore) {
    // Two photos written in turns, both split: the second's markers walk on through the
    // first's second piece to its end of image, as if whole. A PNG whose one long IDAT was
    // split late: every earlier cluster boundary is a first-piece end to try against it. And
    // a photo whose rest lies before it, in a hole.
    const bytes a = encode_jpeg({.width = 320, .height = 240, .seed = 21});
    const bytes b = encode_jpeg({.width = 320, .height = 240, .seed = 22});
    const bytes png = checked_png(200 * cluster, 23);
    const bytes back = encode_jpeg({.width = 320, .height = 240, .seed = 25});
    ASSERT_GT(a.size(), 4 * cluster);
    ASSERT_GT(b.size(), 4 * cluster);
    constexpr std::size_t sectors = 1 << 12;
    engine.set_profile(recognition_profile::extended);
    engine.set_parallel_threshold(0);
    const volume v = fat32(sectors);
    heap_writer heap(v.heap);
    const std::int64_t a_at = heap.write(head(a, 2));
    const std::int64_t b_at = heap.write(head(b, 2));
    const std::int64_t a_rest = heap.write(tail(a, 2));
    const std::int64_t b_rest = heap.write(tail(b, 2));
    const std::int64_t png_at = heap.write(head(png, 150));
    heap.write(inert_noise(2 * cluster, 24));
    const std::int64_t png_rest = heap.write(tail(png, 150));
    const std::int64_t back_rest = heap.write(tail(back, 2));
    heap.write(inert_noise(3 * cluster, 26));
    const std::int64_t back_at = heap.write(head(back, 2));
    ASSERT_LT(heap.end(), sectors * 512);
    const bytes image = heap.image(v.boot, sectors * 512);

    const auto len = [](const bytes& x) { return static_cast<std::int64_t>(x.size()); };
    const std::int64_t c = cluster;
    const struct {
        std::int64_t start;
        const bytes* item;
        std::vector<byte_range> fragments;
    } want[] = {
        {a_at, &a, {{a_at, 2 * c}, {a_rest, len(a) - 2 * c}}},
        {b_at, &b, {{b_at, 2 * c}, {b_rest, len(b) - 2 * c}}},
        {png_at, &png, {{png_at, 150 * c}, {png_rest, len(png) - 150 * c}}},
        {back_at, &back, {{back_at, 2 * c}, {back_rest, len(back) - 2 * c}}},
    };
    for (const int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        engine.set_jobs(jobs);
        state.out_path = dir / ("jobs" + std::to_string(jobs));
        init_prog(state);
        view.items.clear();
        carve(image);
        ASSERT_EQ(view.items.size(), std::size(want));
        for (std::size_t i = 0; i < std::size(want); ++i) {
            SCOPED_TRACE(i);
            const auto& it = view.items[i];
            EXPECT_EQ(it.start, want[i].start);
            EXPECT_EQ(it.fragments, want[i].fragments);
            EXPECT_TRUE(read_file(it.path) == *want[i].item);
        }
    }
}

// An NTFS file record of 1 KiB whose unnamed data is non-resident, `size` bytes in the runs
// (first cluster, clusters), with its sector ends moved to its update sequence array as on disk.
bytes ntfs_record(std::int64_t size,
                  std::initializer_list<std::pair<std::int64_t, std::int64_t>> runs) {
    bytes list;
    std::int64_t lcn = 0;
    for (const auto& [first, n] : runs) {
        bytes len = le32(static_cast<std::uint32_t>(n)),
              off = le32(static_cast<std::uint32_t>(first - lcn));
        list = cat({list, {0x44}, len, off});
        lcn = first;
    }
    list.push_back(0);
    // The attribute's header: non-resident, unnamed, from the first cluster of the data on,
    // its run list at 0x40, its sizes at 0x30 and 0x38.
    bytes data = cat({le32(0x80),
                      le32(static_cast<std::uint32_t>(0x40 + list.size())),
                      {1, 0},
                      zeros(0x20 - 10),
                      le16(0x40),
                      zeros(0x40 - 0x22)});
    put_le(data, 0x30, static_cast<std::uint64_t>(size), 8);
    put_le(data, 0x38, static_cast<std::uint64_t>(size), 8);
    data = cat({data, list});
    bytes r = cat({ascii("FILE"), le16(0x30), le16(3), zeros(0x28 - 8)});
    put_le(r, 0x14, 0x38, 2);
    r = cat({r, zeros(0x38 - r.size()), data, le32(0xFFFFFFFF)});
    r.resize(1024, 0);
    put_le(r, 0x30, 0x0101, 2); // the update sequence number, then the two displaced pairs
    for (std::size_t s = 1; s <= 2; ++s) {
        r[0x30 + 2 * s] = r[s * 512 - 2];
        r[0x30 + 2 * s + 1] = r[s * 512 - 1];
        r[s * 512 - 2] = r[s * 512 - 1] = 0x01;
    }
    return r;
}

TEST_P(split_items, AFileRecordPlacesItsDataWhereNoJoinReaches) {
    // A photo's second piece more clusters after its first than a join looks, and one whose
    // second piece lies before its first: the file records of the volume's table say where.
    const bytes far = encode_jpeg({.width = 320, .height = 240, .seed = 31});
    const bytes back = encode_jpeg({.width = 320, .height = 240, .seed = 32});
    constexpr std::size_t sectors = 1 << 14; // 8 MiB
    const std::int64_t c = cluster, gap = 1100;
    volume v = ntfs(sectors);
    v.boot[0x40] = 0xF6; // 1 KiB records
    heap_writer heap(v.heap);
    const std::int64_t back_rest = heap.write(tail(back, 2));
    heap.write(inert_noise(2 * cluster, 33));
    const std::int64_t far_at = heap.write(head(far, 2));
    const std::int64_t back_at = heap.write(head(back, 2));
    heap.write(inert_noise(gap * cluster, 34));
    const std::int64_t far_rest = heap.write(tail(far, 2));
    const std::int64_t mft = static_cast<std::int64_t>(heap.end()) / c; // the record table
    ASSERT_LT(heap.end() + 4 * 1024, sectors * 512);
    put_le(v.boot, 0x30, static_cast<std::uint64_t>(mft), 8);
    bytes image = heap.image(v.boot, sectors * 512);
    const auto len = [](const bytes& b) { return static_cast<std::int64_t>(b.size()); };
    put(image, static_cast<std::size_t>(mft * c),
        cat({ntfs_record(4096, {{mft, 1}}), zeros(1024),
             ntfs_record(len(far), {{far_at / c, 2}, {far_rest / c, (len(far) - 1) / c - 1}}),
             ntfs_record(len(back),
                         {{back_at / c, 2}, {back_rest / c, (len(back) - 1) / c - 1}})}));
    engine.set_profile(recognition_profile::extended);
    carve(image);
    const struct {
        std::int64_t start;
        const bytes* item;
        std::vector<byte_range> fragments;
    } want[] = {
        {far_at, &far, {{far_at, 2 * c}, {far_rest, len(far) - 2 * c}}},
        {back_at, &back, {{back_at, 2 * c}, {back_rest, len(back) - 2 * c}}},
    };
    ASSERT_EQ(view.items.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(view.items[i].start, want[i].start);
        EXPECT_EQ(view.items[i].fragments, want[i].fragments);
        EXPECT_TRUE(read_file(view.items[i].path) == *want[i].item);
    }
}

bytes wav(std::size_t samples, std::uint32_t seed) {
    const bytes fmt = cat({ascii("fmt "), le32(16), inert_noise(16, seed)});
    const bytes data = cat(
        {ascii("data"), le32(static_cast<std::uint32_t>(samples)), inert_noise(samples, seed + 1)});
    return cat({ascii("RIFF"), le32(static_cast<std::uint32_t>(4 + fmt.size() + data.size())),
                ascii("WAVE"), fmt, data});
}

TEST_P(split_items, ARiffBetweenThePiecesOfAnotherIsNotLostInsideIt) {
    // A sound's data chunk runs on over a whole sound that its file system wrote between its
    // pieces: nothing in the bytes tells where the first piece ends, but the sound between
    // starts a cluster, and is written whole.
    const bytes split = wav(6 * cluster, 11);
    const bytes between = wav(2 * cluster + 100, 13);
    constexpr std::size_t sectors = 1 << 12;
    engine.set_profile(recognition_profile::extended);
    const volume v = fat32(sectors);
    heap_writer heap(v.heap);
    heap.write(head(split, 2));
    const std::int64_t between_at = heap.write(between);
    heap.write(tail(split, 2));
    carve(heap.image(v.boot, sectors * 512));
    const auto found = std::find_if(view.items.begin(), view.items.end(),
                                    [&](const item_record& it) { return it.start == between_at; });
    ASSERT_NE(found, view.items.end());
    EXPECT_TRUE(read_file(found->path) == between);
}

} // namespace
} // namespace quarrybin::testing
