// Arbitrary bytes through the block scanner, once byte by byte and once through the candidate
// filter. Every item written must be an exact, in-bounds copy of the input; counters must
// match the files written; both methods must agree.
#include "engine/carver.h"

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

const std::string& work_dir() {
    static const std::string dir = [] {
        std::string pattern = (fs::temp_directory_path() / "quarrybin-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return dir;
}

std::vector<std::uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct outcome {
    std::vector<std::string> items; // "path start end"
    std::array<std::int64_t, media_type_count> found;
    std::vector<std::string> log;
};

outcome carve(const std::string& input, const std::vector<std::uint8_t>& data,
              std::uint16_t switches, scan_method method) {
    const std::string out = work_dir() + "/out";
    fs::remove_all(out);
    scan_state state;
    state.out_path = out;
    for (std::size_t t = 0; t < media_type_count; ++t)
        state.wanted[t] = (switches >> t) & 1;
    fuzz_view view;
    carver engine(state, view);
    engine.set_method(method);
    engine.ripper_proc(input);
    if (!view.errors.empty()) std::abort(); // nothing can fail on a writable temp folder

    outcome o{{}, state.found, view.log};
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
        const auto got = read_all(it->path);
        if (got.size() != static_cast<std::size_t>(it->end - it->start) ||
            !std::equal(got.begin(), got.end(), data.begin() + it->start))
            std::abort();
    }
    std::int64_t total = 0;
    for (auto n : state.found)
        total += n;
    if (total != counted) std::abort();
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
    const outcome fast = carve(input, data, switches, scan_method::fast);
    const outcome reference = carve(input, data, switches, scan_method::reference);
    if (fast.items != reference.items || fast.found != reference.found || fast.log != reference.log)
        std::abort();
    return 0;
}
