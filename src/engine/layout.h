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

// Writes `message` as the failure record under `install_dir` (taken as given, not resolved):
// UTF-8, nothing added, earlier content replaced, missing folders created. Returns false instead
// of raising when the record cannot be written.
bool write_failure_record(const std::filesystem::path& install_dir, std::string_view message) noexcept;

}  // namespace updater
