// Calling something that must never wait on a FIFO, without letting a test hang when it does.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

namespace test_support {

// Runs `call` on a thread of its own and returns whether it returned within `limit`. One that has
// not is taken to be waiting on `fifo` (in its open for a writer, or in a read for data): the
// FIFO's writing end is then opened and closed until it goes on, finding an empty file, and its
// outcome is dropped. An exception from a call that returned in time reaches the caller.
inline bool returns_without_a_writer(const std::filesystem::path& fifo,
                                     const std::function<void()>& call,
                                     std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      ::close(writer);
    }
  }
  try {
    done.get();
  } catch (...) {
    // It waited; what it made of the empty file after that does not matter.
  }
  return false;
}

}  // namespace test_support
