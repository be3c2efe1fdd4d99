#pragma once
// Files of NTFS volumes in the input, by their file records. A file whose data is not one run
// of clusters has its runs listed in its record (the data attribute's run list), which NTFS
// keeps when the file is deleted: an item that starts on such a file's first cluster is
// walked on the file's own bytes, and written from their pieces, wherever its runs lie (the
// second before the first, or far from it). Files whose run list continues in an attribute
// list are not followed.

#include "engine/formats/format.h"
#include "platform/input_read.h"

#include <cstdint>
#include <vector>

namespace quarrybin {

class ntfs_files {
public:
    // Files whose data is not one run, kept at most.
    static constexpr std::size_t max_files = std::size_t{1} << 18;

    // Forgets the volumes: a new input.
    void reset() { loaded_ = false; }
    // The pieces of the input that make the file whose data begins at `start`, in order, up to
    // its size; false when no file that is not one run begins there. Reads the volumes' file
    // record tables the first time.
    bool file_at(formats::source_bytes& src, std::int64_t start, std::vector<byte_range>& out);

private:
    struct volume {
        std::int64_t origin;  // offset of the volume in the input
        std::int64_t cluster; // its cluster size
        std::int64_t clusters;
        std::int64_t record; // its file record size
    };
    struct file {
        std::int64_t first;  // input offset of its data's first cluster
        std::int64_t record; // input offset of its file record
        std::uint32_t vol;   // index in volumes_
    };
    void load(formats::source_bytes& src);
    void load_volume(formats::source_bytes& src, std::int64_t origin);
    bool loaded_ = false;
    std::vector<volume> volumes_;
    std::vector<file> files_; // by `first`
};

} // namespace quarrybin
