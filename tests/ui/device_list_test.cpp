/*
 * Checks the block device list and the size texts against fixed expectations. A made-up sysfs tree
 * is written into a temporary folder and handed to list_block_devices as its root, so the results
 * do not depend on the disks of the machine running the tests. The temp_dir is declared before the
 * tree in both tests that use one, and removes the files when the test ends.
 */
#include "tests/support/temp_dir.h"
#include "tests/ui/fake_sysfs.h"
#include "ui/device_list.h"

#include <gtest/gtest.h>
#include <tuple>

namespace quarrybin {
namespace {

using ui::block_device;

TEST(DeviceList, DisksFromSysfsWithSizeModelTransportAndReadOnlyMark) {
    testing::temp_dir tmp;
    const auto sys = testing::fake_sysfs::machine(tmp.path() / "sys");
    const std::vector<block_device> disks = ui::list_block_devices(sys.root(), "/dev");

    struct row {
        const char* name;
        const char* path;
        // In bytes: the fixture's size files count 512-byte sectors, hence the factor in the
        // table.
        std::uint64_t size;
        const char* model;
        const char* transport;
        bool read_only;
        bool removable;
        std::size_t partitions;
    };
    // Name order with numbers by value; the unattached loop0 and the empty zram0 left out.
    const row expected[] = {
        {"cciss!c0d0", "/dev/cciss/c0d0", 2097152ull * 512, "", "scsi", false, false, 0},
        {"loop1", "/dev/loop1", 204800ull * 512, "/home/user/card.img", "loop", false, false, 0},
        {"mmcblk0", "/dev/mmcblk0", 62333952ull * 512, "SD32G", "mmc", true, false, 1},
        {"nvme0n1", "/dev/nvme0n1", 1953525168ull * 512, "Samsung SSD 970 EVO Plus 1TB", "nvme",
         false, false, 1},
        {"sda", "/dev/sda", 30031872ull * 512, "SanDisk Cruzer Blade", "usb", false, true, 1},
        {"sdb", "/dev/sdb", 976773168ull * 512, "WDC WD5000", "sata", false, false, 3},
        {"vda", "/dev/vda", 536870912ull * 512, "", "virtio", false, false, 0},
    };
    // Has to stop the test on a mismatch, because the loop indexes both lists by the same i.
    ASSERT_EQ(disks.size(), std::size(expected));
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const block_device& d = disks[i];
        const row& r = expected[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(d.name, r.name);
        // A file name cannot contain a slash, so sysfs writes '!' for it: cciss!c0d0 has its node
        // at cciss/c0d0.
        EXPECT_EQ(d.path, r.path);
        EXPECT_EQ(d.size, r.size);
        // The fixture's "SanDisk " and "Cruzer Blade    " come out trimmed and joined, while the
        // vendors "ATA" and "0x1af4" are left out. For mmcblk0 the text comes from device/name,
        // for loop1 from its backing file.
        EXPECT_EQ(d.model, r.model);
        EXPECT_EQ(d.transport, r.transport);
        EXPECT_EQ(d.read_only, r.read_only);
        EXPECT_EQ(d.removable, r.removable);
        EXPECT_EQ(d.partitions.size(), r.partitions);
    }

    // Partitions by number, with their disk's bus; read-only by their own flag or their disk's.
    const block_device& sdb = disks[5];
    // The fixture creates sdb10, sdb2 and sdb1 in that order, and sorting as text would put sdb10
    // before sdb2. The expected 1, 2, 10 therefore holds only when sorted by number.
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> parts;
    for (const block_device& p : sdb.partitions)
        parts.emplace_back(p.name, p.path, p.size);
    EXPECT_EQ(parts, (std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
                         {"sdb1", "/dev/sdb1", 1048576ull * 512},
                         {"sdb2", "/dev/sdb2", 960000000ull * 512},
                         {"sdb10", "/dev/sdb10", 2048ull * 512}}));
    for (const block_device& p : sdb.partitions) {
        EXPECT_EQ(p.transport, "sata");
        EXPECT_FALSE(p.read_only);
        EXPECT_TRUE(p.partitions.empty());
    }
    EXPECT_TRUE(disks[3].partitions[0].read_only); // its own flag
    EXPECT_TRUE(disks[2].partitions[0].read_only); // a locked card
    EXPECT_FALSE(disks[4].partitions[0].read_only);
    // The fixture writes no removable file for a partition, so this mark has to come from the
    // disk.
    EXPECT_TRUE(disks[4].partitions[0].removable);
}

TEST(DeviceList, NodesLieUnderTheGivenDeviceFolderAndAMissingTreeListsNothing) {
    testing::temp_dir tmp;
    testing::fake_sysfs sys(tmp.path() / "sys");
    // 8 sectors of 512 bytes make the 4096 expected below.
    sys.disk("pci0000:00/0000:00:02.0/virtio1", "vdb", 8);
    const auto disks = ui::list_block_devices(sys.root(), "/srv/dev");
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].path, "/srv/dev/vdb");
    EXPECT_EQ(disks[0].size, 4096u);
    // A root that does not exist has to give an empty list, not an exception.
    EXPECT_TRUE(ui::list_block_devices((tmp.path() / "none").string()).empty());
}

TEST(DeviceList, SizesReadAsPeopleReadThem) {
    // One decimal is shown below 100 of a unit and none from there on or for plain bytes:
    // 976773168 sectors are about 465.8 GiB and read "466 GiB". One byte short of a TiB would
    // round to 1024 GiB, so it moves up to "1.0 TiB". The last case is the largest value the type
    // can hold.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {30031872ull * 512, "14.3 GiB"},
        {100ull << 20, "100 MiB"},
        {976773168ull * 512, "466 GiB"},
        {(1ull << 40) - 1, "1.0 TiB"},
        {~0ull, "16.0 EiB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(ui::size_text(bytes), text) << bytes;
}

} // namespace
} // namespace quarrybin
