// The parsed command line that the progress window and its worker act on.
#pragma once

#include <cstdint>
#include <string>

namespace updater {

// The two paths stay text exactly as written on the command line; whoever uses them turns them
// into paths, so a relative value counts from the working folder.
struct UpdateOptions {
  std::string package;
  std::string install_dir;
  std::int64_t parent_pid = 0;
  std::int64_t current_code = 0;
};

}  // namespace updater
