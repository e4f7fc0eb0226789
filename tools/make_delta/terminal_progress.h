// The one-line progress display of make-delta, shown only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "package_builder.h"

namespace updater::make_delta {

// "1.5 MiB", "312 KiB", "17 B": sizes for people.
std::string human_size(std::uint64_t bytes);

class TerminalProgress {
 public:
  // `enabled` false makes every call do nothing.
  explicit TerminalProgress(bool enabled);
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  void show(const BuildProgress& progress);
  // Clears the line, so that a warning or the summary starts on a clean one.
  void clear();

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace updater::make_delta
