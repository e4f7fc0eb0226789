// The engine operations that the window and its worker call, gathered so that they can be
// replaced as a whole (tests swap them for scripted ones before the window runs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/update_error.h"
#include "package/trusted_keys.h"

namespace updater {

struct EngineCalls {
  // Locks the install directory for the run; the run holds what it returns until its clean-up
  // has ended. Left empty, the run takes no lock (scripted engines in tests).
  std::function<std::shared_ptr<void>(const std::filesystem::path& install_dir)> lock_install;
  // Undoes a run that was cut off, before the update; returns whether there was one. Left empty,
  // nothing is recovered.
  std::function<bool(const std::filesystem::path& install_dir, const ProgressCallback& progress)>
      recover_interrupted_update;
  std::function<void(std::int64_t parent_pid, const ProgressCallback& progress)> wait_for_parent;
  std::function<std::filesystem::path(const std::filesystem::path& package,
                                      const std::filesystem::path& install_dir,
                                      std::int64_t current_code, const ProgressCallback& progress)>
      apply_update;
  std::function<void(const std::filesystem::path& package,
                     const std::filesystem::path& install_dir)>
      cleanup_successful_update;
  std::function<void(const std::filesystem::path& launch_path)> launch_application;
};

// The real engine. Kept in a file of its own so that a program which supplies every call itself
// does not have to link the engine's operations. With `trusted` keys, apply_update installs only
// a package signed by one of them; without (a build without keys), it installs any package as
// before signatures existed and writes a warning line to standard error each time.
EngineCalls real_engine_calls(std::optional<TrustedKeys> trusted);
// The real engine without trusted keys: real_engine_calls(std::nullopt). The updater program
// passes its built-in keys instead (src/updater/main.cpp).
EngineCalls real_engine_calls();

}  // namespace updater
