// Waiting for the main application, as every platform does it. The processes come from the
// platform's own test file (process_test_support.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process/process_wait.h"
#include "process_test_support.h"
#include "short_lived_child.h"

namespace process_tests {
namespace {

using Reported = std::vector<std::pair<int, std::string>>;

// Checks the wait for the main application with process ids that are not positive, already gone,
// about to end or still in use. A wait either returns because the process is gone or throws
// UpdateApplyError when its time runs out. CountedFacilities goes into wait_for_parent_using and
// counts queries, probes and pauses, so a test can tell which questions were asked; calls to
// wait_for_parent cover the public entry point. Parameterized suites repeat a scenario with the
// facility working, absent or failing, and the last test puts the real existence probe to a live
// and an ended process.
TEST(WaitForParent, NonPositivePidReturnsWithoutReportOrQuery) {
  for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-5}}) {
    Reports reports;
    CountedFacilities counted;
    updater::detail::wait_for_parent_using(pid, 60, reports.callback(), counted.make());
    EXPECT_TRUE(reports.list.empty()) << pid;
    EXPECT_EQ(counted.queries + counted.probes + counted.pauses, 0) << pid;

    Reports public_reports;
    updater::wait_for_parent(pid, 60, public_reports.callback());
    EXPECT_TRUE(public_reports.list.empty()) << pid;
  }
}

struct AbsentCase {
  const char* name;
  // A function rather than a value, so that the process behind an id is started and ended when the
  // test runs, not when the suite is registered.
  std::function<std::int64_t()> pid;
  friend void PrintTo(const AbsentCase& c, std::ostream* out) { *out << c.name; }
};

class WaitForAbsentProcess : public ::testing::TestWithParam<AbsentCase> {};

