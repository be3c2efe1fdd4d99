// Scanner throughput beside a plain sequential read of the same file, measured in one run.
//
//   scan_bench [--size MIB] [--dir DIR] [--runs N] [--peers] [INPUT...]
//
// INPUT is one of random, half-zero, dense-media, disk-image (default: all). Each is generated
// once into DIR (default $TMPDIR or /tmp) and kept for later runs of the same size.
#include "engine/carver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace quarrybin;

namespace {

// Keeps the totals that scan() reads back after a run. Errors and failures share one counter, and
// nothing is printed while the clock runs.
class quiet_view : public null_run_view {
public:
    void show_error(std::string_view, std::string_view) override { ++errors; }
    void show_failure(std::string_view) override { ++errors; }
    void item_written(const item_record& item) override {
        ++items;
        item_bytes += item.end - item.start;
    }
    long items = 0;
    std::int64_t item_bytes = 0;
    long errors = 0;
};

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void append(std::vector<std::uint8_t>& b, std::initializer_list<std::uint8_t> v) {
    b.insert(b.end(), v);
}
// Appends v with its lowest byte first, as the BMP, RIFF and SWF headers store their numbers: 54
// becomes 36 00 00 00 in hex.
void append32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    append(b, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

// One item of a rotating kind, `n` bytes with random content, like real media headers.
void media_item(std::vector<std::uint8_t>& b, int kind, std::size_t n, std::mt19937_64& rng) {
    // The item is built in three parts: a header by kind, random filler up to n - 8 bytes, and a
    // trailer of 8 bytes. The longest header, the BMP one, has 34 bytes, so n must be at least 42
    // for the item to come out at exactly n; the callers pass 2048 or more.
    const std::size_t at = b.size();
    switch (kind % 6) {
    case 0:
        append(b, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00});
        break;
    case 1:
        append(b, {'G', 'I', 'F', '8', '9', 'a'});
        break;
    case 2:
        append(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
        break;
    case 3:
        append(b, {'B', 'M'});
        // BMP carries its length in the header, so it gets no end marker below. The fields after
        // it are a reserved zero, the pixel offset 54 (14 + 40), the header size 40, and 64 by 64
        // pixels in one plane of 24 bits.
        append32(b, static_cast<std::uint32_t>(n));
        append32(b, 0);
        append32(b, 54);
        append32(b, 40);
        append32(b, 64);
        append32(b, 64);
        append(b, {1, 0, 24, 0, 0, 0, 0, 0});
        break;
    case 4:
        append(b, {'R', 'I', 'F', 'F'});
        // A RIFF size leaves out the tag and the size field itself, hence n - 8.
        append32(b, static_cast<std::uint32_t>(n - 8));
        append(b, {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
        break;
    default:
        append(b, {'F', 'W', 'S', 10});
        // SWF stores the length of the whole file, the 8 header bytes included.
        append32(b, static_cast<std::uint32_t>(n));
        break;
    }
    // Counts from at, because b already holds what earlier calls appended.
    while (b.size() < at + n - 8)
        b.push_back(static_cast<std::uint8_t>(rng()));
    // JPEG, GIF and PNG end at a marker, which has to be the last thing in the item. The other
    // kinds end by their stored length, so their 8 bytes are plain filler; each case must append
    // exactly 8.
    switch (kind % 6) {
    case 0:
        append(b, {1, 2, 3, 4, 5, 6, 0xFF, 0xD9});
        break;
    case 1:
        append(b, {1, 2, 3, 4, 5, 6, 0x00, 0x3B});
        break;
    case 2:
        append(b, {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
        break;
    default:
        append(b, {1, 2, 3, 4, 5, 6, 7, 8});
        break;
    }
}

// Writes `mib` MiB of one kind of input, a MiB at a time.
void generate(const std::string& kind, const std::string& path, std::size_t mib) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // With a fixed seed, a file generated again for the same kind and size has the same content,
    // so results stay comparable.
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> chunk;
    // Lives outside the loop, so that the kinds go on rotating from one MiB to the next.
    int item = 0;
    for (std::size_t m = 0; m < mib; ++m) {
        chunk.clear();
        // In half-zero the odd MiBs are random and the even ones zero, starting with zeros.
        if (kind == "random" || (kind == "half-zero" && m % 2 == 1)) {
            chunk.resize(1 << 20);
            // The generator yields 8 bytes at a time, and 1 MiB is a multiple of 8, so the last
            // copy ends exactly at the chunk's end.
            for (std::size_t i = 0; i < chunk.size(); i += 8) {
                const std::uint64_t v = rng();
                std::memcpy(chunk.data() + i, &v, 8);
            }
        } else if (kind == "half-zero") {
            chunk.assign(1 << 20, 0);
        } else if (kind == "dense-media") {
            // An item every few KiB, back to back with a little noise between.
            while (chunk.size() < (1 << 20) - 16384) {
                media_item(chunk, item++, 2048 + rng() % 6144, rng);
                for (int i = 0; i < 64; ++i)
                    chunk.push_back(static_cast<std::uint8_t>(rng()));
            }
            chunk.resize(1 << 20, 0);
        } else { // disk-image: mostly free space and text, some binaries, an item now and then
            // Of each 8 MiB, three are zeros, two are text and three are binary data with items.
            const int shape = static_cast<int>(m % 8);
            if (shape < 3) {
                chunk.assign(1 << 20, 0);
            } else if (shape < 5) {
                static const char text[] =
                    "The quick brown fox jumps over the lazy dog. 0123456789\n";
                // Whole sentences are added without their closing NUL until the MiB is reached;
                // the resize then cuts off the overshoot.
                while (chunk.size() < (1 << 20))
                    chunk.insert(chunk.end(), text, text + sizeof text - 1);
                chunk.resize(1 << 20);
            } else {
                // A pass adds at most 100000 + 119999 bytes, so starting below 748576 it stays
                // under 1 MiB. Each binary chunk takes several passes.
                while (chunk.size() < (1 << 20) - 300000) {
                    for (int i = 0; i < 100000; ++i)
                        chunk.push_back(static_cast<std::uint8_t>(rng() % 64));
                    // The filler before this item has byte values 0 to 63 only. The headers of
                    // media_item start with higher values (0xFF, 'G', 0x89, 'B', 'R', 'F'), so the
                    // filler cannot imitate them.
                    media_item(chunk, item++, 20000 + rng() % 100000, rng);
                }
                while (chunk.size() < (1 << 20))
                    chunk.push_back(static_cast<std::uint8_t>(rng()));
            }
        }
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(chunk.size()));
    }
}

// Bytes per second for reading the file front to back in 64 KiB pieces. It is the yardstick the
// scan rates are divided by, and main also calls it once just to fill the page cache.
double plain_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 16);
    const auto t0 = clock_type::now();
    std::int64_t total = 0;
    // Ends on 0 at the end of the file, or on a negative result.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
        total += n;
    const double s = seconds_since(t0);
    ::close(fd);
    return static_cast<double>(total) / s;
}

struct scan_result {
    double rate;
    long items;
    std::int64_t item_bytes;
};

using kind_switches = std::array<bool, media_type_count>;

// The default for scan(), so the read-ratio columns cover every kind in the table.
kind_switches all_kinds() {
    kind_switches on{};
    on.fill(true);
    return on;
}

// The kinds that foremost and scalpel are asked for, so that all three carve the same.
kind_switches peer_kinds() {
    kind_switches on{};
    for (auto t : {media_type::jpeg, media_type::gif, media_type::png, media_type::bmp,
                   media_type::avi, media_type::wav})
        on[index_of(t)] = true;
    return on;
}

// One timed run of the engine on path. Old output is removed before the clock starts, so each run
// begins without items from the last. The rate is the file's size over the elapsed time, whatever
// number of items was found.
scan_result scan(const std::string& path, const std::string& out, bool write_items,
                 const kind_switches& wanted = all_kinds()) {
    fs::remove_all(out);
    scan_state state;
    state.out_path = out;
    state.wanted = wanted;
    quiet_view view;
    carver engine(state, view);
    engine.set_write_items(write_items);
    const auto t0 = clock_type::now();
    engine.ripper_proc(path);
    const double s = seconds_since(t0);
    return {static_cast<double>(fs::file_size(path)) / s, view.items, view.item_bytes};
}

// Asks the shell whether the tool is on the PATH; command -v exits with 0 when it finds it.
bool have(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a peer carver on the same file; returns bytes per second, or 0 when it failed.
double peer(const std::string& tool, const std::string& path, const std::string& work) {
    fs::remove_all(work);
    fs::create_directories(work);
    std::string cmd;
    if (tool == "foremost") {
        // The same six kinds as peer_kinds(); the two lists have to change together, as does the
        // scalpel configuration below.
        cmd = "foremost -Q -t jpg,gif,png,bmp,avi,wav -i '" + path + "' -o '" + work + "/out'";
    } else {
        const std::string conf = work + "/scalpel.conf";
        std::ofstream c(conf);
        c << "jpg y 20000000 \\xff\\xd8\\xff\\xe0 \\xff\\xd9\n"
          << "gif y 5000000 \\x47\\x49\\x46\\x38 \\x00\\x3b\n"
          << "png y 20000000 \\x89PNG\\x0d\\x0a\\x1a\\x0a IEND\n"
          << "bmp y 100000 BM??????????\\x28\n"
          << "avi y 50000000 RIFF????AVI\n"
          << "wav y 200000 RIFF????WAVE\n";
        // Closed here so that the configuration is flushed to disk before scalpel reads it.
        c.close();
        cmd = "scalpel -c '" + conf + "' -o '" + work + "/out' '" + path + "' >/dev/null 2>&1";
    }
    cmd += " >/dev/null 2>&1";
    // Setting up the folder and the configuration is left out of the time, while starting the
    // shell and the tool is included.
    const auto t0 = clock_type::now();
    const int rc = std::system(cmd.c_str());
    const double s = seconds_since(t0);
    // Removed before the exit status is looked at, so a failed run leaves no output behind either.
    fs::remove_all(work);
    if (rc != 0) return 0;
    return static_cast<double>(fs::file_size(path)) / s;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t mib = 1024;
    int runs = 3;
    bool peers = false;
    // The default folder is settled first, so that --dir can replace it.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp ? tmp : "/tmp";
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc)
            mib = std::stoul(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = std::stoi(argv[++i]);
        else if (a == "--peers")
            peers = true;
        else if (a == "random" || a == "half-zero" || a == "dense-media" || a == "disk-image")
            inputs.push_back(a);
        else {
            std::fprintf(stderr, "usage: scan_bench [--size MIB] [--dir DIR] [--runs N] [--peers] "
                                 "[random|half-zero|dense-media|disk-image...]\n");
            return 2;
        }
    }
    if (inputs.empty()) inputs = {"random", "half-zero", "dense-media", "disk-image"};
    std::printf("filter: %s, %zu MiB per input, best of %d runs, warm cache\n",
                filter_impl_name(best_filter_impl()), mib, runs);
    std::printf("scan: every kind, items written; no-write: every kind, nothing copied;\n"
                "same kinds: jpeg,gif,png,bmp,avi,wav written, as foremost and scalpel are asked;\n"
                "peers' (Nx): how many times faster the same-kinds scan is.\n");
    std::printf("%-12s %10s %10s %7s %13s %7s %8s %9s", "input", "read MB/s", "scan MB/s", "ratio",
                "no-write MB/s", "ratio", "items", "item MB");
    if (peers) std::printf(" %15s %14s %14s", "same kinds MB/s", "foremost MB/s", "scalpel MB/s");
    std::printf("\n");
    for (const auto& kind : inputs) {
        const std::string path =
            dir + "/quarrybin-bench-" + kind + "-" + std::to_string(mib) + ".bin";
        // A kept file is used again only when its size is exact, so one cut short by an
        // interrupted run is written anew.
        if (!fs::exists(path) || fs::file_size(path) != mib << 20) generate(kind, path, mib);
        const std::string out = dir + "/quarrybin-bench-out";
        plain_read(path); // warm the cache
        // Each column keeps the best rate of its runs, starting from 0, because other load on the
        // machine can only slow a run down.
        double read = 0, scanned = 0, dry = 0, same = 0;
        long items = 0;
        std::int64_t item_bytes = 0;
        for (int r = 0; r < runs; ++r) {
            read = std::max(read, plain_read(path));
            dry = std::max(dry, scan(path, out, false).rate);
            const auto s = scan(path, out, true);
            scanned = std::max(scanned, s.rate);
            // Taken from the last run, not added up, so the columns show the items of a single
            // scan.
            items = s.items;
            item_bytes = s.item_bytes;
            // Flush the items outside the timing, so that their write-back does not slow
            // down the next measurement.
            fs::remove_all(out);
            ::sync();
            if (peers) {
                // Measured apart from the every-kind scan, so that the peers are compared on equal
                // work.
                same = std::max(same, scan(path, out, true, peer_kinds()).rate);
                fs::remove_all(out);
                ::sync();
            }
        }
        fs::remove_all(out);
        // Rates are in millions of bytes per second, and both percentages are relative to the
        // plain read: 500 MB/s scanned against 2000 read prints 25%.
        std::printf("%-12s %10.0f %10.0f %6.0f%% %13.0f %6.0f%% %8ld %9.1f", kind.c_str(),
                    read / 1e6, scanned / 1e6, 100 * scanned / read, dry / 1e6, 100 * dry / read,
                    items, static_cast<double>(item_bytes) / 1e6);
        if (peers) {
            std::printf(" %15.0f", same / 1e6);
            for (const char* tool : {"foremost", "scalpel"}) {
                if (!have(tool)) {
                    // As wide as a rate column, so the next tool stays under its heading.
                    std::printf(" %14s", "absent");
                    continue;
                }
                const double rate = peer(tool, path, dir + "/quarrybin-bench-peer");
                // A failed peer has rate 0 and prints 0x instead of dividing by zero. With 900
                // MB/s for the same kinds and 300 for the peer this shows 3x.
                std::printf(" %8.0f (%3.0fx)", rate / 1e6, rate > 0 ? same / rate : 0.0);
            }
        }
        std::printf("\n");
        // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
        std::fflush(stdout);
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in KiB, hence the division by 1024. RUSAGE_SELF leaves out child
    // processes, so the memory of foremost and scalpel is not in it.
    std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    return 0;
}
