#pragma once
// The block devices a run can read, as the kernel's sysfs describes them: disks with their
// size, model, transport and read-only flag, each with its partitions. Plain file reads, so
// that a test can hand in a tree of its own in place of /sys.

#include <cstdint>
#include <string>
#include <vector>

namespace quarrybin::ui {

struct block_device {
    std::string name;       // as under /sys/block: "sda", "nvme0n1p2", "cciss!c0d0"
    std::string path;       // the node to open: "/dev/sda", "/dev/cciss/c0d0"
    std::uint64_t size = 0; // bytes
    // Vendor and model as the device reports them; a loop device's backing file, a mapped
    // device's name.
    std::string model;
    // "usb", "sata", "nvme", "mmc", "virtio", "scsi", "loop", "zram", "dm", "md", "ram",
    // "nbd", "virtual", or empty when sysfs does not tell.
    std::string transport;
    bool read_only = false; // a partition is read-only when its disk is
    bool removable = false;
    std::vector<block_device> partitions; // by partition number; none for a partition
};

// The disks under `sys_root`/block, in natural name order (sda, sdb, ..., sdz, sdaa), with
// their nodes under `dev_root`. Disks and partitions of size 0 are left out: an unattached
// loop device or an empty card reader has nothing to read. An unreadable tree gives an empty
// list.
std::vector<block_device> list_block_devices(const std::string& sys_root = "/sys",
                                             const std::string& dev_root = "/dev");

// A size as people read it: "512 B", "1.5 KiB", "14.9 GiB", "932 GiB".
std::string size_text(std::uint64_t bytes);

} // namespace quarrybin::ui
