// One whole folder or file run, as the command line makes it, with a chosen number of
// workers: for timing whole processes against each other (--jobs 1 against the default).
//
//   jobs_bench [--jobs N] [--no-write] [--all-types] INPUT OUTPUT
//                          a run over a folder or a file; six kinds unless --all-types;
//                          --no-write finds and counts without copying; --pre-pass-only
//                          only adds up the sizes, as a run does before it scans
//   jobs_bench --make-tree DIR COUNT                    COUNT small files in folders of 100
//   jobs_bench --make-file PATH MIB                     one file of random bytes
//
// Prints the files, the items and the errors of the run, so that runs can be compared.
#include "engine/carver.h"
#include "input/run_driver.h"
#include "input/window_icon.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quarrybin;

namespace {

class count_view : public null_run_view {
public:
    void show_error(std::string_view, std::string_view) override { ++errors; }
    void item_written(const item_record&) override { ++items; }
    long items = 0;
    long errors = 0;
};

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Small files of random bytes, one in eight with a GIF in it, 100 to a folder.
int make_tree(const std::string& dir, long count) {
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> b;
    for (long i = 0; i < count; ++i) {
        const std::string folder = dir + "/" + std::to_string(i / 100);
        if (i % 100 == 0) std::filesystem::create_directories(folder);
        b.resize(512 + rng() % 8192);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng());
        if (i % 8 == 0) {
            const std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 2, 3, 0x00, 0x3B};
            std::copy(std::begin(gif), std::end(gif), b.begin() + 100);
        }
        write_bytes(folder + "/f" + std::to_string(i) + ".bin", b);
    }
    return 0;
}

int make_file(const std::string& path, long mib) {
    std::mt19937_64 rng(11);
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> chunk(std::size_t{1} << 17); // 1 MiB
    for (long m = 0; m < mib; ++m) {
        for (auto& x : chunk)
            x = rng();
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(chunk.size() * 8));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--make-tree") return make_tree(args[1], std::stol(args[2]));
    if (args.size() == 3 && args[0] == "--make-file") return make_file(args[1], std::stol(args[2]));
    int jobs = static_cast<int>(std::thread::hardware_concurrency());
    std::array<bool, media_type_count> wanted{};
    for (auto k : {media_type::jpeg, media_type::gif, media_type::png, media_type::bmp,
                   media_type::avi, media_type::wav})
        wanted[index_of(k)] = true;
    std::vector<std::string> paths;
    bool write = true;
    bool pre_pass_only = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--jobs" && i + 1 < args.size())
            jobs = std::stoi(args[++i]);
        else if (args[i] == "--pre-pass-only")
            pre_pass_only = true;
        else if (args[i] == "--no-write")
            write = false;
        else if (args[i] == "--all-types")
            wanted.fill(true), wanted[index_of(media_type::icon)] = false;
        else
            paths.push_back(args[i]);
    }
    if (paths.size() != 2) {
        std::fprintf(stderr,
                     "usage: jobs_bench [--jobs N] [--no-write] [--all-types] INPUT OUTPUT\n");
        return 2;
    }
    scan_state state;
    count_view view;
    carver engine(state, view);
    engine.set_jobs(jobs);
    engine.set_write_items(write);
    plain_window_icon icon;
    run_driver driver(engine, icon);
    state.in_path = paths[0];
    state.out_path = paths[1];
    state.single_file = !std::filesystem::is_directory(paths[0]);
    if (pre_pass_only) {
        std::printf("bytes %lld\n", static_cast<long long>(driver.count_size(paths[0])));
        return 0;
    }
    driver.riperClick(wanted);
    std::printf("jobs %d files %lld items %ld errors %ld\n", jobs,
                static_cast<long long>(state.total_files), view.items, view.errors);
    return 0;
}
