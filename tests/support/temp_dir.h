#pragma once
// A fresh folder for one test, removed with everything in it afterwards, and small helpers
// to lay out files from bytes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarrybin::testing {

using bytes = std::vector<std::uint8_t>;

class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / rel as a string.
    std::string operator/(std::string_view rel) const { return (path_ / rel).string(); }

private:
    std::filesystem::path path_;
};

// A small tmpfs mounted at an existing folder for as long as it lives, for runs that must
// find their output disk full; mounting needs root, and without it mounted() is false and
// why() says so.
class small_tmpfs {
public:
    small_tmpfs(const std::string& at, std::string_view size);
    ~small_tmpfs();
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
    bool mounted() const { return why_.empty(); }
    const std::string& why() const { return why_; }

private:
    std::string at_;
    std::string why_;
};

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);
// Whether a file exists at path.
bool exists(const std::string& path);
// Every entry below root by its path after root, with a file's content (nothing for a
// folder), empty when there is no root: two runs' output trees compare whole.
std::map<std::string, bytes> tree_of(const std::string& root);
// Lines with every occurrence of `from` spelled `to`, so that runs into different folders
// compare.
std::vector<std::string> replaced(std::vector<std::string> lines, std::string_view from,
                                  std::string_view to);

// Byte builders.
bytes ascii(std::string_view text);
bytes le32(std::uint32_t v);
bytes le16(std::uint16_t v);
bytes zeros(std::size_t n);
bytes filled(std::size_t n, std::uint8_t value);
bytes cat(std::initializer_list<bytes> parts);
bytes slice(const bytes& b, std::size_t start, std::size_t end);
// Seeded random bytes that contain none of the values a recogniser looks at, so a fixture
// built on them holds only the finds it places.
bytes inert_noise(std::size_t n, std::uint32_t seed);
// A whole 48-byte GIF: header, inert bytes, the 0x00 ";" trailer.
bytes small_gif(std::uint32_t seed = 1);
// Writes `part` into `b` at `offset`, growing it when needed.
void put(bytes& b, std::size_t offset, const bytes& part);

} // namespace quarrybin::testing
