// The record of one run's planned changes, on disk while installed paths change, so that the
// next start can undo a run that was cut off.
#pragma once

#include <cstdint>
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

// The most bytes a journal may hold, on both sides: write_journal refuses a plan whose journal
// would be larger, before the first installed path changes, so that every journal a run writes can
// be read back; read_journal refuses a larger file unread, so that a journal put there by anyone
// else costs bounded time and memory to look at. A change takes 280 bytes of the journal besides
// its path twice (the path and its backup) and a replaced link's text: 64 MiB hold 98,000 changes
// whose paths fill Windows' classic limit of 260 characters with ASCII (about 200 bytes below the
// install directory), 167,000 of 60 bytes, fifty to eighty times the 2,000 files of the benchmark
// installation.
inline constexpr std::uint64_t MAX_JOURNAL_BYTES = std::uint64_t{64} << 20;

// `install` joined with the journal's place.
std::filesystem::path journal_path(const std::filesystem::path& install);

// Writes `journal` under the resolved `install`: to a fresh name beside its place, written
// through to the disk, renamed into place, and the folder's entries written through, so that the
// journal is whole or absent, never half written. Raises UpdateApplyError, writing nothing, when
// the journal would hold more than MAX_JOURNAL_BYTES.
void write_journal(const std::filesystem::path& install, const Journal& journal);

// The journal under the resolved `install`, or nothing when there is none. Never follows a link
// at its place and never waits for a FIFO there: raises UpdateApplyError, leaving it as it is,
// when its folder, links resolved, lies outside `install` ("更新记录位于安装目录之外：{place}"),
// when what is there is not a regular file ("更新记录不是普通文件：{place}"), or when it holds more
// than MAX_JOURNAL_BYTES ("更新记录过大：{place}（{n} 字节，上限 {limit} 字节）"); a platform error
// when it cannot be read or is not a journal.
std::optional<Journal> read_journal(const std::filesystem::path& install);

// Removes the journal and writes the removal through to the disk: the commit of a run, or the
// end of a recovery.
void remove_journal(const std::filesystem::path& install);

}  // namespace updater
