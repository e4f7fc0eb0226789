// Building a delta package from two release folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace updater::make_delta {

struct PackageOptions {
  std::filesystem::path old_dir;
  std::filesystem::path new_dir;
  std::filesystem::path output;
  std::int64_t base_version_code = 0;
  std::optional<std::string> launch_path;  // UTF-8; the updater's default launch file when absent
  std::vector<std::string> excludes;       // patterns, see ExcludeList
  bool verify = true;
};

struct BuildProgress {
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string current;  // the release path being handled, or the step under way
};

// What the builder reports while it works; any of them may be left empty.
struct BuildHooks {
  std::function<void(const std::string&)> warning;
  std::function<void(const BuildProgress&)> progress;
};

struct PackageSummary {
  std::size_t replaced = 0;
  std::size_t patched = 0;
  std::size_t deleted = 0;
  std::size_t unchanged = 0;
  std::size_t refused = 0;          // release paths left out because the updater refuses them
  std::size_t links_unchanged = 0;  // links that are the same in both releases, left out
  std::uint64_t package_size = 0;
  std::uint64_t patch_bytes = 0;          // all patches together
  std::uint64_t patched_whole_bytes = 0;  // the same files deflated whole, as they would travel
  bool verified = false;
};

// Compares the two release folders and writes the package to `options.output`: files only in the
// new release travel whole, files only in the old one are deleted, changed files travel as a patch
// when it is smaller than the deflated file and whole otherwise, unchanged files are left out.
// Release paths that the updater would refuse are left out with a warning. A link that is the
// same in both releases (the same text) is left out too, since the updater leaves it as it is;
// a link that is added, removed or changed fails the build. With `verify`, the
// package is applied to a copy of the old release with the updater's own transaction and the
// result compared with the new release before the package takes its final name. Nothing is left at
// `options.output` when the build fails.
PackageSummary build_package(const PackageOptions& options, const BuildHooks& hooks = {});

}  // namespace updater::make_delta
