#include "transaction/transaction.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/durable_files.h"
#include "base/folder_listing.h"
#include "base/layout.h"
#include "base/link_check.h"
#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/random_name.h"
#include "base/remove_file.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "base/update_log.h"
#include "base/usable_cores.h"
#include "files/file_ops.h"
#include "package/manifest.h"
#include "package/package_signature.h"
#include "package/path_rules.h"
#include "package/safe_extract.h"
#include "patch/bsdiff_apply.h"
#include "transaction/case_renames.h"
#include "transaction/change_plan.h"
#include "transaction/journal.h"
#include "transaction/linked_targets.h"
#include "transaction/ordered_work_pool.h"
#include "transaction/scratch_leftovers.h"
#include "transaction/special_targets.h"
#include "transaction/update_space.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// One change to an installed path: where its earlier content was saved, if it had any.
struct TouchedPath {
  fs::path target;
  std::optional<fs::path> backup;
};

// The folders of one run, all inside the resolved install directory.
struct RunFolders {
  fs::path install;
  fs::path work_root;
  fs::path work_dir;
  fs::path staged_dir;
  fs::path backup_dir;          // made fresh just before the backups (create_backup_folder)
  std::string started_seconds;  // since the epoch: the backup folder's name where it is free
  std::string started;          // UTC, ISO 8601
};

fs::path create_unique_folder(const fs::path& parent, std::string_view prefix) {
  for (;;) {
    fs::path candidate = parent / random_name(prefix);
    // create_directory reports an existing folder as "not created" instead of failing, which is
    // exactly the test for a free name.
    if (fs::create_directory(candidate)) {
      return candidate;
    }
  }
}

std::string seconds_since_epoch(std::chrono::system_clock::time_point now) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

