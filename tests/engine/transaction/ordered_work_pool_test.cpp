// Tests of the pool that runs staging jobs ahead of the caller: outcomes in submission order,
// and the memory rule that decides which jobs may run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "transaction/ordered_work_pool.h"

namespace {

using namespace std::chrono_literals;
using updater::OrderedWorkPool;

// A job that says when it has started and then holds on until it is let go.
struct HeldJob {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::function<void()> body() {
    return [this] {
      started.set_value();
      released.wait();
    };
  }
};

bool starts_within(std::future<void>& started, std::chrono::milliseconds time) {
  return started.wait_for(time) == std::future_status::ready;
}

TEST(OrderedWorkPool, EachWaitRethrowsItsOwnJobsErrorInOrder) {
  for (unsigned workers : {1u, 2u}) {
    OrderedWorkPool pool(workers, 100);
    std::vector<std::size_t> tickets;
    tickets.push_back(pool.submit([] {}, 0));
    tickets.push_back(pool.submit([] { throw std::runtime_error("second"); }, 0));
    tickets.push_back(pool.submit([] { throw std::runtime_error("third"); }, 0));
    EXPECT_NO_THROW(pool.wait(tickets[0])) << workers;
    try {
      pool.wait(tickets[1]);
      ADD_FAILURE() << "the second job's error was not raised; workers " << workers;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "second") << workers;
    }
    EXPECT_EQ(pool.outstanding(), 1u) << workers;
  }
}

// Two jobs that fit the limit together run side by side; a job over the limit waits until the
// others are done and then runs alone, except beside jobs that declare no memory; a job that
// declares memory waits for it.
TEST(OrderedWorkPool, JobsRunSideBySideOnlyWhenTheirMemoryFits) {
  OrderedWorkPool pool(2, 100);
  HeldJob small_a, small_b, large, copy, small_after;
  std::future<void> a_started = small_a.started.get_future();
  std::future<void> b_started = small_b.started.get_future();
  std::future<void> large_started = large.started.get_future();
  std::future<void> copy_started = copy.started.get_future();
  std::future<void> after_started = small_after.started.get_future();

  const std::size_t a = pool.submit(small_a.body(), 40);
  const std::size_t b = pool.submit(small_b.body(), 60);
  ASSERT_TRUE(starts_within(a_started, 10s));
  ASSERT_TRUE(starts_within(b_started, 10s)) << "40 + 60 bytes fit a limit of 100";

  const std::size_t l = pool.submit(large.body(), 500);
  const std::size_t c = pool.submit(copy.body(), 0);
  const std::size_t s = pool.submit(small_after.body(), 1);
  EXPECT_FALSE(starts_within(large_started, 100ms)) << "started beside jobs holding memory";
  small_a.release.set_value();
  EXPECT_FALSE(starts_within(large_started, 100ms)) << "started beside a job holding memory";
  small_b.release.set_value();
  ASSERT_TRUE(starts_within(large_started, 10s));
  EXPECT_TRUE(starts_within(copy_started, 10s)) << "a job without memory waited for a large one";
  copy.release.set_value();
  EXPECT_FALSE(starts_within(after_started, 100ms)) << "a job with memory ran beside a large one";
  large.release.set_value();
  EXPECT_TRUE(starts_within(after_started, 10s));
  small_after.release.set_value();
  for (std::size_t ticket : {a, b, l, c, s}) {
    EXPECT_NO_THROW(pool.wait(ticket));
  }
}

}  // namespace
