#include "input/icon_harvester.h"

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
    if (const std::string refusal = item_output::refusal(engine_.state()); !refusal.empty()) {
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
    const icon_found icon = reader_->icon_of(path);
    // An icon made rather than copied has no bytes in the source to point at.
    found_item item{media_type::icon, "", ".ico", -1, -1};
    if (icon.range) {
        item.start = icon.range->start;
        item.end = icon.range->end;
    }
    // A generic icon is thrown away again: it is checked as written, against both references.
    engine_.output().put_made(item, path, icon.image, [this](int fd) {
        std::array<std::uint8_t, icon_image_size> head{};
        const std::optional<std::size_t> got = read_head(fd, head);
        if (!got) return made_check::failed;
        const std::span<const std::uint8_t> written(head.data(), *got);
        for (std::size_t i = 0; i < 2; ++i)
            if (equal_positions(written, std::span<const std::uint8_t>(reference_icons_[i].data(),
                                                                       reference_lengths_[i])) >
                generic_threshold)
                return made_check::drop;
        return made_check::keep;
    });
}

} // namespace quarrybin
