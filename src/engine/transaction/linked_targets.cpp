#include "transaction/linked_targets.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/text.h"
#include "base/update_error.h"
#include "package/path_rules.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// `relative` as reached_path finds it, before the user-data rules.
RelativePath resolved_below(const fs::path& install, const RelativePath& relative) {
  std::vector<std::string> parent = relative.components();
  const std::string name = parent.back();
  parent.pop_back();
  const fs::path folder = resolve_path(RelativePath(parent).under(install));
  if (!lies_at_or_below(folder, install)) {
    throw UpdateApplyError("更新目标位于安装目录之外：" + relative.native_text());
  }
  // lies_at_or_below compares by the platform's rule, so the install directory's components are
  // skipped by count, not compared again.
  std::size_t skip = 0;
  for (const fs::path& component : install.lexically_normal()) {
    skip += component.empty() ? 0 : 1;
  }
  std::vector<std::string> components;
  for (const fs::path& component : folder.lexically_normal()) {
    if (skip > 0) {
      --skip;
    } else if (!component.empty()) {
      components.push_back(utf8_of(component));
    }
  }
  components.push_back(name);
  return RelativePath(std::move(components));
}

class TargetCheck {
 public:
  explicit TargetCheck(const fs::path& install) : install_(install) {}

  // False when the path rules refuse `value`, which ends the check.
  bool check(const nlohmann::json& value, bool replaced_or_deleted) {
    const std::optional<RelativePath> relative = accepted_relative(value);
    if (!relative) {
      return false;
    }
    if (relative->empty()) {
      return true;  // the install directory itself, which no pass replaces or deletes
    }
    const RelativePath resolved = reached_path(install_, *relative);
    // One file reached by two spellings through a link would have its first backup overwritten
    // by the second. Plain doubles are refused by the passes, which name them in their turn.
    if (replaced_or_deleted) {
      const std::string spelled = path_identity_key(relative->generic_text());
      const auto [earlier, first] =
          reached_.try_emplace(path_identity_key(resolved.generic_text()), spelled);
      if (!first && earlier->second != spelled) {
        throw UpdateApplyError("更新清单重复列出同一文件：" + relative->native_text());
      }
    }
    return true;
  }

 private:
  const fs::path& install_;
  std::unordered_map<std::string, std::string> reached_;  // the file reached → how it was named
};

}  // namespace

RelativePath reached_path(const fs::path& install, const RelativePath& relative) {
  const RelativePath resolved = resolved_below(install, relative);
  // The user-data rules on the path that is really reached; the rules on the spelling have
  // passed already, and only the folders can differ.
  try {
    safe_relative(resolved.generic_text());
  } catch (const UpdateApplyError&) {
    throw UpdateApplyError("更新清单试图覆盖用户数据：" + relative.native_text());
  }
  return resolved;
}

void refuse_targets_that_links_lead_astray(const Manifest& manifest, const fs::path& install) {
  TargetCheck targets(install);
  for (const FileEntry& entry : manifest.files) {
    if (!targets.check(entry.path, true)) {
      return;
    }
    if (entry.mode == "bsdiff" && !targets.check(entry.base_path, false)) {
      return;
    }
  }
  for (const nlohmann::json& value : manifest.deletions) {
    if (!targets.check(value, true)) {
      return;
    }
  }
}

}  // namespace updater
