#include <filesystem>
#include <system_error>

#include "layout.h"
#include "process.h"
#include "remove_tree.h"
#include "text.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // keep std::min, std::max and numeric_limits<>::max usable
#endif
#include <windows.h>
#endif

namespace updater {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& path) {
  return fs::weakly_canonical(fs::absolute(path));
}

// Path equality by the platform's rule: on Windows letter case does not tell two paths apart.
bool same_path(const fs::path& first, const fs::path& second) {
#ifdef _WIN32
  const std::wstring a = first.lexically_normal().make_preferred().native();
  const std::wstring b = second.lexically_normal().make_preferred().native();
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
#else
  return first.lexically_normal() == second.lexically_normal();
#endif
}

// `package` is already resolved. Only a package directly in the cache folder is the updater's
// own download; one anywhere else belongs to the user and stays.
void delete_package_in_cache(const fs::path& package, const fs::path& cache_folder) {
  std::error_code error;
  const fs::path cache = fs::weakly_canonical(cache_folder, error);
  if (error || !same_path(package.parent_path(), cache)) {
    return;
  }
  if (fs::exists(fs::symlink_status(package, error)) && !error) {
    fs::remove(package, error);
  }
}

}  // namespace

void cleanup_successful_update(const fs::path& package, const fs::path& install_dir) {
  const fs::path install = resolved(install_dir);
  const fs::path cache_folder = install / path_from_utf8(CACHE_FOLDER);
  const fs::path backup_root = install / path_from_utf8(BACKUP_ROOT);
  const fs::path work_root = install / path_from_utf8(WORK_ROOT);
  const fs::path resolved_package = resolved(package);

  delete_package_in_cache(resolved_package, cache_folder);
  remove_tree_ignoring_errors(cache_folder);
  remove_tree_ignoring_errors(backup_root);
  remove_tree_ignoring_errors(work_root);
}

}  // namespace updater
