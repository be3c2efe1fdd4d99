// The JSON text of file names, which are bytes and need not be UTF-8.

#include "cli/json_text.h"

#include <gtest/gtest.h>

namespace quarrybin::cli {
namespace {

TEST(cli_json, StringsKeepUtf8AndEscapeEveryOtherByteRecoverably) {
    const struct {
        const char* what;
        // A std::string, not a pointer, since the controls row ends in a NUL byte that has to
        // count towards the length.
        std::string in;
        // The whole JSON token, surrounding quotes included.
        std::string out;
    } cases[] = {
        {"plain", "a.bin", R"("a.bin")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"controls", std::string("\n\r\t\b\f\x01\x1f", 7) + std::string(1, '\0'),
         R"("\n\r\t\b\f\u0001\u001f\u0000")"},
        {"delete and slash stay", "\x7f/x", "\"\x7f/x\""},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\""},
        {"lone high byte", "\xff.bin", R"("\udcff.bin")"},
        {"stray continuation", "a\x80", R"("a\udc80")"},
        {"cut short", "\xe2\x82", R"("\udce2\udc82")"},
        {"cut short at the end of a name", "x\xf0\x9d\x84", R"("x\udcf0\udc9d\udc84")"},
        {"overlong slash", "\xc0\xaf", R"("\udcc0\udcaf")"},
        {"overlong three bytes", "\xe0\x80\xaf", R"("\udce0\udc80\udcaf")"},
        {"encoded surrogate", "\xed\xa0\x80", R"("\udced\udca0\udc80")"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"valid after invalid", "\xff\xc3\xa9", "\"\\udcff\xc3\xa9\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_string(c.in), c.out) << c.what;
}

} // namespace
} // namespace quarrybin::cli
