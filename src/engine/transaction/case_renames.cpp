/*
 * Indexes the manifest's file entries by path identity key, then looks up each delete entry there:
 * a match in another spelling is flagged, one in the same spelling throws.
 */
#include "transaction/case_renames.h"

#include <optional>
#include <string>
#include <unordered_map>

#include "base/path_identity.h"
#include "base/update_error.h"
#include "package/path_rules.h"

namespace updater {

std::vector<bool> deletions_of_old_spellings(const Manifest& manifest) {
  // Each replaced file by the key that tells files apart, with its spelling.
  std::unordered_map<std::string, std::string> replaced;
  for (const FileEntry& entry : manifest.files) {
    const RelativePath relative = safe_relative(entry.path);
    // Should two file entries share a key, emplace keeps the first one's spelling.
    replaced.emplace(path_identity_key(relative.generic_text()), relative.generic_text());
  }
  std::vector<bool> old_spellings;
  for (const nlohmann::json& value : manifest.deletions) {
    std::optional<RelativePath> relative;
    try {
      relative = safe_relative(value);
    } catch (const UpdateApplyError&) {
      // A refused value still takes a slot, because plan_changes reads the flags by deletion
      // index.
      old_spellings.push_back(false);
      continue;
    }
    const auto found = replaced.find(path_identity_key(relative->generic_text()));
    if (found != replaced.end() && found->second == relative->generic_text()) {
      throw UpdateApplyError("更新清单重复列出同一文件：" + relative->native_text());
    }
    // With file entry bin/Core.dll, deleting bin/core.dll gives true only where both spellings
    // yield one key.
    old_spellings.push_back(found != replaced.end());
  }
  return old_spellings;
}

}  // namespace updater
