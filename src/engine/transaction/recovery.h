// Undoing, at the next start, a run that was cut off while installed paths changed.
#pragma once

#include <filesystem>

#include "base/update_error.h"

namespace updater {

inline constexpr int RECOVERY_PERCENT = 8;
inline constexpr const char* RECOVERY_MESSAGE = "正在恢复上次中断的更新…";
inline constexpr const char* RECOVERY_FAILED_MESSAGE = "无法恢复上次中断的更新：";

// First removes the updater's own leftovers (remove_scratch_leftovers). Then, when the install
// directory holds the journal of a run that was cut off, reports RECOVERY_PERCENT
// RECOVERY_MESSAGE and brings every path the journal names back to its content before that run,
// from the run's backups, last change first: a path that already has its old content is left
// alone, a file the run created is removed, any other is restored by a new file renamed over it.
// Everything is then written through to the disk and the journal removed. Returns whether there
// was a journal. Call it with the install directory locked (lock_install_dir).
//
// The journal is checked whole before the first change (read_journal; then every path by the
// update's own rules, and every backup that is needed: in the backup root, reached without a link,
// holding what the journal names). Raises UpdateApplyError RECOVERY_FAILED_MESSAGE followed by
// the reason when a check fails, having changed nothing, or when a change then fails; the journal
// stays either way, so that the next start tries again.
bool recover_interrupted_update(const std::filesystem::path& install_dir,
                                const ProgressCallback& progress = {});

}  // namespace updater
