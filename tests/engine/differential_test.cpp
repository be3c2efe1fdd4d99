// The fast scan against the byte-by-byte reference: the same items, counters, log and messages
// on seeded random and structured inputs, for every candidate filter this processor runs.
#include "engine/block_reader.h"
#include "engine/candidate_filter.h"
#include "tests/engine/carve_fixture.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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
                      filter_impl impl,
                      recognition_profile profile = recognition_profile::classic) {
    scan_state state;
    state.out_path = out;
    state.wanted.fill(true);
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

// Large files are read ahead on a thread of their own: the same blocks in the same order,
// file after file with one engine, also when a file is left before its end.
TEST(read_ahead, GivesTheSameRunsAsReadingInline) {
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
    auto run_all = [&](bool ahead, const std::string& out) {
        scan_state state;
        state.out_path = out;
        state.wanted.fill(true);
        recording_view view;
        carver engine(state, view);
        engine.set_read_ahead(ahead);
        for (const auto& in : inputs)
            engine.ripper_proc(in);
        std::vector<found_item> items;
        for (const auto& it : view.items)
            items.push_back({it.source + " " + it.path.substr(out.size()), it.start, it.end});
        EXPECT_TRUE(view.errors.empty());
        return std::make_pair(items, view.log);
    };
    const auto inline_run = run_all(false, dir / "inline");
    EXPECT_GT(inline_run.first.size(), 100u);
    EXPECT_EQ(run_all(true, dir / "ahead"), inline_run);
}

TEST(read_ahead, DeliversEveryBlockWithZeroedMarginsAndCanStopEarly) {
    temp_dir dir;
    const std::size_t size = std::size_t{5} * 1048560 + 777; // several batches, a short last block
    bytes content(size);
    std::mt19937 rng(5);
    for (auto& b : content)
        b = static_cast<std::uint8_t>(rng() | 1); // no zeros
    write_file(dir / "f", content);
    const int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    block_reader reader;
    for (int round = 0; round < 2; ++round) {
        reader.begin(fd, static_cast<std::int64_t>(size));
        const std::size_t blocks = (size + 65534) / 65535;
        for (std::size_t j = 0; j < blocks; ++j) {
            const std::uint8_t* b = reader.next();
            const std::size_t len = std::min<std::size_t>(65535, size - j * 65535);
            ASSERT_EQ(std::memcmp(b, content.data() + j * 65535, len), 0) << "block " << j;
            ASSERT_EQ(b[-1], 0);
            ASSERT_EQ(b[len], 0);
            ASSERT_EQ(b[len + 100], 0);
        }
        reader.end();
    }
    // Left after two blocks; the next file starts from its own beginning.
    reader.begin(fd, static_cast<std::int64_t>(size));
    reader.next();
    reader.next();
    reader.end();
    reader.begin(fd, static_cast<std::int64_t>(size));
    EXPECT_EQ(std::memcmp(reader.next(), content.data(), 65535), 0);
    reader.end();
    ::close(fd);
}

} // namespace
} // namespace quarrybin::testing
