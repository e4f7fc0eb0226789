// The error and progress types that every part of the updater shares.
#pragma once

#include <exception>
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

// The message of a failure as the program passes it on to the failure record, the window, the log
// and the console: `error.what()`, with every byte that is not part of a well-formed UTF-8
// sequence written as `\xNN` (with_invalid_utf8_escaped, base/utf8.h). A library's message may
// quote raw bytes of its input (the JSON parser quotes the byte it stopped at), and every text the
// program writes or shows is UTF-8.
std::string failure_text(const std::exception& error);

// Receives a whole-number percent (0..100) and a UTF-8 message.
using ProgressCallback = std::function<void(int percent, const std::string& message)>;

// Calls `callback` once with `percent` truncated to a whole number and clamped to 0..100.
// Does nothing when the callback is empty. Whatever the callback raises propagates.
void report_progress(const ProgressCallback& callback, double percent, std::string_view message);

}  // namespace updater
