#pragma once
// A small sysfs tree of block devices laid out in a test's folder, as the kernel lays out
// /sys: block/NAME links to devices/<chain>/block/NAME, whose "device" links to the chain's
// last folder; partitions are folders of their disk with a "partition" file.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace quarrybin::testing {

class fake_sysfs {
public:
    explicit fake_sysfs(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ / "block");
    }

    // `chain` is the device path below devices/ ("virtual" for loop and zram devices, which
    // have no "device" link); `attributes` are files below the disk's folder.
    fake_sysfs& disk(const std::string& chain, const std::string& name, std::uint64_t sectors,
                     const std::map<std::string, std::string>& attributes = {}) {
        const std::filesystem::path dir = root_ / "devices" / chain / "block" / name;
        std::filesystem::create_directories(dir);
        std::filesystem::create_directory_symlink("../devices/" + chain + "/block/" + name,
                                                  root_ / "block" / name);
        if (chain != "virtual") std::filesystem::create_directory_symlink("../..", dir / "device");
        write(dir / "size", std::to_string(sectors) + "\n");
        write(dir / "ro", "0\n");
        write(dir / "removable", "0\n");
        for (const auto& [file, text] : attributes) {
            std::filesystem::create_directories((dir / file).parent_path());
            write(dir / file, text + "\n");
        }
        return *this;
    }

    fake_sysfs& partition(const std::string& disk, const std::string& name, int number,
                          std::uint64_t sectors, bool read_only = false) {
        const std::filesystem::path dir = root_ / "block" / disk / name;
        std::filesystem::create_directories(dir);
        write(dir / "partition", std::to_string(number) + "\n");
        write(dir / "size", std::to_string(sectors) + "\n");
        write(dir / "ro", read_only ? "1\n" : "0\n");
        return *this;
    }

    // A link below the disk's folder, as "device/subsystem".
    fake_sysfs& link(const std::string& disk, const std::string& rel, const std::string& target) {
        std::filesystem::create_directories((root_ / "block" / disk / rel).parent_path());
        std::filesystem::create_directory_symlink(target, root_ / "block" / disk / rel);
        return *this;
    }

    std::string root() const { return root_.string(); }

    // Disks of every kind the list tells apart, and loop and zram devices with nothing to read.
    static fake_sysfs machine(const std::filesystem::path& root) {
        fake_sysfs sys(root);
        const std::string usb =
            "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
        const std::string ata = "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0";
        sys.disk(usb, "sda", 30031872,
                 {{"removable", "1"},
                  {"device/vendor", "SanDisk "},
                  {"device/model", "Cruzer Blade    "}})
            .partition("sda", "sda1", 1, 30029824);
        sys.disk(ata, "sdb", 976773168,
                 {{"device/vendor", "ATA     "}, {"device/model", "WDC WD5000"}})
            .partition("sdb", "sdb10", 10, 2048)
            .partition("sdb", "sdb2", 2, 960000000)
            .partition("sdb", "sdb1", 1, 1048576);
        sys.disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", 1953525168,
                 {{"device/model", "Samsung SSD 970 EVO Plus 1TB"}})
            .partition("nvme0n1", "nvme0n1p1", 1, 1953521664, true);
        sys.disk("platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa", "mmcblk0", 62333952,
                 {{"ro", "1"}, {"device/name", "SD32G"}})
            .partition("mmcblk0", "mmcblk0p1", 1, 62325760);
        sys.disk("pci0000:00/0000:00:02.0/virtio1", "vda", 536870912,
                 {{"device/vendor", "0x1af4"}});
        sys.disk("virtual", "loop0", 0);
        sys.disk("virtual", "loop1", 204800, {{"loop/backing_file", "/home/user/card.img"}});
        sys.disk("virtual", "zram0", 0);
        sys.disk("pci0000:00/0000:00:1f.0/c0", "cciss!c0d0", 2097152)
            .link("cciss!c0d0", "device/subsystem", "../../../bus/scsi");
        return sys;
    }

private:
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file) << text;
    }
    std::filesystem::path root_;
};

} // namespace quarrybin::testing
