/*
 * Turns the percentages of progress reports into named, timed phases in the update log. Each
 * report is mapped to a phase name, and a changed name writes the running phase's duration before
 * the next one is timed. Finishing closes the last phase first, so its duration precedes the
 * outcome. No lock guards the current phase, so calls must not overlap.
 */
#include "update_phase_log.h"

#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "base/update_log.h"
#include "base/utf8.h"

namespace updater {

namespace {

// The phase that a progress report belongs to, by its percent (the milestones of a run).
const char* phase_of(int percent) {
  if (percent < 8) {
    return "waiting for the application to exit";
  }
  if (percent < 12) {
    return "recovering an interrupted update";
  }
  if (percent < 20) {
    return "reading the package";
  }
  // Unlike the limits above, this one and the next include their own value: 20 to 70 belong here,
  // 71 to 96 to the replacement, 97 and up to the cleanup.
  if (percent <= 70) {
    return "checking the manifest, building and verifying the new files";
  }
  if (percent <= 96) {
    return "backing up and replacing the installed files";
  }
  return "cleaning up";
}

// Both conversions fill a local struct instead of the shared one behind std::gmtime; their
// arguments come in opposite order.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &now);
#else
  gmtime_r(&now, &parts);
#endif
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

UpdatePhaseLog::UpdatePhaseLog(const UpdateOptions& options)
    : install_dir_(path_from_utf8(options.install_dir)), phase_start_(Clock::now()) {
  // The paths come from the command line as they are, and on POSIX systems they can be any
  // bytes; the log stays UTF-8.
  start_update_log(install_dir_,
                   with_invalid_utf8_escaped(
                       "updater run started " + utc_now() + "\n" + "options: --package \"" +
                       options.package + "\" --install-dir \"" + options.install_dir +
                       "\" --parent-pid " + std::to_string(options.parent_pid) +
                       " --current-code " + std::to_string(options.current_code) + "\n"));
}

void UpdatePhaseLog::progress(int percent) {
  const std::string phase = phase_of(percent);
  // Reports of 20 and then 45 give the same name, so the phase keeps its first start time.
  if (phase != phase_) {
    end_phase();
    phase_ = phase;
    phase_start_ = Clock::now();
  }
}

void UpdatePhaseLog::line(const std::string& text) {
  append_to_update_log(install_dir_, with_invalid_utf8_escaped(text) + "\n");
}

void UpdatePhaseLog::end_phase() {
  // Before the first report, or once a phase has been closed, there is no duration to write.
  if (phase_.empty()) {
    return;
  }
  char seconds[32] = {};
  std::snprintf(seconds, sizeof seconds, "%.3f",
                std::chrono::duration<double>(Clock::now() - phase_start_).count());
  line("phase: " + phase_ + ": " + seconds + " s");
  phase_.clear();
}

void UpdatePhaseLog::finish(const std::string& outcome) {
  end_phase();
  line("outcome: " + outcome);
}

}  // namespace updater
