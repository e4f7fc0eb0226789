#include "transaction/special_targets.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/update_error.h"
#include "package/path_rules.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

bool is_special(fs::file_type type) {
  return type == fs::file_type::fifo || type == fs::file_type::character ||
         type == fs::file_type::block || type == fs::file_type::socket;
}

// False when the path rules refuse `value`, which ends the check.
bool check(const nlohmann::json& value, const fs::path& install, bool follow_links,
           std::string_view message) {
  const std::optional<RelativePath> relative = accepted_relative(value);
  if (!relative) {
    return false;
  }
  const fs::path path = relative->under(install);
  // Only the entry's type is asked for, which never opens it. A path that cannot be examined is
  // left to the pass that uses it, which reports the platform's error.
  std::error_code unknown;
  const fs::file_status status =
      follow_links ? fs::status(path, unknown) : fs::symlink_status(path, unknown);
  if (!unknown && is_special(status.type())) {
    throw UpdateApplyError(std::string(message) + relative->native_text());
  }
  return true;
}

}  // namespace

void refuse_special_file_targets(const Manifest& manifest, const fs::path& install) {
  constexpr std::string_view TARGET = "更新目标不是普通文件：";
  constexpr std::string_view BASE = "二进制差分基础文件不是普通文件：";
  for (const FileEntry& entry : manifest.files) {
    if (!check(entry.path, install, false, TARGET)) {
      return;
    }
    if (entry.mode == "bsdiff" && !check(entry.base_path, install, true, BASE)) {
      return;
    }
  }
  for (const nlohmann::json& value : manifest.deletions) {
    if (!check(value, install, false, TARGET)) {
      return;
    }
  }
}

}  // namespace updater
