// The extended profile against the classic rules on real files: whatever media this machine
// holds below /usr/share (icons, pictures, sounds of the installed packages), back to back
// between bytes of no kind. Every file that the classic rules write whole, the extended
// profile writes whole too; real writers' quirks that a walk would reject show up here.
#include "tests/engine/carve_fixture.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <unordered_set>

namespace quarrybin::testing {
namespace {

struct real_file {
    std::string path;
    std::int64_t start = 0, end = 0;
};

bool media_head(const bytes& b) {
    const auto starts = [&](std::string_view m) {
        return b.size() >= m.size() &&
               std::equal(m.begin(), m.end(), b.begin(),
                          [](char x, std::uint8_t y) { return static_cast<std::uint8_t>(x) == y; });
    };
    return starts("\xFF\xD8\xFF") || starts("GIF8") || starts("\x89PNG") || starts("BM") ||
           starts("RIFF");
}

// Distinct media files below `root`, in path order, at most `most`.
std::vector<std::pair<std::string, bytes>> real_media(const std::string& root, std::size_t most) {
    std::vector<std::string> paths;
    // Folder by folder, so that one that cannot be read costs only itself.
    std::vector<std::filesystem::path> folders{root};
    while (!folders.empty()) {
        const std::filesystem::path folder = folders.back();
        folders.pop_back();
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code e;
            if (it->is_symlink(e)) continue;
            if (it->is_directory(e)) {
                folders.push_back(it->path());
                continue;
            }
            const auto size = it->file_size(e);
            if (!e && size >= 64 && size <= (std::uintmax_t{1} << 20))
                paths.push_back(it->path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::pair<std::string, bytes>> out;
    std::unordered_set<std::string> seen;
    for (const auto& p : paths) {
        if (out.size() >= most) break;
        bytes b;
        try {
            b = read_file(p);
        } catch (...) {
            continue;
        }
        if (!media_head(b) || !seen.insert(std::string(b.begin(), b.end())).second) continue;
        out.emplace_back(p, std::move(b));
    }
    return out;
}

std::set<std::pair<std::int64_t, std::int64_t>>
ranges_of(const std::string& in, const std::string& out, recognition_profile profile) {
    scan_state state;
    state.out_path = out;
    state.wanted.fill(true);
    recording_view view;
    carver engine(state, view);
    engine.set_profile(profile);
    engine.ripper_proc(in);
    std::set<std::pair<std::int64_t, std::int64_t>> r;
    for (const auto& it : view.items)
        r.insert({it.start, it.end});
    return r;
}

TEST(real_files, TheExtendedProfileKeepsEveryFileTheClassicRulesKeep) {
    const auto media = real_media("/usr/share", 3000);
    if (media.size() < 50)
        GTEST_SKIP() << "only " << media.size() << " media files below /usr/share";
    temp_dir dir;
    bytes container;
    std::vector<real_file> files;
    for (std::size_t i = 0; i < media.size(); ++i) {
        container =
            cat({container, inert_noise(16 + (i * 37) % 600, static_cast<std::uint32_t>(i))});
        const auto at = static_cast<std::int64_t>(container.size());
        files.push_back(
            {media[i].first, at, at + static_cast<std::int64_t>(media[i].second.size())});
        container = cat({container, media[i].second});
    }
    write_file(dir / "in", container);
    const auto classic = ranges_of(dir / "in", dir / "classic", recognition_profile::classic);
    const auto extended = ranges_of(dir / "in", dir / "extended", recognition_profile::extended);
    std::size_t classic_whole = 0, extended_whole = 0;
    for (const auto& f : files) {
        const bool by_classic = classic.contains({f.start, f.end});
        const bool by_extended = extended.contains({f.start, f.end});
        classic_whole += by_classic;
        extended_whole += by_extended;
        EXPECT_TRUE(!by_classic || by_extended)
            << f.path << " is kept whole by the classic rules only";
    }
    EXPECT_GE(extended_whole, classic_whole);
    RecordProperty("real_files", static_cast<int>(files.size()));
    RecordProperty("classic_whole", static_cast<int>(classic_whole));
    RecordProperty("extended_whole", static_cast<int>(extended_whole));
}

} // namespace
} // namespace quarrybin::testing
