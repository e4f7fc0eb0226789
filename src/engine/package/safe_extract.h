// Unpacking a delta package behind the extraction guard.
#pragma once

#include <filesystem>

#include "base/free_space.h"
#include "package/package_file.h"

namespace updater {

// Extracts every member of the ZIP archive `package` into `target`, but only after every member
// has been shown to stay inside `target`; otherwise raises UpdateApplyError "差分包包含越界路径。"
// with nothing written. Only regular files and folders are created; stored times and attributes
// are not applied. A missing or unreadable package, or a member that cannot be read (encrypted,
// unsupported method, CRC mismatch), raises a platform error naming the package and member.
// Before anything is written, the sizes that the central directory declares must fit, with a
// margin, into the space that `free_space` reports for `target`; a member that produces more
// bytes than it declares fails. A new file takes the 0777 bits that its member carries as Unix
// attributes, and 0644 without them. An archive whose central directory the program cannot read
// itself is refused with a platform error, even where libarchive would read it, since neither
// guard could then apply. Every byte is read through `package`'s one handle; the path form opens
// it once.
void safe_extract(const PackageFile& package, const std::filesystem::path& target,
                  const FreeSpaceQuery& free_space = available_space);
void safe_extract(const std::filesystem::path& package, const std::filesystem::path& target,
                  const FreeSpaceQuery& free_space = available_space);

}  // namespace updater
