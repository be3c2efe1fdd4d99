/*
 * Provides scratch folders, an optional small file system and byte-level fixtures. The builders
 * return fresh vectors, which cat joins, put overlays and write_file lays on disk; read_file and
 * tree_of bring the results back for comparison. Failing to make the folder or to open or write a
 * file throws, a failed mount is kept as a reason the test can ask for, and the destructors ignore
 * errors. A small_tmpfs mounted inside a temp_dir has to be declared after it, so that it is
 * unmounted before the folder is removed.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>

namespace quarrybin::testing {

temp_dir::temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quarrybin-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the writable buffer, and pattern holds
    // the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// An empty why_ is what mounted() tests, so a path that does not mount has to set a reason. Root
// is checked first to give that case its own message.
small_tmpfs::small_tmpfs(const std::string& at, std::string_view size) : at_(at) {
    const std::string options = "size=" + std::string(size);
    if (::geteuid() != 0)
        why_ = "mounting a small file system needs root";
    else if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
        why_ = "cannot mount a tmpfs here";
}

small_tmpfs::~small_tmpfs() {
    // Without a mount of our own there is nothing to undo. MNT_DETACH takes the mount out of the
    // tree even while something still has a file open on it.
    if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

temp_dir::~temp_dir() {
    // Errors go into ec throughout, because an exception leaving a destructor would end the test
    // program.
    std::error_code ec;
    // Tests may take rights away; give them back so that everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so the second test keeps a link's target, perhaps outside
        // the tree, from having its rights changed. The rights are added before the iterator moves
        // on, since that is when it opens the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The walk visits what lies below path_, not path_ itself, and removing its entries needs
    // write access to it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    // A failed open also leaves the stream in a failed state and turns the write into a no-op, so
    // this one check covers both.
    if (!out) throw std::runtime_error("cannot write " + path);
}

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    std::error_code ec;
    // The overload with an error code returns false where the other would throw, for instance
    // below an unreadable folder.
    return std::filesystem::exists(path, ec);
}

bytes ascii(std::string_view text) {
    return bytes(text.begin(), text.end());
}

bytes le32(std::uint32_t v) {
    // Lowest byte first whatever the host's order: 0x12345678 becomes 78 56 34 12.
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

bytes le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

bytes zeros(std::size_t n) {
    return bytes(n, 0);
}

bytes filled(std::size_t n, std::uint8_t value) {
    // The parentheses matter: braces would be read as a list of two elements.
    return bytes(n, value);
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Half-open range: slice(b, 2, 5) gives the three bytes at 2, 3 and 4. Nothing is checked, so
// start <= end <= b.size() must hold.
bytes slice(const bytes& b, std::size_t start, std::size_t end) {
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(start),
                 b.begin() + static_cast<std::ptrdiff_t>(end));
}

bytes inert_noise(std::size_t n, std::uint32_t seed) {
    static constexpr std::uint8_t active[] = {0x00, 0x01, 0x3B, 0x42, 0x46, 0x47, 0x49,
                                              0x52, 0x54, 0x89, 0xAF, 0xD8, 0xFF};
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every run
    // and platform.
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& byte : out) {
        for (;;) {
            // Takes the low eight bits of a draw and draws again when they are in the table. That
            // leaves 243 of the 256 values allowed, so retries are rare.
            const auto v = static_cast<std::uint8_t>(rng());
            bool hit = false;
            for (auto a : active)
                hit |= (v == a);
            if (!hit) {
                byte = v;
                break;
            }
        }
    }
    return out;
}

bytes small_gif(std::uint32_t seed) {
    // 6 + 40 + 2 = 48 bytes. The noise holds neither 0x00 nor 0x3B, so the closing pair occurs
    // nowhere before the end.
    return cat({ascii("GIF89a"), inert_noise(40, seed), bytes{0x00, 0x3B}});
}

void put(bytes& b, std::size_t offset, const bytes& part) {
    // Grows but never shrinks, and a gap is filled with zeros: two bytes put at offset 6 of a
    // 4-byte buffer make it 8 long, with 4 and 5 zero.
    if (b.size() < offset + part.size()) b.resize(offset + part.size());
    std::copy(part.begin(), part.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Keys keep the leading separator: with root "/t/out", the file "/t/out/a/b" is stored as "/a/b".
// An empty file and a folder have the same empty value.
std::map<std::string, bytes> tree_of(const std::string& root) {
    std::map<std::string, bytes> tree;
    if (!std::filesystem::exists(root)) return tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        tree[e.path().string().substr(root.size())] =
            e.is_regular_file() ? read_file(e.path().string()) : bytes{};
    return tree;
}

std::vector<std::string> replaced(std::vector<std::string> lines, std::string_view from,
                                  std::string_view to) {
    for (auto& line : lines)
        for (std::size_t at = 0; (at = line.find(from, at)) != std::string::npos; at += to.size())
            line.replace(at, from.size(), to);
    return lines;
}

} // namespace quarrybin::testing
