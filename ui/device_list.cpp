/*
 * Lists disks and partitions by walking sysfs directories and reading their small text attributes.
 * list_block_devices drives the helpers: for each disk it takes size, model, transport and flags,
 * then scans the disk's own directory for partitions and sorts both levels. Failures are not
 * reported: an unreadable attribute becomes an empty string, 0 or false, and the listing goes on.
 * size_text stands apart and only formats a byte count.
 */
#include "ui/device_list.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarrybin::ui {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute's text without surrounding blanks; empty when it cannot be read.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return {};
    std::ostringstream text;
    // An empty file inserts nothing and sets the fail bit on text; str() still returns an empty
    // string.
    text << in.rdbuf();
    std::string s = text.str();
    // std::isspace is undefined for negative values, hence the unsigned char.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    // sysfs values usually end in a newline; left in place it would make flag() miss "1" and
    // number() reject every size.
    while (!s.empty() && blank(static_cast<unsigned char>(s.back())))
        s.pop_back();
    std::size_t first = 0;
    while (first < s.size() && blank(static_cast<unsigned char>(s[first])))
        ++first;
    return s.substr(first);
}

// Reads a decimal attribute. Text that is missing, empty or not all digits counts as 0, which for
// a size makes list_block_devices drop the entry.
std::uint64_t number(const fs::path& file) {
    const std::string s = attribute(file);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        // The 9 leaves room for whichever digit comes next, so the step below cannot wrap. Larger
        // values saturate, which includes the topmost few from 18446744073709551610 on.
        if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Anything but exactly "1" is false, so a missing attribute leaves the flag off.
bool flag(const fs::path& file) {
    return attribute(file) == "1";
}

// sysfs counts sizes in 512-byte sectors whatever the device's own sector size.
std::uint64_t bytes_of(const fs::path& dir) {
    // A size attribute of 2048 gives 1048576 bytes. A product too large for 64 bits saturates
    // instead of wrapping to a small size.
    const std::uint64_t sectors = number(dir / "size");
    return sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512;
}

// A digit must follow the prefix at once: "usb2" fits "usb", while "usb" alone and "usbmon" do
// not. The length test comes first so that the index stays in range.
bool starts_with_number(std::string_view s, std::string_view prefix) {
    return s.size() > prefix.size() && s.starts_with(prefix) &&
           std::isdigit(static_cast<unsigned char>(s[prefix.size()]));
}

// The bus from the chain of devices the disk hangs on ("../devices/pci0000:00/.../usb2/2-1/
// .../block/sdb"): the outermost bus a person plugs into wins, so a SATA disk in a USB case
// is "usb". Virtual devices are told by their driver's name.
std::string transport_of(const fs::path& disk, const std::string& name) {
    std::error_code ec;
    std::string chain = fs::read_symlink(disk, ec).generic_string();
    if (ec) chain.clear();
    // The device link only adds steps to search; without it the disk's own link has to do.
    if (const fs::path device = fs::read_symlink(disk / "device", ec); !ec)
        chain += "/" + device.generic_string();
    bool is_virtual = false;
    std::string_view rest = chain;
    // These views point into chain, which must not change from here on.
    std::vector<std::string_view> steps;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        steps.push_back(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    struct bus {
        std::string_view step;
        const char* transport;
    };
    // The outer loop runs over this table, so its order decides and not the place in the path: a
    // chain holding both "usb2" and "ata3" gives "usb".
    constexpr bus buses[] = {{"usb", "usb"},       {"nvme", "nvme"}, {"mmc", "mmc"},
                             {"virtio", "virtio"}, {"ata", "sata"},  {"ieee1394", "firewire"}};
    for (const bus& b : buses)
        for (std::string_view step : steps)
            if (step == b.step || starts_with_number(step, b.step)) return b.transport;
    for (std::string_view step : steps)
        if (step == "virtual") is_virtual = true;
    if (is_virtual || fs::exists(disk / "loop", ec) || fs::exists(disk / "dm", ec)) {
        // Prefixes are tested at the start of the name, so "zram0" does not fit "ram". A virtual
        // device with none of these names ends as "virtual"; any other goes on to the subsystem
        // link.
        constexpr std::pair<std::string_view, const char*> drivers[] = {
            {"loop", "loop"}, {"zram", "zram"}, {"dm-", "dm"},  {"md", "md"},
            {"nbd", "nbd"},   {"ram", "ram"},   {"rbd", "rbd"},
        };
        for (const auto& [prefix, transport] : drivers)
            if (name.starts_with(prefix)) return transport;
        if (is_virtual) return "virtual";
    }
    // Otherwise the bus the device itself sits on: "../../../bus/scsi" gives "scsi".
    if (const fs::path bus = fs::read_symlink(disk / "device" / "subsystem", ec); !ec)
        return bus.filename().string();
    return {};
}

// Each source is asked only while the ones before gave nothing, except the vendor, which is put in
// front of a model: "Acme" and "Disk 5" give "Acme Disk 5". A vendor without a model stands alone.
std::string model_of(const fs::path& disk) {
    const fs::path device = disk / "device";
    std::string model = attribute(device / "model");
    if (model.empty()) model = attribute(device / "name"); // memory cards
    std::string vendor = attribute(device / "vendor");
    // PCI and virtio devices give their vendor as a number ("0x1af4"), no name to show.
    if (vendor.starts_with("0x")) vendor.clear();
    // A SCSI layer over ATA names every disk's vendor "ATA"; a model often begins with its
    // vendor already.
    if (!vendor.empty() && vendor != "ATA" && !model.starts_with(vendor))
        model = model.empty() ? vendor : vendor + " " + model;
    if (model.empty()) model = attribute(disk / "loop" / "backing_file");
    if (model.empty()) model = attribute(disk / "dm" / "name");
    return model;
}

// Takes the name by value because it rewrites it; the device's name field keeps its '!'.
std::string node_of(const std::string& dev_root, std::string name) {
    // sysfs cannot hold a '/' in a name and writes '!' for it.
    std::replace(name.begin(), name.end(), '!', '/');
    return dev_root + "/" + name;
}

// Digit runs compare by their value, the rest byte by byte.
bool natural_less(const std::string& a, const std::string& b) {
    // For "sda2" and "sda10" the common "sda" is passed over, then the runs "2" and "10" are
    // compared and the shorter one is the smaller number.
    std::size_t i = 0, j = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie]))
                ++ie;
            while (je < b.size() && digit(b[je]))
                ++je;
            std::string_view na(a.data() + i, ie - i), nb(b.data() + j, je - j);
            // Without leading zeros a longer run is a larger number, so no run is converted and
            // none can overflow. One digit is kept, so "00" becomes "0".
            while (na.size() > 1 && na[0] == '0')
                na.remove_prefix(1);
            while (nb.size() > 1 && nb[0] == '0')
                nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name is used up: "sda" comes before "sda1".
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // Only leading zeros can still differ, as in "a01" and "a1"; comparing the bytes keeps
    // distinct names from counting as equal.
    return a < b;
}

} // namespace

