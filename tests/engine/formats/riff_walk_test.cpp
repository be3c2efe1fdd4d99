// RIFF walks: WAV, AVI and ANI chunk trees that fill their size, padding as the format has it,
// and trees that are broken, empty or cut short.

#include "tests/engine/formats/family_fixture.h"

namespace quarrybin::testing {
namespace {

// A chunk with its pad byte when the size is odd (`pad` false leaves it out).
bytes chunk(std::string_view id, const bytes& body, bool pad = true) {
    return cat({ascii(id), le32(static_cast<std::uint32_t>(body.size())), body,
                pad && body.size() % 2 ? bytes{0} : bytes{}});
}

bytes list(std::string_view type, std::initializer_list<bytes> children) {
    return chunk("LIST", cat({ascii(type), cat(children)}));
}

// The RIFF chunk itself is never padded; `size_delta` mis-states its size.
bytes riff(std::string_view form, std::initializer_list<bytes> children,
           std::int64_t size_delta = 0) {
    const bytes body = cat({ascii(form), cat(children)});
    return cat(
        {ascii("RIFF"),
         le32(static_cast<std::uint32_t>(static_cast<std::int64_t>(body.size()) + size_delta)),
         body});
}

const bytes fmt_chunk = chunk("fmt ", inert_noise(16, 3));

bytes wav(const bytes& samples) {
    return riff("WAVE", {fmt_chunk, chunk("data", samples)});
}

bytes avi() {
    return riff("AVI ",
                {list("hdrl", {chunk("avih", inert_noise(56, 4)),
                               list("strl", {chunk("strh", inert_noise(56, 5)),
                                             chunk("strf", inert_noise(40, 6))})}),
                 chunk("JUNK", zeros(12)),
                 list("movi", {chunk("00dc", inert_noise(7, 7)), chunk("01wb", inert_noise(4, 8))}),
                 chunk("idx1", inert_noise(32, 9))});
}

bytes ani() {
    return riff("ACON", {chunk("anih", inert_noise(36, 4)), chunk("rate", inert_noise(8, 5)),
                         list("fram", {chunk("icon", inert_noise(5, 6)),
                                       chunk("icon", inert_noise(6, 7))})});
}

constexpr std::int64_t at = 6;

walk_case embedded(std::string name, const bytes& item, media_type kind, std::string ext,
                   bool found) {
    const bytes data = cat({inert_noise(at, 1), item, inert_noise(20, 2)});
    std::vector<walked_item> expected;
    if (found) expected.push_back({kind, at, at + static_cast<std::int64_t>(item.size()), ext});
    return {std::move(name), data, expected};
}

walk_case whole(std::string name, const bytes& item, std::int64_t end) {
    std::vector<walked_item> expected;
    if (end > 0) expected.push_back({media_type::wav, 0, end, ".wav"});
    return {std::move(name), item, expected};
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    const auto wav_case = [&](std::string name, const bytes& item, bool found) {
        c.push_back(embedded(std::move(name), item, media_type::wav, ".wav", found));
    };
    wav_case("WavOddSamplesPadded", wav(inert_noise(9, 5)), true);
    wav_case("WavWithInfoList",
             riff("WAVE", {fmt_chunk, list("INFO", {chunk("INAM", ascii("tone"))}),
                           chunk("data", inert_noise(10, 6))}),
             true);
    // A writer that left out the last pad byte and did not count it either.
    wav_case("WavLastPadNotCounted",
             riff("WAVE", {fmt_chunk, chunk("data", inert_noise(9, 5), false)}), true);
    wav_case(
        "WavListLastPadNotCounted",
        riff("WAVE",
             {fmt_chunk, chunk("LIST", cat({ascii("INFO"), chunk("INAM", ascii("abc"), false)}))}),
        true);
    c.push_back(embedded("Avi", avi(), media_type::avi, ".avi", true));
    c.push_back(embedded("AviExtension",
                         riff("AVIX", {list("movi", {chunk("00dc", inert_noise(8, 3))})}),
                         media_type::avi, ".avi", true));
    c.push_back(embedded("Ani", ani(), media_type::ani, ".ani", true));
    // What real writers leave.
    c.push_back(
        embedded("AviInfoListWithZeroIdChunks",
                 riff("AVI ", {list("hdrl", {chunk("avih", inert_noise(56, 4))}),
                               list("INFO", {chunk("ISFT", ascii("writer")), zeros(8), zeros(8)}),
                               list("movi", {chunk("00dc", inert_noise(8, 3))})}),
                 media_type::avi, ".avi", true));
    wav_case("WavBytesAfterDataInsideTheSize",
             cat({riff("WAVE", {fmt_chunk, chunk("data", inert_noise(10, 6))}, 6),
                  ascii("\x01tail\x02")}),
             true);
    {
        // A size that counts its own eight bytes: in the middle of a file the item goes to the
        // declared end (as the classic rules take it), at the end of a file to the last chunk.
        const bytes counted = riff("WAVE", {fmt_chunk, chunk("data", inert_noise(10, 6))}, 8);
        const bytes data = cat({inert_noise(at, 1), counted, inert_noise(20, 2)});
        c.push_back(
            {"WavSizeCountingItsHeaderInAFile",
             data,
             {{media_type::wav, at, at + static_cast<std::int64_t>(counted.size()) + 8, ".wav"}}});
        c.push_back(whole("WavSizeCountingItsHeaderAtEndOfFile", counted,
                          static_cast<std::int64_t>(counted.size())));
        const bytes ani_counted = riff(
            "ACON",
            {chunk("anih", inert_noise(36, 4)), list("fram", {chunk("icon", inert_noise(6, 7))})},
            8);
        // Its last chunk odd and unpadded at the end of the file, the size far past it.
        const bytes unpadded = cat({ascii("RIFF"), le32(74), ascii("ACONanih"), le32(9), zeros(9)});
        c.push_back({"AniLastChunkUnpaddedAtEndOfFileSizePastIt",
                     unpadded,
                     {{media_type::ani, 0, static_cast<std::int64_t>(unpadded.size()), ".ani"}}});
        c.push_back(
            {"AniSizeCountingItsHeaderAtEndOfFile",
             ani_counted,
             {{media_type::ani, 0, static_cast<std::int64_t>(ani_counted.size()), ".ani"}}});
    }
    // Past that, a declared size is not believed: the item ends at its last chunk.
    {
        const bytes far = riff("WAVE", {fmt_chunk, chunk("data", inert_noise(10, 6))}, 200000);
        c.push_back({"WavSizeFarPastItsChunks",
                     cat({inert_noise(at, 1), far, inert_noise(200000, 3)}),
                     {{media_type::wav, at, at + static_cast<std::int64_t>(far.size()), ".wav"}}});
    }
    // Broken trees.
    wav_case("SizeZero", cat({ascii("RIFF"), le32(0), ascii("WAVE"), fmt_chunk}), false);
    wav_case("FormTypeOnly", riff("WAVE", {}), false);
    wav_case("ChunkPastRiffEnd", riff("WAVE", {fmt_chunk, chunk("data", inert_noise(10, 6))}, -4),
             false);
    wav_case("GapAfterLastChunk", cat({riff("WAVE", {fmt_chunk}, 8), zeros(8)}), false);
    wav_case("ChunkIdNotText",
             riff("WAVE", {fmt_chunk, chunk("da\x01"
                                            "a",
                                            inert_noise(4, 6))}),
             false);
    wav_case(
        "ListChildPastList",
        riff("WAVE",
             {fmt_chunk, chunk("LIST", cat({ascii("INFO"), ascii("INAM"), le32(40), ascii("ab")})),
              chunk("data", inert_noise(40, 2))}),
        false);
    c.push_back(embedded("OtherFormType", riff("RMID", {chunk("data", inert_noise(8, 3))}),
                         media_type::wav, ".wav", false));
    // At the end of the file.
    const bytes tone = wav(inert_noise(9, 5));
    c.push_back(whole("WholeFile", tone, static_cast<std::int64_t>(tone.size())));
    c.push_back(whole("LastPadMissingAtEndOfFile", slice(tone, 0, tone.size() - 1),
                      static_cast<std::int64_t>(tone.size() - 1)));
    const bytes even = wav(inert_noise(10, 5));
    c.push_back(whole("EvenChunkShortAtEndOfFile", slice(even, 0, even.size() - 1), 0));
    c.push_back(whole("TruncatedAtEndOfFile", slice(tone, 0, tone.size() - 4), 0));
    return c;
}

class riff_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(riff_walk, FindsExactlyTheTree) {
    EXPECT_EQ(walk_all(GetParam().data, {media_type::avi, media_type::ani, media_type::wav}),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, riff_walk, ::testing::ValuesIn(cases()), case_name);

} // namespace
} // namespace quarrybin::testing
