// The fast scan against the byte-by-byte reference: the same items, counters, log and messages
// on seeded random and structured inputs, for every candidate filter this processor runs.
#include "engine/candidate_filter.h"
#include "engine/input_source.h"
#include "tests/engine/carve_fixture.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/falloc.h>
#include <numeric>
#include <random>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

struct run_record {
    std::vector<found_item> items;
    std::array<std::int64_t, media_type_count> found;
    std::vector<std::string> log;
    std::vector<recorded_error> errors;
    bool operator==(const run_record&) const = default;
};

run_record carve_with(const std::string& input, const std::string& out, scan_method method,
                      filter_impl impl, recognition_profile profile = recognition_profile::classic,
                      const std::vector<media_type>& kinds = {}) {
    scan_state state;
    state.out_path = out;
    state.wanted.fill(kinds.empty());
    for (const media_type k : kinds)
        state.wanted[index_of(k)] = true;
    recording_view view;
    carver engine(state, view);
    engine.set_method(method);
    engine.set_filter(impl);
    engine.set_profile(profile);
    engine.ripper_proc(input);
    run_record r{{}, state.found, view.log, {}};
    for (const auto& it : view.items)
        r.items.push_back({it.path.substr(out.size()), it.start, it.end});
    for (auto e : view.errors) {
        e.path = e.path.substr(std::min(e.path.size(), out.size()));
        r.errors.push_back(e);
    }
    return r;
}

// Bytes rich in what the recognisers look for: signatures, markers, zero runs, whole items
// and their pieces, laid across block boundaries.
bytes structured_input(std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::vector<bytes> atoms{ascii("GIF89a"),
                                   {0x00, 0x3B},
                                   {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
                                   ascii("IEND"),
                                   {0xFF, 0xD8, 0xFF, 0xE0},
                                   {0xFF, 0xD9},
                                   ascii("TRUEVISION-XFILE."),
                                   {0x00, 0x00, 0x02},
                                   {0x18},
                                   {0x20},
                                   zeros(20),
                                   filled(20, 0xFF),
                                   ascii("RIFF"),
                                   ascii("AVI "),
                                   ascii("WAVE"),
                                   ascii("ACON"),
                                   ascii("FWS"),
                                   ascii("BM"),
                                   {0x28},
                                   {0x11, 0xAF},
                                   {0x12, 0xAF},
                                   {0x00, 0x08, 0x00, 0x03}};
    const std::size_t target = 20000 + pick(250000);
    bytes out;
    while (out.size() < target) {
        switch (pick(6)) {
        case 0:
            out = cat({out, atoms[pick(atoms.size())]});
            break;
        case 1: { // a small declared size
            out = cat({out, le32(static_cast<std::uint32_t>(pick(5000)))});
            break;
        }
        case 2: {
            static const std::vector<bytes (*)(std::size_t, std::uint32_t)> makers{
                gif_item, png_item, jpeg_item, tga_item, bmp_item, swf_item};
            out = cat({out, makers[pick(makers.size())](40 + pick(3000), rng())});
            break;
        }
        case 3:
            out = cat({out, riff_item(pick(2) ? "WAVE" : "AVIX", 16 + pick(3000), rng())});
            break;
        case 4: {
            bytes noise(pick(4000));
            for (auto& b : noise)
                b = static_cast<std::uint8_t>(rng());
            out = cat({out, noise});
            break;
        }
        default:
            out = cat({out, inert_noise(pick(3000), rng())});
            break;
        }
    }
    return out;
}

bytes random_input(std::uint32_t seed, std::size_t n) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

TEST(differential, FastScanMatchesTheReferenceOnEveryInput) {
    temp_dir dir;
    std::vector<filter_impl> impls;
    for (auto impl : {filter_impl::portable, filter_impl::ssse3, filter_impl::avx2})
        if (filter_impl_available(impl)) impls.push_back(impl);
    std::size_t compared = 0, with_items = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        const bytes input = seed % 4 == 0 ? random_input(seed, 200000) : structured_input(seed);
        const std::string path = dir / ("in" + std::to_string(seed));
        write_file(path, input);
        const run_record reference =
            carve_with(path, dir / "ref", scan_method::reference, filter_impl::portable);
        for (auto impl : impls) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", filter " +
                         std::to_string(static_cast<int>(impl)));
            EXPECT_EQ(carve_with(path, dir / "fast", scan_method::fast, impl), reference);
            ++compared;
        }
        with_items += reference.items.empty() ? 0 : 1;
    }
    EXPECT_GE(compared, 40u);
    // The structured inputs must really exercise the recognisers.
    EXPECT_GE(with_items, 25u);
}

