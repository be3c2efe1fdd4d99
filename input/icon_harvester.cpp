#include "input/icon_harvester.h"

#include "input/icon_image.h"
#include "input/icon_shell.h"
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

int open_for_writing(const std::string& name) {
    // Non-blocking, so that a FIFO in the icon file's place fails instead of waiting.
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                  0666);
}

// Creates or replaces `name` and writes `icon` into it. When there is no icon to write the
// file stays behind empty, so that the next icon harvested replaces it.
bool write_icon_file(const std::string& name, const QImage& icon) {
    const int fd = open_for_writing(name);
    if (fd < 0) return false;
    std::vector<std::uint8_t> image;
    bool ok = write_icon_image(icon, image) && write_all(fd, image.data(), image.size());
    if (::close(fd) != 0) ok = false;
    return ok;
}

// Reads the first `into.size()` bytes of `name` (fewer when it is shorter); nullopt when it
// cannot be opened or read.
std::optional<std::size_t> read_head(const std::string& name, std::span<std::uint8_t> into) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::size_t got = 0;
    bool ok = true;
    while (got < into.size()) {
        const ssize_t n = ::read(fd, into.data() + got, into.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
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

icon_harvester::icon_harvester(carver& engine, window_icon& icon) : engine_(engine), icon_(icon) {}

void icon_harvester::build_reference_icons() {
    static constexpr const char* names[2] = {"RES1", "RES2"};
    for (std::size_t i = 0; i < 2; ++i) {
        icon_.set(load_resource_icon(names[i]));
        std::vector<std::uint8_t> image;
        reference_icons_[i].fill(0);
        reference_lengths_[i] = 0;
        if (!write_icon_image(icon_.current(), image)) continue;
        reference_lengths_[i] = std::min(image.size(), icon_image_size);
        std::copy_n(image.begin(), reference_lengths_[i], reference_icons_[i].begin());
    }
    icon_.clear();
}

void icon_harvester::ShowIcon(const std::string& path) {
    scan_state& state = engine_.state();
    if (const std::string refusal = carver::refusal(state); !refusal.empty()) {
        // Without an output root the icon folder would land in the file-system root.
        engine_.view().show_error(refusal, path);
        return;
    }
    engine_.pr_dir(info_of(media_type::icon).subfolder);
    std::int64_t& found = state.found_of(media_type::icon);
    const std::string name = state.type_dir + std::to_string(found) + ".ico";

    icon_.set(associated_icon(path));
    if (!write_icon_file(name, icon_.current())) {
        engine_.view().show_error(error_write_file, name);
        return;
    }
    ++found;

    std::array<std::uint8_t, icon_image_size> head{};
    const auto got = read_head(name, head);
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
        ::unlink(name.c_str());
        --found;
    }
}

} // namespace quarrybin
