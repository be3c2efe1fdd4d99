// The engine's read path over failing and changing inputs: unreadable ranges read as zero and
// are reported once, items across them are written whole and marked; a file cut short under a
// mapping; block devices; the structure walks' random access to the input.
#include "engine/source_reader.h"
#include "tests/engine/carve_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

// Reads as pread does, except that any read touching one of `bad` fails with EIO, as a disk's
// unreadable sectors do.
class failing_reader final : public input_reader {
public:
    explicit failing_reader(std::vector<byte_range> bad) : bad_(std::move(bad)) {}
    ssize_t read_at(int fd, void* into, std::size_t n, std::int64_t offset) const override {
        ++calls;
        for (const auto& r : bad_)
            if (offset < r.end() && r.offset < offset + static_cast<std::int64_t>(n)) {
                errno = EIO;
                return -1;
            }
        return ::pread(fd, into, n, static_cast<off_t>(offset));
    }
    mutable int calls = 0;

private:
    std::vector<byte_range> bad_;
};

struct read_error_seen {
    std::string path;
    std::int64_t offset, length;
    bool operator==(const read_error_seen&) const = default;
};

class read_view : public recording_view {
public:
    void read_error(std::string_view path, std::int64_t offset, std::int64_t length) override {
        read_errors.push_back({std::string(path), offset, length});
    }
    void block_scanned(std::int64_t n) override { scanned.push_back(n); }
    std::vector<read_error_seen> read_errors;
    std::vector<std::int64_t> scanned;
};

constexpr std::size_t mib = std::size_t{1} << 20;

