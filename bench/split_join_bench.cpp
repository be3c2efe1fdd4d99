// Joins the split JPEGs of a disk image: at every cluster boundary of its file systems where a
// JPEG starts whose walk fails as the bytes lie, the two-piece join is tried and timed. One
// line per such start: "join START END OFFSET+LENGTH,OFFSET+LENGTH BYTES_READ SECONDS", or
// "none START - - BYTES_READ SECONDS"; "whole START END" for the JPEGs that walk as they lie.
//
// Not in the build: g++ -std=c++20 -O2 -I. bench/split_join_bench.cpp
//   build/engine/libquarrybin_engine.a build/platform/libquarrybin_platform.a -lz -llzma

#include "engine/cluster_grid.h"
#include "engine/split_join.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class file_source : public quarrybin::formats::source_bytes {
public:
    explicit file_source(int fd) : fd_(fd) {
        struct stat sb {};
        if (::fstat(fd_, &sb) == 0) size_ = sb.st_size;
    }
    std::int64_t size() const override { return size_; }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        const ssize_t got = ::pread(fd_, out, n, offset);
        read_ += got > 0 ? got : 0;
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::int64_t bytes_read() const { return read_; }

private:
    int fd_;
    std::int64_t size_ = 0;
    std::int64_t read_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    using namespace quarrybin;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    file_source src(fd);
    const auto regions = find_cluster_grids(src);
    const auto walk = formats::jpeg_rows()[0].walk;
    for (const auto& r : regions) {
        std::fprintf(stderr, "grid origin %lld size %lld over [%lld, %lld)\n",
                     static_cast<long long>(r.grid.origin), static_cast<long long>(r.grid.size),
                     static_cast<long long>(r.begin), static_cast<long long>(r.end));
        for (std::int64_t b = r.grid.at_or_after(r.begin); b < r.end; b += r.grid.size) {
            std::uint8_t head[3];
            if (src.read(b, head, 3) != 3 || head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF)
                continue;
            const auto w = walk(src, b);
            if (w.outcome == formats::verdict::item) {
                std::printf("whole %lld %lld\n", static_cast<long long>(b),
                            static_cast<long long>(w.end));
                continue;
            }
            const std::int64_t read_before = src.bytes_read();
            const auto t0 = std::chrono::steady_clock::now();
            const auto j = join_split_item(media_type::jpeg, src, b, r.grid);
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const auto read = static_cast<long long>(src.bytes_read() - read_before);
            if (!j) {
                std::printf("none %lld - - %lld %.3f\n", static_cast<long long>(b), read, s);
                continue;
            }
            std::printf("join %lld %lld ", static_cast<long long>(b),
                        static_cast<long long>(j->end));
            for (std::size_t i = 0; i < j->pieces.size(); ++i)
                std::printf("%s%lld+%lld", i ? "," : "",
                            static_cast<long long>(j->pieces[i].offset),
                            static_cast<long long>(j->pieces[i].length));
            std::printf(" %lld %.3f\n", read, s);
        }
    }
    ::close(fd);
    return 0;
}
