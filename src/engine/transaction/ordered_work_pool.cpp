#include "transaction/ordered_work_pool.h"

#include <utility>

namespace updater {

OrderedWorkPool::OrderedWorkPool(unsigned workers, std::uint64_t byte_limit)
    : inline_(workers <= 1), byte_limit_(byte_limit) {
  if (inline_) {
    return;
  }
  threads_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { work(); });
    }
  } catch (...) {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
    throw;
  }
}

OrderedWorkPool::~OrderedWorkPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

std::size_t OrderedWorkPool::submit(std::function<void()> job, std::uint64_t bytes) {
  std::size_t ticket = 0;
  {
    const std::lock_guard lock(mutex_);
    ticket = jobs_.size();
    jobs_.push_back(Job{std::move(job), bytes, State::queued, nullptr});
  }
  changed_.notify_all();
  return ticket;
}

void OrderedWorkPool::wait(std::size_t ticket) {
  Job* job = nullptr;
  {
    std::unique_lock lock(mutex_);
    job = &jobs_.at(ticket);
    if (!inline_) {
      changed_.wait(lock, [&] { return job->state == State::finished; });
    }
    ++waited_;
  }
  if (inline_) {
    run_job(*job);
  }
  // The job's closure may hold what it worked on; it is not needed once its outcome is taken.
  job->run = nullptr;
  if (job->error) {
    std::rethrow_exception(std::exchange(job->error, nullptr));
  }
}

std::size_t OrderedWorkPool::outstanding() const {
  const std::lock_guard lock(mutex_);
  return jobs_.size() - waited_;
}

void OrderedWorkPool::run_job(Job& job) noexcept {
  try {
    job.run();
  } catch (...) {
    job.error = std::current_exception();
  }
}

void OrderedWorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The next job in order starts when the memory it declares fits beside the running jobs'.
    // One that declares none fits beside anything, even beside a job that runs alone.
    changed_.wait(lock, [&] {
      if (stopping_) {
        return true;
      }
      if (next_start_ >= jobs_.size()) {
        return false;
      }
      const std::uint64_t bytes = jobs_[next_start_].bytes;
      return running_ == 0 || bytes == 0 || running_bytes_ + bytes <= byte_limit_;
    });
    if (stopping_) {
      return;
    }
    Job& job = jobs_[next_start_++];
    job.state = State::running;
    running_bytes_ += job.bytes;
    ++running_;
    lock.unlock();
    run_job(job);
    lock.lock();
    job.state = State::finished;
    running_bytes_ -= job.bytes;
    --running_;
    changed_.notify_all();
  }
}

}  // namespace updater
