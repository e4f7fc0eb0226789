// Listing a folder tree with its folders and links, for tests that must show that nothing was
// created, removed or changed anywhere in it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "base/link_check.h"
#include "base/text.h"
#include "test_support.h"

namespace test_support {

// Every entry below `root`, folders included: a folder shows as "<folder>", a link as "->" and
// its target (a junction, whose target the runtime cannot read, as "-><junction>"), a regular
// file as its content, anything else (a FIFO, a device) as "<special>", never opened: a FIFO
// would wait for a writer. Links are not descended into. Header-only: it uses the engine's link
// check, which the test support library does not link.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Not fs::relative, which resolves links and would name a link by where it leads.
    const std::string relative =
        updater::utf8_of(it->path().lexically_relative(root).generic_u8string());
    if (updater::is_link(it->path())) {
      std::error_code unreadable;
      const fs::path target = fs::read_symlink(it->path(), unreadable);
      tree[relative] = "->" + (unreadable ? std::string("<junction>") : updater::utf8_of(target));
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      tree[relative] = "<folder>";
    } else if (!it->is_regular_file()) {
      tree[relative] = "<special>";
    } else {
      tree[relative] = read_file(it->path());
    }
  }
  return tree;
}

}  // namespace test_support
