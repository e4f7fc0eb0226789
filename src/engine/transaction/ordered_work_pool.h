// Jobs run ahead of the caller on a few threads, their outcomes taken in the order given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace updater {

// The caller submits jobs in order and later waits for each of them, in the same order. With one
// worker or fewer no thread is started and each job runs on the caller's thread when it is waited
// for, exactly as a plain loop would run it. With more, jobs start in submission order on the
// workers, as long as the memory they declare fits in `byte_limit` together with the jobs running
// (a job larger than the limit runs alone, except beside jobs that declare no memory at all). A
// job's exception is kept and rethrown, unchanged, by the wait for that job. Destroying the pool
// drops the jobs not yet started and waits for the running ones: a caller that gives up on a
// failure leaves nothing running behind it.
class OrderedWorkPool {
 public:
  OrderedWorkPool(unsigned workers, std::uint64_t byte_limit);
  ~OrderedWorkPool();
  OrderedWorkPool(const OrderedWorkPool&) = delete;
  OrderedWorkPool& operator=(const OrderedWorkPool&) = delete;

  // Queues `job`, which holds up to `bytes` of memory while it runs; returns its ticket.
  std::size_t submit(std::function<void()> job, std::uint64_t bytes);

  // Waits until the job of `ticket` has run, then rethrows its exception if it threw.
  void wait(std::size_t ticket);

  // Jobs submitted and not yet waited for.
  std::size_t outstanding() const;

 private:
  enum class State { queued, running, finished };
  struct Job {
    std::function<void()> run;
    std::uint64_t bytes = 0;
    State state = State::queued;
    std::exception_ptr error;
  };

  void work();
  static void run_job(Job& job) noexcept;

  const bool inline_;
  const std::uint64_t byte_limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;  // by ticket; a deque keeps references valid as it grows
  std::size_t next_start_ = 0;
  std::size_t waited_ = 0;
  std::uint64_t running_bytes_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace updater
