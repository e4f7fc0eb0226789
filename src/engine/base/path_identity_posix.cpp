/*
 * Letter case counts here, so a path's text serves as its own key; same_path folds dot steps by
 * text alone, without consulting the disk.
 */
#include "base/path_identity.h"

namespace updater {

namespace fs = std::filesystem;

bool same_path(const fs::path& first, const fs::path& second) {
  return first.lexically_normal() == second.lexically_normal();
}

bool same_path_component(const fs::path& first, const fs::path& second) {
  return first == second;
}

std::string path_identity_key(std::string_view generic_utf8) {
  return std::string(generic_utf8);
}

}  // namespace updater
