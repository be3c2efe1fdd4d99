// BMP, SWF, RIFF (AVI, ANI, WAV) and FLI/FLC: items whose header declares their length.
#include "tests/engine/carve_fixture.h"

#include <fcntl.h>
#include <unistd.h>

namespace quarrybin::testing {
namespace {

using sized = carve_test;
QUARRYBIN_BOTH_METHODS(sized);

// Each format is carved at two lengths. 100 bytes sit inside one 65535-byte block, while 150000
// bytes run over three, so the item's end has to come from the declared size and not from the
// block that holds the header.
TEST_P(sized, WholeFileOfEachFormatSmallerAndLargerThanABlockIsOneItem) {
    struct case_ {
        bytes file;
        std::string expected;
    };
    for (std::size_t n : {std::size_t{100}, std::size_t{150000}}) {
        // The second argument of flic_item is the low byte of the type, stored just before the
        // 0xAF. 0x11 gives a .fli name, while 0x12, 0x44 and 0x30 all give .flc in the same
        // folder.
        const std::vector<case_> cases{
            {bmp_item(n), "/bmp/1.bmp"},
            {swf_item(n), "/swf/1.swf"},
            {riff_item("AVI ", n), "/riff/avi/1.avi"},
            {riff_item("ACON", n), "/riff/ani/1.ani"},
            {riff_item("WAVE", n), "/riff/wav/1.wav"},
            {flic_item(n, 0x11), "/flic/1.fli"},
            {flic_item(n, 0x12), "/flic/1.flc"},
            {flic_item(n, 0x44), "/flic/1.flc"},
            {flic_item(n, 0x30), "/flic/1.flc"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.expected + " of " + std::to_string(n));
            // The view gathers items across carves and the numbering continues in the state. Both
            // are reset for each case; without that, the second FLC would be named 2.flc and the
            // list would still hold the earlier items.
            view.items.clear();
            init_prog(state);
            carve(c.file);
            EXPECT_EQ(items(),
                      (std::vector<found_item>{{c.expected, 0, static_cast<std::int64_t>(n)}}));
            expect_items_are_exact_copies();
        }
    }
}

// No reset happens between the three carves, so the list at the end holds the items of all three
// inputs, each numbered 1 because the formats count separately.
TEST_P(sized, WorkedExamples) {
    // A 44,100-byte WAV, a 5,000-byte FLI, and a 3,000-byte BMP at 70,000 of 100,000 bytes.
    carve(riff_item("WAVE", 44100));
    expect_items_are_exact_copies();
    carve(flic_item(5000), "anim.fli");
    expect_items_are_exact_copies();
    bytes file = inert_noise(100000, 12);
    // Offset 70000 lies in the second block, at index 4465, so the expected start also checks that
    // block positions are turned into file offsets.
    put(file, 70000, bmp_item(3000));
    carve(file, "with-bmp.bin");
    expect_items_are_exact_copies();
    EXPECT_EQ(items(), (std::vector<found_item>{{"/riff/wav/1.wav", 0, 44100},
                                                {"/flic/1.fli", 0, 5000},
                                                {"/bmp/1.bmp", 70000, 73000}}));
}

TEST_P(sized, ItemEndingAtTheEndOfTheFileFitsOneByteMoreDoesNot) {
    struct case_ {
        const char* name;
        bytes file;
        // BMP declares its size at offset 2, SWF and RIFF at 4, and FLI at 0.
        std::size_t size_at; // offset of the declared size field
        std::uint32_t extra; // declared beyond the file
        bool kept;
    };
    // In the last case the RIFF size leaves out the first 8 bytes, so a 200-byte WAV declares 192
    // and the sum becomes 0xFFFFFFFF. Adding those 8 bytes in 32 bits would wrap to 7, a length
    // that seems to fit, so the end must be computed in a wider type.
    const std::vector<case_> cases{
        {"bmp fits", bmp_item(200), 2, 0, true},
        {"bmp one more", bmp_item(200), 2, 1, false},
        {"swf fits", swf_item(200), 4, 0, true},
        {"swf one more", swf_item(200), 4, 1, false},
        {"wav fits", riff_item("WAVE", 200), 4, 0, true},
        {"wav one more", riff_item("WAVE", 200), 4, 1, false},
        {"fli fits", flic_item(200), 0, 0, true},
        {"fli one more", flic_item(200), 0, 1, false},
        {"size wraps past 4 GiB", riff_item("WAVE", 200), 4, 0xFFFFFFFFu - 192, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes file = c.file;
        // Two bytes are enough to read the old value, since every file here is 200 bytes long. All
        // four are written back, because the wrapping case fills the upper two.
        std::uint32_t declared = static_cast<std::uint32_t>(file[c.size_at]) |
                                 static_cast<std::uint32_t>(file[c.size_at + 1]) << 8;
        put(file, c.size_at, le32(declared + c.extra));
        view.items.clear();
        init_prog(state);
        carve(file);
        EXPECT_EQ(items().size(), c.kept ? 1u : 0u);
        // A declared end beyond the file drops the candidate quietly; it is not reported as an
        // error.
        EXPECT_TRUE(view.errors.empty());
    }
}

TEST_P(sized, ZeroSizeIsDroppedWithoutTraceAndAGifAfterItIsWritten) {
    bytes bmp = bmp_item(64);
    put(bmp, 2, le32(0));
    bytes swf = swf_item(64);
    put(swf, 4, le32(0));
    std::vector<bytes> riffs;
    for (const char* form : {"AVI ", "ACON", "WAVE"}) {
        riffs.push_back(riff_item(form, 64));
        put(riffs.back(), 4, le32(0));
    }
    // Five dropped items of 64 bytes put the GIF at 320. Finding it there shows that a zero size
    // neither stops the scan nor makes it skip what follows.
    carve(cat({bmp, swf, riffs[0], riffs[1], riffs[2], gif_item(100)}));
    EXPECT_EQ(items(), (std::vector<found_item>{{"/gif/1.gif", 320, 420}}));
    for (const char* folder : {"/bmp", "/swf", "/riff"})
        EXPECT_FALSE(exists(state.out_path + folder)) << folder;
    // Dropped candidates must not be counted either, or the next item written would skip a number.
    EXPECT_EQ(state.found_of(media_type::avi) + state.found_of(media_type::ani) +
                  state.found_of(media_type::wav),
              0);
}

TEST_P(sized, UnrecognisedHeaderVariantsAreDropped) {
    struct case_ {
        const char* name;
        bytes file;
    };
    // Each variant changes one field of an otherwise valid item, so a drop can be blamed on that
    // field alone.
    bytes bmp12 = bmp_item(100);
    put(bmp12, 14, le32(12));
    bytes bmp124 = bmp_item(100);
    put(bmp124, 14, le32(124));
    bytes bmp_rle_other = bmp_item(100);
    put(bmp_rle_other, 30, le32(4));
    bytes cws = swf_item(100);
    cws[0] = 'C';
    bytes depth16 = flic_item(100);
    put(depth16, 12, le16(16));
    bytes flags2 = flic_item(100);
    put(flags2, 14, le16(2));
    bytes tall = flic_item(100);
    // 300 is 0x012C: its low byte alone would pass as a height of 44, so this case depends on the
    // high byte being checked.
    put(tall, 10, le16(300));
    bytes type13 = flic_item(100, 0x13);
    const std::vector<case_> cases{
        {"BMP with a 12-byte header", bmp12},
        {"BMP with a 124-byte header", bmp124},
        {"BMP with compression 4", bmp_rle_other},
        {"compressed SWF", cws},
        {"FLI/FLC of depth 16", depth16},
        {"FLI/FLC with flags 2", flags2},
        {"FLI/FLC 256 or more high", tall},
        {"FLI/FLC of unknown type", type13},
        {"RIFF of another form type", riff_item("RMID", 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // There is no reset between cases because nothing may be found or written. One wrongly
        // kept item therefore makes the later cases fail too, so look at the first failure.
        carve(c.file);
        EXPECT_TRUE(view.items.empty());
        EXPECT_FALSE(exists(state.out_path));
    }
}

TEST_P(sized, AvixIsAnAviAndEachRiffIsJudgedOnItsOwnSwitch) {
    state.wants(media_type::avi) = false;
    // With AVI switched off, both the AVI and the AVIX form are dropped while the WAV before them
    // is kept, although all three start with the same RIFF tag.
    carve(cat({riff_item("WAVE", 100), riff_item("AVI ", 100), riff_item("AVIX", 100)}));
    EXPECT_EQ(items(), (std::vector<found_item>{{"/riff/wav/1.wav", 0, 100}}));
    EXPECT_FALSE(exists(state.out_path + "/riff/avi"));

    view.items.clear();
    init_prog(state);
    state.wants(media_type::avi) = true;
    carve(cat({riff_item("AVI ", 100), riff_item("AVIX", 100)}));
    EXPECT_EQ(items(), (std::vector<found_item>{{"/riff/avi/1.avi", 0, 100},
                                                {"/riff/avi/2.avi", 100, 200}}));
}

TEST_P(sized, FliAndFlcShareOneNumbering) {
    // The FLC comes first and takes number 1, so the FLI becomes 2.fli even though it is the only
    // file with that extension.
    carve(cat({flic_item(100, 0x12), flic_item(100, 0x11)}));
    EXPECT_EQ(items(),
              (std::vector<found_item>{{"/flic/1.flc", 0, 100}, {"/flic/2.fli", 100, 200}}));
}

TEST_P(sized, ItemsInsideItemsAreFoundAsWell) {
    bytes avi = riff_item("AVI ", 500);
    // The BMP lies wholly inside the AVI's 500 bytes. It is found only if the scan goes on from
    // within an item instead of jumping to its end.
    put(avi, 100, bmp_item(200));
    carve(avi);
    EXPECT_EQ(items(),
              (std::vector<found_item>{{"/riff/avi/1.avi", 0, 500}, {"/bmp/1.bmp", 100, 300}}));
    expect_items_are_exact_copies();
}

TEST_P(sized, DeclaredSizesOfSixteenMebibytesAndMoreAreUsedInFull) {
    // Above 16,777,216 the top byte of the size field is no longer zero. Were it ignored, the
    // declared 19,999,992 would be read as 3,222,776 and the item cut short.
    const std::size_t n = 20'000'000;
    carve(riff_item("AVI ", n));
    EXPECT_EQ(items(),
              (std::vector<found_item>{{"/riff/avi/1.avi", 0, static_cast<std::int64_t>(n)}}));
    expect_items_are_exact_copies();
}

// Nothing is carried over between blocks: a header cut by the block's end is no candidate,
// even when the file goes on, and a FLI/FLC needs the five bytes before its 0xAF in the block.
TEST_P(sized, CandidatesWithoutRoomInTheBlockAreDropped) {
    struct case_ {
        const char* name;
        bytes item;
        std::size_t anchor; // offset of the dispatched byte within the item
        std::size_t after;  // bytes that follow the dispatched byte in its block
        bool found;
    };
    const std::vector<case_> cases{
        {"swf with its size field in the block", swf_item(100), 0, 7, true},
        {"swf with the size field's last byte in the next block", swf_item(100), 0, 6, false},
        {"bmp whose info header size lies in the next block", bmp_item(100), 0, 13, false},
        {"bmp whole in the block", bmp_item(100), 0, 30, true},
        {"riff whose form type lies in the next block", riff_item("WAVE", 100), 0, 10, false},
        {"riff whole in the block", riff_item("WAVE", 100), 0, 11, true},
        {"flic whose flags lie in the next block", flic_item(100), 5, 8, false},
        {"flic whole in the block", flic_item(100), 5, 9, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes file = inert_noise(65535 + 200, 13);
        // The block's last index is 65534, so this puts the dispatched byte exactly `after` bytes
        // before it. For the SWF, 7 leaves the size field's last byte, offset 7, at 65534, and 6
        // pushes it to 65535 in the next block. The 200 bytes beyond the block keep the whole item
        // inside the file, so only the block's end can cause a drop.
        put(file, 65534 - c.after - c.anchor, c.item);
        view.items.clear();
        init_prog(state);
        carve(file);
        EXPECT_EQ(items().size(), c.found ? 1u : 0u);
    }
    // A 0xAF among the first five bytes of a block has no room before it.
    for (std::size_t index : {4u, 5u}) {
        bytes file = inert_noise(65535 + 200, 14);
        // The 0xAF is at offset 5 of the item, so it lands at `index` in the second block. With 4
        // the item starts at 65534, the last byte of the first block, and is dropped; with 5 it
        // starts exactly on the boundary and is found.
        put(file, 65535 + index - 5, flic_item(100));
        view.items.clear();
        init_prog(state);
        carve(file);
        EXPECT_EQ(items().size(), index >= 5 ? 1u : 0u) << "0xAF at block index " << index;
    }
}

} // namespace
} // namespace quarrybin::testing
