#pragma once
// Reads the icon of a PE executable or library (32- and 64-bit) out of its resources, and
// decodes icon images kept as DIB or PNG data. Files are hostile until proven otherwise:
// every offset and size is checked against the bytes at hand, resource directories that
// lead back into themselves and absurd counts are refused, and one icon never reads more
// than icon_read_budget bytes.

#include <QImage>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quarrybin {

inline constexpr std::size_t icon_read_budget = std::size_t{4} << 20;
// Larger images than this are not icons.
inline constexpr std::size_t max_icon_resource = std::size_t{1} << 20;
inline constexpr int max_png_icon_side = 1024;

// Random access to the bytes of one file.
class byte_source {
public:
    virtual ~byte_source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly `len` bytes at `offset` (the caller keeps within size()); false when the
    // bytes could not be read.
    virtual bool read(std::uint64_t offset, std::size_t len, std::uint8_t* out) = 0;
};

class memory_source : public byte_source {
public:
    explicit memory_source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, std::size_t len, std::uint8_t* out) override;

private:
    std::span<const std::uint8_t> bytes_;
};

// A regular file opened for reading. ok() is false when it could not be opened or is not a
// regular file; failed() turns true once a read has gone wrong.
class file_source : public byte_source {
public:
    explicit file_source(const std::string& path);
    ~file_source() override;
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool failed() const { return failed_; }
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::size_t len, std::uint8_t* out) override;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool failed_ = false;
};

// One image of an icon directory, as its entry describes it.
struct icon_entry {
    int width = 0; // 256 for the entry's 0
    int height = 0;
    int bits = 0; // bits per pixel, or derived from the colour count when the entry leaves it 0
};

// Indices of `entries` from the best choice for a `size` x `size` icon to the worst: the
// exact size first, then the nearest (the larger of two equally near), and within one size
// the deepest colour.
std::vector<std::size_t> icon_preference(const std::vector<icon_entry>& entries, int size);

// One icon image: a DIB (bitmap information header, colour table, colour bits of 1, 4, 8, 24
// or 32 bits, AND mask) or a PNG. The image keeps its own size, in ARGB32 with the colour of
// transparent pixels kept. Null when the data is not a decodable icon image.
QImage decode_icon_image(std::span<const std::uint8_t> data);

// The image of an icon file (.ico) best suited to `size`; null when there is none.
QImage decode_icon_file(std::span<const std::uint8_t> data, int size);

// What the resource walk found in a file.
enum class pe_icon_status {
    icon,    // `image` holds the file's own icon
    no_icon, // not a PE file, no icon group, or no image of it could be decoded
};

struct pe_icon {
    pe_icon_status status = pe_icon_status::no_icon;
    QImage image;
    // Where the image's data lies in the file, when status is icon.
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The first icon group of a PE file in resource order, and its image best suited to `size`
// (at its own size; the caller scales it).
pe_icon read_pe_icon(byte_source& file, int size);

} // namespace quarrybin
