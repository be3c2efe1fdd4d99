#pragma once
// The input as a walk sees an item that its file system keeps otherwise than as one run of
// bytes: in pieces, or with bytes of the file system's own among its data. Offsets from the
// item's start on are the item's own.

#include "engine/formats/format.h"
#include "platform/input_read.h"

#include <cstdint>
#include <vector>

namespace quarrybin {

class spliced_bytes : public formats::source_bytes {
public:
    // The input offset of the item's offset `logical`.
    virtual std::int64_t physical(std::int64_t logical) = 0;
    // The pieces of the input that make the item's [from, to), in order; none when they are
    // the one run [physical(from), physical(from) + to - from).
    virtual void pieces(std::int64_t from, std::int64_t to, std::vector<byte_range>& out) = 0;
};

} // namespace quarrybin
