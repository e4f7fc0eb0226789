// The operations around the transaction: waiting for the application, relaunching it, cleaning up.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/update_error.h"

namespace updater {

// Returns once no process with `pid` exists (at once for pid <= 0); raises UpdateApplyError
// "等待主程序退出超时。" when `timeout` seconds pass first. Reports 5 before waiting.
void wait_for_parent(std::int64_t pid, std::int64_t timeout = 60,
                     const ProgressCallback& progress = {});

// Starts the application at `path` without waiting for it. Raises a platform error when it
// cannot be started. On POSIX systems it starts with every signal at its default action, none
// blocked, and the environment that keep_startup_environment took (the current one before that).
void launch_application(const std::filesystem::path& path);

// Takes a copy of the environment for launch_application, so that what the GUI toolkit adds to
// the updater's own environment does not reach the application. The program entry calls it
// before anything else; only the first call counts.
void keep_startup_environment();

// Removes the update cache, every backup and the work root after a successful update, and the
// package itself when it lies directly in the cache folder. Swallows every removal error.
void cleanup_successful_update(const std::filesystem::path& package,
                               const std::filesystem::path& install_dir);

}  // namespace updater