bytes jpegs(std::size_t count, std::size_t each) {
    bytes out;
    out.reserve(count * each);
    for (std::size_t i = 0; i < count; ++i) {
        const bytes one = jpeg_item(each, static_cast<std::uint32_t>(i + 1));
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

struct bad_case {
    const char* name;
    byte_range bad;
};

// 64 MiB of 1 MiB JPEGs with one unreadable range: every JPEG that does not touch it is carved
// byte for byte and unmarked; the one that does is written whole, zeros in the range, marked
// damaged; the range is reported once, with its offset, before that item.
TEST(unreadable_ranges, OnlyTheItemAcrossTheRangeIsDamagedAndTheRangeIsReportedOnce) {
    const bytes input = jpegs(64, mib);
    temp_dir dir;
    const std::string path = dir / "disk.img";
    write_file(path, input);
    const bad_case cases[] = {
        {"one 4 KiB range inside a JPEG", {5 * 1048576 + 300 * 4096, 4096}},
        // 512-byte sectors across the boundary of blocks 80 and 81 inside a JPEG: one range, not
        // two.
        {"sectors across a block boundary", {5307904, 1536}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scan_state state;
        state.out_path = dir / ("out-" + std::to_string(c.bad.offset));
        state.wanted.fill(true);
        read_view view;
        failing_reader reader({c.bad});
        carver engine(state, view);
        engine.set_input_reader(reader);
        engine.ripper_proc(path);

        EXPECT_TRUE(view.errors.empty());
        EXPECT_EQ(view.read_errors,
                  (std::vector<read_error_seen>{{path, c.bad.offset, c.bad.length}}));
        ASSERT_EQ(view.items.size(), 64u);
        int damaged = 0;
        for (std::size_t i = 0; i < 64; ++i) {
            const auto& it = view.items[i];
            ASSERT_EQ(it.start, static_cast<std::int64_t>(i * mib));
            ASSERT_EQ(it.end, static_cast<std::int64_t>((i + 1) * mib));
            bytes expected = slice(input, i * mib, (i + 1) * mib);
            const bool crosses = it.start < c.bad.end() && c.bad.offset < it.end;
            if (crosses) {
                std::memset(expected.data() + (c.bad.offset - it.start), 0,
                            static_cast<std::size_t>(c.bad.length));
                ++damaged;
            }
            EXPECT_EQ(it.damaged, crosses) << it.path;
            EXPECT_TRUE(read_file(it.path) == expected) << it.path;
        }
        EXPECT_EQ(damaged, 1);
    }
}

// The pieces of a failing read: what fails at 512 bytes reads as zero and is named, merged
// across 4 KiB pieces; a device that ends early fails; a file that ends early got shorter.
TEST(careful_read, RetriesInPiecesAndZeroesOnlyWhatStillFails) {
    temp_dir dir;
    bytes content(40000);
    std::mt19937 rng(3);
    for (auto& b : content)
        b = static_cast<std::uint8_t>(rng() | 1);
    write_file(dir / "f", content);
    const int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct row {
        const char* name;
        std::vector<byte_range> failing;
        std::int64_t offset;
        std::size_t len;
        bool device;
        std::vector<byte_range> reported;
        std::size_t returned;
    };
    const row rows[] = {
        {"one sector", {{8704, 512}}, 1000, 20000, false, {{8704, 512}}, 20000},
        {"a byte fails its whole sector", {{8800, 1}}, 1000, 20000, false, {{8704, 512}}, 20000},
        {"sectors on both sides of a 4 KiB line merge",
         {{12288 - 512, 1024}},
         0,
         30000,
         false,
         {{11776, 1024}},
         30000},
        {"the start of the request", {{1000, 10}}, 1000, 3000, false, {{1000, 24}}, 3000},
        {"a file that got shorter", {}, 39000, 4000, false, {}, 1000},
        {"a device that ends early", {}, 39000, 4000, true, {{40000, 3000}}, 4000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        failing_reader reader(r.failing);
        bytes got(r.len, 0xEE);
        std::vector<byte_range> bad;
        EXPECT_EQ(read_carefully(reader, fd, r.offset, got.data(), r.len, r.device, bad),
                  r.returned);
        EXPECT_EQ(bad, r.reported);
        for (std::size_t i = 0; i < r.len; ++i) {
            const std::int64_t at = r.offset + static_cast<std::int64_t>(i);
            bool zero = at >= 40000;
            for (const auto& b : r.reported)
                zero |= at >= b.offset && at < b.end();
            const std::uint8_t want = zero ? 0 : content[static_cast<std::size_t>(at)];
            ASSERT_EQ(got[i], want) << "offset " << at;
        }
    }
    ::close(fd);
}

// A file cut short while its blocks are mapped: no crash, the items before the cut as they
// were, nothing from the bytes that went, no read error (a shorter file is not a failing
// disk); the same as when it is read.
TEST(changing_input, AFileCutShortWhileMappedReadsAsZeroFromItsNewEnd) {
    temp_dir dir;
    const bytes input = jpegs(24, mib);
    const std::int64_t cut = 3 * 1048576 + 100;
    for (auto mode : {read_mode::mapped, read_mode::read}) {
        SCOPED_TRACE(mode == read_mode::mapped ? "mapped" : "read");
        const std::string path = dir / "shrinking";
        write_file(path, input);
        scan_state state;
        state.out_path = dir / "out";
        state.wanted.fill(true);
        struct cutting_view : read_view {
            std::string file;
            std::int64_t at = 0;
            void block_scanned(std::int64_t n) override {
                read_view::block_scanned(n);
                if (scanned.size() == 2) {
                    EXPECT_EQ(::truncate(file.c_str(), at), 0);
                }
            }
        } view;
        view.file = path;
        view.at = cut;
        carver engine(state, view);
        engine.set_read_mode(mode);
        engine.ripper_proc(path);
        EXPECT_TRUE(view.errors.empty());
        EXPECT_TRUE(view.read_errors.empty());
        EXPECT_EQ(view.scanned.size(), static_cast<std::size_t>((24 * mib + 65534) / 65535));
        ASSERT_EQ(view.items.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(read_file(view.items[i].path) == slice(input, i * mib, (i + 1) * mib));
        }
    }
}

// The same for the workers' windows of one mapping of the whole file: the window in use when
// the file is cut reads as zero from the cut, as does the next, which is read, not mapped;
// nothing is reported as unreadable.
TEST(changing_input, AWholeMappingCutShortReadsAsZeroFromItsNewEnd) {
    temp_dir dir;
    const std::string path = dir / "shrinking";
    const bytes input = jpegs(4, mib);
    write_file(path, input);
    const auto src = input_source::open(path);
    ASSERT_TRUE(src && src->map_whole());
    block_fetcher fetcher(false, 4);
    fetcher.reset(src.get(), read_mode::shared);
    ASSERT_EQ(fetcher.block(0).offset, 0); // the first window, 16 blocks, is mapped in
    ASSERT_TRUE(fetcher.mapped());
    const std::int64_t cut = 7 * 65535 + 1000;
    ASSERT_EQ(::truncate(path.c_str(), cut), 0);
    for (const std::int64_t j : {std::int64_t{6}, std::int64_t{7}, std::int64_t{8},
                                 std::int64_t{15}, std::int64_t{16}, std::int64_t{40}}) {
        SCOPED_TRACE(j);
        const block_view v = fetcher.block(j);
        ASSERT_EQ(v.len, 65535);
        EXPECT_TRUE(v.bad.empty());
        for (std::int64_t i = 0; i < v.len; i += 97) {
            const std::int64_t at = v.offset + i;
            ASSERT_EQ(*v.at(i), at < cut ? input[static_cast<std::size_t>(at)] : 0) << i;
        }
        EXPECT_EQ(fetcher.mapped(), j < 16);
    }
    std::vector<byte_range> late;
    fetcher.collect_late(late);
    EXPECT_TRUE(late.empty());
}

// Finer progress: one call per block with its bytes, the short last block included.
TEST(progress, EveryBlockReportsItsBytes) {
    temp_dir dir;
    write_file(dir / "f", bytes(2 * 65535 + 1, 0x20));
    scan_state state;
    state.out_path = dir / "out";
    read_view view;
    carver engine(state, view);
    engine.ripper_proc(dir / "f");
    EXPECT_EQ(view.scanned, (std::vector<std::int64_t>{65535, 65535, 1}));
}

// Random access for the structure walks reads what the scan reads, zeros where the input
// fails, nothing past its end, and serves small reads near one place from its cache.
TEST(source_reader, ReadsTheBytesTheScanSeesAndCachesNearbyReads) {
    temp_dir dir;
    bytes content(300000);
    std::mt19937 rng(9);
    for (auto& b : content)
        b = static_cast<std::uint8_t>(rng() | 1);
    write_file(dir / "f", content);
    const byte_range bad{70144, 512};
    failing_reader reader({bad});
    const auto src = input_source::open(dir / "f", reader);
    ASSERT_TRUE(src);
    source_reader in(*src);
    EXPECT_EQ(in.size(), 300000);
    for (int k = 0; k < 200; ++k) {
        const auto offset = static_cast<std::int64_t>(rng() % 310000);
        const std::size_t n = rng() % 140000;
        bytes got(n);
        const std::size_t want = offset >= 300000 ? 0 : std::min<std::size_t>(n, 300000 - offset);
        ASSERT_EQ(in.read(offset, got.data(), n), want);
        for (std::size_t i = 0; i < want; ++i) {
            const std::int64_t at = offset + static_cast<std::int64_t>(i);
            const bool zero = at >= bad.offset && at < bad.end();
            ASSERT_EQ(got[i], zero ? 0 : content[static_cast<std::size_t>(at)]) << at;
        }
    }
    const std::int64_t loads = in.loads();
    std::uint8_t four[4];
    for (int k = 0; k < 1000; ++k)
        in.read(200000 + k * 8, four, 4);
    EXPECT_LE(in.loads() - loads, 1);
}

// Runs a command; its output, or nothing when it failed.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (::pclose(p) != 0) return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A block device over an image gives the items of the image, mapped and read.
TEST(block_device, ALoopDeviceGivesTheItemsOfItsImage) {
    temp_dir dir;
    bytes image = jpegs(9, mib);
    put(image, 3 * mib + 4000, small_gif(5));
    image.resize(9 * mib + 65536 * 3); // whole sectors, a short last block
    write_file(dir / "image", image);
    const std::string device = run("losetup -f --show " + (dir / "image") + " 2>/dev/null");
    if (device.empty()) GTEST_SKIP() << "no loop device can be set up here (needs root)";
    for (auto mode : {read_mode::automatic, read_mode::read}) {
        auto carve = [&](const std::string& in, const std::string& out) {
            scan_state state;
            state.out_path = out;
            state.wanted.fill(true);
            read_view view;
            carver engine(state, view);
            engine.set_read_mode(mode);
            engine.ripper_proc(in);
            EXPECT_TRUE(view.errors.empty());
            EXPECT_TRUE(view.read_errors.empty());
            std::vector<std::pair<found_item, bytes>> items;
            for (const auto& it : view.items)
                items.push_back(
                    {{it.path.substr(out.size()), it.start, it.end}, read_file(it.path)});
            return items;
        };
        const auto from_image = carve(dir / "image", dir / "a");
        EXPECT_EQ(from_image.size(), 10u);
        EXPECT_TRUE(carve(device, dir / "b") == from_image);
    }
    run("losetup -d " + device);
}

// The device under the output folder is refused before a byte of it is read.
TEST(block_device, AnOutputFolderOnTheCarvedDeviceIsRefused) {
    temp_dir dir;
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_TRUE(folder_on_device(dir / "not/made/yet", st.st_dev));
    EXPECT_FALSE(folder_on_device(dir / "out", makedev(7, 250)));

    // A file system on a loop device, the output folder on it, and the device carved.
    write_file(dir / "fs.img", bytes(8 * mib));
    const std::string device = run("losetup -f --show " + (dir / "fs.img") + " 2>/dev/null");
    if (device.empty()) GTEST_SKIP() << "no loop device can be set up here (needs root)";
    const std::string mnt = dir / "mnt";
    std::filesystem::create_directories(mnt);
    const bool mounted = run("mkfs.ext4 -q " + device + " >/dev/null 2>&1 && mount " + device +
                             " " + mnt + " 2>/dev/null && echo yes") == "yes";
    if (mounted) {
        scan_state state;
        state.out_path = mnt + "/out";
        state.wanted.fill(true);
        read_view view;
        carver engine(state, view);
        const std::atomic<bool> stop{true}; // were it not refused, nothing would be scanned
        engine.set_stop_flag(&stop);
        engine.ripper_proc(device);
        ASSERT_EQ(view.errors.size(), 1u);
        EXPECT_EQ(view.errors[0].path, device);
        EXPECT_TRUE(
            view.errors[0].message.starts_with("Output folder is on the device being carved"))
            << view.errors[0].message;
        EXPECT_FALSE(exists(mnt + "/out"));
        run("umount " + mnt);
    }
    run("losetup -d " + device);
    if (!mounted) GTEST_SKIP() << "no file system can be mounted here";
}

} // namespace
} // namespace quarrybin::testing
