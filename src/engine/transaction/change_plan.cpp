#include "transaction/change_plan.h"

#include <set>
#include <string>
#include <system_error>

#include "base/link_check.h"
#include "base/path_identity.h"
#include "base/text.h"
#include "base/update_error.h"
#include "files/file_ops.h"
#include "package/path_rules.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// `path` below `install` as the journal writes it: relative, forward slashes, UTF-8.
std::string relative_to(const fs::path& path, const fs::path& install) {
  const std::u8string text = path.lexically_relative(install).generic_u8string();
  return std::string(text.begin(), text.end());
}

PlannedChange planned(const RelativePath& relative, const fs::path& install,
                      const fs::path& backup_dir, ChangeKind kind) {
  PlannedChange change;
  change.target = relative.under(install);
  change.installed_name = change.target;
  change.record.path = relative.generic_text();
  change.record.kind = kind;
  if (kind != ChangeKind::create) {
    change.backup = relative.under(backup_dir);
    change.record.backup = relative_to(*change.backup, install);
  }
  return change;
}

}  // namespace

std::vector<PlannedChange> plan_changes(const Manifest& manifest,
                                        const std::vector<bool>& old_spellings,
                                        const fs::path& install, const fs::path& backup_dir) {
  std::vector<PlannedChange> plan;
  for (const FileEntry& entry : manifest.files) {
    const RelativePath relative = safe_relative(entry.path);
    const fs::path target = relative.under(install);
    // A link at the target is itself replaced by the rename, whatever it leads to.
    const bool replaces = something_at(target);
    PlannedChange change =
        planned(relative, install, backup_dir, replaces ? ChangeKind::replace : ChangeKind::create);
    change.record.new_sha256 = entry.sha256;
    if (replaces) {
      change.installed_name = spelling_on_disk(target);
      change.record.path = relative_to(change.installed_name, install);
    }
    if (replaces && is_link(target)) {
      change.record.old_link = utf8_of(fs::read_symlink(target));
    } else if (replaces) {
      // A patch's base was checked against baseSha256 while staging: no need to read it again.
      const bool checked_base = entry.mode == "bsdiff" && !entry.base_sha256.empty() &&
                                safe_relative(entry.base_path) == relative;
      change.record.old_sha256 = checked_base ? entry.base_sha256 : sha256_file(target);
    }
    plan.push_back(std::move(change));
  }
  std::set<std::string> deleted;
  for (std::size_t i = 0; i < manifest.deletions.size(); ++i) {
    if (old_spellings[i]) {
      continue;  // the file entry of its new spelling replaces it
    }
    std::optional<RelativePath> relative;
    try {
      relative = safe_relative(manifest.deletions[i]);
    } catch (const UpdateApplyError&) {
      // The delete pass refuses it in its turn, after the replacements, which are then undone.
      break;
    }
    const fs::path target = relative->under(install);
    if (!fs::is_regular_file(target) ||
        !deleted.insert(path_identity_key(relative->generic_text())).second) {
      continue;
    }
    // A link to a file is deleted as a link: the link is what is saved.
    PlannedChange change = planned(*relative, install, backup_dir, ChangeKind::remove);
    if (is_link(target)) {
      change.record.old_link = utf8_of(fs::read_symlink(target));
    } else {
      change.record.old_sha256 = sha256_file(target);
    }
    plan.push_back(std::move(change));
  }
  return plan;
}

std::string describe_changes(const std::vector<PlannedChange>& plan) {
  std::string text;
  for (const PlannedChange& change : plan) {
    const char* kind = change.record.kind == ChangeKind::replace  ? "replace"
                       : change.record.kind == ChangeKind::create ? "create"
                                                                  : "delete";
    text += std::string("changed: ") + kind + " " + change.record.path + "\n";
  }
  return text;
}

std::vector<fs::path> back_up_planned(const std::vector<PlannedChange>& plan) {
  std::vector<fs::path> copies;
  for (const PlannedChange& change : plan) {
    if (change.backup) {
      fs::create_directories(change.backup->parent_path());
      if (back_up_file(change.target, *change.backup)) {
        copies.push_back(*change.backup);
      }
    }
  }
  return copies;
}

}  // namespace updater
