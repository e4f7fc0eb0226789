#include "base/path_resolve.h"

namespace updater {

namespace fs = std::filesystem;

// The runtime's weakly_canonical resolves the links of the part that exists; a last link that
// leads nowhere stays as it is, which on Windows (where making links needs a privilege) is rare.
fs::path resolve_path(const fs::path& given) {
  return fs::weakly_canonical(given.empty() ? fs::current_path() : fs::absolute(given));
}

}  // namespace updater
