/*
 * Keeps named text values in a QSettings store, either an INI file or the Windows registry. The
 * typed reads and writes go through the string ones: read_integer parses what read_string returns,
 * read_bool builds on that, and write_integer and write_bool hand text to write_string. The
 * constructor ignores a file it cannot create; write_string therefore tries again, checks that the
 * file opens, sets and syncs the value and, on an access error, puts the old one back.
 */
#include "settings/settings_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>
#include <charconv>
#include <optional>

namespace quarrybin {
namespace {

// QSettings takes the part before the slash as the group, so ("Path", "bool") becomes "Path/bool",
// kept under [Path] in an INI file.
QString key_of(std::string_view section, std::string_view name) {
    return QString::fromUtf8(section.data(), static_cast<qsizetype>(section.size())) + u'/' +
           QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<std::int32_t> parse_integer(std::string_view text) {
    // from_chars takes a minus sign only.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this check "+-5" would lose its plus and then parse as -5.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12x" stops at the x and "2147483648" is out of range, and
    // both give no value.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Creates the INI file (and its folder) when missing, leaving an existing one untouched.
bool ensure_ini_file(const QString& path) {
    const QFileInfo info(path);
    if (info.exists()) return true;
    if (!QDir().mkpath(info.absolutePath())) return false;
    QFile file(path);
    // NewOnly refuses a file that has come into being since the check above, so its content is not
    // truncated; the second exists() counts that case as success.
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || QFileInfo::exists(path);
}

} // namespace

settings_location user_settings_location() {
#ifdef Q_OS_WIN
    return {QStringLiteral("HKEY_CURRENT_USER\\software\\Quarrybin"), QSettings::NativeFormat};
#else
    // This object only serves to ask QSettings where it would put the file.
    const QSettings probe(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quarrybin"),
                          QStringLiteral("Quarrybin"));
    return {probe.fileName(), QSettings::IniFormat};
#endif
}

settings_location ini_settings_at(const QString& path) {
    return {path, QSettings::IniFormat};
}

settings_file::settings_file(const settings_location& where) : where_(where) {
    if (is_ini()) ensure_ini_file(where_.name);
    settings_ = std::make_unique<QSettings>(where_.name, where_.format);
}

settings_file::~settings_file() = default;

std::string settings_file::read_string(std::string_view section, std::string_view name,
                                       std::string_view def) const {
    const QString key = key_of(section, name);
    if (!settings_->contains(key)) return std::string(def);
    const QVariant value = settings_->value(key);
    if (value.typeId() != QMetaType::QString)
        throw settings_error("Invalid data type for '" + std::string(name) + "'");
    return value.toString().toStdString();
}

std::int32_t settings_file::read_integer(std::string_view section, std::string_view name,
                                         std::int32_t def) const {
    const QString key = key_of(section, name);
    if (!settings_->contains(key)) return def;
    // The key is known to exist here, so the empty default goes unused; text that does not parse
    // gives `def`.
    return parse_integer(read_string(section, name, {})).value_or(def);
}

bool settings_file::read_bool(std::string_view section, std::string_view name, bool def) const {
    return read_integer(section, name, def ? 1 : 0) != 0;
}

void settings_file::write_string(std::string_view section, std::string_view name,
                                 std::string_view value) {
    const QString key = key_of(section, name);
    const auto set_data_failed = [&] {
        return settings_error("Failed to set data for '" + std::string(name) + "'");
    };
    if (is_ini()) {
        // QSettings only says "access error" after the fact, and not at all once it has met
        // a damaged file, so check first that the file is there and open for writing.
        if (!ensure_ini_file(where_.name))
            throw settings_error("Failed to create key " + std::string(section));
        QFile probe(where_.name);
        // Append keeps WriteOnly from truncating the file. The probe closes at the end of this
        // block, before QSettings writes.
        if (!probe.open(QIODevice::WriteOnly | QIODevice::Append)) throw set_data_failed();
    }
    const bool had_value = settings_->contains(key);
    const QVariant old_value = had_value ? settings_->value(key) : QVariant();
    settings_->setValue(key, qtext(value));
    // setValue changes memory only; status() can tell of a failed write only after sync has tried
    // it.
    settings_->sync();
    if (settings_->status() == QSettings::AccessError) {
        // Leave memory as the disk is, so a later sync cannot write the value after all.
        if (had_value)
            settings_->setValue(key, old_value);
        else
            settings_->remove(key);
        throw set_data_failed();
    }
}

void settings_file::write_integer(std::string_view section, std::string_view name,
                                  std::int32_t value) {
    write_string(section, name, std::to_string(value));
}

void settings_file::write_bool(std::string_view section, std::string_view name, bool value) {
    write_string(section, name, value ? "1" : "0");
}

} // namespace quarrybin
