/*
 * Carves one source file at a time: begin_file sets up the per-file state, next_block counts the
 * blocks down, commit_scanned turns each block's classified events into finds, and end_file
 * flushes and lets the input go. The serial path opens, fetches and classifies on the calling
 * thread, while the parallel path takes events from workers through parallel_file; both meet in
 * commit_scanned, so finds come out in file order either way. Starts seen in one block wait in
 * file_scan for an end in a later one. The input pointer, read position and countdown live in the
 * carver and scan_state, so two files cannot be committed at once.
 */
#include "engine/carver.h"

#include "engine/candidate_filter.h"
#include "platform/file_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrybin {

// The error callback reads source_path_ when it is called, not when it is made, so a read error is
// reported under the file being carved at that moment.
carver::carver(scan_state& state, run_view& view)
    : state_(state), view_(view), candidates_(new std::uint64_t[classify_scratch_words]()),
      read_errors_(
          [this](std::int64_t at, std::int64_t n) { view_.read_error(source_path_, at, n); }),
      output_(state, view) {}

// input_ is still set here only when a file was begun and not ended; the shared state must not
// keep a descriptor number whose input goes away with this object.
carver::~carver() {
    if (input_) state_.source = -1;
}

void carver::find(media_type kind, std::int64_t start, std::int64_t end, std::string_view infix,
                  std::string_view ext, std::span<const byte_range> pieces, item_number number) {
    // The resume position is the end of the block being committed, not the end of the item,
    // because read_pos_ was advanced before the block's events were taken.
    state_.resume_pos = read_pos_;
    output_.put({kind, infix, ext, start, end, pieces}, number);
}

// Copies the settings into rules_, which stays fixed while files are carved: a setter called later
// takes effect at the next carving.
void carver::prepare_rules() {
    rules_.wanted = state_.wanted;
    rules_.every_byte = method_ == scan_method::reference;
    rules_.extended = profile_ == recognition_profile::extended;
    rules_.filter = filter_;
    rules_.pairs = make_filter_tables(rules_.wanted, rules_.extended);
}

void carver::ripper_proc(const std::string& path) {
    ripper_proc(source_name{path, AT_FDCWD, path, {}});
}

