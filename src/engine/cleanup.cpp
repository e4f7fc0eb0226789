#include <filesystem>
#include <system_error>

#include "layout.h"
#include "path_identity.h"
#include "process_control.h"
#include "remove_tree.h"
#include "text.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& path) {
  return fs::weakly_canonical(fs::absolute(path));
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
