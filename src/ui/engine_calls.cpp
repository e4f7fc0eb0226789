/*
 * Fills an EngineCalls table with lambdas that forward to the engine's free functions. Trusted
 * keys, when given, are captured once and choose, at each apply_update call, the overload that
 * checks signatures. The table keeps no record of progress, so the order of the calls is up to its
 * user.
 */
#include "engine_calls.h"

#include <iostream>
#include <memory>
#include <utility>

#include "process/process_control.h"
#include "transaction/recovery.h"
#include "transaction/run_lock.h"
#include "transaction/transaction.h"

namespace updater {

namespace {
// How long the worker waits for the main application to exit: the engine's usual limit.
constexpr std::int64_t PARENT_WAIT_SECONDS = 60;
constexpr const char* UNSIGNED_WARNING =
    "updater: warning: this build has no trusted keys (UPDATER_TRUSTED_KEYS), so the package is "
    "installed without a signature check\n";
}  // namespace

EngineCalls real_engine_calls() {
  return real_engine_calls(std::nullopt);
}

// An empty key set is not the same as nullopt: it still selects the checking overload, which then
// refuses every package.
EngineCalls real_engine_calls(std::optional<TrustedKeys> trusted) {
  EngineCalls calls;
  // The shared_ptr<void> hides the lock's type, yet its stored deleter still releases the lock
  // with the last copy.
  calls.lock_install = [](const std::filesystem::path& install_dir) -> std::shared_ptr<void> {
    return lock_install_dir(install_dir);
  };
  calls.recover_interrupted_update = [](const std::filesystem::path& install_dir,
                                        const ProgressCallback& progress) {
    return recover_interrupted_update(install_dir, progress);
  };
  calls.wait_for_parent = [](std::int64_t parent_pid, const ProgressCallback& progress) {
    wait_for_parent(parent_pid, PARENT_WAIT_SECONDS, progress);
  };
  // Shared, so that the calls stay cheap to copy (the worker takes its own copy).
  auto keys = trusted ? std::make_shared<const TrustedKeys>(std::move(*trusted)) : nullptr;
  // Capturing the pointer by value keeps the keys alive as long as a copy of this function exists.
  calls.apply_update = [keys](const std::filesystem::path& package,
                              const std::filesystem::path& install_dir, std::int64_t current_code,
                              const ProgressCallback& progress) {
    if (keys) {
      return apply_update(package, install_dir, current_code, *keys, progress);
    }
    // Written and flushed first, so the warning appears even when the installation throws.
    std::cerr << UNSIGNED_WARNING << std::flush;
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
