// apply_update for a build with trusted keys: the signature check in front of the transaction.
#include "package/package_file.h"
#include "package/package_signature.h"
#include "transaction/transaction.h"

namespace updater {

namespace fs = std::filesystem;

fs::path apply_update(const fs::path& package, const fs::path& install_dir,
                      std::int64_t current_code, const TrustedKeys& trusted,
                      const ProgressCallback& progress) {
  // Nothing exists yet that could need undoing: the install directory is not even resolved.
  // Opened once: the bytes whose signature is checked must be the bytes extracted, and a second
  // opening by name could find another file there.
  report_progress(progress, 10, "正在校验更新包签名…");
  const PackageFile opened(package);
  verify_package_signature(opened, trusted);
  return apply_update(opened, install_dir, current_code, progress);
}

}  // namespace updater
