// SWF walks: an uncompressed movie by its tags, zlib and LZMA movies by decoding their streams
// (made here with the same libraries), and what is truncated, corrupt or mis-sized.

#include "tests/engine/formats/family_fixture.h"

#include <lzma.h>
#include <stdexcept>
#include <zlib.h>

namespace quarrybin::testing {
namespace {

// A bit-packed frame rectangle: 15 bits a field, x from 0 to 550 and y from 0 to 400 pixels.
bytes stage(std::int32_t x1 = 550 * 20, std::int32_t y1 = 400 * 20) {
    // 15 bits hold the signed maximum of 16383, above the 11000 of 550 * 20. The rectangle takes 5
    // + 4 * 15 = 65 bits, so nine bytes, the last seven bits staying zero.
    constexpr unsigned bits = 15;
    bytes out(9, 0);
    std::size_t bit = 0;
    // Writes the low n bits of v, highest first, from the top bit of each byte down. Only ones are
    // written, so `out` must start zeroed.
    auto push = [&](std::uint32_t v, unsigned n) {
        for (unsigned i = n; i-- > 0; ++bit)
            if ((v >> i) & 1) out[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    };
    push(bits, 5);
    for (std::int32_t v : {0, x1, 0, y1})
        push(static_cast<std::uint32_t>(v) & 0x7FFF, bits);
    return out;
}

// The code sits above a six-bit length: code 9 with three bytes gives 9 << 6 | 3 = 0x0243. A
// length of 0x3F says that a 32-bit length follows, so bodies of 63 bytes or more must take the
// long form; `long_form` forces it on shorter ones.
bytes tag(std::uint16_t code, const bytes& body, bool long_form = false) {
    if (long_form || body.size() >= 0x3F)
        return cat({le16(static_cast<std::uint16_t>(code << 6 | 0x3F)),
                    le32(static_cast<std::uint32_t>(body.size())), body});
    return cat({le16(static_cast<std::uint16_t>(code << 6 | body.size())), body});
}

// The movie after its 8-byte header: stage, frame rate and count, tags, the End tag.
bytes movie_body(std::size_t payload = 30, const bytes& rect = stage()) {
    // With the default payload of 30 this is 9 + 2 + 2 + 5 + 36 + 2 + 2 = 58 bytes.
    return cat({rect, le16(0x1800), le16(1), tag(9, u8s({0x10, 0x20, 0x30})),
                tag(2, inert_noise(payload, 11), true), tag(1, {}), tag(0, {})});
}

// The length field counts these eight bytes plus the uncompressed body, in compressed movies too:
// a 58-byte body declares 66.
bytes header(char first, std::uint8_t version, std::size_t body_length) {
    return cat({ascii(std::string(1, first) + "WS"), u8s({version}),
                le32(static_cast<std::uint32_t>(8 + body_length))});
}

// `length_delta` shifts only the declared length, never the bytes written. The sum is signed so
// that a negative delta works.
bytes fws(const bytes& body, std::int64_t length_delta = 0) {
    return cat(
        {header('F', 10,
                static_cast<std::size_t>(static_cast<std::int64_t>(body.size()) + length_delta)),
         body});
}

bytes deflated(const bytes& in) {
    // `n` goes in as the room available, here zlib's worst case, and comes back as the length
    // written, hence the resize.
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    bytes out(n);
    if (compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 9) != Z_OK)
        throw std::runtime_error("compress2");
    out.resize(n);
    return out;
}

bytes cws(const bytes& body, std::int64_t length_delta = 0) {
    return cat(
        {header('C', 10,
                static_cast<std::size_t>(static_cast<std::int64_t>(body.size()) + length_delta)),
         deflated(body)});
}

// Raw LZMA1 as the format stores it: five property bytes, then the range-coded data.
std::pair<bytes, bytes> lzma_raw(const bytes& in) {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    // Must follow the preset, which fills in its own dictionary size. The property bytes and the
    // encoder both read `opt`, so they agree on it.
    opt.dict_size = 1 << 16;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    bytes props(5);
    if (lzma_properties_encode(filters, props.data()) != LZMA_OK) throw std::runtime_error("props");
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("encoder");
    // The single lzma_code call must finish the stream; if this room ran out it would not return
    // LZMA_STREAM_END and the helper would throw.
    bytes out(in.size() + in.size() / 2 + 1024);
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out.resize(out.size() - s.avail_out);
    // Released before the result is checked, so a throw leaks nothing.
    lzma_end(&s);
    if (r != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
    return {props, out};
}

// `packed_delta` shifts the declared compressed length, which leaves out the five property bytes.
bytes zws(const bytes& body, std::int64_t length_delta = 0, std::int64_t packed_delta = 0) {
    const auto [props, data] = lzma_raw(body);
    return cat(
        {header('Z', 13,
                static_cast<std::size_t>(static_cast<std::int64_t>(body.size()) + length_delta)),
         le32(static_cast<std::uint32_t>(static_cast<std::int64_t>(data.size()) + packed_delta)),
         props, data});
}

constexpr std::int64_t at = 3;

// A `length` of 0 expects no item. The noise after the movie shows up an end placed too far: a
// 66-byte movie must span 3 to 69.
walk_case embedded(std::string name, const bytes& item, std::int64_t length) {
    const bytes data = cat({inert_noise(at, 1), item, inert_noise(50, 2)});
    std::vector<walked_item> expected;
    if (length > 0) expected.push_back({media_type::swf, at, at + length, ".swf"});
    return {std::move(name), data, expected};
}

// With nothing after the item, a cut movie really meets the end of the file; in `embedded` the
// noise would stand in for the lost bytes.
walk_case whole(std::string name, const bytes& item, bool found) {
    std::vector<walked_item> expected;
    if (found)
        expected.push_back({media_type::swf, 0, static_cast<std::int64_t>(item.size()), ".swf"});
    return {std::move(name), item, expected};
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    const auto size = [](const bytes& b) { return static_cast<std::int64_t>(b.size()); };
    const bytes plain = fws(movie_body());
    c.push_back(embedded("Uncompressed", plain, size(plain)));
    // The four zeros lie after the End tag but inside the declared length, and that length decides
    // the end.
    const bytes trailing = fws(cat({movie_body(), zeros(4)}));
    c.push_back(embedded("UncompressedWithBytesAfterEnd", trailing, size(trailing)));
    // Declaring three bytes fewer leaves the End tag and half of the tag before it outside the
    // movie.
    c.push_back(embedded("TagPastDeclaredLength", fws(movie_body(), -3), 0));
    c.push_back(embedded("StageOfNoWidth", fws(movie_body(30, stage(0))), 0));
    c.push_back(whole("UncompressedTruncated", slice(plain, 0, plain.size() - 1), false));

    const bytes zlib = cws(movie_body());
    c.push_back(embedded("Zlib", zlib, size(zlib)));
    // Incompressible content makes the stream longer than the decoder's buffers.
    const bytes zlib_big = cws(movie_body(100000));
    c.push_back(embedded("ZlibAcrossManyBuffers", zlib_big, size(zlib_big)));
    c.push_back(whole("ZlibAtEndOfFile", zlib_big, true));
    c.push_back(embedded("ZlibLengthOneMore", cws(movie_body(), 1), 0));
    c.push_back(embedded("ZlibLengthOneLess", cws(movie_body(), -1), 0));
    // Cuts the four checksum bytes and the last byte of deflate data.
    c.push_back(whole("ZlibTruncated", slice(zlib_big, 0, zlib_big.size() - 5), false));
    bytes bad_check = zlib;
    bad_check.back() ^= 0x01; // the stream's checksum
    c.push_back(embedded("ZlibBadChecksum", bad_check, 0));
    // The stream and its length are valid, so only the decoded content can rule this out.
    c.push_back(embedded("ZlibOfNoMovie", cws(inert_noise(60, 5)), 0));

    const bytes lz = zws(movie_body());
    c.push_back(embedded("Lzma", lz, size(lz)));
    const bytes lz_big = zws(movie_body(100000));
    c.push_back(embedded("LzmaAcrossManyBuffers", lz_big, size(lz_big)));
    c.push_back(whole("LzmaAtEndOfFile", lz_big, true));
    c.push_back(embedded("LzmaLengthPastItsData", zws(movie_body(), 64), 0));
    // One byte more than the file holds.
    c.push_back(whole("LzmaPackedPastEndOfFile", zws(movie_body(), 0, 1), false));
    c.push_back(whole("LzmaTruncated", slice(lz_big, 0, lz_big.size() - 100), false));
    return c;
}

class swf_walk : public ::testing::TestWithParam<walk_case> {};

// Compares whole lists, so an extra item fails as surely as a missing one or a wrong end.
TEST_P(swf_walk, FindsExactlyTheMovie) {
    EXPECT_EQ(walk_all(GetParam().data, {media_type::swf}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, swf_walk, ::testing::ValuesIn(cases()), case_name);

} // namespace
} // namespace quarrybin::testing
