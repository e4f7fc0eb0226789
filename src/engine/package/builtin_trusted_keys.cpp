// The program's built-in key set, read from the PEM text that the generated source embeds. This
// file is compiled into every trusted-keys library (cmake/trusted_keys.cmake), next to the
// generated source that defines builtin_trusted_keys_pem().
#include <optional>
#include <stdexcept>

#include "base/update_error.h"
#include "package/trusted_keys.h"

namespace updater {

std::optional<TrustedKeys> builtin_trusted_keys() {
  const std::string_view pem = builtin_trusted_keys_pem();
  if (pem.empty()) {
    return std::nullopt;
  }
  try {
    return TrustedKeys::from_pem(pem);
  } catch (const std::invalid_argument&) {
    // The build checks the key file, so this is a broken build: it must install nothing.
    throw UpdateApplyError("内置的更新签名公钥无效。");
  }
}

}  // namespace updater
