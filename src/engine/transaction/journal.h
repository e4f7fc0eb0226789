// The record of one run's planned changes, on disk while installed paths change, so that the
// next start can undo a run that was cut off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace updater {

enum class ChangeKind { replace, create, remove };

// One planned change to an installed path. Paths are relative to the install directory, with
// forward slashes, UTF-8.
struct JournalChange {
  std::string path;
  ChangeKind kind = ChangeKind::replace;
  std::string old_sha256;  // empty for create
  std::string new_sha256;  // empty for remove
  std::string backup;      // empty for create
  // The text of the link that was at the path before the run, where there was a link: the link
  // itself is what is saved and brought back, and it has no content digest of its own.
  std::string old_link;
};

struct Journal {
  std::string run;         // the work folder's name
  std::string started;     // UTC, ISO 8601
  std::string backup_dir;  // relative to the install directory
  std::vector<JournalChange> changes;
};

// `install` joined with the journal's place.
std::filesystem::path journal_path(const std::filesystem::path& install);

// Writes `journal` under the resolved `install`: to a fresh name beside its place, written
// through to the disk, renamed into place, and the folder's entries written through, so that the
// journal is whole or absent, never half written.
void write_journal(const std::filesystem::path& install, const Journal& journal);

// The journal under the resolved `install`, or nothing when there is none. Raises a platform
// error when one is there but cannot be read or is not a journal.
std::optional<Journal> read_journal(const std::filesystem::path& install);

// Removes the journal and writes the removal through to the disk: the commit of a run, or the
// end of a recovery.
void remove_journal(const std::filesystem::path& install);

// Removes the fresh journals of runs that were cut off before theirs was renamed into place
// (those runs had not changed an installed path yet). Swallows every error.
void discard_unfinished_journals(const std::filesystem::path& install) noexcept;

}  // namespace updater
