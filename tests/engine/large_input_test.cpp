// Files and items past the 32-bit range, and files with very many finds.
#include "tests/engine/carve_fixture.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

// Typed as 64-bit so that products such as 5 * GiB do not overflow int.
constexpr std::int64_t GiB = std::int64_t{1} << 30;

// Opens without O_TRUNC, so it patches an existing file in place and leaves the holes around the
// data. A failed ASSERT here leaves this helper only, not the calling test.
void write_at(const std::string& path, std::int64_t offset, const bytes& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

void make_sparse(const std::string& path, std::int64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file leaves a hole that reads as zeros, so the file has its full size
    // while using hardly any disk where sparse files are supported.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

std::int64_t free_bytes(const std::string& path) {
    struct statvfs s {};
    // A failed query counts as no space, so the test that asks is skipped.
    if (::statvfs(path.c_str(), &s) != 0) return 0;
    return static_cast<std::int64_t>(s.f_bavail) * static_cast<std::int64_t>(s.f_frsize);
}

// Members are initialised in declaration order, so the engine comes after the state and view it is
// given.
struct large : ::testing::Test {
    large() {
        state.out_path = dir / "out";
        state.wanted.fill(true);
    }
    temp_dir dir;
    scan_state state;
    recording_view view;
    carver engine{state, view};
};

TEST_F(large, ItemsPastFourGibibytesOfASparseFileAreFoundAtTheirOffsets) {
    const std::string path = dir / "disk.img";
    make_sparse(path, 5 * GiB);
    const bytes gif = gif_item(5000);
    const bytes bmp = bmp_item(3000);
    // An offset cut to 32 bits would come out as 100, which the check on start would catch.
    write_at(path, 4 * GiB + 100, bmp);
    write_at(path, 4 * GiB + GiB / 2, gif);
    engine.ripper_proc(path);
    ASSERT_EQ(view.items.size(), 2u);
    EXPECT_EQ(view.items[0].path, dir / "out/bmp/1.bmp");
    EXPECT_EQ(view.items[0].start, 4 * GiB + 100);
    EXPECT_EQ(read_file(view.items[0].path), bmp);
    EXPECT_EQ(view.items[1].start, 4 * GiB + GiB / 2);
    EXPECT_EQ(read_file(view.items[1].path), gif);
    EXPECT_EQ(view.progress, 5 * GiB);
    EXPECT_TRUE(view.errors.empty());
}

TEST_F(large, ItemDeclaringFourGibibytesLessOneIsWrittenWhole) {
    if (free_bytes(dir.path().string()) < 12 * GiB) GTEST_SKIP() << "needs 12 GiB of free disk";
    const std::string path = dir / "big.bin";
    // A BMP at offset 1 whose declared size reaches exactly to the end of the file.
    make_sparse(path, 4 * GiB);
    bytes head = bmp_item(64);
    // Bytes 2 to 5 of a BMP hold its size, little-endian. From offset 1, 4 GiB - 1 bytes end
    // exactly at 4 GiB.
    put(head, 2, le32(0xFFFFFFFFu));
    write_at(path, 1, head);
    write_at(path, 4 * GiB - 7, ascii("THE END"));
    engine.set_write_items(true);
    engine.ripper_proc(path);
    ASSERT_EQ(view.items.size(), 1u);
    const auto& item = view.items[0];
    EXPECT_EQ(item.end - item.start, 4 * GiB - 1);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(item.path)), 4 * GiB - 1);
    // Its head and tail are the file's.
    const int fd = ::open(item.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::uint8_t first[2]{}, last[7]{};
    ASSERT_EQ(::pread(fd, first, 2, 0), 2);
    // The text lies at 4 GiB - 7 in the source; the item starts one byte in, so in the copy it
    // lies at 4 GiB - 8.
    ASSERT_EQ(::pread(fd, last, 7, 4 * GiB - 8), 7);
    ::close(fd);
    EXPECT_EQ(first[0], 'B');
    EXPECT_EQ(bytes(last, last + 7), ascii("THE END"));
    // Gives back up to 4 GiB as soon as the checks are done.
    std::filesystem::remove(item.path);
}

TEST_F(large, HundredThousandFindsInOneFileAreNumberedOneByOne) {
    // 15 bytes each, so that no GIF is cut by a block's end (65,535 = 15 * 4,369).
    const bytes one = cat({ascii("GIF89a"), inert_noise(7, 1), {0x00, 0x3B}});
    bytes file;
    file.reserve(one.size() * 100000);
    for (int i = 0; i < 100000; ++i)
        file.insert(file.end(), one.begin(), one.end());
    const std::string path = dir / "many.bin";
    write_file(path, file);
    engine.ripper_proc(path);
    EXPECT_EQ(state.found_of(media_type::gif), 100000);
    ASSERT_EQ(view.items.size(), 100000u);
    EXPECT_EQ(view.items.back().path, dir / "out/gif/100000.gif");
    // With 15-byte items back to back, the last of 100,000 starts at 15 * 99,999 = 1,499,985, so
    // one missed or doubled find would shift the final number or this offset.
    EXPECT_EQ(view.items.back().start, 15 * 99999);
    EXPECT_EQ(read_file(dir / "out/gif/100000.gif"), one);
    EXPECT_EQ(view.log.back(), "   many.bin - 100000 resource ");
}

} // namespace
} // namespace quarrybin::testing
