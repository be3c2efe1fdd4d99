#pragma once
// The one entry point of the icon reader module (quarrybin-icons.so), in C so that nothing
// of the C++ library's or Qt's ABI crosses it. The module decodes with the image classes; the
// command line opens it with dlopen the first time a folder walk meets an executable.

#include <cstddef>
#include <cstdint>

extern "C" {

// Changed whenever the table below changes, so that a stale module is refused.
#define QUARRYBIN_ICON_MODULE_ABI 1
#define QUARRYBIN_ICON_MODULE_ENTRY "quarrybin_icon_module_entry"
// The largest icon image form the module writes (a 256 x 256 icon), with room to spare.
#define QUARRYBIN_ICON_IMAGE_CAPACITY 65536

// What the image library says about the file being read, for the caller to show or drop.
typedef void (*quarrybin_icon_message_fn)(const char* message, void* context);

struct quarrybin_icon_module {
    int abi;
    // The icon of the file at `path` in the icon image form, written to `out` (capacity
    // bytes), its length to `*length`. Returns 0 when there is no image (the file cannot be
    // read, or its icon does not fit the form), 1 for an image made from the file's own data
    // at [*start, *end), 2 for one of the generic icons.
    int (*icon_of)(const char* path, unsigned char* out, std::size_t capacity, std::size_t* length,
                   std::int64_t* start, std::int64_t* end);
    // One of the program's own icons ("RES1", "RES2"); returns 0 when there is none, else 1.
    int (*resource_image)(const char* name, unsigned char* out, std::size_t capacity,
                          std::size_t* length);
    // Every message of the image library goes to `fn` from now on; null drops them.
    void (*set_message_handler)(quarrybin_icon_message_fn fn, void* context);
};

typedef const quarrybin_icon_module* (*quarrybin_icon_module_fn)(void);
}