std::vector<block_device> list_block_devices(const std::string& sys_root,
                                             const std::string& dev_root) {
    std::vector<block_device> disks;
    std::error_code ec;
    const fs::path block = fs::path(sys_root) / "block";
    // An error while stepping ends the loop and keeps the disks found so far.
    for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path disk = it->path();
        const std::string name = disk.filename().string();
        // Multipath members hidden behind their head device.
        if (flag(disk / "hidden")) continue;
        block_device d;
        d.name = name;
        d.path = node_of(dev_root, name);
        d.size = bytes_of(disk);
        if (d.size == 0) continue;
        d.model = model_of(disk);
        d.transport = transport_of(disk, name);
        d.read_only = flag(disk / "ro");
        d.removable = flag(disk / "removable");

        std::vector<std::pair<std::uint64_t, block_device>> parts;
        // The partition scan has its own error code, so a failure inside one disk does not end the
        // outer loop, which tests ec.
        std::error_code pec;
        for (fs::directory_iterator p(disk, pec), pend; !pec && p != pend; p.increment(pec)) {
            // Only a partition's directory holds this file; queue, holders and the like are
            // skipped. Its number is the sort key below, as directory order is arbitrary.
            if (!fs::exists(p->path() / "partition", pec)) continue;
            block_device part;
            part.name = p->path().filename().string();
            part.path = node_of(dev_root, part.name);
            part.size = bytes_of(p->path());
            if (part.size == 0) continue;
            part.transport = d.transport;
            part.read_only = d.read_only || flag(p->path() / "ro");
            part.removable = d.removable;
            parts.emplace_back(number(p->path() / "partition"), std::move(part));
        }
        std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first
                                      : natural_less(a.second.name, b.second.name);
        });
        for (auto& [number_of, part] : parts)
            d.partitions.push_back(std::move(part));
        disks.push_back(std::move(d));
    }
    std::sort(disks.begin(), disks.end(), [](const block_device& a, const block_device& b) {
        return natural_less(a.name, b.name);
    });
    return disks;
}

std::string size_text(std::uint64_t bytes) {
    constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double v = static_cast<double>(bytes);
    std::size_t u = 0;
    // 1536 bytes become 1.5 with u = 1, "1.5 KiB". The second test stops at the last unit.
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        ++u;
    }
    // The limits follow printf's rounding: 99.96 would print as "100.0", so decimals end at 99.95,
    // and from 1023.5 on "%.0f" would print 1024. So 1048575 bytes, 1023.999 KiB, give "1.0 MiB".
    char out[32];
    // One decimal while it tells something; rounding may reach the next unit's 1024.
    if (v < 99.95)
        std::snprintf(out, sizeof out, "%.1f %s", v, units[u]);
    else if (v < 1023.5 || u + 1 == std::size(units))
        std::snprintf(out, sizeof out, "%.0f %s", v, units[u]);
    else
        std::snprintf(out, sizeof out, "1.0 %s", units[u + 1]);
    return out;
}

} // namespace quarrybin::ui
