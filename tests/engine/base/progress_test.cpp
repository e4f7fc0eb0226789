/*
 * Checks how report_progress turns a fractional percent into the whole number its callback
 * receives, and what happens when the callback is absent or throws.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/update_error.h"

namespace updater {
namespace {

TEST(ReportProgress, TruncatesAndClampsPercent) {
  struct Case {
    double in;
    int out;
  };
  // Truncation gives 99 for 99.9, so 100 appears only from 100 upwards. 1e300 and NaN have no int
  // value, so they must be dealt with before the conversion.
  const Case cases[] = {{0, 0},       {25, 25},
                        {99.9, 99},   {-0.5, 0},
                        {-7, 0},      {100, 100},
                        {100.5, 100}, {1e300, 100},
                        {-1e300, 0},  {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const Case& c : cases) {
    std::vector<std::pair<int, std::string>> calls;
    report_progress(
        [&](int percent, const std::string& message) { calls.emplace_back(percent, message); },
        c.in, "正在校验更新清单…");
    // Stops the test here if nothing was recorded, since calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u) << c.in;
    EXPECT_EQ(calls[0].first, c.out) << c.in;
    EXPECT_EQ(calls[0].second, "正在校验更新清单…");
  }
}

TEST(ReportProgress, AbsentCallbackDoesNothingAndCallbackErrorsPropagate) {
  EXPECT_NO_THROW(report_progress({}, 50, "x"));
  ProgressCallback failing = [](int, const std::string&) { throw std::runtime_error("boom"); };
  EXPECT_THROW(report_progress(failing, 50, "x"), std::runtime_error);
}

}  // namespace
}  // namespace updater
