// How often bytes that hold no media pass each extended row's signature, and its walk: every
// position of the files given, or of seeded random bytes. Candidates are counted on their own
// (none is passed over for lying inside another), so the figures are the rows' raw rates.
//   false_rates --random MIB          seeded random bytes (written to $TMPDIR, then removed)
//   false_rates FILE...               real files, e.g. libraries, fonts, PDFs, archives
#include "engine/formats/registry.h"
#include "engine/input_source.h"
#include "engine/source_reader.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarrybin;

// One row's tally, summed over the files scanned; item_bytes adds up the lengths the walks
// returned, so overlapping items count in full.
struct counts {
    std::int64_t signatures = 0, items = 0, item_bytes = 0;
};

// Bytes kept readable in front of and behind each tested position, so that a signature may look
// back or ahead across a chunk's edge.
constexpr std::int64_t before = 8, after = 32;
constexpr std::size_t chunk = std::size_t{1} << 20;

// Adds one file's matches to per_row, which is indexed like extended_rows(), and its size to
// total. A file that cannot be opened adds to neither.
void scan_file(const std::string& path, std::vector<counts>& per_row, std::int64_t& total) {
    const auto in = input_source::open(path);
    if (!in) {
        std::fprintf(stderr, "false_rates: cannot open %s\n", path.c_str());
        return;
    }
    const auto rows = formats::extended_rows();
    // Row numbers grouped by first byte, so that a position is tried only against the rows that
    // can start with its value.
    std::array<std::vector<std::size_t>, 256> by_byte;
    for (std::size_t r = 0; r < rows.size(); ++r)
        by_byte[rows[r].first_byte].push_back(r);
    source_reader walker(*in);
    // A window of the file with the reach of a signature on either side, zeros past its ends.
    std::vector<std::uint8_t> buf(chunk + before + after);
    for (std::int64_t at = 0; at < in->size(); at += chunk) {
        // Clears what the previous chunk left, since a read at the file's start or end does not
        // fill the whole window.
        std::fill(buf.begin(), buf.end(), 0);
        const std::int64_t from = std::max<std::int64_t>(0, at - before);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(in->size(), at + chunk + after) - from);
        // File offset at lands at buf[8]. For at = 0, from is 0 and the read goes to buf[8]; for
        // at = 1048576, from is 1048568 and it goes to buf[0].
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(in->fd(), buf.data() + (from - (at - before)) + got,
                                      want - got, static_cast<off_t>(from + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Positions to test, without the margins: the next chunk tests the bytes behind this one,
        // so none is counted twice.
        const std::int64_t n = std::min<std::int64_t>(chunk, in->size() - at);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint8_t* b = buf.data() + before + i;
            for (const std::size_t r : by_byte[b[0]]) {
                if (!rows[r].signature(b)) continue;
                ++per_row[r].signatures;
                // The item may start away from the byte that matched: a start_delta of -4 at
                // position 2 gives -2, which counts as a signature but cannot be walked.
                const std::int64_t start = at + i + rows[r].start_delta;
                if (start < 0) continue;
                const formats::walk_result w = rows[r].walk(walker, start);
                // An item needs both the verdict and an end past its start, so item_bytes grows
                // with each one counted.
                if (w.outcome != formats::verdict::item || w.end <= start) continue;
                ++per_row[r].items;
                per_row[r].item_bytes += w.end - start;
            }
        }
    }
    total += in->size();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    std::string made;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
            const std::int64_t mib = std::atoll(argv[++i]);
            const char* tmp = std::getenv("TMPDIR");
            made = std::string(tmp != nullptr ? tmp : "/tmp") + "/false-rates-random.bin";
            // The stream closes at the end of this block, so the bytes are flushed before
            // scan_file opens the file.
            std::ofstream out(made, std::ios::binary);
            // The fixed seed gives the same bytes each time, so the rates of two runs can be
            // compared.
            std::mt19937_64 rng(20261225);
            // 131072 words of 8 bytes, which is 1 MiB.
            std::vector<std::uint64_t> block(1 << 17);
            for (std::int64_t m = 0; m < mib; ++m) {
                for (auto& w : block)
                    w = rng();
                out.write(reinterpret_cast<const char*>(block.data()),
                          static_cast<std::streamsize>(block.size() * 8));
            }
            files.push_back(made);
        } else {
            files.emplace_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: false_rates --random MIB | FILE...\n");
        return 2;
    }
    const auto rows = formats::extended_rows();
    std::vector<counts> per_row(rows.size());
    std::int64_t total = 0;
    for (const auto& f : files)
        scan_file(f, per_row, total);
    if (!made.empty()) std::filesystem::remove(made);
    // The divisor for each rate below: 6 signatures in 2 GiB print as 3.0.
    const double gib = static_cast<double>(total) / (1 << 30);
    std::printf("%.3f GiB in %zu files; per GiB:\n", gib, files.size());
    std::printf("%-6s %-6s %14s %12s %16s\n", "kind", "byte", "signatures", "items", "item MiB");
    for (std::size_t r = 0; r < rows.size(); ++r)
        std::printf("%-6s 0x%02X   %14.1f %12.2f %16.2f\n",
                    std::string(info_of(rows[r].kind).cli_name).c_str(), rows[r].first_byte,
                    static_cast<double>(per_row[r].signatures) / gib,
                    static_cast<double>(per_row[r].items) / gib,
                    static_cast<double>(per_row[r].item_bytes) / gib / (1 << 20));
}
