/*
 * Creates a directory symlink; a failure surfaces as an exception from the filesystem library, not
 * as false.
 */
#include "folder_link.h"

namespace test_support {

bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link,
                      std::string&) {
  std::filesystem::create_directory_symlink(target, link);
  return true;
}

}  // namespace test_support
