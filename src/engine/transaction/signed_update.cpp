// apply_update for a build with trusted keys: the signature check in front of the transaction.
#include "package/package_signature.h"
#include "transaction/transaction.h"

namespace updater {

namespace fs = std::filesystem;

fs::path apply_update(const fs::path& package, const fs::path& install_dir,
                      std::int64_t current_code, const TrustedKeys& trusted,
                      const ProgressCallback& progress) {
  // Nothing exists yet that could need undoing: the install directory is not even resolved.
  report_progress(progress, 10, "正在校验更新包签名…");
  verify_package_signature(package, trusted);
  // The package is opened again by the extraction. Whoever can replace the file between the two
  // (write access to where the application put it, during this run) is not stopped by this
  // check; see docs/bad-input.md.
  return apply_update(package, install_dir, current_code, progress);
}

}  // namespace updater
