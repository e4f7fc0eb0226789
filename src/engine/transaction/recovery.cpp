#include "transaction/recovery.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/durable_files.h"
#include "base/layout.h"
#include "base/link_check.h"
#include "base/path_resolve.h"
#include "base/text.h"
#include "base/update_log.h"
#include "files/file_ops.h"
#include "package/path_rules.h"
#include "transaction/journal.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The name that a restore gives its copy beside the target before renaming it over the target;
// one that a cut-off restore left behind is the updater's own and goes.
constexpr std::string_view RESTORE_PREFIX = ".update_restore_";

// Whether `path` is a link whose text is `text`.
bool is_link_to(const fs::path& path, const std::string& text) {
  std::error_code error;
  return is_link(path) && utf8_of(fs::read_symlink(path, error)) == text && !error;
}

bool holds(const fs::path& path, const std::string& digest) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular &&
         sha256_file(path) == digest;
}

// Whether `path` holds what the journal says was there before the run: the same link, or a
// regular file with the old digest.
bool holds_old(const fs::path& path, const JournalChange& change) {
  return change.old_link.empty() ? holds(path, change.old_sha256)
                                 : is_link_to(path, change.old_link);
}

// The backup that the journal names, which must lie in the backup root.
fs::path backup_of(const fs::path& install, const JournalChange& change) {
  const RelativePath relative = safe_relative(change.backup);
  const RelativePath root = safe_relative(BACKUP_ROOT);
  const auto& parts = relative.components();
  if (parts.size() <= root.components().size() ||
      !std::equal(root.components().begin(), root.components().end(), parts.begin())) {
    throw UpdateApplyError("更新记录中的备份不在备份目录中：" + relative.native_text());
  }
  return relative.under(install);
}

void remove_restore_leftovers(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (utf8_of(it->path().filename()).starts_with(RESTORE_PREFIX)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Brings one path back; returns the file written, if any. Says what it did in `log`.
std::optional<fs::path> bring_back(const fs::path& install, const JournalChange& change,
                                   std::string& log) {
  const RelativePath relative = safe_relative(change.path);
  const fs::path target = relative.under(install);
  if (change.kind == ChangeKind::create) {
    std::error_code error;
    if (fs::symlink_status(target, error).type() == fs::file_type::regular) {
      fs::remove(target);
      log += "recovery: removed " + change.path + "\n";
    }
    return std::nullopt;
  }
  if (holds_old(target, change)) {
    return std::nullopt;
  }
  log += "recovery: restored " + change.path + "\n";
  const fs::path backup = backup_of(install, change);
  if (!holds_old(backup, change)) {
    throw UpdateApplyError("备份缺失或已损坏：" + relative.native_text());
  }
  fs::create_directories(target.parent_path());
  restore_from_backup(backup, target);
  // A link has no content to write through; its folder is written through with the others.
  return change.old_link.empty() ? std::optional<fs::path>(target) : std::nullopt;
}

}  // namespace

bool recover_interrupted_update(const fs::path& install_dir, const ProgressCallback& progress) {
  const fs::path install = resolve_path(install_dir);
  discard_unfinished_journals(install);
  std::optional<Journal> journal;
  try {
    journal = read_journal(install);
  } catch (const std::exception& error) {
    throw UpdateApplyError(RECOVERY_FAILED_MESSAGE + std::string(error.what()));
  }
  if (!journal) {
    return false;
  }
  report_progress(progress, RECOVERY_PERCENT, RECOVERY_MESSAGE);
  std::string log = "recovery: the run " + journal->run + " started " + journal->started +
                    " was cut off with " + std::to_string(journal->changes.size()) +
                    " changes planned\n";
  try {
    std::vector<fs::path> written;
    std::set<fs::path> folders;
    for (auto change = journal->changes.rbegin(); change != journal->changes.rend(); ++change) {
      const fs::path target = safe_relative(change->path).under(install);
      folders.insert(target.parent_path());
      remove_restore_leftovers(target.parent_path());
      if (std::optional<fs::path> file = bring_back(install, *change, log)) {
        written.push_back(std::move(*file));
      }
    }
    flush_files(written);
    for (const fs::path& folder : folders) {
      std::error_code error;
      if (fs::is_directory(folder, error)) {
        flush_folder(folder);
      }
    }
    remove_journal(install);
  } catch (const std::exception& error) {
    append_to_update_log(install, log + "recovery failed: " + error.what() + "\n");
    throw UpdateApplyError(RECOVERY_FAILED_MESSAGE + std::string(error.what()));
  }
  append_to_update_log(install, log + "recovery: the release before that run is back\n");
  return true;
}

}  // namespace updater
