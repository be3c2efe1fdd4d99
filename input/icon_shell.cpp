/*
 * Picks the icon for a file and brings it to the standard size. associated_icon looks for an icon
 * in the file itself and otherwise falls back to load_resource_icon with the name chosen by
 * generic_icon_name. The two functions at the end pass these images through write_icon_image and
 * give back bytes.
 */
#include "input/icon_shell.h"

#include "input/icon_image.h"
#include "input/pe_icon.h"

#include <QFile>
#include <QString>
#include <cctype>
#include <mutex>

// The resources live in a static library; naming their initialiser pulls them in.
static void init_icon_resources() {
    // Stands outside the namespace because Qt's macro declares a global function and cannot be
    // used inside one.
    Q_INIT_RESOURCE(icons);
}

namespace quarrybin {

QImage to_standard_size(const QImage& image) {
    if (image.isNull()) return {};
    if (image.width() == standard_icon_size && image.height() == standard_icon_size)
        return image.convertToFormat(QImage::Format_ARGB32);
    return image
        .scaled(standard_icon_size, standard_icon_size, Qt::IgnoreAspectRatio,
                Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32);
}

QImage load_resource_icon(std::string_view name) {
    static std::once_flag once;
    std::call_once(once, init_icon_resources);
    std::string upper(name);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    QFile file(QStringLiteral(":/icons/") + QString::fromStdString(upper) + QStringLiteral(".ico"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             static_cast<std::size_t>(bytes.size()));
    return to_standard_size(decode_icon_file(data, standard_icon_size));
}

std::string_view generic_icon_name(std::string_view path) {
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is the name.
    // Cutting at the slash first keeps a dot in a folder from counting: "a.exe/tool" has no
    // extension and gets RES2, while "Setup.EXE" gets RES1.
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    const std::size_t dot = name.find_last_of('.');
    std::string ext;
    if (dot != std::string_view::npos)
        for (char c : name.substr(dot))
            ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".exe" ? "RES1" : "RES2";
}

QImage associated_icon(const std::string& path, std::optional<image_range>* range) {
    // Cleared first, so that each early return and the generic icon leave no range behind.
    if (range) range->reset();
    file_source file(path);
    if (!file.ok()) return {};
    const pe_icon found = read_pe_icon(file, standard_icon_size);
    // A read error must not pass for a file without an icon: it gives a null image, not the
    // generic one.
    if (file.failed()) return {};
    if (found.status == pe_icon_status::icon) {
        if (range)
            *range = image_range{static_cast<std::int64_t>(found.offset),
                                 static_cast<std::int64_t>(found.offset + found.length)};
        return to_standard_size(found.image);
    }
    return load_resource_icon(generic_icon_name(path));
}

std::vector<std::uint8_t> resource_icon_image(std::string_view name) {
    std::vector<std::uint8_t> out;
    write_icon_image(load_resource_icon(name), out);
    return out;
}

icon_found icon_image_of(const std::string& path) {
    icon_found out;
    write_icon_image(associated_icon(path, &out.range), out.image);
    return out;
}

} // namespace quarrybin