// Whole items of real structure (the seeds of the format walks' fuzz target) among the
// structured bytes, so that the extended profile's walks succeed as well as fail.
bytes extended_input(std::uint32_t seed) {
    std::vector<bytes> items;
    for (const auto& entry : std::filesystem::directory_iterator(QUARRYBIN_FORMAT_SEEDS))
        items.push_back(read_file(entry.path()));
    std::sort(items.begin(), items.end());
    std::mt19937 rng(seed);
    bytes out;
    for (int part = 0; part < 12; ++part) {
        const bytes noise = structured_input(seed * 31 + static_cast<std::uint32_t>(part));
        out = cat({out, slice(noise, 0, rng() % 3000), items[rng() % items.size()]});
    }
    return out;
}

TEST(differential, ExtendedProfileFastScanMatchesTheReference) {
    temp_dir dir;
    std::size_t with_items = 0;
    for (std::uint32_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string path = dir / ("in" + std::to_string(seed));
        write_file(path, extended_input(seed));
        const run_record reference =
            carve_with(path, dir / "ref", scan_method::reference, filter_impl::portable,
                       recognition_profile::extended);
        EXPECT_EQ(carve_with(path, dir / "fast", scan_method::fast, best_filter_impl(),
                             recognition_profile::extended),
                  reference);
        with_items += reference.items.empty() ? 0 : 1;
    }
    EXPECT_EQ(with_items, 16u);
}

// A run for some kinds looks only for their pairs: it must still find all their items, with
// the same counters and log as the reference, in both profiles and with every filter.
TEST(differential, RunsForSomeKindsMatchTheReference) {
    using enum media_type;
    const std::vector<std::vector<media_type>> kind_sets{{jpeg},
                                                         {gif},
                                                         {png},
                                                         {bmp},
                                                         {avi},
                                                         {ani},
                                                         {wav},
                                                         {tga},
                                                         {swf},
                                                         {flic},
                                                         {jpeg, gif, png, bmp, avi, wav},
                                                         {tga, gif},
                                                         {png, tga},
                                                         {swf, bmp, flic}};
    std::vector<filter_impl> impls;
    for (auto impl : {filter_impl::portable, filter_impl::ssse3, filter_impl::avx2})
        if (filter_impl_available(impl)) impls.push_back(impl);
    temp_dir dir;
    std::size_t with_items = 0;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        const std::string path = dir / ("in" + std::to_string(seed));
        write_file(path, seed % 2 == 0 ? structured_input(seed) : extended_input(seed));
        for (const auto profile : {recognition_profile::classic, recognition_profile::extended}) {
            for (std::size_t k = 0; k < kind_sets.size(); ++k) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", kinds " + std::to_string(k) +
                             (profile == recognition_profile::extended ? ", extended" : ""));
                const run_record reference =
                    carve_with(path, dir / "ref", scan_method::reference, filter_impl::portable,
                               profile, kind_sets[k]);
                for (auto impl : impls)
                    EXPECT_EQ(carve_with(path, dir / "fast", scan_method::fast, impl, profile,
                                         kind_sets[k]),
                              reference);
                with_items += reference.items.empty() ? 0 : 1;
            }
        }
    }
    // Most single kinds meet items of their own in these inputs.
    EXPECT_GE(with_items, 100u);
}

