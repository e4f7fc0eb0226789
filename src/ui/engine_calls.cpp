#include "engine_calls.h"

#include "process_control.h"
#include "transaction.h"

namespace updater {

namespace {
// How long the worker waits for the main application to exit: the engine's usual limit.
constexpr std::int64_t PARENT_WAIT_SECONDS = 60;
}  // namespace

EngineCalls real_engine_calls() {
  EngineCalls calls;
  calls.wait_for_parent = [](std::int64_t parent_pid, const ProgressCallback& progress) {
    wait_for_parent(parent_pid, PARENT_WAIT_SECONDS, progress);
  };
  calls.apply_update = [](const std::filesystem::path& package,
                          const std::filesystem::path& install_dir, std::int64_t current_code,
                          const ProgressCallback& progress) {
    return apply_update(package, install_dir, current_code, progress);
  };
  calls.cleanup_successful_update = [](const std::filesystem::path& package,
                                       const std::filesystem::path& install_dir) {
    cleanup_successful_update(package, install_dir);
  };
  calls.launch_application = [](const std::filesystem::path& launch_path) {
    launch_application(launch_path);
  };
  return calls;
}

}  // namespace updater
