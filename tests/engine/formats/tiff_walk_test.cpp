// TIFF walks: the item ends at the last byte its directories point at (a directory, values
// outside their entry, strips, tiles, a JPEG stream), in either byte order, in BigTIFF and in
// the camera raws built on TIFF; files cut short, broken fields and metadata blocks that hold
// no image are no items.

#include "tests/engine/formats/family_fixture.h"

namespace quarrybin::testing {
namespace {

enum : std::uint16_t {
    byte_type = 1,
    ascii_type = 2,
    short_type = 3,
    long_type = 4,
    undefined_type = 7
};

// A classic TIFF laid out part by part, in either byte order.
class tiff_file {
public:
    struct field {
        std::uint16_t tag, type;
        std::uint32_t count;
        bytes value; // the entry's four-byte value field
    };

    explicit tiff_file(bool big_endian, bytes magic = {}) : mm_(big_endian) {
        data_ = cat({ascii(mm_ ? "MM" : "II"), magic.empty() ? u16(42) : magic, u32(0)});
    }

    bytes u16(std::uint32_t v) const {
        const bytes b = le16(static_cast<std::uint16_t>(v));
        return mm_ ? bytes{b[1], b[0]} : b;
    }
    bytes u32(std::uint32_t v) const {
        const bytes b = le32(v);
        return mm_ ? bytes{b[3], b[2], b[1], b[0]} : b;
    }

    // Appends a part at an even offset, as writers place values; returns that offset.
    std::uint32_t add(const bytes& part) {
        if (data_.size() % 2) data_.push_back(0);
        const auto at = static_cast<std::uint32_t>(data_.size());
        data_.insert(data_.end(), part.begin(), part.end());
        return at;
    }
    // Appends bytes where they fall, odd offsets too (image data).
    std::uint32_t add_unaligned(const bytes& part) {
        const auto at = static_cast<std::uint32_t>(data_.size());
        data_.insert(data_.end(), part.begin(), part.end());
        return at;
    }
    // Its entries in ascending tag order, as writers must put them.
    static bytes directory(const tiff_file& t, std::vector<field> fields, std::uint32_t next) {
        std::sort(fields.begin(), fields.end(),
                  [](const field& a, const field& b) { return a.tag < b.tag; });
        bytes d = t.u16(static_cast<std::uint32_t>(fields.size()));
        for (const auto& f : fields)
            d = cat({d, t.u16(f.tag), t.u16(f.type), t.u32(f.count), f.value});
        return cat({d, t.u32(next)});
    }
    // Appends a directory and returns its offset.
    std::uint32_t ifd(const std::vector<field>& fields, std::uint32_t next = 0) {
        return add(directory(*this, fields, next));
    }
    // Room for a directory of n entries, written later with write_ifd: so that what it
    // points at may come after it.
    std::uint32_t reserve_ifd(std::size_t n) { return add(zeros(2 + 12 * n + 4)); }
    void write_ifd(std::uint32_t at, const std::vector<field>& fields, std::uint32_t next = 0) {
        put(data_, at, directory(*this, fields, next));
    }
    void first(std::uint32_t ifd_offset) { put(data_, 4, u32(ifd_offset)); }
    // Writes a part at an offset, growing the file when needed.
    void put_at(std::size_t offset, const bytes& part) { put(data_, offset, part); }
    // Points a directory's next-directory field at `to`.
    void link(std::uint32_t from, std::uint32_t to) {
        const std::size_t n =
            mm_ ? data_[from] << 8 | data_[from + 1] : data_[from] | data_[from + 1] << 8;
        put(data_, from + 2 + 12 * n, u32(to));
    }

    field one_short(std::uint16_t tag, std::uint32_t v) const {
        return {tag, short_type, 1, cat({u16(v), zeros(2)})};
    }
    field one_long(std::uint16_t tag, std::uint32_t v) const { return {tag, long_type, 1, u32(v)}; }
    field outside(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                  std::uint32_t offset) const {
        return {tag, type, count, u32(offset)};
    }
    // Values of `count` fields: in the entry when they fit its four bytes, else written now.
    field values(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const bytes& v) {
        if (v.size() <= 4) return {tag, type, count, cat({v, zeros(4 - v.size())})};
        return outside(tag, type, count, add(v));
    }
    field text(std::uint16_t tag, std::string_view s) {
        const bytes v = cat({ascii(s), zeros(1)});
        return values(tag, ascii_type, static_cast<std::uint32_t>(v.size()), v);
    }

