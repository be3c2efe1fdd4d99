/*
 * Tests positions of a block against file signatures and appends an event where one holds.
 * classify_block chooses the positions, those the candidate filter marks or all of them, in
 * ascending order; classify_at judges one by the classic rules or passes it to
 * classify_extended_at. These functions keep nothing between positions, so an end mark is reported
 * whether or not an item is open. A declared size is measured against the bytes left in the file,
 * so an item may run past its block.
 */
#include "engine/block_events.h"

#include "engine/byte_order.h"
#include "engine/formats/registry.h"

#include <bit>

namespace quarrybin {
namespace {

bool wants(const classify_rules& rules, media_type t) {
    return rules.wanted[index_of(t)];
}

// The bytes around the position, from b[-1] to b[30], are tested without regard to the block's
// edges, so the block needs readable margins on both sides. Length fields are guarded by `room`,
// and `i` must fit 16 bits.
void classify_at(const classify_rules& rules, const block_view& block, std::int64_t rest0,
                 std::int64_t i, std::vector<block_event>& out) {
    if (rules.extended) {
        classify_extended_at(rules, block.at(i), static_cast<std::uint16_t>(i), out);
        return;
    }
    const std::uint8_t* b = block.at(i);
    // With 1000 bytes left in the file from the start of a block of 100, i = 90 gives rest 910 and
    // room 9: a declared size may reach 910, but its field must lie within those 9 bytes.
    const std::int64_t rest = rest0 - i;
    const std::int64_t room = block.len - 1 - i; // bytes after the dispatched one in the block
    const auto fits = [](std::uint32_t length, std::int64_t available) {
        return length != 0 && static_cast<std::int64_t>(length) <= available;
    };
    const auto emit = [&](block_event_kind kind, std::uint32_t size = 0, std::uint8_t detail = 0) {
        out.push_back({size, static_cast<std::uint16_t>(i), kind, detail});
    };
    switch (b[0]) {
    case 0x00:
    case 0x01: // TGA header
        if ((b[1] == 0x00 || b[1] == 0x0F || b[1] == 0x10 || b[1] == 0x18 || b[1] == 0x20) &&
            (b[2] <= 0x03 || b[2] == 0x09 || b[2] == 0x10 || b[2] == 0x11) &&
            (b[16] == 0x08 || b[16] == 0x10 || b[16] == 0x18 || b[16] == 0x20) &&
            wants(rules, media_type::tga))
            emit(block_event_kind::tga_header);
        break;
    case 0x3B: // GIF trailer; acts only on an open GIF, whose switch was on when it opened
        if (b[-1] == 0x00) emit(block_event_kind::gif_trailer);
        break;
    case 0x42: // BMP
        if (b[1] == 0x4D && b[14] == 0x28 && b[30] <= 0x03 && wants(rules, media_type::bmp) &&
            room >= 6) {
            const std::uint32_t size = le32(b + 2);
            if (fits(size, rest)) emit(block_event_kind::bmp, size);
        }
        break;
    case 0x46: // SWF
        if (b[1] == 0x57 && b[2] == 0x53 && wants(rules, media_type::swf) && room >= 7) {
            const std::uint32_t size = le32(b + 4);
            if (fits(size, rest)) emit(block_event_kind::swf, size);
        }
        break;
    case 0x47: // GIF header
        if (b[1] == 0x49 && b[2] == 0x46 && b[3] == 0x38 && wants(rules, media_type::gif))
            emit(block_event_kind::gif_header);
        break;
    case 0x49: // PNG end chunk
        if (b[1] == 0x45 && b[2] == 0x4E && b[3] == 0x44) emit(block_event_kind::png_end);
        break;
    case 0x52: // RIFF
        if (b[1] == 0x49 && b[2] == 0x46 && b[3] == 0x46 && room >= 8) {
            // The size does not count the tag and the size field itself: with 44 bytes left, 36
            // fits and 37 does not.
            const std::uint32_t size = le32(b + 4);
            // 8 + size cannot wrap: it is computed in 64 bits.
            if (size == 0 || std::int64_t{8} + size > rest) break;
            const bool avi = b[8] == 'A' && b[9] == 'V' && b[10] == 'I';
            const bool ani = b[8] == 'A' && b[9] == 'C' && b[10] == 'O' && b[11] == 'N';
            const bool wav = b[8] == 'W' && b[9] == 'A' && b[10] == 'V' && b[11] == 'E';
            // mpeg stands for "no match" here; a form that is unknown or switched off leaves it in
            // place and emits nothing.
            media_type kind = media_type::mpeg;
            if (avi && wants(rules, media_type::avi))
                kind = media_type::avi;
            else if (ani && wants(rules, media_type::ani))
                kind = media_type::ani;
            else if (wav && wants(rules, media_type::wav))
                kind = media_type::wav;
            if (kind != media_type::mpeg)
                emit(block_event_kind::riff, size, static_cast<std::uint8_t>(kind));
        }
        break;
    case 0x54: // TGA footer
        if (b[1] == 0x52 && b[2] == 0x55 && b[3] == 0x45 && b[4] == 0x56 && b[5] == 0x49 &&
            b[6] == 0x53 && b[7] == 0x49 && b[8] == 0x4F && b[9] == 0x4E)
            emit(block_event_kind::tga_footer);
        break;
    case 0x89: // PNG signature
        if (b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47 && b[4] == 0x0D && b[5] == 0x0A &&
            b[6] == 0x1A && b[7] == 0x0A && wants(rules, media_type::png))
            emit(block_event_kind::png_header);
        break;
    case 0xAF: // FLI/FLC: the high byte of the type number
        if ((b[-1] == 0x11 || b[-1] == 0x12 || b[-1] == 0x44 || b[-1] == 0x30) && b[6] == 0x00 &&
            b[7] == 0x08 && b[8] == 0x00 && b[9] == 0x03 && wants(rules, media_type::flic) &&
            i >= 5 && room >= 6) {
            // The size field opens the header, five bytes before the dispatched byte, hence i >= 5
            // and the 5 added to `rest`: at i = 5 of a 100-byte file, rest is 95 and a size of 100
            // still fits.
            const std::uint32_t size = le32(b - 5);
            if (fits(size, rest + 5)) emit(block_event_kind::flic, size, b[-1] == 0x11 ? 1 : 0);
        }
        break;
    case 0xD8: // JPEG start of image followed by APP0
        if (b[-1] == 0xFF && b[1] == 0xFF && b[2] == 0xE0 && wants(rules, media_type::jpeg))
            emit(block_event_kind::jpeg_start);
        break;
    case 0xFF: // JPEG end of image
        if (b[1] == 0xD9) emit(block_event_kind::jpeg_end);
        break;
    default:
        break;
    }
}

} // namespace

// The extended profile: the rows whose signature holds; their walks read the file, and what
// a walk may start depends on the items before it, so they run where the block is committed.
void classify_extended_at(const classify_rules& rules, const std::uint8_t* b, std::uint16_t index,
                          std::vector<block_event>& out) {
    const auto rows = formats::extended_rows();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const formats::format_row& row = rows[r];
        if (row.first_byte != b[0] || !rules.wanted[index_of(row.kind)] || !row.signature(b))
            continue;
        // `detail` holds the row's index, so the table may have at most 256 rows. Several rows may
        // hold at one position; each adds its own event, in table order.
        out.push_back({0, index, block_event_kind::extended, static_cast<std::uint8_t>(r)});
    }
}

