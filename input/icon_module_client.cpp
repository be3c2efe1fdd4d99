/*
 * Loads the icon module on first use and turns its C calls into the reader's own types. Both read
 * calls go through available(), which opens the module once and remembers the outcome, then have
 * the module fill the shared buffer_ and copy out the bytes it reports. Messages reach the sink by
 * two ways, the module's handler and the text caught from stderr, and both are labelled with
 * reading_, which therefore stays set until the caught text has been passed on. One object serves
 * one call at a time.
 */
#include "input/icon_module_client.h"

#include "input/icon_module_abi.h"

#include <cstdio>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quarrybin {
namespace {

// Catches what is written to stderr while it lives. The image library's decoder reports some
// faults with a plain write to stderr, past any message handler; those are taken here and
// handed on as messages about the file being read.
class stderr_capture {
public:
    stderr_capture() {
        // Text buffered before the capture still belongs to the real stderr, so it is pushed out
        // first.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        sink_ = ::memfd_create("quarrybin-stderr", MFD_CLOEXEC);
        // If a step fails, whatever was opened is given back and the capture does nothing: take()
        // then returns an empty string.
        if (saved_ < 0 || sink_ < 0 || ::dup2(sink_, STDERR_FILENO) < 0) restore();
    }
    ~stderr_capture() { restore(); }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;

    // Puts stderr back and returns what was written meanwhile.
    std::string take() {
        std::string text;
        if (sink_ < 0) return text;
        std::fflush(stderr);
        char buf[4096];
        // The sink shares its file position with stderr, which stands at the end after writing, so
        // the text is read by explicit offset from 0.
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(sink_, buf, sizeof buf, at);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        restore();
        return text;
    }

private:
    // Runs from take() and again from the destructor; the descriptors are set to -1 so that the
    // second run does nothing.
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        if (sink_ >= 0) {
            ::close(sink_);
            sink_ = -1;
        }
    }

    int saved_ = -1;
    int sink_ = -1;
};

} // namespace

module_icon_reader::module_icon_reader(std::vector<std::string> candidates, message_sink sink)
    : candidates_(std::move(candidates)), sink_(std::move(sink)) {}

bool module_icon_reader::available() {
    if (tried_) return module_ != nullptr;
    // Set before trying, so that a failed load is not repeated for each file; failure_ keeps the
    // reasons.
    tried_ = true;
    std::string reasons;
    for (const auto& path : candidates_) {
        // Never closed: the image library does not take being unloaded well, and the
        // process ends soon enough.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            if (!reasons.empty()) reasons += "; ";
            const char* why = ::dlerror();
            reasons += why ? why : path;
            continue;
        }
        const auto entry = reinterpret_cast<quarrybin_icon_module_fn>(
            ::dlsym(handle, QUARRYBIN_ICON_MODULE_ENTRY));
        const quarrybin_icon_module* module = entry ? entry() : nullptr;
        // The number is compared before any function of the table is called, since another number
        // may mean another layout.
        if (module == nullptr || module->abi != QUARRYBIN_ICON_MODULE_ABI) {
            if (!reasons.empty()) reasons += "; ";
            reasons += path + ": not an icon reader of this version";
            continue;
        }
        module_ = module;
        break;
    }
    if (module_ == nullptr) {
        failure_ = "Cannot load the icon reader " + std::string(icon_module_name);
        if (!reasons.empty()) failure_ += " (" + reasons + ")";
        return false;
    }
    // The module keeps `this` as the message context, so the reader must stay at its address while
    // messages can still arrive.
    module_->set_message_handler(&module_icon_reader::on_message, this);
    buffer_.resize(QUARRYBIN_ICON_IMAGE_CAPACITY);
    return true;
}

void module_icon_reader::on_message(const char* message, void* context) {
    auto* self = static_cast<module_icon_reader*>(context);
    if (self->sink_) self->sink_(message, self->reading_);
}

void module_icon_reader::pass_on(const std::string& written) {
    std::size_t from = 0;
    while (from < written.size()) {
        std::size_t to = written.find('\n', from);
        if (to == std::string::npos) to = written.size();
        // Empty lines are skipped and a last line without a newline still counts: "a\n\nb" gives
        // "a" and "b".
        if (to > from) on_message(written.substr(from, to - from).c_str(), this);
        from = to + 1;
    }
}

std::vector<std::uint8_t> module_icon_reader::resource_image(std::string_view name) {
    if (!available()) return {};
    // Also supplies the terminating null that the C call needs and a string_view does not promise.
    reading_ = std::string(name);
    std::size_t length = 0;
    std::vector<std::uint8_t> out;
    stderr_capture written;
    if (module_->resource_image(reading_.c_str(), buffer_.data(), buffer_.size(), &length) != 0)
        out.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    pass_on(written.take());
    reading_.clear();
    return out;
}

icon_found module_icon_reader::icon_of(const std::string& path) {
    icon_found out;
    if (!available()) return out;
    reading_ = path;
    std::size_t length = 0;
    std::int64_t start = 0, end = 0;
    stderr_capture written;
    const int got =
        module_->icon_of(path.c_str(), buffer_.data(), buffer_.size(), &length, &start, &end);
    // take() puts stderr back before the sink runs, so what the sink prints for these lines goes
    // to the real stderr.
    pass_on(written.take());
    reading_.clear();
    if (got == 0) return out;
    out.image.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    // Only result 1 has filled start and end; for a generic icon the range stays empty.
    if (got == 1) out.range = image_range{start, end};
    return out;
}

} // namespace quarrybin