void carver::ripper_proc(const source_name& file) {
    struct stat st {};
    // With one job the stat is skipped. A failed stat or anything but a regular file goes to the
    // workers, since st_size tells nothing useful there; a regular file of exactly the threshold,
    // 8 MiB by default, stays on this thread.
    const bool worth_workers =
        jobs_ > 1 && (::fstatat(file.dir, file.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
                      st.st_size > parallel_threshold_);
    if (worth_workers) {
        // A list of one: it refers to the caller's file, which outlives the carve_parallel call,
        // and `given` makes the second next() end the list.
        struct one_file : carve_list {
            const source_name& file;
            bool given = false;
            explicit one_file(const source_name& f) : file(f) {}
            bool next(source_name& out) override {
                if (given) return false;
                out = file;
                given = true;
                return true;
            }
        } source(file);
        carve_parallel(source);
        return;
    }
    prepare_rules();
    carve_serial(file);
}

// The committing side of a parallel carving: one file at a time, its blocks as the workers
// classified them, on this carver's own steps.
struct carver::parallel_file final : file_committer {
    explicit parallel_file(carver& owner) : c(owner) {}
    bool begin_file(const std::string& path, opened_input& in) override {
        fs = file_scan{};
        fetching = false;
        return c.begin_file(path, in, false);
    }
    // The scanning test must come first: next_block returns true for the last block while clearing
    // the flag, and a further call would take another block off the countdown.
    bool next_block() override { return c.state_.scanning && c.next_block(); }
    void commit_block(std::span<const byte_range> bad, const block_event* events, std::size_t count,
                      const walked_candidate* walks) override {
        c.commit_scanned(fs, bad, events, count, walks);
    }
    // The fetcher is attached on the first block the workers left and kept for the rest of the
    // file, so a file they classified completely never sets it up; end_file detaches it on the
    // same condition.
    void scan_block(std::int64_t j) override {
        if (!fetching) c.fetcher_.reset(c.input_, read_mode::read);
        fetching = true;
        c.scan_block(fs, c.fetcher_, j);
    }
    void end_file(const std::string& path) override {
        if (fetching) c.fetcher_.reset(nullptr);
        c.end_file(path, fs);
    }
    bool stop_requested() const override { return c.stop_requested(); }

    carver& c;
    file_scan fs;
    bool fetching = false; // blocks the workers left were read here
};

const descriptor_budget& carver::fit_descriptors() {
    // Workers keep files open ahead of the commit: as many descriptors as can be had.
    const std::size_t limit = jobs_ > 1 ? raise_descriptor_limit() : descriptor_limit();
    descriptors_ = budget_descriptors(limit, descriptors_open(), jobs_, item_writers());
    return descriptors_;
}

void carver::carve_parallel(carve_list& files) {
    if (descriptors_.limit == 0) fit_descriptors();
    // The worker set is kept from one carving to the next and made anew only when the number of
    // jobs has changed.
    if (!parallel_ || parallel_->jobs() != jobs_)
        parallel_ = std::make_unique<parallel_carve>(jobs_);
    // Must precede the carve call below, whose event_cap() reads rules_.extended and whose workers
    // are handed a pointer to rules_.
    prepare_rules();
    parallel_file committer(*this);
    parallel_->carve(files,
                     {&rules_, stop_, input_reader_, event_cap(), read_mode_, descriptors_.files},
                     committer);
}

void carver::carve_files(carve_list& files) {
    if (jobs_ > 1) {
        carve_parallel(files);
        return;
    }
    prepare_rules();
    source_name file;
    while (files.next(file)) {
        files.before_carve(file);
        carve_serial(file);
        files.after_carve(file);
    }
}

// Returns true once the file's state is ready, and end_file must then follow; on false the callers
// go no further with the file. `take` says whether this carver becomes the owner of the opened
// input or only borrows it.
bool carver::begin_file(const std::string& path, opened_input& in, bool take) {
    if (!refusal(state_).empty()) {
        // Never write below an empty root: that would land in the file-system root.
        view_.show_error(error_no_output, path);
        return false;
    }
    state_.scanning = true;
    if (!in.opened) {
        state_.scanning = false;
        view_.show_error(error_open_file, path);
        return false;
    }
    // Items written to the disk being carved would overwrite the very sectors being searched.
    if (in.device && folder_on_device(state_.out_path, in.rdev)) {
        // Workers may still be reading a file they opened: they let it go when they are done.
        if (take) in.source.reset();
        state_.scanning = false;
        view_.show_error(error_output_on_device, path);
        return false;
    }
    // Workers still read a file they opened while it is committed: it stays theirs.
    if (take) own_input_ = std::move(in.source);
    // Null when a worker opened the file and closed it again after finding nothing in it; the
    // blocks are then still counted down, with -1 as the descriptor.
    input_ = take ? own_input_.get() : in.source.get();
    state_.source = input_ ? input_->fd() : -1;
    source_path_ = path;
    source_id_ = in.id;
    view_.set_status(path);
    source_size_ = in.size;
    state_.bytes_left = source_size_;
    view_.step_progress(source_size_);
    read_pos_ = 0;
    // The seam bytes are remembered by offset alone, so without this an equal offset in the new
    // file would be judged on the previous file's bytes.
    seam_at_ = -1;
    const copy_source copy =
        input_ ? copy_source{state_.source, &input_->reader(), input_->is_device()} : copy_source{};
    output_.begin_source(
        {source_path_,
         copy,
         source_size_,
         {static_cast<dev_t>(source_id_.first), static_cast<ino_t>(source_id_.second)},
         &read_errors_});
    walk_source_.reset(input_);
    splits_.reset(input_);
    records_.reset();
    indirect_.reset();
    ext_files_.reset();
    ntfs_files_.reset();
    read_errors_.start();
    return true;
}

// A file of two and a half blocks leaves 1.5, 0.5 and then -0.5 blocks; adding one block back
// gives the last length, 0.5. An exact multiple ends at zero with a full last block, and an empty
// file yields one block of length zero.
bool carver::next_block() {
    view_.pump_events();
    if (stop_requested()) {
        state_.scanning = false;
        return false;
    }
    state_.bytes_left -= block_size;
    if (state_.bytes_left > 0) {
        state_.block_len = block_size;
    } else {
        state_.block_len = state_.bytes_left + block_size;
        state_.scanning = false;
    }
    return true;
}

void carver::end_file(const std::string& path, file_scan& fs) {
    // Held items ending at or before the file's end have no later block to release them, so they
    // are written now, while the input is still open.
    write_unchecked(fs, source_size_);
    output_.settle();
    read_errors_.finish();
    // Another program may cut a file while it is carved: what lay past the cut was scanned as
    // zeros, and the items that crossed it were not kept.
    struct stat st {};
    if (input_ && !input_->is_device() && ::fstat(state_.source, &st) == 0 &&
        (output_.source_ended() || st.st_size < source_size_))
        view_.show_failure(std::string(error_input_shrank) + path + ", " +
                           std::to_string(std::min<std::int64_t>(st.st_size, source_size_)) +
                           " bytes read of " + std::to_string(source_size_));
    // The walk source and split finder point at the input, so they are detached before it is
    // released; own_input_ goes last, and is already empty when the workers own the file.
    walk_source_.reset(nullptr);
    splits_.reset(nullptr);
    output_.end_source(path);
    state_.source = -1;
    input_ = nullptr;
    own_input_.reset();
}

void carver::carve_serial(const source_name& file) {
    // The refusal comes before the file is touched.
    opened_input in;
    // When the run is refused, `in` stays unopened and begin_file, which makes the same test
    // first, reports the refusal rather than an open error.
    if (refusal(state_).empty()) in = open_input(file.dir, file.name, *input_reader_);
    if (!begin_file(file.path, in, true)) return;
    fetcher_.reset(input_, read_mode_);
    file_scan fs;
    for (std::int64_t j = 0; state_.scanning && next_block(); ++j)
        scan_block(fs, fetcher_, j);
    // Read errors the fetcher still holds must be collected before it is reset, and noted before
    // end_file finishes the error log.
    std::vector<byte_range> late;
    fetcher_.collect_late(late);
    read_errors_.note(late);
    fetcher_.reset(nullptr);
    end_file(file.path, fs);
}

void carver::scan_block(file_scan& fs, block_fetcher& fetcher, std::int64_t j) {
    const block_view block = fetcher.block(j);
    state_.block_buffer = block.data;
    // Bytes from this block's start to the end of the file. In the first block of a 2.5-block file
    // that is 1.5 left plus 1; in the last, bytes_left is zero or less and the block's own length
    // is the answer.
    const std::int64_t rest =
        state_.bytes_left > 0 ? state_.bytes_left + state_.block_len : state_.block_len;
    events_.clear();
    classify_block(rules_, block, rest, candidates_.get(), events_);
    commit_scanned(fs, block.bad, events_.data(), events_.size());
}

void carver::commit_scanned(file_scan& fs, std::span<const byte_range> bad,
                            const block_event* events, std::size_t count,
                            const walked_candidate* ahead) {
    read_errors_.note(bad);
    // Advanced before the commit: commit_block subtracts block_len to get the block's base offset,
    // and find records this position as the place to resume.
    read_pos_ += state_.block_len;
    read_errors_.examined(read_pos_);
    commit_block(fs, events, count, ahead);
    output_.settle();
    view_.block_scanned(state_.block_len);
}

void carver::commit_block(file_scan& fs, const block_event* events, std::size_t count,
                          const walked_candidate* ahead) {
    if (rules_.extended) {
        commit_extended_block(fs, events, count, ahead);
        return;
    }
    // Event indexes count from the block's start; adding the base makes file offsets, which let a
    // start kept in `fs` pair with an end several blocks on.
    const std::int64_t base = read_pos_ - state_.block_len;
    for (std::size_t n = 0; n < count; ++n) {
        const block_event& e = events[n];
        const std::int64_t k = base + e.index;
        switch (e.kind) {
        case block_event_kind::tga_header:
            // A newer header replaces one still open, so a footer closes the nearest header before
            // it. GIF and PNG starts behave the same way.
            fs.tga_start = k;
            fs.tga_open = true;
            break;
        case block_event_kind::gif_trailer:
            if (fs.gif_open) {
                find(media_type::gif, fs.gif_start, k + 1, "", ".gif");
                fs.gif_open = false;
            }
            break;
        case block_event_kind::bmp:
            find(media_type::bmp, k, k + e.size, "", ".bmp");
            break;
        case block_event_kind::swf:
            find(media_type::swf, k, k + e.size, "", ".swf");
            break;
        case block_event_kind::gif_header:
            fs.gif_start = k;
            fs.gif_open = true;
            break;
        case block_event_kind::png_end:
            if (fs.png_open) {
                fs.png_open = false;
                find(media_type::png, fs.png_start, k + 8, "", ".png");
            }
            break;
        // The RIFF size field leaves out the eight bytes of tag and size before it, so a size of
        // 1000 at offset 0 ends at 1008. The BMP and SWF sizes above are used as whole lengths.
        case block_event_kind::riff: {
            const auto kind = static_cast<media_type>(e.detail);
            find(kind, k, k + 8 + std::int64_t{e.size}, "", info_of(kind).extension);
            break;
        }
        case block_event_kind::tga_footer:
            if (fs.tga_open) {
                fs.tga_open = false;
                // End offsets are exclusive: 18 is the length of the TGA footer's signature with
                // its closing dot and zero byte.
                find(media_type::tga, fs.tga_start, k + 18, "", ".tga");
            }
            break;
        case block_event_kind::png_header:
            fs.png_start = k;
            fs.png_open = true;
            break;
        case block_event_kind::flic:
            // The event sits on the second byte of the type field, at offset 5 of the header after
            // the four-byte size. An event at 105 with size 5000 gives the item 100 to 5100.
            find(media_type::flic, k - 5, k - 5 + e.size, "", e.detail ? ".fli" : ".flc");
            break;
        case block_event_kind::jpeg_start:
            // A start inside an open JPEG is taken for its thumbnail. Starts at 100 and 300 with
            // end markers at 500 and 900 give the thumbnail 300 to 502, then the image 100 to 902.
            // One outer start is held, so a third start in a row replaces it with the second.
            if (fs.jpeg_open) {
                fs.jpeg_outer_start = fs.jpeg_start;
                fs.jpeg_thumbnail = true;
            } else {
                fs.jpeg_open = true;
            }
            // The event is on the second byte of the start marker, hence the step back; the end
            // event is on the first byte of its marker, hence k + 2 there.
            fs.jpeg_start = k - 1;
            break;
        case block_event_kind::extended:
            commit_extended(fs, e.detail, k, nullptr);
            break;
        case block_event_kind::jpeg_end:
            if (fs.jpeg_open) {
                fs.jpeg_open = false;
                if (fs.jpeg_thumbnail) {
                    // A thumbnail is written under the number of the image around it, which is
                    // counted when it ends, and is not counted itself.
                    find(media_type::jpeg, fs.jpeg_start, k + 2, "tn", ".jpg", {},
                         item_number::as_next);
                    // Reopens the outer image, which the end marker just handled did not close, so
                    // that the next end marker completes it.
                    fs.jpeg_open = true;
                    fs.jpeg_start = fs.jpeg_outer_start;
                    fs.jpeg_thumbnail = false;
                } else {
                    find(media_type::jpeg, fs.jpeg_start, k + 2, "", ".jpg");
                }
            }
            break;
        }
    }
}

} // namespace quarrybin