// The portable filter marks every position where a recogniser could act, and each vector
// filter marks exactly what the portable one does, also at the block's edges and in a short
// last block.
TEST(candidate_filter, EveryImplementationMarksTheSamePositions) {
    block_buffer buffer;
    std::vector<std::uint64_t> expected(candidate_words), got(candidate_words);
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        const std::size_t len = seed % 3 == 0 ? 65535 : rng() % 65536;
        // Few distinct values, so that pairs of interest turn up often.
        static constexpr std::uint8_t alphabet[] = {0x00, 0x01, 0x08, 0x18, 0x3B, 0x42, 0x4D, 0x46,
                                                    0x57, 0x47, 0x49, 0x45, 0x50, 0x52, 0x54, 0x89,
                                                    0xAF, 0xD8, 0xD9, 0xFF, 0x20, 0x10};
        for (std::size_t i = 0; i < len; ++i)
            buffer.data()[i] = alphabet[rng() % sizeof alphabet];
        buffer.clear_from(len);
        find_candidates_with(filter_impl::portable, buffer.data(), len, expected.data());
        for (std::size_t i = 0; i < len; ++i)
            if (could_act(buffer.data() + i)) {
                ASSERT_TRUE((expected[i / 64] >> (i % 64)) & 1) << i;
            }
        for (auto impl : {filter_impl::ssse3, filter_impl::avx2}) {
            if (!filter_impl_available(impl)) continue;
            find_candidates_with(impl, buffer.data(), len, got.data());
            const std::size_t words = (len + 63) / 64;
            for (std::size_t w = 0; w < words; ++w)
                ASSERT_EQ(got[w], expected[w]) << "word " << w << " of " << len << " bytes";
        }
    }
}

// Blocks are scanned where the bytes are, in a mapping of the input, or read into a buffer;
// both give the same runs, file after file with one engine.
TEST(read_path, MappedAndReadBlocksGiveTheSameRuns) {
    temp_dir dir;
    std::vector<std::string> inputs;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        bytes big;
        while (big.size() < (std::size_t{9} << 20) + 12345 * seed)
            big = cat(
                {big, structured_input(seed * 100 + static_cast<std::uint32_t>(big.size() % 97))});
        inputs.push_back(dir / ("big" + std::to_string(seed)));
        write_file(inputs.back(), big);
        inputs.push_back(dir / ("small" + std::to_string(seed)));
        write_file(inputs.back(), structured_input(seed));
    }
    auto run_all = [&](read_mode mode, const std::string& out) {
        scan_state state;
        state.out_path = out;
        state.wanted.fill(true);
        recording_view view;
        carver engine(state, view);
        engine.set_read_mode(mode);
        for (const auto& in : inputs)
            engine.ripper_proc(in);
        std::vector<found_item> items;
        for (const auto& it : view.items)
            items.push_back({it.source + " " + it.path.substr(out.size()), it.start, it.end});
        EXPECT_TRUE(view.errors.empty());
        return std::make_pair(items, view.log);
    };
    const auto read_run = run_all(read_mode::read, dir / "read");
    EXPECT_GT(read_run.first.size(), 100u);
    EXPECT_EQ(run_all(read_mode::mapped, dir / "mapped"), read_run);
    EXPECT_EQ(run_all(read_mode::automatic, dir / "auto"), read_run);
}

