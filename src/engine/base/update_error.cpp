#include "base/update_error.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"

namespace updater {

std::string failure_text(const std::exception& error) {
  return with_invalid_utf8_escaped(error.what());
}

void report_progress(const ProgressCallback& callback, double percent, std::string_view message) {
  if (!callback) {
    return;
  }
  // Clamp before converting so that huge values cannot overflow the integer conversion;
  // the result equals truncating first and clamping afterwards.
  int whole = 0;
  if (!std::isnan(percent)) {
    whole = static_cast<int>(std::trunc(std::clamp(percent, 0.0, 100.0)));
  }
  callback(whole, std::string(message));
}

}  // namespace updater
