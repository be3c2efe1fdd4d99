/*
 * Turns raw bytes into a quoted JSON string in a single pass. At each position json_string asks
 * utf8_length about the character found there: a length of 0 makes an escape for one byte, a
 * longer character is copied whole, and a single ASCII byte goes through the switch.
 */
#include "cli/json_text.h"

#include <cstdint>

namespace quarrybin::cli {
namespace {

// Length of the valid UTF-8 sequence that starts at `s[i]`, or 0 when there is none:
// overlong forms, encoded surrogates and values past U+10FFFF are not valid.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = at(i);
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return (at(i + k) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // C0 and C1 could begin only overlong forms, so they are left to the final return 0, as are
    // stray continuation bytes 80 to BF.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The number of bytes left is tested first, so that a sequence cut off by the end of the
        // text is not read past it.
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && at(i + 1) < 0xA0) return 0; // overlong
        if (c == 0xED && at(i + 1) > 0x9F) return 0; // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && at(i + 1) < 0x90) return 0; // overlong
        if (c == 0xF4 && at(i + 1) > 0x8F) return 0; // past U+10FFFF
        return 4;
    }
    return 0;
}

} // namespace

std::string json_string(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<std::uint8_t>(bytes[i]);
        const std::size_t n = utf8_length(bytes, i);
        if (n == 0) {
            out += "\\udc";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

} // namespace quarrybin::cli
