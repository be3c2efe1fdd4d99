/*
 * Checks that each row of the media table sits at its type's index and is found again by its
 * command-line name, then spot-checks some folders and a label.
 */
#include "engine/media_type.h"

#include <gtest/gtest.h>

namespace quarrybin {
namespace {

TEST(MediaTable, KindsAreInTableOrderAndNamedByTheirQuarrybinCarveName) {
    for (std::size_t i = 0; i < media_type_count; ++i) {
        EXPECT_EQ(index_of(media_table[i].type), i);
        EXPECT_EQ(media_type_from_cli_name(media_table[i].cli_name), media_table[i].type);
    }
    // An unknown name must give an empty result, not some default kind.
    EXPECT_FALSE(media_type_from_cli_name("mpeg4").has_value());
}

TEST(MediaTable, RiffKindsShareTheirParentFolderAndMpegHasNone) {
    EXPECT_EQ(info_of(media_type::avi).subfolder, "/riff/avi/");
    EXPECT_EQ(info_of(media_type::ani).subfolder, "/riff/ani/");
    EXPECT_EQ(info_of(media_type::wav).subfolder, "/riff/wav/");
    EXPECT_TRUE(info_of(media_type::mpeg).subfolder.empty());
    EXPECT_EQ(info_of(media_type::flic).stats_label, "FLC/FLIC");
}

} // namespace
} // namespace quarrybin