// One report, one question, no pause. An id wider than the system's process ids must not be cut
// down to its low bits: 2^32 plus this test's own id would become this test, which runs.
TEST_P(WaitForAbsentProcess, ReturnsAfterOneQuestion) {
  const std::int64_t pid = GetParam().pid();
  for (const Query kind : {Query::system, Query::absent}) {
    SCOPED_TRACE(query_name(kind));
    Reports reports;
    CountedFacilities counted;
    updater::detail::wait_for_parent_using(pid, 5, reports.callback(), counted.make(kind));
    EXPECT_EQ(reports.list, (Reported{{5, WAITING_MESSAGE}}));
    // The sum covers both kinds, since either the facility or the probe may give the one answer.
    // With the check below, Query::system means 1 query and 0 probes.
    EXPECT_EQ(counted.queries + counted.probes, 1);
    EXPECT_EQ(counted.pauses, 0);
    if (kind == Query::system) {
      EXPECT_EQ(counted.queries, 1) << "the facility is asked first";
    }
  }
  Reports reports;
  EXPECT_NO_THROW(updater::wait_for_parent(pid, 5, reports.callback()));
  EXPECT_EQ(reports.list.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Pids, WaitForAbsentProcess,
    ::testing::Values(AbsentCase{"ended_and_collected", id_of_an_ended_process},
                      AbsentCase{"own_id_beyond_32_bits",
                                 [] { return (std::int64_t{1} << 32) + own_process_id(); }},
                      AbsentCase{"largest",
                                 [] { return std::numeric_limits<std::int64_t>::max(); }}),
    [](const auto& info) { return std::string(info.param.name); });

class WaitForEndingProcess : public ::testing::TestWithParam<Query> {};

// The child lives 0.5 s and is collected as soon as it ends, as when the main application exits
// after starting the updater.
TEST_P(WaitForEndingProcess, ReturnsOnceItHasEnded) {
  test_support::ShortLivedChild child(std::chrono::milliseconds(500));
  CountedFacilities counted;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(
      updater::detail::wait_for_parent_using(child.pid(), 10, {}, counted.make(GetParam())));
  const double elapsed = seconds_since(start);
  // The child starts before the clock does, so the lower bound stays under its 0.5 s. The upper
  // bound is half the 10 s time-out, which separates noticing the end from waiting out the time.
  EXPECT_GE(elapsed, 0.3);
  EXPECT_LT(elapsed, 5.0);
  // At least one pause shows that the child was first found alive; without it the test could pass
  // on a process already gone.
  EXPECT_GE(counted.pauses, 1);
}

INSTANTIATE_TEST_SUITE_P(Facilities, WaitForEndingProcess,
                         ::testing::Values(Query::system, Query::absent),
                         [](const auto& info) { return query_name(info.param); });

class WaitForLiveProcess : public ::testing::TestWithParam<Query> {};

TEST_P(WaitForLiveProcess, TimesOutAndLeavesTheProcessRunning) {
  SleepingProcess sleeper(30);
  Reports reports;
  CountedFacilities counted;
  const auto start = std::chrono::steady_clock::now();
  try {
    updater::detail::wait_for_parent_using(sleeper.pid(), 1, reports.callback(),
                                           counted.make(GetParam()));
    // This only records a failure and throws nothing, so the checks after the try block still run.
    ADD_FAILURE() << "the wait for a live process ended";
  } catch (const updater::UpdateApplyError& error) {
    EXPECT_EQ(std::string(error.what()), TIMEOUT_MESSAGE);
  }
  EXPECT_GE(seconds_since(start), 0.9);
  // The 5 in the report is not the time-out: this wait is given 1 s and still reports 5, once,
  // however many passes it makes.
  EXPECT_EQ(reports.list, (Reported{{5, WAITING_MESSAGE}}));
  EXPECT_GE(counted.queries + counted.probes, 2);
  if (GetParam() == Query::failing) {
    // Three passes must count 3 queries and 3 probes. A wait that dropped the facility after its
    // first failure would count 1 and 3.
    EXPECT_EQ(counted.queries, counted.probes) << "the facility is asked again on every pass";
  }
  EXPECT_TRUE(sleeper.still_running());
}

INSTANTIATE_TEST_SUITE_P(Facilities, WaitForLiveProcess,
                         ::testing::Values(Query::system, Query::absent, Query::failing),
                         [](const auto& info) { return query_name(info.param); });

TEST(WaitForParent, PublicWaitTimesOutOnALiveProcess) {
  SleepingProcess sleeper(30);
  EXPECT_THROW(updater::wait_for_parent(sleeper.pid(), 1), updater::UpdateApplyError);
  EXPECT_TRUE(sleeper.still_running());
}

// The test's own process is alive, so only the time-out can end this wait. The report still goes
// out before the time is checked, unlike for a pid of zero or less, which returns silently.
TEST(WaitForParent, TimeoutOfZeroOrLessAsksNothing) {
  for (const std::int64_t timeout : {std::int64_t{0}, std::int64_t{-3}}) {
    Reports reports;
    CountedFacilities counted;
    try {
      updater::detail::wait_for_parent_using(own_process_id(), timeout, reports.callback(),
                                             counted.make());
      ADD_FAILURE() << "no time-out for " << timeout;
    } catch (const updater::UpdateApplyError& error) {
      EXPECT_EQ(std::string(error.what()), TIMEOUT_MESSAGE);
    }
    EXPECT_EQ(reports.list, (Reported{{5, WAITING_MESSAGE}}));
    EXPECT_EQ(counted.queries + counted.probes + counted.pauses, 0) << timeout;
  }
}

class ProbeAnswer : public ::testing::TestWithParam<ProbeCase> {};

// A refused permission means that the process exists but belongs to another user.
TEST_P(ProbeAnswer, DecidesTheWaitWithoutTheFacility) {
  CountedFacilities counted;
  const int os_error = GetParam().os_error;
  // With the facility absent, the injected probe alone decides. It ignores the id it is given, so
  // whether a process 4242 exists does not matter.
  const auto facilities =
      counted.make(Query::absent, [os_error](std::int64_t) { return os_error; });
  bool timed_out = false;
  try {
    updater::detail::wait_for_parent_using(4242, 1, {}, facilities);
  } catch (const updater::UpdateApplyError&) {
    timed_out = true;
  }
  // On Windows, for example, ERROR_ACCESS_DENIED must run into the 1 s time-out, while
  // ERROR_INVALID_PARAMETER must end the wait normally.
  EXPECT_EQ(timed_out, GetParam().keeps_waiting);
  if (!GetParam().keeps_waiting) {
    // The count is exact only when the first answer ends the wait; otherwise it depends on how
    // many passes fit into the time-out.
    EXPECT_EQ(counted.probes, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ProbeAnswer, ::testing::ValuesIn(probe_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitForParent, ProbeErrorThatIsNotTheSystemsPropagates) {
  CountedFacilities counted;
  // The failing facility makes the wait turn to the probe. The return type is written out because
  // a body that only throws would be deduced as void.
  const auto facilities = counted.make(
      Query::failing, [](std::int64_t) -> int { throw std::logic_error("probe bug"); });
  EXPECT_THROW(updater::detail::wait_for_parent_using(4242, 5, {}, facilities), std::logic_error);
}

TEST(ExistenceProbe, FindsALiveProcessAndNoEndedOne) {
  const updater::detail::ExistenceProbe probe = updater::detail::system_existence_probe();
  SleepingProcess sleeper(30);
  EXPECT_EQ(probe(sleeper.pid()), 0);
  const int ended = probe(id_of_an_ended_process());
  EXPECT_NE(ended, 0);
  // A nonzero answer alone does not prove absence, because a permission refusal is nonzero too and
  // means that the process exists.
  EXPECT_FALSE(updater::detail::is_permission_refusal(ended)) << ended;
  EXPECT_TRUE(sleeper.still_running()) << "the probe must not touch the process";
}

}  // namespace
}  // namespace process_tests
