// Removing a folder tree as far as possible, for clean-up steps that must never fail.
#pragma once

#include <filesystem>

namespace updater {

// Removes `root` and everything below it, going on past every error so that whatever can be
// removed is. Never follows a link: a link inside the tree is removed as a link, and a `root`
// that is itself a link is left in place together with everything behind it. Never raises.
void remove_tree_ignoring_errors(const std::filesystem::path& root) noexcept;

}  // namespace updater
