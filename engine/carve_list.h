#pragma once
// The files of a run, as the carver takes them one after another, and what opening one finds.

#include "engine/input_source.h"

#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>

namespace quarrybin {

// A file to carve: the path it is shown, logged and recorded by, and how it is opened, relative
// to an open folder, so that a file below a path too long for the system is carved too.
struct source_name {
    std::string path;
    int dir = AT_FDCWD;         // the folder `name` is relative to
    std::string name;           // the whole path when dir is AT_FDCWD
    std::shared_ptr<void> keep; // keeps `dir` open while the file waits to be carved
};

// The files of a run, one after another in the order they are carved. next() may be asked
// for files well before the earlier ones are carved (workers read ahead); before_carve and
// after_carve come in order, on the calling thread, right around each file's carving.
class carve_list {
public:
    virtual ~carve_list() = default;
    virtual bool next(source_name& file) = 0;
    virtual void before_carve(const source_name& file) { (void)file; }
    virtual void after_carve(const source_name& file) { (void)file; }
    // Whether next() gives no more files once the stop flag is set, as a folder walk's does:
    // the files read ahead are then left as they are.
    virtual bool ends_at_stop() const { return false; }
};

// What opening a file found, for the steps that follow it.
struct opened_input {
    // Null when it was not opened, or when it was closed again because nothing in it can lead
    // to a find (a worker saw all its blocks).
    std::unique_ptr<input_source> source;
    bool opened = false;
    std::int64_t size = 0;
    bool device = false;
    dev_t rdev = 0;
    std::pair<std::uint64_t, std::uint64_t> id{};
};

// Opens `name` relative to the folder `dir` for carving, reading through `reader`.
inline opened_input open_input(int dir, const std::string& name, const input_reader& reader) {
    opened_input in;
    in.source = input_source::open_at(dir, name, reader);
    in.opened = in.source != nullptr;
    if (in.opened) {
        in.size = in.source->size();
        in.device = in.source->is_device();
        in.rdev = in.source->device_number();
        in.id = {in.source->st_dev(), in.source->st_ino()};
    }
    return in;
}

} // namespace quarrybin
