/*
 * Writes small INI files by hand, opens them through settings_file and checks what its typed reads
 * give back. Three outcomes are told apart: usable text gives its value, a missing key or text
 * that is no integer gives the caller's default, and a value that QSettings does not read as one
 * string throws settings_error. The last test checks where the user's own settings are kept, with
 * the environment changed for one call.
 */
#include "settings/settings_file.h"
#include "tests/settings/fake_window.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace quarrybin {
namespace {

using testing::temp_dir;
using testing::write_settings_text;

struct integer_case {
    const char* stored; // the line's value as it stands in the file
    std::int32_t expected;
};

TEST(SettingsFileRead, IntegerReadTakesSignedDecimalTextAndGivesTheDefaultForAnythingElse) {
    // No case stores 42, so that result marks a refused text. 2147483648 is one past the largest
    // std::int32_t and is refused, not wrapped. The quotes in the last case keep a leading blank
    // that QSettings would otherwise drop, and that blank alone makes the text no integer.
    static const integer_case cases[] = {
        {"0", 0},
        {"1", 1},
        {"2", 2},
        {"-1", -1},
        {"+7", 7},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", 42},
        {"-2147483649", 42},
        {"", 42},
        {"x", 42},
        {"1x", 42},
        {"1.0", 42},
        {"0x10", 42},
        {"+-1", 42},
        {"-", 42},
        {"+", 42},
        {"\" 1\"", 42},
    };
    temp_dir dir;
    const std::string path = dir / "s.ini";
    std::string text = "[Format]\n";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        text += "v" + std::to_string(i) + "=" + cases[i].stored + "\n";
    write_settings_text(path, text);

    const settings_file file(ini_settings_at(QString::fromStdString(path)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].stored);
        EXPECT_EQ(file.read_integer("Format", "v" + std::to_string(i), 42), cases[i].expected);
    }
    EXPECT_EQ(file.read_integer("Format", "missing", 42), 42);
    // v1 holds 1 under Format, so 42 here shows that the section counts too.
    EXPECT_EQ(file.read_integer("Nowhere", "v1", 42), 42);
}

TEST(SettingsFileRead, BooleanIsAnyNonZeroIntegerAndKeepsItsDefaultForOtherText) {
    temp_dir dir;
    const std::string path = dir / "s.ini";
    write_settings_text(path, "[Setup]\nzero=0\none=1\ntwo=2\nminus=-1\nx=x\nempty=\n");
    const settings_file file(ini_settings_at(QString::fromStdString(path)));
    // With both defaults tried, a result that stays the same must come from the file, and one that
    // follows `def` is the fallback.
    for (bool def : {false, true}) {
        SCOPED_TRACE(def);
        EXPECT_FALSE(file.read_bool("Setup", "zero", def));
        EXPECT_TRUE(file.read_bool("Setup", "one", def));
        EXPECT_TRUE(file.read_bool("Setup", "two", def));
        EXPECT_TRUE(file.read_bool("Setup", "minus", def));
        EXPECT_EQ(file.read_bool("Setup", "x", def), def);
        EXPECT_EQ(file.read_bool("Setup", "empty", def), def);
        EXPECT_EQ(file.read_bool("Setup", "missing", def), def);
    }
}

TEST(SettingsFileRead, OnlyPlainTextIsAValueOfTheRightType) {
    temp_dir dir;
    const std::string path = dir / "s.ini";
    // An unquoted comma makes QSettings read a list. A leading @ marks a typed value and @@ stands
    // for a plain @, so escaped_at is text while bytes is not.
    write_settings_text(path, "[Path]\n"
                              "quoted=\"/a,b\"\n"
                              "escaped_at=@@ByteArray(x)\n"
                              "empty=\n"
                              "list=/a,b\n"
                              "bytes=@ByteArray(abc)\n"
                              "number=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1)\n"
                              "invalid=@Invalid()\n"
                              "rect=@Rect(1 2 3 4)\n");
    const settings_file file(ini_settings_at(QString::fromStdString(path)));
    EXPECT_EQ(file.read_string("Path", "quoted", "d"), "/a,b");
    EXPECT_EQ(file.read_string("Path", "escaped_at", "d"), "@ByteArray(x)");
    EXPECT_EQ(file.read_string("Path", "empty", "d"), "");
    EXPECT_EQ(file.read_string("Path", "missing", "d"), "d");
    for (const char* name : {"list", "bytes", "number", "invalid", "rect"}) {
        SCOPED_TRACE(name);
        const std::string message = std::string("Invalid data type for '") + name + "'";
        try {
            (void)file.read_string("Path", name, "d");
            ADD_FAILURE() << "read_string gave no error";
        } catch (const settings_error& e) {
            EXPECT_EQ(e.what(), message);
        }
        // An integer read of a value of the wrong type fails the same way.
        EXPECT_THROW((void)file.read_bool("Path", name, true), settings_error);
    }
}

TEST(SettingsLocation, UserStoreIsQuarrybinIniUnderTheConfigurationFolder) {
    temp_dir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer that getenv gave.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const settings_location where = user_settings_location();
    // Put back before the checks, so later tests see the old environment. A null `old` means the
    // variable was unset, which differs from empty.
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(where.format, QSettings::IniFormat);
    EXPECT_EQ(where.name.toStdString(), dir / "Quarrybin/Quarrybin.ini");
}

} // namespace
} // namespace quarrybin