// Every position of every block reads as in a buffer holding the block alone with zeros
// around it, mapped, read or in windows of one mapping of the whole file, in order or not, in
// a short last block, in tiny files and across the holes of a sparse file; the candidate
// filter over the block in place marks every position it marks on that buffer.
TEST(read_path, EveryPositionSeesTheBlockAloneWithZeroedMargins) {
    temp_dir dir;
    std::mt19937 rng(11);
    block_buffer alone;
    std::vector<std::uint64_t> in_place(candidate_words), expected(candidate_words);
    struct file_case {
        std::size_t size;
        std::vector<byte_range> holes; // 4 KiB-aligned
    };
    const std::int64_t k4 = 4096;
    const std::vector<file_case> cases{
        {0, {}},
        {100, {}},
        {65535, {}},
        {65535 + 130, {}},
        {std::size_t{20} * 65535 + 4095, {}},
        {std::size_t{130} * 65535 + 200, {}},
        // At the start, whole windows in the middle, a hole ending inside a block, and a hole
        // running to the end of the file.
        {std::size_t{300} * 65535 + 1000,
         {{0, 48 * k4}, {1200 * k4, 2100 * k4}, {3333 * k4, 5 * k4}, {4700 * k4, 100 * k4}}},
    };
    for (const auto& c : cases) {
        const std::size_t size = c.size;
        bytes content(size);
        for (auto& b : content)
            b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : rng() | 1); // no zeros
        const std::string path = dir / ("f" + std::to_string(size));
        write_file(path, content);
        if (!c.holes.empty()) {
            const int fd = ::open(path.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            for (auto h : c.holes) {
                h.length =
                    std::min<std::int64_t>(h.length, static_cast<std::int64_t>(size) - h.offset);
                std::fill_n(content.begin() + h.offset, h.length, 0);
                if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, h.offset,
                                h.length) != 0) {
                    // Without holes the zeros are written: the same bytes, read the ordinary way.
                    ASSERT_EQ(::pwrite(fd, content.data() + h.offset,
                                       static_cast<std::size_t>(h.length), h.offset),
                              h.length);
                }
            }
            ::close(fd);
        }
        const auto src = input_source::open(path);
        ASSERT_TRUE(src);
        EXPECT_EQ(src->map_whole(), size > 0);
        for (auto mode : {read_mode::mapped, read_mode::read, read_mode::shared}) {
            block_fetcher fetcher;
            fetcher.reset(src.get(), mode);
            const std::int64_t blocks = fetcher.block_count();
            // In order, then a block from further back and one from the middle.
            std::vector<std::int64_t> order(static_cast<std::size_t>(blocks));
            std::iota(order.begin(), order.end(), 0);
            order.push_back(0);
            order.push_back(blocks / 2);
            for (const std::int64_t j : order) {
                SCOPED_TRACE("size " + std::to_string(size) + " block " + std::to_string(j));
                const block_view v = fetcher.block(j);
                ASSERT_EQ(v.offset, j * 65535);
                ASSERT_EQ(v.len, std::min<std::int64_t>(65535, static_cast<std::int64_t>(size) -
                                                                   v.offset));
                const auto len = static_cast<std::size_t>(v.len);
                if (len > 0) std::memcpy(alone.data(), content.data() + v.offset, len);
                alone.clear_from(len);
                for (std::int64_t i = 0; i < v.len; ++i) {
                    if (i < 80 || i >= v.len - 80 || i % 997 == 0) {
                        ASSERT_EQ(std::memcmp(v.at(i) - 16, alone.data() + i - 16, 64), 0) << i;
                    }
                }
                EXPECT_TRUE(v.bad.empty());
                find_candidates_with(filter_impl::portable, v.data, len, in_place.data());
                find_candidates_with(filter_impl::portable, alone.data(), len, expected.data());
                for (std::size_t w = 0; w < (len + 63) / 64; ++w) {
                    ASSERT_EQ(expected[w] & ~in_place[w], 0u) << "word " << w;
                }
            }
            if (size > block_fetcher::map_threshold && c.holes.empty()) {
                EXPECT_EQ(fetcher.mapped(), mode != read_mode::read);
            }
        }
    }
}

} // namespace
} // namespace quarrybin::testing
