#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "base/path_resolve.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The kernel's own bound on the links of one path lookup.
constexpr int MAX_LINKS = 40;

[[noreturn]] void fail(const fs::path& given, int error) {
  throw fs::filesystem_error("cannot resolve path", given,
                             std::error_code(error, std::generic_category()));
}

// A path that ends in a separator names the same place without it.
fs::path without_trailing_separator(fs::path path) {
  if (path.has_relative_path() && path.filename().empty()) {
    return path.parent_path();
  }
  return path;
}

}  // namespace

// std::filesystem::weakly_canonical stops at the last existing component and so leaves a link
// there unresolved when it leads nowhere; the lookup here follows every link itself.
fs::path resolve_path(const fs::path& given) {
  const fs::path start = given.empty() ? fs::current_path() : fs::absolute(given);
  const fs::path steps = start.relative_path();
  std::deque<fs::path> pending(steps.begin(), steps.end());
  fs::path resolved = start.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path step = std::move(pending.front());
    pending.pop_front();
    if (step.empty() || step == ".") {
      continue;
    }
    if (step == "..") {
      // `resolved` holds no link, so its parent is the real one.
      resolved = resolved.parent_path();
      continue;
    }
    fs::path candidate = resolved / step;
    struct stat status {};
    if (::lstat(candidate.c_str(), &status) != 0) {
      const int error = errno;
      if (error != ENOENT && error != ENOTDIR) {
        fail(given, error);
      }
      for (const fs::path& rest : pending) {
        candidate /= rest;
      }
      return without_trailing_separator(candidate.lexically_normal());
    }
    if (!S_ISLNK(status.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    if (++links > MAX_LINKS) {
      fail(given, ELOOP);
    }
    const fs::path target = fs::read_symlink(candidate);
    if (target.is_absolute()) {
      resolved = target.root_path();
    }
    const fs::path target_steps = target.relative_path();
    pending.insert(pending.begin(), target_steps.begin(), target_steps.end());
  }
  return resolved;
}

}  // namespace updater
