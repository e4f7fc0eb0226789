#include "transaction/recovery.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/durable_files.h"
#include "base/layout.h"
#include "base/link_check.h"
#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/text.h"
#include "base/update_log.h"
#include "files/file_ops.h"
#include "package/path_rules.h"
#include "transaction/journal.h"
#include "transaction/linked_targets.h"
#include "transaction/scratch_leftovers.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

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

// What the recovery does to one path of the journal, decided before anything changes.
struct Step {
  enum class Action { none, remove, restore };
  Action action = Action::none;
  const JournalChange* change = nullptr;
  fs::path target;
  fs::path backup;  // for a restore
  // The path's identity as the journal names it and as its folders lead today.
  std::string named_key;
  std::string reached_key;
};

// Every check on the journal's paths and backups, made before the first change, so that a
// recovery that is refused leaves everything as it found it. The journal is input like a package:
// each path it names passes the update's own rules, and each backup it needs is taken from the
// backup root only, through no link, and holds what the journal says.
class RecoveryCheck {
 public:
  explicit RecoveryCheck(const fs::path& install) : install_(install) {}

  Step decide(const JournalChange& change) {
    const RelativePath relative = safe_relative(change.path);
    if (relative.empty()) {
      throw UpdateApplyError("更新清单包含不安全路径：" + change.path);
    }
    // Its folders, their links followed, inside the installation and outside the user's data;
    // one file is named once, also through a link that stays inside, as in a package.
    const RelativePath reached = reached_path(install_, relative);
    Step step;
    step.named_key = path_identity_key(relative.generic_text());
    step.reached_key = path_identity_key(reached.generic_text());
    if (!reached_.insert(step.reached_key).second) {
      throw UpdateApplyError("更新清单重复列出同一文件：" + relative.native_text());
    }
    step.change = &change;
    step.target = relative.under(install_);
    if (change.kind == ChangeKind::create) {
      // Only the file that the run put there goes: whatever else stands at the path now (the
      // application's own file, written after the cut-off) is not the run's to remove.
      if (holds(step.target, change.new_sha256)) {
        step.action = Step::Action::remove;
      }
      return step;
    }
    if (holds_old(step.target, change)) {
      return step;
    }
    step.action = Step::Action::restore;
    step.backup = backup_of(change);
    if (!holds_old(step.backup, change)) {
      throw UpdateApplyError("备份缺失或已损坏：" + relative.native_text());
    }
    return step;
  }

 private:
  // The backup that the journal names, which must lie in the backup root and be reached from it
  // without a link: a link there would bring content from anywhere back into the installation.
  fs::path backup_of(const JournalChange& change) {
    const RelativePath relative = safe_relative(change.backup);
    const RelativePath root = safe_relative(BACKUP_ROOT);
    const auto& parts = relative.components();
    if (parts.size() <= root.components().size() ||
        !std::equal(root.components().begin(), root.components().end(), parts.begin())) {
      throw UpdateApplyError("更新记录中的备份不在备份目录中：" + relative.native_text());
    }
    // The root itself may be reached through a link that stays inside, as a run allows.
    if (!root_checked_) {
      if (!lies_at_or_below(resolve_path(root.under(install_)), install_)) {
        throw UpdateApplyError("更新备份目录位于安装目录之外：" + root.native_text());
      }
      root_checked_ = true;
    }
    // Below it, every folder down to the backup is a folder of its own; the backup itself is
    // judged by holds_old, which takes a link only for a link that was saved as one.
    fs::path folder = root.under(install_);
    for (std::size_t i = root.components().size(); i + 1 < parts.size(); ++i) {
      folder /= path_from_utf8(parts[i]);
      if (is_link(folder)) {
        throw UpdateApplyError("更新记录中的备份经过链接：" + relative.native_text());
      }
    }
    return relative.under(install_);
  }

  const fs::path& install_;
  bool root_checked_ = false;
  std::unordered_set<std::string> reached_;
};

// A link that the recovery puts back changes where every path below it leads: the checks above
// saw those paths through the folders as they are now. A journal whose paths lie below a link it
// restores is therefore refused, before anything changes.
void refuse_paths_below_restored_links(const std::vector<Step>& steps) {
  for (const Step& link : steps) {
    if (link.action != Step::Action::restore || link.change->old_link.empty()) {
      continue;
    }
    for (const Step& other : steps) {
      for (const std::string* key : {&link.named_key, &link.reached_key}) {
        if (other.named_key.starts_with(*key + "/") || other.reached_key.starts_with(*key + "/")) {
          throw UpdateApplyError("更新记录中的路径经过将要恢复的链接：" +
                                 safe_relative(other.change->path).native_text());
        }
      }
    }
  }
}

// Carries out one step; returns the file written, if any. Says what it did in `log`.
std::optional<fs::path> carry_out(const Step& step, std::string& log) {
  switch (step.action) {
    case Step::Action::none:
      return std::nullopt;
    case Step::Action::remove:
      fs::remove(step.target);
      log += "recovery: removed " + step.change->path + "\n";
      return std::nullopt;
    case Step::Action::restore:
      log += "recovery: restored " + step.change->path + "\n";
      fs::create_directories(step.target.parent_path());
      restore_from_backup(step.backup, step.target);
      // A link has no content to write through; its folder is written through with the others.
      return step.change->old_link.empty() ? std::optional<fs::path>(step.target) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool recover_interrupted_update(const fs::path& install_dir, const ProgressCallback& progress) {
  const fs::path install = resolve_path(install_dir);
  // What a killed run or recovery was writing (a restore, a log, a fresh journal) goes first.
  remove_scratch_leftovers(install);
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
    RecoveryCheck check(install);
    std::vector<Step> steps;
    for (const JournalChange& change : journal->changes) {
      steps.push_back(check.decide(change));
    }
    refuse_paths_below_restored_links(steps);
    // Last change first.
    std::vector<fs::path> written;
    std::set<fs::path> folders;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
      folders.insert(step->target.parent_path());
      if (std::optional<fs::path> file = carry_out(*step, log)) {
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
