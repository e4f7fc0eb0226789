// A child process that lives for a moment and is collected as soon as it ends, so that its id
// really stops naming a process (no zombie on POSIX, no open process handle on Windows).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace test_support {

class ShortLivedChild {
 public:
  explicit ShortLivedChild(std::chrono::milliseconds life);
  // Waits until the child has ended and been collected.
  ~ShortLivedChild();
  ShortLivedChild(const ShortLivedChild&) = delete;
  ShortLivedChild& operator=(const ShortLivedChild&) = delete;

  std::int64_t pid() const { return pid_; }

 private:
  struct Collector;
  std::int64_t pid_ = -1;
  std::unique_ptr<Collector> collector_;
};

}  // namespace test_support
