// The extended profile: at each candidate, the rows of the format table whose signature holds
// walk the item's real structure through the file; a walk that holds is an item. Numbering,
// counting, folders and the log are the classic ones.
#include "engine/carver.h"
#include "engine/formats/registry.h"

namespace quarrybin {

void carver::commit_extended(file_scan& fs, std::size_t index, std::int64_t k) {
    const formats::format_row& row = formats::extended_rows()[index];
    const std::int64_t start = k + row.start_delta;
    std::int64_t& covered = fs.covered_end[index_of(row.kind)];
    // The signature held where the block was classified.
    if (start < 0 || start < covered) return;
    const formats::walk_result r = row.walk(walk_source_, start);
    if (r.outcome != formats::verdict::item || r.end <= start || r.end > source_size_) return;
    if (r.verified) covered = r.end;
    find(fs, row.kind, start, r.end, "", r.ext);
    if (row.kind == media_type::jpeg && r.inner_start >= start && r.inner_end > r.inner_start &&
        r.inner_end <= r.end) {
        // The EXIF thumbnail goes beside its photo under the photo's number, uncounted.
        pr_dir(info_of(media_type::jpeg).subfolder);
        state_.resume_pos = read_pos_;
        save_file(state_.found_of(media_type::jpeg), "tn", ".jpg", r.inner_start, r.inner_end);
    }
}

} // namespace quarrybin
