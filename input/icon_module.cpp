// The icon reader as a module of its own: the image classes behind a C entry point.

#include "input/icon_image.h"
#include "input/icon_module_abi.h"
#include "input/icon_shell.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstring>

namespace {

// Kept for the whole module, because the library's message handler is handed no context of its
// own; set_message_handler fills both before it installs the handler.
quarrybin_icon_message_fn message_fn = nullptr;
void* message_context = nullptr;

void forward_message(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (message_fn == nullptr) return;
    // These bytes live only until this call returns, so a receiver that keeps the message has to
    // copy it.
    const QByteArray bytes = text.toUtf8();
    message_fn(bytes.constData(), message_context);
}

bool copy_out(const std::vector<std::uint8_t>& image, unsigned char* out, std::size_t capacity,
              std::size_t* length) {
    // An empty image counts as a failure, and one larger than the buffer is refused whole rather
    // than cut. Either way `out` and `*length` stay as they were.
    if (image.empty() || image.size() > capacity) return false;
    std::memcpy(out, image.data(), image.size());
    *length = image.size();
    return true;
}

int icon_of(const char* path, unsigned char* out, std::size_t capacity, std::size_t* length,
            std::int64_t* start, std::int64_t* end) {
    const quarrybin::icon_found found = quarrybin::icon_image_of(path);
    if (!copy_out(found.image, out, capacity, length)) return 0;
    // A generic icon has no place in the file, so `*start` and `*end` are left unwritten with this
    // result.
    if (!found.range) return 2;
    *start = found.range->start;
    *end = found.range->end;
    return 1;
}

int resource_image(const char* name, unsigned char* out, std::size_t capacity,
                   std::size_t* length) {
    return copy_out(quarrybin::resource_icon_image(name), out, capacity, length) ? 1 : 0;
}

void set_message_handler(quarrybin_icon_message_fn fn, void* context) {
    message_fn = fn;
    message_context = context;
    // Installed even to drop everything: the library's own default writes to stderr.
    qInstallMessageHandler(forward_message);
}

// The largest form takes 126 + 128 * 256 + 32 * 256 = 41086 bytes, so a buffer of the stated
// capacity holds it.
static_assert(quarrybin::icon_image_bytes(quarrybin::max_icon_side, quarrybin::max_icon_side) <=
              QUARRYBIN_ICON_IMAGE_CAPACITY);

constexpr quarrybin_icon_module table{QUARRYBIN_ICON_MODULE_ABI, icon_of, resource_image,
                                      set_message_handler};

} // namespace

extern "C" __attribute__((visibility("default"))) const quarrybin_icon_module*
quarrybin_icon_module_entry() {
    return &table;
}
