#include "base/path_identity.h"

namespace updater {

namespace fs = std::filesystem;

bool lies_at_or_below(const fs::path& path, const fs::path& folder) {
  const fs::path inner_path = path.lexically_normal();
  auto inner = inner_path.begin();
  for (const fs::path& component : folder.lexically_normal()) {
    // The empty last component of a folder written with a trailing separator ("C:\app\") names
    // no further folder.
    if (component.empty()) {
      continue;
    }
    if (inner == inner_path.end() || !same_path_component(*inner, component)) {
      return false;
    }
    ++inner;
  }
  return true;
}

}  // namespace updater
