#include "input/icon_module_client.h"

#include "input/icon_module_abi.h"

#include <dlfcn.h>

namespace quarrybin {

module_icon_reader::module_icon_reader(std::vector<std::string> candidates, message_sink sink)
    : candidates_(std::move(candidates)), sink_(std::move(sink)) {}

bool module_icon_reader::available() {
    if (tried_) return module_ != nullptr;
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
    module_->set_message_handler(&module_icon_reader::on_message, this);
    buffer_.resize(QUARRYBIN_ICON_IMAGE_CAPACITY);
    return true;
}

void module_icon_reader::on_message(const char* message, void* context) {
    auto* self = static_cast<module_icon_reader*>(context);
    if (self->sink_) self->sink_(message, self->reading_);
}

std::vector<std::uint8_t> module_icon_reader::resource_image(std::string_view name) {
    if (!available()) return {};
    reading_ = std::string(name);
    std::size_t length = 0;
    std::vector<std::uint8_t> out;
    if (module_->resource_image(reading_.c_str(), buffer_.data(), buffer_.size(), &length) != 0)
        out.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    reading_.clear();
    return out;
}

icon_found module_icon_reader::icon_of(const std::string& path) {
    icon_found out;
    if (!available()) return out;
    reading_ = path;
    std::size_t length = 0;
    std::int64_t start = 0, end = 0;
    const int got =
        module_->icon_of(path.c_str(), buffer_.data(), buffer_.size(), &length, &start, &end);
    reading_.clear();
    if (got == 0) return out;
    out.image.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    if (got == 1) out.range = byte_range{start, end};
    return out;
}

} // namespace quarrybin
