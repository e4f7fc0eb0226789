// The error and progress types that every part of the updater shares.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace updater {

// The one error kind the updater raises itself. It carries a complete, user-facing message
// (Simplified Chinese); handlers catch std::exception so that platform errors travel the same road.
class UpdateApplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives a whole-number percent (0..100) and a UTF-8 message.
using ProgressCallback = std::function<void(int percent, const std::string& message)>;

// Calls `callback` once with `percent` truncated to a whole number and clamped to 0..100.
// Does nothing when the callback is empty. Whatever the callback raises propagates.
void report_progress(const ProgressCallback& callback, double percent, std::string_view message);

}  // namespace updater
