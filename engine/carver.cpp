#include "engine/carver.h"

#include "engine/candidate_filter.h"
#include "platform/file_copy.h"

#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrybin {
namespace {

constexpr std::size_t copy_chunk = std::size_t{1} << 20;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

std::string join_path(std::string_view folder, std::string_view rest) {
    std::string out(folder);
    if (!out.empty() && out.back() == '/' && !rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    out += rest;
    return out;
}

carver::carver(scan_state& state, run_view& view)
    : state_(state), view_(view), copy_buffer_(new std::uint8_t[copy_chunk]),
      candidates_(new std::uint64_t[candidate_words]()) {}

carver::~carver() {
    if (input_) state_.source = -1;
}

std::string carver::refusal(const scan_state& state) {
    if (state.out_path.empty()) return std::string(error_no_output);
    return {};
}

void carver::pr_dir(std::string_view subfolder) {
    if (state_.out_path.size() > 1 && state_.out_path.back() == '/') state_.out_path.pop_back();
    state_.type_dir = join_path(state_.out_path, subfolder);
    type_subfolder_ = subfolder;
    // A folder that cannot be made shows up as the item write's failure.
    type_fd_ = tree_.folder(state_.out_path, subfolder);
}

int carver::create_item(std::string_view leaf) {
    const std::string name(leaf);
    const std::pair<dev_t, ino_t> keep{static_cast<dev_t>(source_id_.first),
                                       static_cast<ino_t>(source_id_.second)};
    int fd = type_fd_ >= 0 ? output_tree::create(type_fd_, name.c_str(), keep) : -1;
    if (fd < 0 && (type_fd_ < 0 || errno == ENOENT)) {
        // The kept folder may have been removed or replaced meanwhile: look once more.
        tree_.forget();
        type_fd_ = tree_.folder(state_.out_path, type_subfolder_);
        if (type_fd_ >= 0) fd = output_tree::create(type_fd_, name.c_str(), keep);
    }
    return fd;
}

void carver::remove_item(std::string_view leaf) {
    if (type_fd_ >= 0) ::unlinkat(type_fd_, std::string(leaf).c_str(), 0);
}

carver::copy_outcome carver::copy_item(std::string_view leaf, std::int64_t start,
                                       std::int64_t end) {
    const int out = create_item(leaf);
    if (out < 0) return copy_outcome::failed;
    copy_unreadable_.clear();
    bool ok = copy_range({state_.source, &input_->reader(), input_->is_device()}, start,
                         end - start, out, copy_buffer_.get(), copy_chunk, copy_unreadable_, stop_);
    if (::close(out) != 0) ok = false;
    if (!ok && stop_requested()) {
        // An interrupted copy leaves nothing behind under the item's name.
        remove_item(leaf);
        return copy_outcome::stopped;
    }
    note_copy_errors(start, end);
    return ok ? copy_outcome::done : copy_outcome::failed;
}

void carver::save_file(std::int64_t number, std::string_view infix, std::string_view ext,
                       std::int64_t start, std::int64_t end) {
    std::string leaf = std::to_string(number);
    leaf += infix;
    leaf += ext;
    const std::string name = state_.type_dir + leaf;
    // Copies go by offset, so the scan's own read position (resume_pos) is never disturbed.
    item_damaged_ = false;
    const copy_outcome done = write_items_ ? copy_item(leaf, start, end) : copy_outcome::done;
    if (done == copy_outcome::done)
        view_.item_written(
            item_record{writing_kind_, name, source_path_, start, end, item_damaged_});
    else if (done == copy_outcome::failed)
        view_.show_error(error_write_file, name);
}

void carver::find(file_scan& fs, media_type kind, std::int64_t start, std::int64_t end,
                  std::string_view infix, std::string_view ext) {
    pr_dir(info_of(kind).subfolder);
    ++state_.found_of(kind);
    if (kind != media_type::swf) ++fs.file_finds;
    state_.resume_pos = read_pos_;
    writing_kind_ = kind;
    save_file(state_.found_of(kind), infix, ext, start, end);
}

void carver::ripper_proc(const std::string& path) {
    if (!refusal(state_).empty()) {
        // Never write below an empty root: that would land in the file-system root.
        view_.show_error(error_no_output, path);
        return;
    }
    state_.scanning = true;
    input_ = input_source::open(path, *input_reader_);
    if (!input_) {
        state_.scanning = false;
        view_.show_error(error_open_file, path);
        return;
    }
    // Items written to the disk being carved would overwrite the very sectors being searched.
    if (input_->is_device() && folder_on_device(state_.out_path, input_->device_number())) {
        input_.reset();
        state_.scanning = false;
        view_.show_error(error_output_on_device, path);
        return;
    }
    const int fd = input_->fd();
    state_.source = fd;
    source_path_ = path;
    source_id_ = {input_->st_dev(), input_->st_ino()};
    view_.set_status(path);
    source_size_ = input_->size();
    state_.bytes_left = source_size_;
    view_.step_progress(source_size_);
    read_pos_ = 0;
    fetcher_.reset(input_.get(), read_mode_);
    walk_source_.reset(input_.get());
    read_errors_ = std::make_unique<read_error_log>(
        [this](std::int64_t at, std::int64_t n) { view_.read_error(source_path_, at, n); });

    file_scan fs;
    std::int64_t j = 0;
    while (state_.scanning) {
        view_.pump_events();
        if (stop_requested()) {
            state_.scanning = false;
            break;
        }
        state_.bytes_left -= block_size;
        if (state_.bytes_left > 0) {
            state_.block_len = block_size;
        } else {
            state_.block_len = state_.bytes_left + block_size;
            state_.scanning = false;
        }
        const block_view block = fetcher_.block(j++);
        read_errors_->note(block.bad);
        state_.block_buffer = block.data;
        read_pos_ += state_.block_len;
        read_errors_->examined(read_pos_);
        scan_block(fs, block);
        view_.block_scanned(state_.block_len);
    }
    std::vector<byte_range> late;
    fetcher_.collect_late(late);
    read_errors_->note(late);
    read_errors_->finish();
    fetcher_.reset(nullptr);
    walk_source_.reset(nullptr);
    write_log_line(path, fs);
    state_.source = -1;
    read_errors_.reset();
    input_.reset();
}

void carver::note_copy_errors(std::int64_t start, std::int64_t end) {
    if (copy_unreadable_.empty()) return;
    item_damaged_ = true;
    read_errors_->note(copy_unreadable_);
    read_errors_->before_item(start, end);
}

void carver::visit(file_scan& fs, const block_context& ctx, std::int64_t i) {
    if (profile_ == recognition_profile::extended)
        dispatch_extended(fs, ctx, i);
    else
        dispatch(fs, ctx, i);
}

void carver::scan_block(file_scan& fs, const block_view& block) {
    const block_context ctx{block, state_.block_len, read_pos_ - state_.block_len,
                            state_.bytes_left > 0 ? state_.bytes_left + state_.block_len
                                                  : state_.block_len};
    if (ctx.len == 0) return;
    if (method_ == scan_method::reference) {
        for (std::int64_t i = 0; i < ctx.len; ++i)
            visit(fs, ctx, i);
        return;
    }
    const auto len = static_cast<std::size_t>(ctx.len);
    std::uint64_t* masks = candidates_.get();
    find_candidates_with(filter_, block.data, len, masks);
    const std::size_t words = (len + 63) / 64;
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t m = masks[w]; m != 0; m &= m - 1)
            visit(fs, ctx,
                  static_cast<std::int64_t>(w * 64 + static_cast<unsigned>(std::countr_zero(m))));
    }
}

