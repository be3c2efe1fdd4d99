// How an item file is best created in its folder: created exclusively (an existing entry
// removed first), or written under a temporary name and renamed over the final one. Prints
// microseconds per 4 KiB item for a fresh folder and for a second run that replaces them.
//   create_bench DIR [COUNT]
#include "engine/output_tree.h"
#include "platform/file_copy.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::array<char, 4096> payload{};

double run(int dir, int count, bool rename_over) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string name = std::to_string(i) + ".gif";
        int fd = -1;
        std::string temp;
        if (rename_over) {
            temp = ".part-" + name;
            fd = ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
        } else {
            fd = quarrybin::output_tree::create(dir, name.c_str(), {0, 0});
        }
        if (fd < 0 || !quarrybin::write_all(fd, payload.data(), payload.size())) std::abort();
        if (rename_over && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) std::abort();
        ::close(fd);
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / count;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: create_bench DIR [COUNT]\n");
        return 2;
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 50000;
    for (const bool rename_over : {false, true}) {
        const std::filesystem::path dir =
            std::filesystem::path(argv[1]) / (rename_over ? "renamed" : "exclusive");
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const double fresh = run(fd, count, rename_over);
        const double again = run(fd, count, rename_over);
        std::printf("%-28s fresh %7.1f us/item   replacing %7.1f us/item\n",
                    rename_over ? "temporary name + rename" : "exclusive create", fresh, again);
        ::close(fd);
        std::filesystem::remove_all(dir);
    }
}
