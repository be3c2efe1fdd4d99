#include "platform/thread_start.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace quarrybin::testing {
namespace {

// A run may use every descriptor it has, and its threads end then as at any other time.
// In a process of its own, where no thread has ended before: the sanitizer build checks a
// thread's state the first time it meets its type.
TEST(thread_start, AThreadEndsWithNoDescriptorFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 64;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> held;
            int error = 0;
            start_thread([&] {
                int fd;
                while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
                    held.push_back(fd);
                error = errno;
            }).join();
            for (const int fd : held)
                ::close(fd);
            std::exit(error == EMFILE ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quarrybin::testing
