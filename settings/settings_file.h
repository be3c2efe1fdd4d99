#pragma once
// The one way in and out of the stored settings: sections of named text values, read and
// written one value at a time on top of QSettings.
//
// Every value is stored as plain text: booleans as "1" and "0", integers in decimal. The
// reads and writes keep to that form whatever the backend, so a file written by one build
// reads the same in any other.

#include <QSettings>
#include <QString>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarrybin {

// Where the settings live: an INI file, or a registry key for QSettings::NativeFormat.
struct settings_location {
    QString name;
    QSettings::Format format = QSettings::IniFormat;
};

// The current user's store: $XDG_CONFIG_HOME/Quarrybin/Quarrybin.ini (~/.config/...) on
// POSIX, HKEY_CURRENT_USER\software\Quarrybin on Windows.
settings_location user_settings_location();

// An INI file at an explicit path.
settings_location ini_settings_at(const QString& path);

// A read or write that failed; what() is the message shown to the user.
class settings_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class settings_file {
public:
    // Opens the store and, for an INI file, creates it empty (with its folder) when it is
    // missing. A store that cannot be created is not an error here: reads then give their
    // defaults and the first write reports the failure.
    explicit settings_file(const settings_location& where);
    ~settings_file();
    settings_file(const settings_file&) = delete;
    settings_file& operator=(const settings_file&) = delete;

    // Reads give `def` when the section or value is missing. A value that is not plain text
    // throws "Invalid data type for '<name>'": in an INI file that is anything QSettings
    // does not read back as one string, such as an unquoted comma (a list), @ByteArray(...),
    // @Variant(...) or @Invalid().
    std::string read_string(std::string_view section, std::string_view name,
                            std::string_view def) const;
    // Optional sign and decimal digits within 32 bits; any other text, the empty text
    // included, gives `def`.
    std::int32_t read_integer(std::string_view section, std::string_view name,
                              std::int32_t def) const;
    // Any non-zero integer is true; text that is not an integer gives `def`.
    bool read_bool(std::string_view section, std::string_view name, bool def) const;

    // Each write reaches the disk before it returns, so that the values written before a
    // failing one stay written. It throws "Failed to create key <section>" when the INI file
    // or its folder cannot be created, and "Failed to set data for '<name>'" when the store
    // exists but the value cannot be written into it. A value that failed is not left
    // pending in memory.
    void write_string(std::string_view section, std::string_view name, std::string_view value);
    void write_integer(std::string_view section, std::string_view name, std::int32_t value);
    void write_bool(std::string_view section, std::string_view name, bool value);

private:
    bool is_ini() const { return where_.format == QSettings::IniFormat; }

    settings_location where_;
    std::unique_ptr<QSettings> settings_;
};

} // namespace quarrybin
