// Replacing the updater's own program file while it runs, as an update that ships a new
// updater needs (Windows refuses to replace a running program's file, but lets it be renamed).
#pragma once

#include <filesystem>
#include <system_error>

namespace updater {

// Whether `path` names the file that this process runs from (any link of it), also after an
// update has put another file under the program's own name. Always false where a running
// program's file may be replaced like any other (POSIX systems).
bool is_own_program(const std::filesystem::path& path) noexcept;

// Puts `source` in place of `target`, the running program's own file: `target` is first renamed
// aside, beside itself, to a name that remove_set_aside_programs knows, and renamed back when
// `source` cannot take its place. The copy set aside cannot be deleted while it runs; it is also
// marked for deletion at the next restart where the system allows that (an administrator's run).
std::error_code replace_own_program(const std::filesystem::path& source,
                                    const std::filesystem::path& target) noexcept;

// Removes the copies of this program that earlier runs set aside beside it, as far as they are no
// longer running. The program calls it at its start.
void remove_set_aside_programs() noexcept;

// Moves every file below `folder` that is a further name of the file this process runs from
// beside the program, as a copy set aside, which the next start removes (and which is marked for
// deletion at the next restart where the system allows that). Such a name is the backup of a
// program that an update replaced while it ran, made as a hard link: it cannot be deleted while
// the program runs. Everything else below `folder` stays where it is. Does nothing where a
// running program's file may be deleted (POSIX systems).
void set_aside_own_program_names(const std::filesystem::path& folder) noexcept;

}  // namespace updater
