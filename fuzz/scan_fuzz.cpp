// Arbitrary bytes through the block scanner, once byte by byte and once through the candidate
// filter. Every item written must be an exact, in-bounds copy of the input; counters must
// match the files written; both methods must agree. Then once with the extended profile, whose
// items are exact copies of their pieces where they are made of pieces.
#include "engine/carver.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace quarrybin;

namespace {

class fuzz_view : public null_run_view {
public:
    void append_log(std::string_view line) override { log.emplace_back(line); }
    std::vector<std::string> log_lines() const override { return log; }
    void show_error(std::string_view m, std::string_view p) override {
        errors.push_back(std::string(m) + ":" + std::string(p));
    }
    void item_written(const item_record& item) override { items.push_back(item); }
    std::vector<std::string> log, errors;
    std::vector<item_record> items;
};

// Items go to memory where there is a tmpfs, so the target runs at thousands of inputs a
// second; the folder goes when the process ends.
const std::string& work_dir() {
    static const std::string dir = [] {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        // Named by process, so that the folders of workers that were killed (and so never
        // ran their exit handler) are recognised and removed by the next run.
        const std::string prefix = "quarrybin-fuzz-";
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) != 0) continue;
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                fs::remove_all(entry.path(), ec);
        }
        std::string pattern = (base / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) std::abort();
        // Its own copy: the exit handler runs after this static is destroyed.
        static char made[4096];
        if (pattern.size() >= sizeof made) std::abort();
        std::copy(pattern.begin(), pattern.end(), made);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        return pattern;
    }();
    return dir;
}

bool ends_with(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& tail) {
    return tail.size() <= data.size() &&
           std::equal(tail.begin(), tail.end(),
                      data.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

std::vector<std::uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct outcome {
    std::vector<std::string> items; // "path start end"
    std::array<std::int64_t, media_type_count> found;
    std::vector<std::string> log;
    std::vector<std::string> errors;
};

// What an item's file must hold: its range of the input, or its pieces one after another.
std::vector<std::uint8_t> expected(const item_record& it, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> want;
    if (it.fragments.empty()) {
        want.assign(data.begin() + it.start, data.begin() + it.end);
        return want;
    }
    for (const byte_range& p : it.fragments) {
        if (p.offset < 0 || p.length <= 0 || p.end() > static_cast<std::int64_t>(data.size()))
            std::abort();
        want.insert(want.end(), data.begin() + p.offset, data.begin() + p.end());
    }
    return want;
}

outcome carve(const std::string& input, const std::vector<std::uint8_t>& data,
              std::uint16_t switches, scan_method method, read_mode mode,
              recognition_profile profile = recognition_profile::classic) {
    const std::string out = work_dir() + "/out";
    fs::remove_all(out);
    // One engine per method, kept across inputs as the window keeps its one: making its
    // buffers anew for every input cost more than scanning a small one.
    struct kept {
        scan_state state;
        fuzz_view view;
        carver engine{state, view};
    };
    static kept engines[3];
    kept& k = engines[profile == recognition_profile::extended ? 2
                      : method == scan_method::fast            ? 0
                                                               : 1];
    scan_state& state = k.state;
    fuzz_view& view = k.view;
    carver& engine = k.engine;
    init_prog(state);
    view.log.clear();
    view.errors.clear();
    view.items.clear();
    state.out_path = out;
    for (std::size_t t = 0; t < media_type_count; ++t)
        state.wanted[t] = (switches >> t) & 1;
    engine.set_method(method);
    engine.set_read_mode(mode);
    engine.set_profile(profile);
    engine.ripper_proc(input);
    // On a writable folder the one failure possible is an item whose end lies past the end of
    // the file: a PNG end chunk or a TGA footer closer to the end than the 8 or 18 bytes they
    // span. What was copied of it is the file's tail.
    for (const std::string& e : view.errors) {
        const std::string prefix = "Error write file:" + out;
        if (e.rfind(prefix, 0) != 0) std::abort();
        const std::string item = e.substr(prefix.size() - out.size());
        if (item.rfind(out + "/png/", 0) != 0 && item.rfind(out + "/tga/", 0) != 0) std::abort();
        if (!ends_with(data, read_all(item))) std::abort();
    }

    outcome o{{}, state.found, view.log, {}};
    o.errors = view.errors;
    std::int64_t counted = 0;
    for (const auto& it : view.items) {
        if (it.start < 0 || it.end <= it.start || it.end > static_cast<std::int64_t>(data.size()))
            std::abort();
        o.items.push_back(it.path.substr(out.size()) + " " + std::to_string(it.start) + " " +
                          std::to_string(it.end));
        if (it.path.find("tn.jpg") == std::string::npos) ++counted;
    }
    // Thumbnails may be replaced by later ones of the same name; the last write of each file wins.
    for (auto it = view.items.rbegin(); it != view.items.rend(); ++it) {
        bool later = false;
        for (auto jt = view.items.rbegin(); jt != it; ++jt)
            later |= jt->path == it->path;
        if (later) continue;
        if (read_all(it->path) != expected(*it, data)) std::abort();
    }
    std::int64_t total = 0;
    for (auto n : state.found)
        total += n;
    if (total != counted + static_cast<std::int64_t>(view.errors.size())) std::abort();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) return 0;
    const auto switches = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8 | 0x0400);
    const std::vector<std::uint8_t> data(bytes + 2, bytes + size);
    const std::string input = work_dir() + "/input";
    {
        std::ofstream f(input, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data.data()),
                static_cast<std::streamsize>(data.size()));
    }
    // The fast scan over the input mapped in place or read into a buffer, as the top bit of the
    // switches says, against the reference over a buffer.
    const read_mode fast_mode = (bytes[1] & 0x80) != 0 ? read_mode::mapped : read_mode::read;
    const outcome fast = carve(input, data, switches, scan_method::fast, fast_mode);
    const outcome reference = carve(input, data, switches, scan_method::reference, read_mode::read);
    if (fast.items != reference.items || fast.found != reference.found ||
        fast.log != reference.log || fast.errors != reference.errors)
        std::abort();
    carve(input, data, switches, scan_method::fast, fast_mode, recognition_profile::extended);
    return 0;
}
