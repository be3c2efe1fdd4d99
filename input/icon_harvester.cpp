#include "input/icon_harvester.h"

#include "platform/file_copy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <span>
#include <unistd.h>
#include <vector>

namespace quarrybin {
namespace {

// More equal positions than this against either reference mark a generic icon.
constexpr std::size_t generic_threshold = 700;

// Writes `image` into the new icon file `fd`. When there is no icon to write the file stays
// behind empty, so that the next icon harvested replaces it.
bool write_icon_file(int fd, const std::vector<std::uint8_t>& image) {
    return !image.empty() && write_all(fd, image.data(), image.size());
}

// Reads back the first `into.size()` bytes of the file `fd` (fewer when it is shorter);
// nullopt when it cannot be read.
std::optional<std::size_t> read_head(int fd, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n =
            ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Positions at which both hold the same byte. A position past the end of either holds no
// image data and so matches nothing.
std::size_t equal_positions(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t equal = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] == b[i]) ++equal;
    return equal;
}

} // namespace

icon_harvester::icon_harvester(carver& engine, std::unique_ptr<icon_reader> reader)
    : engine_(engine), reader_(std::move(reader)) {}

icon_harvester::~icon_harvester() = default;

void icon_harvester::build_reference_icons() {
    static constexpr const char* names[2] = {"RES1", "RES2"};
    references_built_ = true;
    for (std::size_t i = 0; i < 2; ++i) {
        reference_icons_[i].fill(0);
        reference_lengths_[i] = 0;
        if (!reader_->available()) continue;
        const std::vector<std::uint8_t> image = reader_->resource_image(names[i]);
        reference_lengths_[i] = std::min(image.size(), icon_image_size);
        std::copy_n(image.begin(), reference_lengths_[i], reference_icons_[i].begin());
    }
}

void icon_harvester::ShowIcon(const std::string& path) {
    scan_state& state = engine_.state();
    if (const std::string refusal = carver::refusal(state); !refusal.empty()) {
        // Without an output root the icon folder would land in the file-system root.
        engine_.view().show_error(refusal, path);
        return;
    }
    if (!reader_->available()) {
        // Told once: every executable after it would only repeat the same reason.
        if (!unavailable_told_) engine_.view().show_failure(reader_->failure());
        unavailable_told_ = true;
        return;
    }
    if (!references_built_) build_reference_icons();
    engine_.pr_dir(info_of(media_type::icon).subfolder);
    std::int64_t& found = state.found_of(media_type::icon);
    const std::string leaf = std::to_string(found) + ".ico";
    const std::string name = state.type_dir + leaf;

    const icon_found icon = reader_->icon_of(path);
    // Made like every item: in the icon folder's descriptor, replacing whatever has the name.
    const int fd = engine_.create_item(leaf);
    bool wrote = fd >= 0 && write_icon_file(fd, icon.image);
    std::array<std::uint8_t, icon_image_size> head{};
    std::optional<std::size_t> got;
    if (wrote) got = read_head(fd, head);
    if (fd >= 0 && ::close(fd) != 0) wrote = false;
    if (!wrote) {
        engine_.view().show_error(error_write_file, name);
        return;
    }
    ++found;
    if (!got) {
        engine_.view().show_error(error_write_file, name);
        return;
    }
    const std::span<const std::uint8_t> written(head.data(), *got);
    const std::size_t equal1 = equal_positions(
        written, std::span<const std::uint8_t>(reference_icons_[0].data(), reference_lengths_[0]));
    const std::size_t equal2 = equal_positions(
        written, std::span<const std::uint8_t>(reference_icons_[1].data(), reference_lengths_[1]));
    if (equal1 > generic_threshold || equal2 > generic_threshold) {
        // Its number is free again even when the file cannot be removed: the next icon then
        // replaces it.
        engine_.remove_item(leaf);
        --found;
        return;
    }
    // An icon made rather than copied has no bytes in the source to point at.
    item_record item{media_type::icon, name, path, -1, -1};
    if (icon.range) {
        item.start = icon.range->start;
        item.end = icon.range->end;
    } else {
        item.copied = false;
    }
    engine_.view().item_written(item);
}

} // namespace quarrybin
