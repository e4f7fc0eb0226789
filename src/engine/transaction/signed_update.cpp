// apply_update for a build with trusted keys: the signature check in front of the transaction.
#include "base/update_log.h"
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
  // One reading gives both the digest that the signature signs and the one that the support log
  // names the package by, after the handle's type has been checked: the log never opens the
  // package by name, where a FIFO or a device would keep it waiting or reading for ever.
  const PackageDigests digests = package_digests(opened);
  append_to_update_log(install_dir, "package sha256: " + digests.sha256 + "\n");
  verify_package_signature(opened, digests.sha512, trusted);
  return apply_update(opened, install_dir, current_code, progress);
}

}  // namespace updater
