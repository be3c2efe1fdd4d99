#pragma once
// The entropy-coded data of a baseline JPEG decoded exactly, Huffman code by Huffman code, to
// tell where it stops being this image's: an invalid code, a coefficient past the block, a DC
// value no 8x8 block of samples can have, a restart marker out of turn, a marker before the
// last MCU, or an end of image after the wrong number of MCUs. The decoder keeps all of its
// state in one value, so that decoding can stop before any byte and go on at another offset
// of the input: the state at the end of one piece of a file continues into its next piece.
// Only sequential Huffman frames (SOF0, SOF1) with one scan of all components are decoded.

#include "engine/formats/format.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarrybin::jpeg_scan {

struct huffman_table {
    bool defined = false;
    std::array<std::uint16_t, 512> fast{}; // by the next 9 bits: length << 8 | symbol, or 0
    // As an AC table, by the next ac_fast_bits bits when they hold a code and its extra bits whole:
    // their length | the coefficients it passes << 5 | ac_end_of_block | ac_zero_run, or 0. The
    // coefficients' values are not needed to tell where the data stops being the image's.
    std::array<std::uint16_t, 1u << 12> ac_fast{};
    std::array<std::int32_t, 17> maxcode{};
    std::array<std::int32_t, 17> mincode{};
    std::array<std::int32_t, 17> valptr{};
    std::array<std::uint8_t, 256> values{};
};

inline constexpr int ac_fast_bits = 12;
inline constexpr std::uint16_t ac_end_of_block = 1u << 10, ac_zero_run = 1u << 11;

// What the headers up to the first scan say.
struct image {
    int precision = 8;
    int width = 0, height = 0;
    int components = 0; // in the frame, and all of them in the scan
    struct component {
        int id = 0, h = 1, v = 1, tq = 0, dc = 0, ac = 0;
    };
    std::array<component, 4> comp{};
    int mcus_w = 0, mcus_h = 0;
    std::int64_t total_mcus = 0;
    int blocks_per_mcu = 0;
    std::array<std::uint8_t, 10> block_comp{}; // the component of each block of an MCU
    int luma_blocks_w = 0; // blocks of the scan's first component across the image
    int restart_interval = 0;
    std::int64_t scan_start = 0;   // the first byte of entropy-coded data
    std::array<int, 4> dc_quant{}; // the DC quantiser of each table, 0 when not defined
    std::array<huffman_table, 4> dc_tables{}, ac_tables{};
};

// The headers of the image at `start` (SOI first), when it is a baseline one-scan image.
std::optional<image> read_headers(formats::source_bytes& src, std::int64_t start);

// Zero bytes in a row that end a scan as not this image's.
inline constexpr int max_zero_run = 64;

enum class phase : std::uint8_t { data, restart, end };

struct state {
    std::int64_t pos = 0;   // input offset of the next byte to fetch
    std::uint64_t bits = 0; // nbits bits not yet used, in the low end
    int nbits = 0;
    bool pending_ff = false; // the last byte fetched was 0xFF, its meaning in the next
    int marker = -1;         // the marker that stopped fetching, or -1
    int zero_run = 0;        // zero bytes just fetched
    phase at = phase::data;
    std::int64_t mcu = 0;
    int mcu_col = 0;     // mcu modulo the MCUs across the image
    int in_interval = 0; // MCUs since the last restart marker
    int blk = 0, k = 0;  // block within the MCU, coefficient within the block
    std::array<int, 4> pred{};
    int next_rst = 0;
    // The DC value (times its quantiser) of the block above each column's last block, of the
    // scan's first component, and how much the blocks so far differ from theirs: a piece of
    // another image continues no column.
    std::vector<int> dc_above;
    std::vector<std::int64_t> above_at; // the block count when each was set
    std::int64_t luma_blocks = 0;
    std::int64_t step_sum = 0, step_count = 0;
    // The steps of blocks under a block decoded before `seam` (a block count): across the
    // joint of two pieces, where a wrong second piece shows.
    std::int64_t seam = -1;
    std::int64_t cross_sum = 0, cross_count = 0;
};

// The state before the first byte of entropy-coded data.
state initial_state(const image& im);

enum class outcome : std::uint8_t {
    suspended, // needs a byte at or past the limit
    paused,    // the scan's first component reached the block count asked for
    done,      // end of image after the last MCU; the state's pos is one past it
    failed,    // not this image's data any more
};

class decoder {
public:
    decoder(const image& im, formats::source_bytes& src) : im_(im), src_(src) {}
    // Decodes from `st`, fetching no byte at or past `limit`, until an outcome; pauses once
    // `cross_stop` steps across the seam are counted or `luma_stop` blocks of the first
    // component decoded, each when >= 0.
    outcome run(state& st, std::int64_t limit, std::int64_t cross_stop = -1,
                std::int64_t luma_stop = -1);

private:
    bool window_at(std::int64_t pos);
    void fill(state& st, std::int64_t limit);
    bool end_of_block(state& st);
    outcome suspend_or_fail(const state& st, std::int64_t limit) const;
    void observe_dc(state& st, int value);

    const image& im_;
    formats::source_bytes& src_;
    // The bytes last read, one contiguous run: a read that continues the last one reads twice
    // as much, so a long decode reads in large runs and a short probe reads little.
    std::vector<std::uint8_t> buf_;
    std::int64_t base_ = -1;
    std::size_t len_ = 0;
    bool eof_ = false;
    bool bad_bytes_ = false;
};

} // namespace quarrybin::jpeg_scan