void carver::dispatch(file_scan& fs, const block_context& ctx, std::int64_t i) {
    const std::uint8_t* b = ctx.view.at(i);
    const std::int64_t k = ctx.base + i;
    const std::int64_t rest = ctx.rest_base - i;
    const std::int64_t room = ctx.len - 1 - i; // bytes after the dispatched one in the block
    const auto fits = [](std::uint32_t length, std::int64_t available) {
        return length != 0 && static_cast<std::int64_t>(length) <= available;
    };
    switch (b[0]) {
    case 0x00:
    case 0x01: // TGA header
        if ((b[1] == 0x00 || b[1] == 0x0F || b[1] == 0x10 || b[1] == 0x18 || b[1] == 0x20) &&
            (b[2] <= 0x03 || b[2] == 0x09 || b[2] == 0x10 || b[2] == 0x11) &&
            (b[16] == 0x08 || b[16] == 0x10 || b[16] == 0x18 || b[16] == 0x20) &&
            state_.wants(media_type::tga)) {
            fs.tga_start = k;
            fs.tga_open = true;
        }
        break;
    case 0x3B: // GIF trailer
        if (b[-1] == 0x00 && fs.gif_open) {
            find(fs, media_type::gif, fs.gif_start, k + 1, "", ".gif");
            fs.gif_open = false;
        }
        break;
    case 0x42: // BMP
        if (b[1] == 0x4D && b[14] == 0x28 && b[30] <= 0x03 && state_.wants(media_type::bmp) &&
            room >= 6) {
            const std::uint32_t size = le32(b + 2);
            if (fits(size, rest)) find(fs, media_type::bmp, k, k + size, "", ".bmp");
        }
        break;
    case 0x46: // SWF
        if (b[1] == 0x57 && b[2] == 0x53 && state_.wants(media_type::swf) && room >= 7) {
            const std::uint32_t size = le32(b + 4);
            if (fits(size, rest)) find(fs, media_type::swf, k, k + size, "", ".swf");
        }
        break;
    case 0x47: // GIF header
        if (b[1] == 0x49 && b[2] == 0x46 && b[3] == 0x38 && state_.wants(media_type::gif)) {
            fs.gif_start = k;
            fs.gif_open = true;
        }
        break;
    case 0x49: // PNG end chunk
        if (b[1] == 0x45 && b[2] == 0x4E && b[3] == 0x44 && fs.png_open) {
            fs.png_open = false;
            find(fs, media_type::png, fs.png_start, k + 8, "", ".png");
        }
        break;
    case 0x52: // RIFF
        if (b[1] == 0x49 && b[2] == 0x46 && b[3] == 0x46 && room >= 8) {
            const std::uint32_t size = le32(b + 4);
            // 8 + size cannot wrap: it is computed in 64 bits.
            const std::int64_t length = std::int64_t{8} + size;
            if (size == 0 || length > rest) break;
            const bool avi = b[8] == 'A' && b[9] == 'V' && b[10] == 'I';
            const bool ani = b[8] == 'A' && b[9] == 'C' && b[10] == 'O' && b[11] == 'N';
            const bool wav = b[8] == 'W' && b[9] == 'A' && b[10] == 'V' && b[11] == 'E';
            if (avi && state_.wants(media_type::avi))
                find(fs, media_type::avi, k, k + length, "", ".avi");
            else if (ani && state_.wants(media_type::ani))
                find(fs, media_type::ani, k, k + length, "", ".ani");
            else if (wav && state_.wants(media_type::wav))
                find(fs, media_type::wav, k, k + length, "", ".wav");
        }
        break;
    case 0x54: // TGA footer
        if (b[1] == 0x52 && b[2] == 0x55 && b[3] == 0x45 && b[4] == 0x56 && b[5] == 0x49 &&
            b[6] == 0x53 && b[7] == 0x49 && b[8] == 0x4F && b[9] == 0x4E && fs.tga_open) {
            fs.tga_open = false;
            find(fs, media_type::tga, fs.tga_start, k + 18, "", ".tga");
        }
        break;
    case 0x89: // PNG signature
        if (b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47 && b[4] == 0x0D && b[5] == 0x0A &&
            b[6] == 0x1A && b[7] == 0x0A && state_.wants(media_type::png)) {
            fs.png_start = k;
            fs.png_open = true;
        }
        break;
    case 0xAF: // FLI/FLC: the high byte of the type number
        if ((b[-1] == 0x11 || b[-1] == 0x12 || b[-1] == 0x44 || b[-1] == 0x30) && b[6] == 0x00 &&
            b[7] == 0x08 && b[8] == 0x00 && b[9] == 0x03 && state_.wants(media_type::flic) &&
            i >= 5 && room >= 6) {
            const std::uint32_t size = le32(b - 5);
            if (fits(size, rest + 5))
                find(fs, media_type::flic, k - 5, k - 5 + size, "",
                     b[-1] == 0x11 ? ".fli" : ".flc");
        }
        break;
    case 0xD8: // JPEG start of image followed by APP0
        if (b[-1] == 0xFF && b[1] == 0xFF && b[2] == 0xE0 && state_.wants(media_type::jpeg)) {
            if (fs.jpeg_open) {
                fs.jpeg_outer_start = fs.jpeg_start;
                fs.jpeg_thumbnail = true;
            } else {
                fs.jpeg_open = true;
            }
            fs.jpeg_start = k - 1;
        }
        break;
    case 0xFF: // JPEG end of image
        if (b[1] == 0xD9 && fs.jpeg_open) {
            fs.jpeg_open = false;
            find(fs, media_type::jpeg, fs.jpeg_start, k + 2, fs.jpeg_thumbnail ? "tn" : "", ".jpg");
            if (fs.jpeg_thumbnail) {
                // A thumbnail is written under the enclosing image's number and not counted.
                fs.jpeg_open = true;
                fs.jpeg_start = fs.jpeg_outer_start;
                --state_.found_of(media_type::jpeg);
                --fs.file_finds;
                fs.jpeg_thumbnail = false;
            }
        }
        break;
    default:
        break;
    }
}

void carver::write_log_line(const std::string& path, const file_scan& fs) {
    if (fs.file_finds <= 0 || !view_.show_statistic()) return;
    const std::size_t cut = path.rfind('/');
    const std::size_t split = cut == std::string::npos ? 0 : cut + 1;
    const std::string folder = path.substr(0, split);
    if (folder != state_.last_log_dir) {
        view_.append_log(folder);
        state_.last_log_dir = folder;
    }
    view_.append_log("   " + path.substr(split) + " - " + std::to_string(fs.file_finds) +
                     " resource ");
}

} // namespace quarrybin
