// The platform halves behind the file operations: file_ops_posix.cpp and file_ops_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace updater::detail {

// A file opened for sequential reading, closed when the object goes.
class SequentialReader {
 public:
  // Throws std::filesystem::filesystem_error naming `path` and `purpose`.
  SequentialReader(const std::filesystem::path& path, const char* purpose);
  ~SequentialReader();
  SequentialReader(const SequentialReader&) = delete;
  SequentialReader& operator=(const SequentialReader&) = delete;

  // The number of bytes read into `buffer`; 0 at the end of the file.
  std::size_t read(unsigned char* buffer, std::size_t capacity);

 private:
  std::filesystem::path path_;
  const char* purpose_;
  std::intptr_t handle_;  // a descriptor, or a HANDLE
};

// Renames `source` over `target` in one atomic step, replacing a file that exists there.
std::error_code rename_over(const std::filesystem::path& source,
                            const std::filesystem::path& target) noexcept;

// Whether a failed rename over `target` may succeed when tried again a little later: the file is
// held open or locked by a process that is about to let it go. A lasting refusal (a folder in
// the way, say) is not.
bool is_transient_lock(const std::error_code& error, const std::filesystem::path& target);

// Whether a transient lock that outlasted the wait means that another process keeps the file open
// or locked, which the user can end by closing that program. Never where a lock on a file cannot
// refuse its rename or removal (POSIX systems: there the wait is for a permission error).
bool is_held_by_another_process(const std::error_code& error) noexcept;

// Copies `source` with its timestamps and permission bits to `destination`, which must not exist
// yet. False, with nothing written, when something is already there.
bool copy_to_new_file(const std::filesystem::path& source,
                      const std::filesystem::path& destination);

// As rename_over, also when `target` is marked read-only. Every rename over an installed file
// goes this way.
std::error_code rename_over_read_only(const std::filesystem::path& source,
                                      const std::filesystem::path& target) noexcept;

// The same with the rename that it makes given: a test puts one in its place that refuses a
// read-only target as Windows does, which Wine does not.
using RenameCall = std::error_code (*)(const std::filesystem::path& source,
                                       const std::filesystem::path& target) noexcept;
std::error_code rename_over_read_only(const std::filesystem::path& source,
                                      const std::filesystem::path& target,
                                      RenameCall rename) noexcept;

}  // namespace updater::detail

namespace updater::detail {

// Creates `link` as a further name of the file at `existing`. A symbolic link at `existing` is not
// followed: `link` becomes a further name of the link itself.
std::error_code create_hard_link(const std::filesystem::path& existing,
                                 const std::filesystem::path& link) noexcept;

// Creates `copy` as a new symbolic link with the same target text as the link at `link`, for
// where a hard link is refused.
std::error_code copy_symbolic_link(const std::filesystem::path& link,
                                   const std::filesystem::path& copy) noexcept;

// Whether a failed hard link only means that this volume or file takes none (so a copy must do),
// and whether it failed because something already has the new name.
bool is_link_refused(const std::error_code& error) noexcept;
bool is_name_taken(const std::error_code& error) noexcept;

}  // namespace updater::detail
