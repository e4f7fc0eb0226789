// The worker's part of the run's support log (base/update_log.h): the run's start and options, each
// phase with its duration, and the outcome. The engine adds the rest (the package's digest, the
// paths changed, what a rollback or a recovery did).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "update_options.h"

namespace updater {

class UpdatePhaseLog {
 public:
  // Starts the log under the options' install directory, replacing the earlier run's.
  explicit UpdatePhaseLog(const UpdateOptions& options);

  // Called with every progress report: a report that begins another phase ends the current one
  // and logs its duration.
  void progress(int percent);
  void line(const std::string& text);
  // Ends the current phase and logs the outcome.
  void finish(const std::string& outcome);

 private:
  using Clock = std::chrono::steady_clock;

  void end_phase();

  std::filesystem::path install_dir_;
  std::string phase_;
  Clock::time_point phase_start_;
};

}  // namespace updater
