// How an item file is best created in its folder: created exclusively under its final name
// (an existing entry removed first), written unnamed and linked in when whole, or written
// under a hidden temporary name and renamed over the final one. The last two are how items
// are published (output_tree); the first is the unsafe yardstick. Prints microseconds per
// 4 KiB item for a fresh folder and for a second run that replaces them, three rounds each.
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
#include <unistd.h>

namespace {

std::array<char, 4096> payload{};

enum class way { exclusive, unnamed, renamed };

void create_exclusive(int dir, const char* name) {
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, name, flags, 0666);
    if (fd < 0 && ::unlinkat(dir, name, 0) == 0) fd = ::openat(dir, name, flags, 0666);
    if (fd < 0 || !quarrybin::write_all(fd, payload.data(), payload.size())) std::abort();
    ::close(fd);
}

void create_published(int dir, const char* name) {
    quarrybin::output_tree::item_file file;
    if (!quarrybin::output_tree::open_item(dir, file) ||
        !quarrybin::write_all(file.fd, payload.data(), payload.size()) ||
        !quarrybin::output_tree::publish(dir, file, name, {0, 0}))
        std::abort();
}

double run(int dir, int count, way how) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string name = std::to_string(i) + ".gif";
        if (how == way::exclusive)
            create_exclusive(dir, name.c_str());
        else
            create_published(dir, name.c_str());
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
    const char* names[] = {"exclusive create (unsafe)", "unnamed + link", "hidden name + rename"};
    for (int round = 0; round < 3; ++round) {
        for (const way how : {way::exclusive, way::unnamed, way::renamed}) {
            quarrybin::output_tree::set_unnamed_files(how != way::renamed);
            const std::filesystem::path dir = std::filesystem::path(argv[1]) / "create-bench";
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
            const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const double fresh = run(fd, count, how);
            const double again = run(fd, count, how);
            std::printf("%-28s fresh %7.1f us/item   replacing %7.1f us/item\n",
                        names[static_cast<int>(how)], fresh, again);
            ::close(fd);
            std::filesystem::remove_all(dir);
        }
    }
}
