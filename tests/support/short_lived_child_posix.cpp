/*
 * Forks a child that sleeps and exits, while a thread blocked in waitpid reaps it as it ends; the
 * destructor joins that thread.
 */
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "short_lived_child.h"

namespace test_support {

struct ShortLivedChild::Collector {
  std::thread reaper;
};

ShortLivedChild::ShortLivedChild(std::chrono::milliseconds life) {
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid == 0) {
    // 1500 ms splits into 1 s and 500000000 ns, as tv_nsec must stay below one second.
    const auto nanoseconds = std::chrono::nanoseconds(life).count();
    const timespec nap{static_cast<time_t>(nanoseconds / 1000000000),
                       static_cast<long>(nanoseconds % 1000000000)};
    nanosleep(&nap, nullptr);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(0);
  }
  pid_ = pid;
  collector_ = std::make_unique<Collector>();
  collector_->reaper = std::thread([pid] { waitpid(pid, nullptr, 0); });
}

ShortLivedChild::~ShortLivedChild() {
  collector_->reaper.join();
}

}  // namespace test_support
