// Removing what a killed run left beside the installed files.
#pragma once

#include <filesystem>

namespace updater {

// Removes every file or link below `install` whose name is one of the updater's own short-lived
// names in its exact form (base/scratch_names.h: a restore, a failure record, a log or a journal
// that was being written when a run or a recovery was killed, a file between two spellings), and
// nothing else. Never follows a link, neither into a folder nor to remove what it
// leads to; leaves the user's data folders, the work root and the backup root unlooked-at (the
// clean-up after a successful update removes the latter two whole). Never raises: what cannot be
// listed or removed stays.
void remove_scratch_leftovers(const std::filesystem::path& install) noexcept;

}  // namespace updater
