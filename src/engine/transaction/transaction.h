// Installing a delta package as one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/update_error.h"
#include "package/trusted_keys.h"

namespace updater {

// Applies `package` to `install_dir` and returns the absolute path of the launch file. Any failure
// after the first progress report restores every touched installed file before it propagates.
// When a link leads `assets/.update_work` or `assets/update_backup` out of the install directory,
// the update is refused with UpdateApplyError before anything is created; the backup root is
// checked again just before the backup folder is made.
std::filesystem::path apply_update(const std::filesystem::path& package,
                                   const std::filesystem::path& install_dir,
                                   std::int64_t current_code,
                                   const ProgressCallback& progress = {});

// The same for a build with trusted keys: before anything else, before the work root is created
// and before any installed file or folder is touched, reports 10 "正在校验更新包签名…" and checks
// `<package>.sig` against `trusted` (verify_package_signature, package_signature.h); a package
// that is unsigned, signed by a key that is not trusted, changed after signing, or whose signature
// file is damaged fails with UpdateApplyError and changes nothing. An empty `trusted` trusts no
// key. The program passes its built-in keys (builtin_trusted_keys) and uses the overload above only
// when it was built without keys. Defined in signed_update.cpp.
std::filesystem::path apply_update(const std::filesystem::path& package,
                                   const std::filesystem::path& install_dir,
                                   std::int64_t current_code, const TrustedKeys& trusted,
                                   const ProgressCallback& progress = {});

}  // namespace updater
