// Every change a run will make to installed paths, worked out before the first one is made, with
// its backup: what the journal records and what the replacement and delete passes then carry out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "package/manifest.h"
#include "transaction/journal.h"

namespace updater {

struct PlannedChange {
  JournalChange record;
  std::filesystem::path target;
  // The target as the installed file spells it, where the rollback and the recovery put it back:
  // the target itself, but for a name whose letter case the release changes (on Windows).
  std::filesystem::path installed_name;
  std::optional<std::filesystem::path> backup;  // present exactly when something is replaced
                                                // or a regular file deleted
};

// The planned changes in the order they are made: the file entries, then the deletions of
// regular files (a delete entry that names nothing, or a folder, changes nothing and is left
// out, and so is a file named twice, and the old spelling of a name whose letter case changes,
// as `old_spellings` marks them: deletions_of_old_spellings). The old content's digest is taken
// from a patch's checked base where that is the same file, and read from the disk otherwise. The
// deletions end at the first delete path that the path rules refuse: the delete pass refuses it in
// its turn.
std::vector<PlannedChange> plan_changes(const Manifest& manifest,
                                        const std::vector<bool>& old_spellings,
                                        const std::filesystem::path& install,
                                        const std::filesystem::path& backup_dir);

// The changes for the support log, one line each: "changed: replace bin/core.dll".
std::string describe_changes(const std::vector<PlannedChange>& plan);

// Makes the backup of every planned change (back_up_file), creating their folders. Returns the
// backups that are copies, which must be written through before the journal names them.
std::vector<std::filesystem::path> back_up_planned(const std::vector<PlannedChange>& plan);

}  // namespace updater
