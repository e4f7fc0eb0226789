// File operations the transaction builds on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace updater {

// The SHA-256 of the file's content as 64 lowercase hexadecimal digits, read in 1 MiB blocks.
std::string sha256_file(const std::filesystem::path& path);

// The SHA-256 of `bytes`, in the same form.
std::string sha256_bytes(std::span<const std::uint8_t> bytes);

class Sha256;

// A SHA-256 fed piece by piece, for bytes that pass by in order and are never held together.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest, in the form above, of everything given since construction or the last reset.
  std::string hex_digest();
  // Starts again from no bytes.
  void reset();

 private:
  std::unique_ptr<Sha256> digest_;
};

// How long a file that another process keeps locked is waited for: 60 s, or what a
// detail::LockWaitOverride on this thread sets.
double lock_wait_seconds() noexcept;

// Raised when the wait for a locked file ran out and the platform's error means that another
// process keeps that file open or locked (Windows' sharing and lock violations, say): `held()` is
// the file, which the program using it must let go of.
class FileInUseError : public std::filesystem::filesystem_error {
 public:
  FileInUseError(const std::string& what, const std::filesystem::path& held,
                 const std::filesystem::path& other, std::error_code error);
  const std::filesystem::path& held() const noexcept { return held_; }

 private:
  std::filesystem::path held_;
};

// Renames `source` over `target` atomically, also over a target marked read-only (Windows), and
// leaves the file under `target`'s spelling where the old one's letter case differed. A
// permission error (a file still locked by the process that just exited, or by a scanner) is
// retried every 0.25 s until `timeout` seconds (at least 1) have passed; any other error
// propagates at once. Raises FileInUseError when the time ran out on a file that another process
// holds, std::filesystem::filesystem_error otherwise.
void replace_with_retry(const std::filesystem::path& source, const std::filesystem::path& target,
                        double timeout = lock_wait_seconds());

// Deletes the file `target` the same way: also when it is marked read-only, and waiting out a
// lock on it as replace_with_retry does.
void remove_with_retry(const std::filesystem::path& target, double timeout = lock_wait_seconds());

// `path` with its last name spelled as the file system holds it: on Windows, where a name is
// found whatever its letter case, the existing file's own spelling; elsewhere, and when nothing is
// there, `path` itself.
std::filesystem::path spelling_on_disk(const std::filesystem::path& path);

// Copies `source` to `destination`, replacing a file there, with its access and modification
// times and its permission bits (on Windows: its creation, access and write times and its
// attributes).
void copy_file_with_metadata(const std::filesystem::path& source,
                             const std::filesystem::path& destination);

// Gives `replacement` the permission bits of `replaced` (on Windows its read-only, hidden and
// system attributes, where a program's right to run does not live in its file).
void take_over_permissions(const std::filesystem::path& replacement,
                           const std::filesystem::path& replaced);

// Puts what `backup` holds back at `target`, whose folder must exist. Where the volume allows it,
// the backup gets a new name beside `target` (a hard link), which is renamed over it: the file
// comes back as it was, owner, extended attributes and hard-link identity included, and a backup
// that is a symbolic link comes back as that link. Where links are refused, the new name is a copy
// with the backup's content, timestamps and permission bits (or a new link with the same target
// text). A target marked read-only is restored too, an interrupted restore never leaves `target`
// half written, and a lock on `target` is waited out as replace_with_retry does. The backup stays
// where it is.
void restore_from_backup(const std::filesystem::path& backup, const std::filesystem::path& target);

namespace detail {

// While it lives, lock_wait_seconds on the thread that made it answers `seconds`, so that a test
// can show a file held for good through apply_update without waiting a minute for it.
class LockWaitOverride {
 public:
  explicit LockWaitOverride(double seconds);
  ~LockWaitOverride();
  LockWaitOverride(const LockWaitOverride&) = delete;
  LockWaitOverride& operator=(const LockWaitOverride&) = delete;

 private:
  double seconds_;
  const double* previous_;
};

}  // namespace detail

}  // namespace updater

namespace updater {

// Whether the volume that holds `file` takes hard links: a second name for it, made beside it and
// removed again, tells for certain where the kind of file system alone would not (a network
// share, a FAT volume, a driver without links). False where links are refused as a copy-instead
// case of back_up_file; any other failure raises std::filesystem::filesystem_error.
bool takes_hard_links(const std::filesystem::path& file);

// Makes `backup` hold the content of `installed` as it is now, with its timestamps and permission
// bits, replacing whatever is at `backup`. Where the volume allows it this is a hard link, which
// costs neither time nor space: the transaction never writes an installed file in place (it
// replaces it by a rename or deletes it), so the link keeps the old content for as long as the
// backup is needed. Where links are refused (FAT, a file system without them, another volume,
// too many links) it is a copy; a symbolic link is never followed: it is saved as a link.
// Returns true when the backup is a copy, whose content is then the backup's own and still to be
// written through to the disk; a link shares what is on the disk already.
bool back_up_file(const std::filesystem::path& installed, const std::filesystem::path& backup);

}  // namespace updater
