// The JPEG walk: segments by length, scans to the real end of image, the EXIF thumbnail as
// the inner item, and drops for truncated or broken structure.
#include "tests/engine/formats/jpeg_builders.h"

#include <gtest/gtest.h>

namespace quarrybin::testing {
namespace {

// The verdict of the jpeg row: one item at [start, end) (with its inner item), or none when
// `end` is -1.
walk_case one(std::string name, bytes file, std::int64_t start = 0, std::int64_t end = -1,
              std::int64_t inner_start = -1, std::int64_t inner_end = -1) {
    std::vector<walked_item> expected;
    if (end >= 0)
        expected.push_back({media_type::jpeg, start, end, ".jpg", inner_start, inner_end});
    return {std::move(name), std::move(file), std::move(expected)};
}

// The images inside an item are walked at their own starts too (the scanner then passes over
// them as part of it).
walk_case with_nested(walk_case c,
                      std::initializer_list<std::pair<std::int64_t, std::int64_t>> in) {
    for (const auto& [start, end] : in)
        c.expected.push_back({media_type::jpeg, start, end, ".jpg"});
    return c;
}

std::vector<walk_case> jpeg_cases() {
    std::vector<walk_case> t;
    const bytes pre = inert_noise(5, 1);
    const std::int64_t p = 5;

    // Found at its start with filler on both sides; a later FF D9 in the filler is not its end.
    const bytes jfif = image();
    t.push_back(one("baseline_jfif", cat({pre, jfif, {0x00, 0xFF, 0xD9}, inert_noise(9, 1)}), p,
                    p + static_cast<std::int64_t>(jfif.size())));

    // FF D9 inside segment payloads (a comment, an ICC-like APP2) and stuffed/restart
    // sequences in the scan; fill bytes before a restart marker and before the real end.
    const bytes traps = cat({soi,
                             app0(),
                             seg(0xFE, {'a', 0xFF, 0xD9, 'b'}),
                             seg(0xE2, {0xFF, 0xD8, 0xFF, 0xD9}),
                             dqt(),
                             sof(),
                             dht(),
                             sos(),
                             scan_data(),
                             {0xFF, 0xFF, 0xD3, 0x21, 0xFF, 0xFF, 0xFF},
                             eoi});
    t.push_back(one("end_markers_inside_data", cat({pre, traps, eoi}), p,
                    p + static_cast<std::int64_t>(traps.size())));

    const bytes no_app0 =
        cat({soi, dqt(), sof(0xC1, 3), dht(), seg(0xDD, {0, 4}), sos(0, 63, 3), scan_data(), eoi});
    t.push_back(one("starts_with_dqt", no_app0, 0, static_cast<std::int64_t>(no_app0.size())));

    // Several scans with tables between them.
    const bytes progressive = cat({soi,
                                   app0(),
                                   dqt(),
                                   sof(0xC2, 3),
                                   dht(0x00),
                                   sos(0, 0, 3),
                                   scan_data(),
                                   dht(0x10),
                                   sos(1, 5),
                                   scan_data(),
                                   sos(6, 63),
                                   {0x44, 0xFF, 0x00},
                                   dht(0x11),
                                   sos(1, 63),
                                   scan_data(),
                                   eoi});
    t.push_back(one("progressive_several_scans", cat({pre, progressive}), p,
                    p + static_cast<std::int64_t>(progressive.size())));

    // A scan longer than the cursor's window, with a stuffed zero across its edge.
    bytes big_scan;
    for (int i = 0; i < 150000; ++i)
        big_scan.push_back(static_cast<std::uint8_t>((i * 13) % 251));
    for (std::size_t at : {std::size_t{65535}, std::size_t{131071}}) {
        big_scan[at] = 0xFF;
        big_scan[at + 1] = 0x00;
    }
    const bytes long_scan = cat({soi, app0(), dqt(), sof(), dht(), sos(), big_scan, eoi});
    t.push_back(one("scan_across_windows", cat({pre, long_scan}), p,
                    p + static_cast<std::int64_t>(long_scan.size())));

    // EXIF thumbnails: exact inner range, and the photo runs past the thumbnail's end. The
    // thumbnail IFD1 names wins over another image stored before it (a maker's preview).
    for (bool big : {false, true}) {
        const bytes thumb = small_thumbnail(), preview = image();
        const bytes app1 = exif_app1(big, cat({preview, thumb, inert_noise(7, 1)}),
                                     static_cast<std::uint32_t>(56 + preview.size()), thumb.size());
        const bytes photo = cat({soi, app1, dqt(), sof(), dht(), sos(), scan_data(), eoi});
        const std::int64_t inner = p + exif_thumb_at + static_cast<std::int64_t>(preview.size());
        const std::int64_t inner_end = inner + static_cast<std::int64_t>(thumb.size());
        t.push_back(
            with_nested(one(big ? "exif_thumbnail_big_endian" : "exif_thumbnail_little_endian",
                            cat({pre, photo, inert_noise(4, 1)}), p,
                            p + static_cast<std::int64_t>(photo.size()), inner, inner_end),
                        {{p + exif_thumb_at, inner}, {inner, inner_end}}));
    }
    {
        // IFD1 points outside the segment; the image embedded in the payload is taken instead.
        const bytes thumb = small_thumbnail();
        const bytes photo = cat({soi, exif_app1(false, thumb, 60000, thumb.size()), dqt(), sof(),
                                 dht(), sos(), scan_data(), eoi});
        const std::int64_t thumb_end = exif_thumb_at + static_cast<std::int64_t>(thumb.size());
        t.push_back(
            with_nested(one("thumbnail_found_in_payload", photo, 0,
                            static_cast<std::int64_t>(photo.size()), exif_thumb_at, thumb_end),
                        {{exif_thumb_at, thumb_end}}));
    }
    {
        // A thumbnail without its end: none is reported, the photo is whole.
        bytes thumb = small_thumbnail();
        thumb.resize(thumb.size() - 2);
        const bytes photo = cat({soi, exif_app1(true, thumb, 56, thumb.size()), dqt(), sof(), dht(),
                                 sos(), scan_data(), eoi});
        t.push_back(
            one("broken_thumbnail_ignored", photo, 0, static_cast<std::int64_t>(photo.size())));
    }

    // Drops.
    t.push_back(one("truncated_in_scan", bytes(jfif.begin(), jfif.end() - 3), 0));
    const bytes tables = dqt();
    t.push_back(one("truncated_in_segment",
                    cat({soi, app0(), bytes(tables.begin(), tables.begin() + 30)}), 0));
    t.push_back(one("segment_past_end_of_file",
                    cat({soi, app0(), {0xFF, 0xFE, 0xFF, 0xF0}, inert_noise(40, 1)}), 0));
    t.push_back(one(
        "segment_length_below_two",
        cat({soi, app0(), {0xFF, 0xDB, 0x00, 0x01}, dqt(), sof(), dht(), sos(), scan_data(), eoi}),
        0));
    bytes short_app0 = app0();
    short_app0[3] -= 2; // the segment ends two bytes early, on a byte that is no marker
    t.push_back(one("no_marker_after_segment",
                    cat({soi, short_app0, dqt(), sof(), dht(), sos(), scan_data(), eoi}), 0));
    t.push_back(one("end_without_scan", cat({soi, app0(), dqt(), sof(), dht(), eoi}), 0));
    t.push_back(one("scan_before_frame", cat({soi, app0(), dqt(), sos(), scan_data(), eoi}), 0));
    {
        // The outer start is no image; the inner one is.
        const bytes inner = image();
        t.push_back(with_nested(one("start_inside_image", cat({soi, app0(), inner})),
                                {{20, 20 + static_cast<std::int64_t>(inner.size())}}));
    }
    t.push_back(one("start_without_segment", cat({soi, {0xFF, 0x00}, app0(), eoi}), 0));
    return t;
}

class jpeg_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(jpeg_walk, finds_the_exact_item_or_drops) {
    const walk_case& c = GetParam();
    EXPECT_EQ(walk_all(c.data, {media_type::jpeg}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(jpeg, jpeg_walk, ::testing::ValuesIn(jpeg_cases()), case_name);

} // namespace
} // namespace quarrybin::testing
