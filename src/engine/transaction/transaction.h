// Installing a delta package as one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/update_error.h"
#include "package/package_file.h"
#include "package/trusted_keys.h"

namespace updater {

// Applies `package` to `install_dir` and returns the absolute path of the launch file. Any failure
// after the first progress report restores every touched installed file before it propagates.
// The package is opened once (PackageFile: anything but a regular file is refused at once) and
// its SHA-256, read through that handle, goes to the run's log (base/update_log.h).
// When a link leads `assets/.update_work` or `assets/update_backup` out of the install directory,
// the update is refused with UpdateApplyError before anything is created; the backup root is
// checked again just before the backup folder is made.
std::filesystem::path apply_update(const std::filesystem::path& package,
                                   const std::filesystem::path& install_dir,
                                   std::int64_t current_code,
                                   const ProgressCallback& progress = {});

// The same for a package that the caller has opened: every byte that is extracted is read through
// `package`'s handle, never through its name again.
std::filesystem::path apply_update(const PackageFile& package,
                                   const std::filesystem::path& install_dir,
                                   std::int64_t current_code,
                                   const ProgressCallback& progress = {});

// The same for a build with trusted keys: before anything else, before the work root is created
// and before any installed file or folder is touched, reports 10 "正在校验更新包签名…" and checks
// `<package>.sig` against `trusted` (verify_package_signature, package_signature.h); a package
// that is unsigned, signed by a key that is not trusted, changed after signing, or whose signature
// file is damaged fails with UpdateApplyError and changes nothing. The package is opened once, and
// the bytes whose signature was checked are the bytes extracted: a file renamed over the package
// after its opening changes nothing, and on Windows the open shuts writers out. An empty
// `trusted` trusts no key. The program passes its built-in keys (builtin_trusted_keys) and uses
// the first overload only when it was built without keys. Defined in signed_update.cpp.
std::filesystem::path apply_update(const std::filesystem::path& package,
                                   const std::filesystem::path& install_dir,
                                   std::int64_t current_code, const TrustedKeys& trusted,
                                   const ProgressCallback& progress = {});

}  // namespace updater