    const bytes& data() const { return data_; }
    std::int64_t size() const { return static_cast<std::int64_t>(data_.size()); }

private:
    bool mm_;
    bytes data_;
};

namespace tag {
constexpr std::uint16_t width = 256, height = 257, compression = 259, photometric = 262, make = 271,
                        strip_offsets = 273, strip_counts = 279, tile_offsets = 324,
                        tile_counts = 325, sub_ifds = 330, jpeg_offset = 513, jpeg_length = 514,
                        exif = 34665, maker_note = 37500, dng_version = 50706, private_ifd = 50740,
                        sony_block = 0x7200, sony_block_length = 0x7201;
}

// A page of `strips` strips of odd lengths, written before its directory; returns the
// directory's offset, with `extra` fields in it.
std::uint32_t page(tiff_file& t, int strips, std::vector<tiff_file::field> extra = {}) {
    std::vector<std::uint32_t> at, len;
    for (int i = 0; i < strips; ++i) {
        len.push_back(static_cast<std::uint32_t>(7 + 2 * i));
        at.push_back(t.add_unaligned(inert_noise(len.back(), static_cast<std::uint32_t>(i + 3))));
    }
    std::vector<tiff_file::field> f = {t.one_short(tag::width, 16), t.one_short(tag::height, 4),
                                       t.one_short(tag::compression, 1)};
    if (strips == 1) {
        f.push_back(t.one_long(tag::strip_offsets, at[0]));
        f.push_back(t.one_long(tag::strip_counts, len[0]));
    } else {
        bytes counts;
        for (auto n : len)
            counts = cat({counts, t.u16(n)});
        bytes offsets;
        for (auto o : at)
            offsets = cat({offsets, t.u32(o)});
        const auto n = static_cast<std::uint32_t>(strips);
        f.push_back(t.values(tag::strip_offsets, long_type, n, offsets));
        f.push_back(t.values(tag::strip_counts, short_type, n, counts));
    }
    f.insert(f.end(), extra.begin(), extra.end());
    return t.ifd(f);
}

std::size_t le32_at(const bytes& b, std::size_t offset) {
    return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | std::size_t{b[offset + 3]} << 24;
}

constexpr std::int64_t at = 6;

walk_case embedded(std::string name, const bytes& item, std::int64_t end, std::string ext) {
    const bytes data = cat({inert_noise(at, 1), item, inert_noise(40, 2)});
    std::vector<walked_item> expected;
    if (end >= 0) expected.push_back({media_type::tiff, at, at + end, std::move(ext)});
    return {std::move(name), data, expected};
}

// The item's layouts, in both byte orders: whatever it ends with decides its end.
void layouts(std::vector<walk_case>& c) {
    for (const bool mm : {false, true}) {
        const std::string order = mm ? "BigEndian" : "LittleEndian";
        {
            // Strips first and the directory last, as most writers place them.
            tiff_file t(mm);
            t.first(page(t, 3));
            c.push_back(embedded(order + "DirectoryLast", t.data(), t.size(), ".tif"));
        }
        {
            // The directory first; the item ends with its last strip, at an odd offset.
            tiff_file t(mm);
            const auto d = t.reserve_ifd(3);
            t.first(d);
            const auto strip = t.add_unaligned(inert_noise(11, 4));
            t.write_ifd(d, {t.one_short(tag::width, 16), t.one_long(tag::strip_offsets, strip),
                            t.one_long(tag::strip_counts, 11)});
            c.push_back(embedded(order + "DirectoryFirstStripLast", t.data(), t.size(), ".tif"));
            c.push_back(
                {order + "StripCutByEndOfFile", slice(t.data(), 0, t.data().size() - 1), {}});
            // Every offset even and the last strip odd: the zero after it is the writer's pad.
            c.push_back(embedded(order + "OddLastStripPadded", cat({t.data(), zeros(1)}),
                                 t.size() + 1, ".tif"));
        }
        {
            // A second page, its strips last.
            tiff_file t(mm);
            const auto first = page(t, 1);
            t.first(first);
            const auto second = t.reserve_ifd(2);
            t.link(first, second);
            const auto strip = t.add_unaligned(inert_noise(9, 5));
            t.write_ifd(second,
                        {t.one_long(tag::strip_offsets, strip), t.one_long(tag::strip_counts, 9)});
            c.push_back(embedded(order + "SecondPageLast", t.data(), t.size(), ".tif"));
        }
        {
            // Values outside their entry, last in the file: a maker note in the EXIF directory.
            tiff_file t(mm);
            const auto exif = t.reserve_ifd(1);
            t.first(page(t, 1, {t.one_long(tag::exif, exif)}));
            const auto note = t.add_unaligned(inert_noise(33, 6));
            t.write_ifd(exif, {t.outside(tag::maker_note, undefined_type, 33, note)});
            c.push_back(embedded(order + "ExifMakerNoteLast", t.data(), t.size(), ".tif"));
            // After a last value of odd length, a zero is not the item's.
            c.push_back(embedded(order + "OddLastValueThenZero", cat({t.data(), zeros(1)}),
                                 t.size(), ".tif"));
        }
    }
    {
        // A SubIFD of tiles, one left out (offset and count zero), its last tile last.
        tiff_file t(false);
        const auto sub = t.reserve_ifd(2);
        t.first(page(t, 1, {t.one_long(tag::sub_ifds, sub)}));
        const auto offsets = t.add(zeros(12)), counts = t.add(zeros(12));
        const auto tile = t.add_unaligned(inert_noise(13, 7));
        const auto last = t.add_unaligned(inert_noise(21, 8));
        t.put_at(offsets, cat({t.u32(tile), t.u32(0), t.u32(last)}));
        t.put_at(counts, cat({t.u32(13), t.u32(0), t.u32(21)}));
        t.write_ifd(sub, {t.outside(tag::tile_offsets, long_type, 3, offsets),
                          t.outside(tag::tile_counts, long_type, 3, counts)});
        c.push_back(embedded("SubIfdTileLast", t.data(), t.size(), ".tif"));
    }
    {
        // A JPEG stream named by its offset and length, after the strips and the directory.
        tiff_file t(false);
        const auto d = t.reserve_ifd(5);
        t.first(d);
        const auto strip = t.add_unaligned(inert_noise(7, 3));
        const auto jpeg = t.add(inert_noise(17, 4));
        t.write_ifd(d, {t.one_short(tag::width, 16), t.one_long(tag::strip_offsets, strip),
                        t.one_long(tag::strip_counts, 7), t.one_long(tag::jpeg_offset, jpeg),
                        t.one_long(tag::jpeg_length, 17)});
        c.push_back(embedded("JpegStreamLast", t.data(), t.size(), ".tif"));
    }
    {
        // Directories that point back at themselves are walked once.
        tiff_file t(false);
        const auto d = page(t, 1);
        t.first(d);
        t.link(d, d);
        c.push_back(embedded("ChainPointingBack", t.data(), t.size(), ".tif"));
    }
    {
        // A next-directory pointer past the file, or at bytes that are no directory, is passed
        // over as readers pass it.
        tiff_file t(false);
        const auto d = page(t, 1);
        t.first(d);
        t.link(d, 0x100000);
        c.push_back(embedded("StaleNextPointerPastTheFile", t.data(), t.size(), ".tif"));
        tiff_file u(false);
        const auto e = page(u, 1);
        u.first(e);
        u.link(e, 2); // inside the header: two bytes of magic are no entry count
        c.push_back(embedded("StaleNextPointerIntoTheHeader", u.data(), u.size(), ".tif"));
    }
}

// The camera raws: named by their own magic, the CR2 mark, a DNG version, or the maker of an
// image whose data is a sensor's.
void raws(std::vector<walk_case>& c) {
    const auto with_magic = [&](std::string name, bool mm, bytes magic, std::string ext) {
        tiff_file t(mm, std::move(magic));
        t.first(page(t, 1));
        c.push_back(embedded(std::move(name), t.data(), t.size(), std::move(ext)));
    };
    with_magic("OrfLittleEndian", false, ascii("RO"), ".orf");
    with_magic("OrfSecondMagic", false, ascii("RS"), ".orf");
    with_magic("OrfBigEndian", true, ascii("OR"), ".orf");
    with_magic("Rw2", false, bytes{0x55, 0}, ".rw2");
    {
        tiff_file t(false);
        t.add(ascii("CR\x02"));
        t.add(zeros(4)); // the raw directory's offset, which readers take from the chain
        t.first(page(t, 1));
        c.push_back(embedded("Cr2", t.data(), t.size(), ".cr2"));
    }
    {
        tiff_file t(false);
        t.first(page(
            t, 1,
            {t.text(tag::make, "Canon"), {tag::dng_version, byte_type, 4, bytes{1, 4, 0, 0}}}));
        c.push_back(embedded("DngWhateverTheMaker", t.data(), t.size(), ".dng"));
    }
    // A maker's raw: the sensor's data in a SubIFD (colour filter array) or in a compression
    // only raws have; the same maker's plain TIFF (a scanner's) stays a TIFF.
    const auto maker = [&](std::string name, bool mm, std::string_view make, bool raw_data,
                           std::string ext) {
        tiff_file t(mm);
        const auto sub = t.reserve_ifd(3);
        t.first(page(t, 1, {t.text(tag::make, make), t.one_long(tag::sub_ifds, sub)}));
        const auto strip = t.add_unaligned(inert_noise(15, 4));
        t.write_ifd(sub,
                    {t.one_short(tag::photometric, raw_data ? 32803 : 2),
                     t.one_long(tag::strip_offsets, strip), t.one_long(tag::strip_counts, 15)});
        c.push_back(embedded(std::move(name), t.data(), t.size(), std::move(ext)));
    };
    maker("NefCfaInSubIfd", true, "NIKON CORPORATION", true, ".nef");
    maker("NikonScannerTiff", true, "Nikon", false, ".tif");
    maker("PefCfaInSubIfd", false, "PENTAX Corporation", true, ".pef");
    maker("UnknownMakersRawStaysTiff", false, "Obscura", true, ".tif");
    {
        tiff_file t(false);
        t.first(page(t, 1, {t.text(tag::make, "SONY")}));
        // Sony's own compression in the page itself.
        tiff_file u(false);
        const auto d = u.reserve_ifd(4);
        u.first(d);
        const auto make = u.text(tag::make, "SONY");
        const auto strip = u.add_unaligned(inert_noise(19, 5));
        u.write_ifd(d, {u.one_short(tag::compression, 32767), make,
                        u.one_long(tag::strip_offsets, strip), u.one_long(tag::strip_counts, 19)});
        c.push_back(embedded("ArwSonyCompression", u.data(), u.size(), ".arw"));
        // Its private directory's enciphered block, last in the file.
        tiff_file v(false);
        const auto page_at = v.reserve_ifd(5), private_at = v.reserve_ifd(2);
        v.first(page_at);
        const auto sony = v.text(tag::make, "SONY");
        const auto raw = v.add_unaligned(inert_noise(19, 5));
        const auto block = v.add_unaligned(inert_noise(27, 6));
        v.write_ifd(page_at,
                    {v.one_short(tag::compression, 32767), sony,
                     v.one_long(tag::strip_offsets, raw), v.one_long(tag::strip_counts, 19),
                     v.one_long(tag::private_ifd, private_at)});
        v.write_ifd(private_at,
                    {v.one_long(tag::sony_block, block), v.one_long(tag::sony_block_length, 27)});
        c.push_back(embedded("ArwPrivateBlockLast", v.data(), v.size(), ".arw"));
        c.push_back(embedded("SonyPlainTiff", t.data(), t.size(), ".tif"));
    }
}

// BigTIFF: eight-byte offsets and counts, twenty-byte entries.
bytes big_tiff(bool strip_past_the_file) {
    const auto le64 = [](std::uint64_t v) {
        return cat(
            {le32(static_cast<std::uint32_t>(v)), le32(static_cast<std::uint32_t>(v >> 32))});
    };
    const auto entry = [&](std::uint16_t t, std::uint16_t type, std::uint64_t v) {
        return cat({le16(t), le16(type), le64(1), le64(v)});
    };
    const std::uint64_t strip = 16 + 8 + 3 * 20 + 8;
    return cat({ascii("II"), le16(43), le16(8), le16(0), le64(16), le64(3),
                entry(tag::width, short_type, 16), entry(tag::strip_offsets, 16, strip),
                entry(tag::strip_counts, 16, strip_past_the_file ? 10 : 9), le64(0),
                inert_noise(9, 4)});
}

// What is no item: broken fields, data cut short, directories without an image.
void broken(std::vector<walk_case>& c) {
    const auto drop = [&](std::string name, const bytes& data) {
        c.push_back(embedded(std::move(name), data, -1, ""));
    };
    {
        // Metadata alone, as the TIFF blocks inside other formats are (MPF, EXIF).
        tiff_file t(false);
        t.first(t.ifd({t.one_short(tag::width, 16), t.text(tag::make, "Canon")}));
        drop("NoImageData", t.data());
        tiff_file u(false);
        u.first(u.ifd({u.one_long(tag::jpeg_offset, 8), u.one_long(tag::jpeg_length, 4)}));
        drop("OnlyAThumbnailStream", u.data());
    }
    {
        // The TIFF inside a JPEG's EXIF block, even one with a page of strips.
        tiff_file t(false);
        t.first(page(t, 1));
        const bytes app1 = cat({bytes{0xFF, 0xE1}, bytes{0x00, 0x40}, ascii("Exif"), zeros(2)});
        drop("ExifBlock", cat({app1, t.data()}));
    }
    const auto variant = [&](std::string name, auto change) {
        tiff_file t(false);
        const auto d = page(t, 2);
        t.first(d);
        bytes b = t.data();
        change(b, d);
        drop(std::move(name), b);
    };
    // page(t, 2): width, height, compression, offsets (12 bytes each from d + 2).
    variant("FieldTypeZero", [](bytes& b, std::uint32_t d) { put(b, d + 2 + 2, le16(0)); });
    variant("FieldTypeUnknown", [](bytes& b, std::uint32_t d) { put(b, d + 2 + 2, le16(19)); });
    variant("EntryCountZero", [](bytes& b, std::uint32_t d) { put(b, d, le16(0)); });
    variant("EntriesPastTheFile", [](bytes& b, std::uint32_t d) { put(b, d, le16(200)); });
    variant("StripCountsFewerThanOffsets",
            [](bytes& b, std::uint32_t d) { put(b, d + 2 + 12 * 4 + 4, le32(1)); });
    variant("StripInsideTheHeader", [](bytes& b, std::uint32_t d) {
        const std::size_t offsets = le32_at(b, d + 2 + 12 * 3 + 8);
        put(b, offsets, le32(4));
    });
    variant("StripPastTheFile", [](bytes& b, std::uint32_t d) {
        const std::size_t offsets = le32_at(b, d + 2 + 12 * 3 + 8);
        put(b, offsets + 4, le32(0x100000));
    });
    variant("ValuesPastTheFile",
            [](bytes& b, std::uint32_t d) { put(b, d + 2 + 12 * 3 + 8, le32(0x100000)); });
    {
        tiff_file t(false);
        t.first(page(t, 1));
        bytes b = t.data();
        put(b, 4, le32(4));
        drop("FirstDirectoryInsideTheHeader", b);
        put(b, 4, le32(0x100000));
        drop("FirstDirectoryPastTheFile", b);
        put(b, 2, le16(44));
        drop("MagicUnknown", b);
    }
    c.push_back(embedded("BigTiff", big_tiff(false),
                         static_cast<std::int64_t>(big_tiff(false).size()), ".tif"));
    c.push_back({"BigTiffStripPastTheFile", big_tiff(true), {}});
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    layouts(c);
    raws(c);
    broken(c);
    return c;
}

class tiff_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(tiff_walk, EndsAtTheLastByteItsDirectoriesName) {
    EXPECT_EQ(walk_all(GetParam().data, {media_type::tiff}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, tiff_walk, ::testing::ValuesIn(cases()), case_name);

// The file as a walk sees it, counting what the walk read.
class counting_source : public formats::source_bytes {
public:
    explicit counting_source(const bytes& data) : data_(data) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(data_.size()); }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        if (offset < 0 || offset >= size()) return 0;
        const std::size_t take = std::min(n, data_.size() - static_cast<std::size_t>(offset));
        std::memcpy(out, data_.data() + offset, take);
        read_bytes += static_cast<std::int64_t>(take);
        return take;
    }
    std::int64_t read_bytes = 0;

private:
    const bytes& data_;
};

// Sixty-four pages that share one long array of strips: a walk that read it for each page would
// read the file sixty-four times over.
TEST(tiff_walk, SharedArraysAreNotReadOverAndOver) {
    tiff_file t(false);
    const std::uint32_t strips = 6000;
    bytes offsets, counts;
    for (std::uint32_t i = 0; i < strips; ++i) {
        offsets = cat({offsets, le32(8)});
        counts = cat({counts, le32(1)});
    }
    const auto offsets_at = t.add(offsets), counts_at = t.add(counts);
    std::uint32_t previous = 0;
    for (int page = 0; page < 64; ++page) {
        const auto d = t.ifd({t.outside(tag::strip_offsets, long_type, strips, offsets_at),
                              t.outside(tag::strip_counts, long_type, strips, counts_at)});
        if (page == 0)
            t.first(d);
        else
            t.link(previous, d);
        previous = d;
    }
    counting_source src(t.data());
    const auto& rows = formats::extended_rows();
    const auto row = std::find_if(rows.begin(), rows.end(), [](const formats::format_row& r) {
        return r.kind == media_type::tiff && r.first_byte == 'I';
    });
    ASSERT_NE(row, rows.end());
    row->walk(src, 0);
    EXPECT_LT(src.read_bytes, 4 * t.size());
}

} // namespace
} // namespace quarrybin::testing
