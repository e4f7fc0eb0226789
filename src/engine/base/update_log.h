// The run's support log, assets/update_log.txt: what a user sends when an update went wrong. It
// holds the updater's own account of the run (options, the package's digest, phases with their
// durations, the installed paths changed, the outcome, what a rollback or a recovery did), never
// the content of a file and nothing of the user's data.
#pragma once

#include <filesystem>
#include <string_view>

namespace updater {

// Starts the log of a run under `install_dir`, replacing the earlier run's, with `text` (UTF-8).
// Written beside it and renamed into place, so that a link in its place is replaced rather than
// written through; nothing is written when the log's folder, links resolved, lies outside the
// install directory. Never raises: the log must not fail an update.
void start_update_log(const std::filesystem::path& install_dir, std::string_view text) noexcept;

// Appends `text` to the log that this run started; does nothing when there is none (a caller
// that runs the transaction on its own, without the program around it). Never raises.
void append_to_update_log(const std::filesystem::path& install_dir, std::string_view text) noexcept;

}  // namespace updater
