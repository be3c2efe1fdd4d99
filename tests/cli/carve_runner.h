#pragma once
// Runs the built quarrybin-carve as a user would: in a folder of the test's choosing, with
// its output streams caught in files or on a pseudo-terminal.

#include "tests/support/temp_dir.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quarrybin::testing {

struct run_result {
    int status = -1; // the exit status; -1 when a signal ended it
    std::string out;
    std::string err;
};

struct run_setup {
    std::vector<std::string> env;          // NAME=VALUE added to the environment
    std::string program = QUARRYBIN_CARVE; // another copy of the program
    int out_fd = -1;                       // standard output, in place of the file
    std::vector<int> ignored;              // signals the program is started with ignored
};

inline std::string text_of(const std::string& path) {
    const bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Standard output under --json: one object, whatever lines its streamed items take.
inline QJsonObject json_of(const std::string& out) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out;
    EXPECT_TRUE(doc.isObject()) << out;
    return doc.object();
}

// The program started in `cwd` with stdout and stderr going to `out` and `err` (files, so
// neither is a terminal; stdout to setup.out_fd instead when one is given) and stdin from
// /dev/null. Returns its process id.
inline pid_t start_carve(const std::vector<std::string>& args, const std::string& cwd,
                         const std::string& out, const std::string& err,
                         const run_setup& setup = {}) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(setup.program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = setup.out_fd >= 0 ? setup.out_fd
                                        : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        for (const auto& v : setup.env)
            ::putenv(const_cast<char*>(v.c_str()));
        for (const int sig : setup.ignored)
            ::signal(sig, SIG_IGN);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits until the process `pid` holds a file open in `folder` with bytes in it: an item
// being written, named or not.
inline bool wait_for_item_in_flight(pid_t pid, const std::filesystem::path& folder) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const std::string prefix = folder.string() + "/";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            struct stat st {};
            if (!ec && target.starts_with(prefix) && ::stat(fd.path().c_str(), &st) == 0 &&
                st.st_size > 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

inline constexpr std::uint32_t big_item = std::uint32_t{1} << 30;

// A sparse file of 1 GiB that is one BMP from its first byte to its last: its copy takes a
// while, so that something sent once the item is in flight lands in the middle of it.
inline void write_big_bmp(const std::string& path) {
    bytes head(64, 0);
    put(head, 0, ascii("BM"));
    put(head, 2, le32(big_item));
    head[14] = 0x28;
    write_file(path, head);
    std::filesystem::resize_file(path, big_item);
}

inline int exit_status_of(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program to its end.
inline run_result carve(const std::vector<std::string>& args, const std::string& cwd,
                        const run_setup& setup = {}) {
    temp_dir io;
    const std::string out = io / "stdout", err = io / "stderr";
    run_result r;
    r.status = exit_status_of(start_carve(args, cwd, out, err, setup));
    r.out = text_of(out);
    r.err = text_of(err);
    return r;
}

enum class on_terminal { err, out };

// Runs the program with stderr (or stdout) on a pseudo-terminal, the other stream on
// /dev/null, and returns what the terminal got. `status` is -2 when no pseudo-terminal can
// be had.
inline std::string carve_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                                     int& status, on_terminal which = on_terminal::err) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        status = -2;
        return {};
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUARRYBIN_CARVE));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(null, 0);
        ::dup2(which == on_terminal::out ? slave : null, 1);
        ::dup2(which == on_terminal::err ? slave : null, 2);
        ::close(master);
        ::execv(QUARRYBIN_CARVE, argv.data());
        ::_exit(127);
    }
    ::close(slave);
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break; // EIO once the program has closed its end
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    status = exit_status_of(pid);
    return got;
}

} // namespace quarrybin::testing
