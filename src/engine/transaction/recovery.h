// Undoing, at the next start, a run that was cut off while installed paths changed.
#pragma once

#include <filesystem>

#include "base/update_error.h"

namespace updater {

inline constexpr int RECOVERY_PERCENT = 8;
inline constexpr const char* RECOVERY_MESSAGE = "正在恢复上次中断的更新…";
inline constexpr const char* RECOVERY_FAILED_MESSAGE = "无法恢复上次中断的更新：";

// When the install directory holds the journal of a run that was cut off, reports
// RECOVERY_PERCENT RECOVERY_MESSAGE and brings every path the journal names back to its content
// before that run, from the run's backups: a path that already has its old content is left
// alone, a file the run created is removed, any other is restored by a new file renamed over it.
// Everything is then written through to the disk and the journal removed. Returns whether there
// was a journal. Call it with the install directory locked (lock_install_dir).
//
// Raises UpdateApplyError RECOVERY_FAILED_MESSAGE followed by the reason when a path cannot be
// brought back (its backup is missing or not the content the journal names); the journal then
// stays, so that the next start tries again, and the paths already brought back stay so.
bool recover_interrupted_update(const std::filesystem::path& install_dir,
                                const ProgressCallback& progress = {});

}  // namespace updater