void classify_block(const classify_rules& rules, const block_view& block, std::int64_t rest,
                    std::uint64_t* masks, std::vector<block_event>& out) {
    if (block.len <= 0) return;
    if (rules.every_byte) {
        for (std::int64_t i = 0; i < block.len; ++i)
            classify_at(rules, block, rest, i, out);
        return;
    }
    const auto len = static_cast<std::size_t>(block.len);
    // The scratch holds the candidate masks followed by their summary, one bit per mask word, so a
    // clear summary bit lets the loop pass over 64 positions at once.
    std::uint64_t* summary = masks + candidate_words;
    find_candidates_with(rules.filter, rules.pairs, block.data, len, masks, summary);
    const std::size_t words = (len + 63) / 64;
    for (std::size_t s = 0; s < (words + 63) / 64; ++s) {
        for (std::uint64_t sm = summary[s]; sm != 0; sm &= sm - 1) {
            // Taking the lowest set bit first keeps the events in position order. Bit 2 of summary
            // word 0 and bit 5 of mask word 2 give position 2 * 64 + 5 = 133.
            const std::size_t w = s * 64 + static_cast<unsigned>(std::countr_zero(sm));
            for (std::uint64_t m = masks[w]; m != 0; m &= m - 1)
                classify_at(
                    rules, block, rest,
                    static_cast<std::int64_t>(w * 64 + static_cast<unsigned>(std::countr_zero(m))),
                    out);
        }
    }
}

} // namespace quarrybin
