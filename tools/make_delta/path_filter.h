// Which release files may go into a package: the publisher's exclusions and the updater's refusals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater::make_delta {

// Matches `text` against a shell-style `pattern`: "*" stands for any run of characters without
// "/", "**" for any run including "/" ("**/" also for none), "?" for one character other than "/";
// everything else stands for itself, letter case included.
bool glob_match(std::string_view pattern, std::string_view text);

// The publisher's --exclude patterns. A pattern without "/" is tested against every name along a
// path, so "*.pdb" or "__pycache__" apply at any depth; a pattern with "/" is tested against the
// path from the release root, and a folder it matches takes everything below it along.
class ExcludeList {
 public:
  ExcludeList() = default;
  explicit ExcludeList(std::vector<std::string> patterns);

  // `relative` is a forward-slash path inside the release folder.
  bool excludes(std::string_view relative) const;

 private:
  std::vector<std::string> name_patterns_;
  std::vector<std::string> path_patterns_;
};

// The forward-slash payload names under which a release file travels in the package.
std::string whole_file_payload(std::string_view relative);
std::string patch_payload(std::string_view relative);

// Why the updater would refuse a release file at `relative` (forward-slash, UTF-8 expected), or
// nothing when the file can be packed. The updater's own path rules decide for the file's path and
// for its payload names; on top of them, the updater's work, backup and cache folders and its
// failure record are never shipped, and neither are names that it would read differently.
std::optional<std::string> updater_refusal(std::string_view relative);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace updater::make_delta
