// Where the updater keeps its own files inside the install directory.
#pragma once

#include <filesystem>
#include <string_view>

namespace updater {

inline constexpr std::string_view WORK_ROOT = "assets/.update_work";
inline constexpr std::string_view WORK_FOLDER_PREFIX = "varnel_update_";
inline constexpr std::string_view STAGING_FOLDER = "staged";
inline constexpr std::string_view BACKUP_ROOT = "assets/update_backup";
inline constexpr std::string_view CACHE_FOLDER = "assets/update_cache";
inline constexpr std::string_view FAILURE_RECORD = "assets/update_error.txt";
// Held locked by the run that works on the install directory; left in place between runs.
inline constexpr std::string_view LOCK_FILE = "assets/.update_lock";
// Present from just before the first installed path changes until the last change is on disk.
inline constexpr std::string_view JOURNAL = "assets/update_journal.json";
inline constexpr std::string_view UPDATE_LOG = "assets/update_log.txt";

// Writes `message` as the failure record under `install_dir`: UTF-8, nothing added, earlier
// content replaced, missing folders created. The record is written to a new file beside it and
// renamed over it, so a link in its place is replaced, never written through; both the file and
// the rename are written through to the disk. Nothing is written or created when the record's
// folder, its links resolved, does not lie at or below `install_dir` resolved. Returns false
// instead of raising when the record is not written.
bool write_failure_record(const std::filesystem::path& install_dir,
                          std::string_view message) noexcept;

}  // namespace updater
