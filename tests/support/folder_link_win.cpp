#include "folder_link.h"
#include "windows_helpers.h"

namespace test_support {

bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link,
                      std::string& reason) {
  // A junction holds an absolute path only.
  const std::filesystem::path absolute =
      target.is_absolute() ? target : (link.parent_path() / target).lexically_normal();
  return create_junction(link, absolute, reason);
}

}  // namespace test_support
