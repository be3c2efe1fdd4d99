#pragma once
// Where the icon harvester gets its icons from, in the icon image form. The window reads them
// in its own process with the image classes; the command line loads the same reader as a
// module the first time it meets an executable, so that a run without one maps no GUI
// library at all.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrybin {

// Where an icon's image lies in its executable: bytes [start, end).
struct image_range {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const image_range&) const = default;
};

struct icon_found {
    // The icon in the icon image form; empty when the file could not be read or its icon
    // does not fit the form.
    std::vector<std::uint8_t> image;
    // Where the image it was made from lies in the file; none when it is one of the
    // program's own generic icons.
    std::optional<image_range> range;
};

class icon_reader {
public:
    virtual ~icon_reader() = default;
    // False when icons cannot be read at all; failure() then says why.
    virtual bool available() { return true; }
    virtual std::string failure() const { return {}; }
    // One of the program's own icons ("RES1", "RES2") in the icon image form; empty when
    // there is none.
    virtual std::vector<std::uint8_t> resource_image(std::string_view name) = 0;
    // The icon associated with the file at `path`.
    virtual icon_found icon_of(const std::string& path) = 0;
};

} // namespace quarrybin