// The moment in UTC as ISO 8601, for the journal.
std::string utc_text(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

constexpr const char* UNRECOVERED_MESSAGE = "安装目录中有一次中断的更新尚未恢复。";
constexpr std::string_view WORK_ROOT_OUTSIDE_MESSAGE = "更新工作目录位于安装目录之外：";
constexpr std::string_view BACKUP_ROOT_OUTSIDE_MESSAGE = "更新备份目录位于安装目录之外：";

// The work and backup roots are joined to the install directory by name. A link on the way (at
// `assets` or at the root itself) is followed by everything that creates or writes there, so a
// root that such a link leads out of the install directory is refused before anything is created
// in it. A link that stays inside is followed like any folder. The message names the root as it
// lies below the install directory.
void refuse_root_outside_install(const fs::path& install, std::string_view root,
                                 std::string_view message) {
  if (!lies_at_or_below(resolve_path(install / path_from_utf8(root)), install)) {
    throw UpdateApplyError(std::string(message) + utf8_of(path_from_utf8(root).make_preferred()));
  }
}

// The run's own backup folder, new below the backup root: named by the second the run started, or,
// where anything has that name already (the backups of an earlier run of the same second, or a
// link or a file put there ahead of time), by that second and a number. The folder is made by a
// call that fails on any existing entry, a link that leads nowhere included, so nothing that was
// there is ever used; and it is checked as the root is, in case a link took the root's place
// since its own check.
fs::path create_backup_folder(const fs::path& install, const std::string& seconds) {
  const fs::path root = install / path_from_utf8(BACKUP_ROOT);
  fs::create_directories(root);
  for (unsigned number = 0;; ++number) {
    const std::string name = number == 0 ? seconds : seconds + "-" + std::to_string(number);
    const fs::path folder = root / name;
    std::error_code error;
    // An existing folder (or a link to one) is reported as "not created" without an error, any
    // other existing entry as "file exists": either way the name is taken.
    if (fs::create_directory(folder, error)) {
      refuse_root_outside_install(install, std::string(BACKUP_ROOT) + "/" + name,
                                  BACKUP_ROOT_OUTSIDE_MESSAGE);
      return folder;
    }
    if (error && error != std::errc::file_exists) {
      throw fs::filesystem_error("cannot create the backup folder", folder, error);
    }
  }
}

void create_parent_folders(const fs::path& path) {
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
}

// Two relative paths name the same installed file when the platform cannot tell them apart.
std::string identity_key(const RelativePath& relative) {
  return path_identity_key(relative.generic_text());
}

std::string duplicate_message(const RelativePath& relative) {
  return "更新清单重复列出同一文件：" + relative.native_text();
}

int staging_percent(std::size_t index, std::size_t file_count) {
  return static_cast<int>(25 + (45 * index) / file_count);
}

int replacing_percent(std::size_t index, std::size_t file_count) {
  return static_cast<int>(72 + (18 * index) / file_count);
}

// Builds and verifies the new content of one file entry in the staging folder.
void stage_entry(const FileEntry& entry, const RelativePath& relative, const RunFolders& folders) {
  const fs::path staged = relative.under(folders.staged_dir);
  std::string staged_digest;  // known without reading the staged file again, for a patch
  if (entry.mode == "replace") {
    const RelativePath payload = entry.payload.is_null()
                                     ? safe_relative("files/" + relative.generic_text())
                                     : safe_relative(entry.payload);
    create_parent_folders(staged);
    copy_file_with_metadata(payload.under(folders.work_dir), staged);
  } else if (entry.mode == "bsdiff") {
    const RelativePath base_relative = safe_relative(entry.base_path);
    const fs::path base = base_relative.under(folders.install);
    if (!fs::exists(base)) {
      throw UpdateApplyError("缺少二进制差分基础文件：" + base_relative.native_text());
    }
    const auto refuse_wrong_base = [&](const std::string& base_digest) {
      if (!entry.base_sha256.empty() && base_digest != entry.base_sha256) {
        throw UpdateApplyError("基础文件校验失败：" + base_relative.native_text());
      }
    };
    // The applier reads the base and writes the new file anyway: both are hashed as they pass,
    // beside its own work, and the base is checked against exactly the bytes that the patch was
    // applied to.
    Sha256Stream base_hash;
    Sha256Stream staged_hash;
    BsdiffByteObservers hashing;
    if (!entry.base_sha256.empty()) {
      hashing.old_bytes = [&](std::span<const std::uint8_t> bytes) { base_hash.update(bytes); };
    }
    hashing.new_bytes = [&](std::span<const std::uint8_t> bytes) { staged_hash.update(bytes); };
    hashing.restart = [&] {
      base_hash.reset();
      staged_hash.reset();
    };
    const RelativePath patch = safe_relative(entry.payload);
    try {
      apply_bsdiff(base, patch.under(folders.work_dir), staged, hashing);
    } catch (...) {
      // A base file that is not the expected one is reported before any fault of its patch.
      if (!entry.base_sha256.empty()) {
        refuse_wrong_base(sha256_file(base));
      }
      throw;
    }
    if (!entry.base_sha256.empty()) {
      refuse_wrong_base(base_hash.hex_digest());
    }
    staged_digest = staged_hash.hex_digest();
  } else {
    throw UpdateApplyError("不支持的差分操作：" + entry.mode);
  }
  if (staged_digest.empty()) {
    staged_digest = sha256_file(staged);
  }
  if (staged_digest != entry.sha256) {
    throw UpdateApplyError("更新后文件校验失败：" + relative.native_text());
  }
  // The file is flushed before the journal is written; its writing starts now, while the other
  // entries are built.
  begin_write_back(staged);
}

// Staging runs ahead on both cores while the reports and the outcomes keep manifest order: entry
// i's report is made once entries 1 … i-1 have passed, and entry i's outcome is taken after it.
// Jobs that run ahead write only into the staging folder, each to its own staged file, and read
// only the extracted package and the installed base files, none of which any job changes; so
// running them early changes nothing that a later failure of an earlier entry would have
// prevented, beyond what the clean-up removes with the work folder.
constexpr unsigned STAGING_WORKERS = 2;
// How many entries are checked and queued ahead of the one whose outcome is awaited.
constexpr std::size_t STAGING_WINDOW = 8;

// The identity keys of the folders that hold `key`'s file: "a", "a/b" for "a/b/c".
std::vector<std::string> folder_keys(const std::string& key) {
  std::vector<std::string> folders;
  for (std::size_t slash = key.find('/'); slash != std::string::npos;
       slash = key.find('/', slash + 1)) {
    folders.push_back(key.substr(0, slash));
  }
  return folders;
}

bool lies_in(const std::string& key, std::string_view folder) {
  const std::string folder_key = path_identity_key(folder);
  return key == folder_key || key.starts_with(folder_key + "/");
}

// Whether an entry's staging could see or disturb another's when run beside it, so that it must
// run alone, once every earlier entry is done: a payload read from the staging folder (which
// holds other entries' results), a base file inside the work root, or a path that is the folder
// of another entry's file or lies below another entry's file (whichever comes first decides
// which of the two fails).
class ConflictCheck {
 public:
  bool must_run_alone(const FileEntry& entry, const RelativePath& relative,
                      const std::string& key) {
    bool alone = files_.contains(key) || folders_.contains(key);
    for (std::string& folder : folder_keys(key)) {
      alone = alone || files_.contains(folder);
      folders_.insert(std::move(folder));
    }
    files_.insert(key);
    try {
      const RelativePath payload = entry.payload.is_null() && entry.mode == "replace"
                                       ? safe_relative("files/" + relative.generic_text())
                                       : safe_relative(entry.payload);
      alone = alone || lies_in(identity_key(payload), STAGING_FOLDER);
      if (entry.mode == "bsdiff") {
        alone = alone || lies_in(identity_key(safe_relative(entry.base_path)), WORK_ROOT);
      }
    } catch (const UpdateApplyError&) {
      // The job itself refuses the path, in its turn.
    }
    return alone;
  }

 private:
  std::unordered_set<std::string> files_;
  std::unordered_set<std::string> folders_;
};

// One entry as the caller sees it before its report: its checked path and queued job, or the
// refusal of its path.
struct PreparedEntry {
  RelativePath relative;
  std::size_t ticket = 0;
  std::exception_ptr refusal;
};

// Every file entry staged and verified, in manifest order, before any installed file changes.
void staging_pass(const Manifest& manifest, const RunFolders& folders,
                  const ProgressCallback& progress) {
  const std::size_t file_count = std::max<std::size_t>(1, manifest.files.size());
  // A patch holds the applier's fixed budget, whatever its files' sizes, so two patches run
  // side by side (staging_memory_limit); copies, which hold next to nothing, run beside them.
  OrderedWorkPool pool(std::min(STAGING_WORKERS, usable_cores()), staging_memory_limit());
  std::vector<PreparedEntry> prepared;
  std::unordered_set<std::string> seen;
  ConflictCheck conflicts;
  // The next entry, checked, when it must run alone and waits for the entries before it.
  std::optional<PreparedEntry> held;
  bool alone_queued = false;  // the last job queued runs alone: nothing joins it

  // Checks the paths of the next entries and queues their jobs, as far as the window and the
  // entries that must run alone allow, and no further than the first refused path.
  const auto prepare_ahead = [&] {
    while (prepared.size() < manifest.files.size() && pool.outstanding() < STAGING_WINDOW &&
           (prepared.empty() || !prepared.back().refusal) &&
           !(alone_queued && pool.outstanding() > 0)) {
      const FileEntry& entry = manifest.files[prepared.size()];
      PreparedEntry next;
      bool runs_alone = true;
      if (held) {
        if (pool.outstanding() > 0) {
          return;
        }
        next = *std::exchange(held, std::nullopt);
      } else {
        try {
          next.relative = safe_relative(entry.path);
          // A file named twice would have its first backup overwritten by the second, and a
          // rollback could then no longer bring back the content from before the update.
          std::string key = identity_key(next.relative);
          if (seen.contains(key)) {
            throw UpdateApplyError(duplicate_message(next.relative));
          }
          runs_alone = conflicts.must_run_alone(entry, next.relative, key);
          seen.insert(std::move(key));
        } catch (const UpdateApplyError&) {
          next.refusal = std::current_exception();
          prepared.push_back(std::move(next));
          return;
        }
        if (runs_alone && pool.outstanding() > 0) {
          held = std::move(next);
          return;
        }
      }
      alone_queued = runs_alone;
      next.ticket = pool.submit(
          [&entry, relative = next.relative, &folders] { stage_entry(entry, relative, folders); },
          staging_memory_bytes(entry));
      prepared.push_back(std::move(next));
    }
  };

  for (std::size_t i = 1; i <= manifest.files.size(); ++i) {
    prepare_ahead();
    const PreparedEntry& entry = prepared.at(i - 1);
    if (entry.refusal) {
      std::rethrow_exception(entry.refusal);
    }
    report_progress(progress, staging_percent(i, file_count),
                    "正在生成更新文件：" + entry.relative.native_text());
    pool.wait(entry.ticket);
  }
}

// The folders whose entries a change to `target` may have changed: its own and every one above it
// up to the install directory, which the creation of its missing parents may have changed.
void note_changed_folders(const fs::path& target, const fs::path& install,
                          std::set<fs::path>& folders) {
  for (fs::path folder = target.parent_path();
       folder != install && folder.has_relative_path() && folders.insert(folder).second;
       folder = folder.parent_path()) {
  }
  folders.insert(install);
}

// Every staged file and every backup is on disk before the journal names them; the journal is
// on disk before the first installed path changes. A backup that is a link has its content on
// disk already, as the installed file; `copied_backups` are the others. Every backup's name, and
// the folders made for the backups, are written through too (by their folders' flushes), also
// where no content was written at all: a package that only deletes files.
void write_plan_through(const std::vector<PlannedChange>& plan, const Manifest& manifest,
                        const RunFolders& folders, std::vector<fs::path> copied_backups) {
  std::vector<fs::path> written = std::move(copied_backups);
  for (const FileEntry& entry : manifest.files) {
    written.push_back(safe_relative(entry.path).under(folders.staged_dir));
  }
  std::set<fs::path> backup_folders;
  for (const PlannedChange& change : plan) {
    if (change.backup) {
      note_changed_folders(*change.backup, folders.install, backup_folders);
    }
  }
  flush_files_and_folders(written, backup_folders);
  Journal journal;
  journal.run = utf8_of(folders.work_dir.filename());
  journal.started = folders.started;
  const std::u8string backup_dir =
      folders.backup_dir.lexically_relative(folders.install).generic_u8string();
  journal.backup_dir.assign(backup_dir.begin(), backup_dir.end());
  for (const PlannedChange& change : plan) {
    journal.changes.push_back(change.record);
  }
  write_journal(folders.install, journal);
}

// Writes the entries of every folder that `touched` changed through to the disk.
void flush_changed_folders(const std::vector<TouchedPath>& touched, const fs::path& install) {
  std::set<fs::path> changed;
  for (const TouchedPath& pair : touched) {
    note_changed_folders(pair.target, install, changed);
  }
  std::erase_if(changed, [](const fs::path& folder) {
    std::error_code missing;
    return !fs::is_directory(folder, missing);
  });
  flush_folders(changed);
}

std::string file_in_use_message(const RelativePath& relative) {
  return "另一个程序正在使用文件：" + relative.native_text() + "，请关闭它后重试。";
}

// Makes `change` to the installed file `relative`. A file that another program keeps open past
// the wait is named to the user, who can close that program and try again.
template <typename Change>
void change_installed_file(const RelativePath& relative, Change change) {
  try {
    change();
  } catch (const FileInUseError&) {
    throw UpdateApplyError(file_in_use_message(relative));
  }
}

// Whether a replacement that failed left the installed path as the plan found it: the staged file
// is still where it was, and the target is there exactly when there was something to replace. A
// failed rename changes nothing; a replacement that got halfway (the running program set aside
// and not brought back) does not pass.
bool left_as_planned(const fs::path& staged, const PlannedChange& change) {
  return something_at(staged) && something_at(change.target) == change.backup.has_value();
}

void replacement_pass(const Manifest& manifest, const std::vector<PlannedChange>& plan,
                      const RunFolders& folders, const ProgressCallback& progress,
                      std::vector<TouchedPath>& touched) {
  const std::size_t file_count = std::max<std::size_t>(1, manifest.files.size());
  for (std::size_t i = 1; i <= manifest.files.size(); ++i) {
    const RelativePath relative = safe_relative(manifest.files[i - 1].path);
    report_progress(progress, replacing_percent(i, file_count),
                    "正在备份并替换：" + relative.native_text());
    const PlannedChange& change = plan[i - 1];
    const fs::path staged = relative.under(folders.staged_dir);
    // The rollback puts the file back under the name it had, also when the entry spells it
    // otherwise (a name whose letter case changed).
    touched.push_back({change.installed_name, change.backup});
    create_parent_folders(change.target);
    // The staged file is a fresh copy or a freshly written patch result; an installed program
    // must keep its run bit, so it takes over the permission bits of the file it replaces (of the
    // file a link there leads to).
    if (fs::is_regular_file(change.target)) {
      take_over_permissions(staged, change.target);
    }
    try {
      change_installed_file(relative, [&] { replace_with_retry(staged, change.target); });
    } catch (...) {
      // A path that this run never changed is left alone by the rollback: a file that another
      // program holds would only make it wait as long again, and then fail.
      if (left_as_planned(staged, change)) {
        touched.pop_back();
      }
      throw;
    }
  }
}

void delete_pass(const Manifest& manifest, const std::vector<PlannedChange>& plan,
                 const std::vector<bool>& old_spellings, const RunFolders& folders,
                 std::vector<TouchedPath>& touched) {
  std::size_t next = manifest.files.size();
  for (std::size_t i = 0; i < manifest.deletions.size(); ++i) {
    if (old_spellings[i]) {
      continue;  // the file is there under its new spelling
    }
    const RelativePath relative = safe_relative(manifest.deletions[i]);
    const fs::path target = relative.under(folders.install);
    std::optional<fs::path> backup;
    if (next < plan.size() && plan[next].target == target) {
      backup = plan[next++].backup;
      change_installed_file(relative, [&] { remove_with_retry(target); });
    }
    touched.push_back({target, backup});
  }
}

// Puts every touched path back, last change first. A file-system error on one path is swallowed
// so that the others are still restored; any other error (out of memory) ends the rollback.
// Returns whether every path was put back.
bool roll_back(const std::vector<TouchedPath>& touched) {
  bool whole = true;
  for (auto pair = touched.rbegin(); pair != touched.rend(); ++pair) {
    try {
      // A backup that is a link counts as it is, also when it leads nowhere from the backup
      // folder.
      if (pair->backup && something_at(*pair->backup)) {
        create_parent_folders(pair->target);
        // Not a copy over the target: the new content has taken over the installed file's
        // permission bits, and a read-only target would refuse to be written.
        restore_from_backup(*pair->backup, pair->target);
      } else if (fs::is_regular_file(fs::symlink_status(pair->target))) {
        remove_with_retry(pair->target);
      }
    } catch (const fs::filesystem_error&) {
      // That path stays as the failure left it; its backup stays in the backup folder.
      whole = false;
    }
  }
  return whole;
}

// After a rollback that put every path back, the journal has nothing left to undo: it goes once
// the restored files are on disk. After one that did not, it stays for the next start.
void close_journal_after_rollback(const std::vector<TouchedPath>& touched,
                                  const fs::path& install) noexcept {
  try {
    std::vector<fs::path> restored;
    for (const TouchedPath& pair : touched) {
      std::error_code missing;
      // A link put back has no content of its own to write through; its folder is flushed below.
      if (pair.backup && fs::is_regular_file(fs::symlink_status(pair.target, missing))) {
        restored.push_back(pair.target);
      }
    }
    flush_files(restored);
    flush_changed_folders(touched, install);
    remove_journal(install);
  } catch (...) {
    // The journal stays; the next start finds those paths back already and leaves them.
  }
}

// Removes the work folder, and the work root when nothing else is left in it.
void clean_up(const RunFolders& folders) noexcept {
  remove_tree_ignoring_errors(folders.work_dir);
  // Only an empty folder goes: a link in its place is not the updater's to remove, wherever it
  // leads.
  if (!is_link(folders.work_root)) {
    remove_empty_folder(folders.work_root);
  }
}

// Removes the unpacked package, which every staged file has been built from, leaving the staging
// folder. It would go with the work folder at the end anyway; gone before the staged files are
// written through, it is never written to the disk at all.
void drop_extracted_package(const RunFolders& folders) {
  // Told by identity: where names ignore letter case, a member folder "STAGED" is the staging
  // folder.
  const std::string staging = path_identity_key(STAGING_FOLDER);
  std::error_code error;
  for (const FolderEntry& entry : list_folder(folders.work_dir, error)) {
    if (path_identity_key(utf8_of(entry.path.filename())) != staging) {
      remove_tree_ignoring_errors(entry.path);
    }
  }
}

// Unpacks the package into the work folder.
using ExtractPackage = std::function<void(const fs::path& work_dir)>;

fs::path apply_guarded(const ExtractPackage& extract, std::int64_t current_code,
                       const ProgressCallback& progress, RunFolders& folders,
                       std::vector<TouchedPath>& touched, bool& journal_written) {
  report_progress(progress, 12, "正在读取差分更新包…");
  extract(folders.work_dir);

  report_progress(progress, 20, "正在校验更新清单…");
  const nlohmann::json document = read_manifest_json(folders.work_dir / "manifest.json");
  check_format(document);
  check_base_version(document, current_code);
  const Manifest manifest = read_manifest_entries(document);
  refuse_targets_that_links_lead_astray(manifest, folders.install);
  refuse_special_file_targets(manifest, folders.install);
  require_update_space(manifest, folders.install, folders.work_dir);

  staging_pass(manifest, folders, progress);
  drop_extracted_package(folders);
  const std::vector<bool> old_spellings = deletions_of_old_spellings(manifest);

  // Checked again where the backup folder is made: a link may have taken the backup root's place
  // since the run began.
  refuse_root_outside_install(folders.install, BACKUP_ROOT, BACKUP_ROOT_OUTSIDE_MESSAGE);
  folders.backup_dir = create_backup_folder(folders.install, folders.started_seconds);
  const std::vector<PlannedChange> plan =
      plan_changes(manifest, old_spellings, folders.install, folders.backup_dir);
  write_plan_through(plan, manifest, folders, back_up_planned(plan));
  journal_written = true;
  replacement_pass(manifest, plan, folders, progress, touched);
  delete_pass(manifest, plan, old_spellings, folders, touched);

  const fs::path launch_path = safe_relative(manifest.launch_path).under(folders.install);
  if (!fs::exists(launch_path)) {
    throw UpdateApplyError("更新完成后未找到主程序。");
  }
  report_progress(progress, 96, "更新文件校验完成…");
  // The commit: once every change is on disk, the journal goes.
  flush_changed_folders(touched, folders.install);
  remove_journal(folders.install);
  append_to_update_log(folders.install, describe_changes(plan));
  return launch_path;
}

fs::path run_update(const ExtractPackage& extract, const fs::path& install_dir,
                    std::int64_t current_code, const ProgressCallback& progress) {
  // Outside the guard: until the work folder exists there is nothing to undo or clean up.
  RunFolders folders;
  folders.install = resolve_path(install_dir);
  // A run cut off before it committed must be undone first (recover_interrupted_update): this run
  // would otherwise build on a half-updated installation and put a journal of its own in place
  // of the one that can undo it.
  if (fs::exists(journal_path(folders.install))) {
    throw UpdateApplyError(UNRECOVERED_MESSAGE);
  }
  refuse_root_outside_install(folders.install, WORK_ROOT, WORK_ROOT_OUTSIDE_MESSAGE);
  refuse_root_outside_install(folders.install, BACKUP_ROOT, BACKUP_ROOT_OUTSIDE_MESSAGE);
  // A restore or a failure record that a killed run was writing would stay beside the installed
  // files for good.
  remove_scratch_leftovers(folders.install);
  folders.work_root = folders.install / path_from_utf8(WORK_ROOT);
  fs::create_directories(folders.work_root);
  folders.work_dir = create_unique_folder(folders.work_root, WORK_FOLDER_PREFIX);
  folders.staged_dir = folders.work_dir / path_from_utf8(STAGING_FOLDER);
  const auto now = std::chrono::system_clock::now();
  folders.started_seconds = seconds_since_epoch(now);
  folders.started = utc_text(now);
  std::vector<TouchedPath> touched;
  bool journal_written = false;

  fs::path launch_path;
  try {
    launch_path = apply_guarded(extract, current_code, progress, folders, touched, journal_written);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      const bool whole = roll_back(touched);
      if (whole && journal_written) {
        close_journal_after_rollback(touched, folders.install);
      }
      append_to_update_log(folders.install,
                           "rollback: " + std::to_string(touched.size()) +
                               " installed paths touched before the failure, " +
                               (whole ? "all put back\n"
                                      : "not all could be put back; the journal stays for the "
                                        "next start\n"));
    } catch (...) {
      clean_up(folders);
      throw;
    }
    clean_up(folders);
    std::rethrow_exception(failure);
  }
  clean_up(folders);
  return launch_path;
}

}  // namespace

fs::path apply_update(const fs::path& package, const fs::path& install_dir,
                      std::int64_t current_code, const ProgressCallback& progress) {
  // The support log's digest is read through the one handle, after its type has been checked: a
  // FIFO or a device opened by name for it would keep the run waiting or reading for ever.
  const PackageFile opened(package);
  append_to_update_log(install_dir, "package sha256: " + package_sha256(opened) + "\n");
  return apply_update(opened, install_dir, current_code, progress);
}

fs::path apply_update(const PackageFile& package, const fs::path& install_dir,
                      std::int64_t current_code, const ProgressCallback& progress) {
  return run_update([&](const fs::path& work_dir) { safe_extract(package, work_dir); }, install_dir,
                    current_code, progress);
}

}  // namespace updater
