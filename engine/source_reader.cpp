#include "engine/source_reader.h"

#include <algorithm>
#include <cstring>

namespace quarrybin {

source_reader::source_reader() : storage_(new std::uint8_t[piece * pieces]) {}

void source_reader::reset(const input_source* source) {
    reset(source, 0, 0);
    read_left_ = read_floor + read_factor * size();
    inflate_left_ = inflate_floor + inflate_factor * size();
}

void source_reader::reset(const input_source* source, std::int64_t read_budget,
                          std::int64_t inflate_budget) {
    source_ = source;
    slots_ = {};
    read_left_ = read_budget;
    inflate_left_ = inflate_budget;
    cut_off_ = false;
}

bool source_reader::allow(std::int64_t& left, std::int64_t n) {
    if (!cut_off_ && (n > left || (stop_ != nullptr && stop_->load(std::memory_order_relaxed))))
        cut_off_ = true;
    if (cut_off_) return false;
    left -= n;
    return true;
}

bool source_reader::inflate(std::int64_t n) {
    if (!allow(inflate_left_, n)) return false;
    inflated_ += n;
    return true;
}

bool source_reader::holds(std::int64_t offset) const {
    const std::int64_t at = offset - offset % static_cast<std::int64_t>(piece);
    return std::any_of(slots_.begin(), slots_.end(),
                       [at](const slot& s) { return s.offset == at; });
}

const std::uint8_t* source_reader::piece_at(std::int64_t offset, std::size_t& len) {
    const std::int64_t at = offset - offset % static_cast<std::int64_t>(piece);
    slot* victim = &slots_[0];
    for (auto& s : slots_) {
        if (s.offset == at) {
            s.used = ++clock_;
            ++hits_;
            len = s.len;
            return storage_.get() + (&s - slots_.data()) * piece;
        }
        if (s.used < victim->used) victim = &s;
    }
    std::uint8_t* into = storage_.get() + (victim - slots_.data()) * piece;
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(piece), source_->size() - at));
    unreadable_.clear();
    // Bytes past a file that got shorter read as zero, as in the scan.
    source_->read(at, into, want, unreadable_);
    victim->offset = at;
    victim->len = want;
    victim->used = ++clock_;
    ++loads_;
    len = want;
    return into;
}

std::size_t source_reader::read(std::int64_t offset, std::uint8_t* out, std::size_t n) {
    return read(offset, out, n, false);
}

std::size_t source_reader::read(std::int64_t offset, std::uint8_t* out, std::size_t n, bool apart) {
    if (source_ == nullptr || offset < 0 || offset >= source_->size()) return 0;
    n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(n), source_->size() - offset));
    if (!allow(read_left_, static_cast<std::int64_t>(n))) return 0;
    bytes_ += static_cast<std::int64_t>(n);
    // A long read that starts in no piece held goes to the source as it is: the pieces serve
    // the walks' many short reads near each other, and would only copy a long one twice, or
    // load a whole piece for a few KiB at another cluster (a join's probes).
    if ((apart || n >= direct_read) && !holds(offset)) {
        unreadable_.clear();
        source_->read(offset, out, n, unreadable_);
        ++loads_;
        return n;
    }
    std::size_t done = 0;
    while (done < n) {
        std::size_t len = 0;
        const std::uint8_t* p = piece_at(offset, len);
        const auto within = static_cast<std::size_t>(offset % static_cast<std::int64_t>(piece));
        const std::size_t take = std::min(n - done, len - within);
        std::memcpy(out + done, p + within, take);
        done += take;
        offset += static_cast<std::int64_t>(take);
    }
    return done;
}

} // namespace quarrybin
