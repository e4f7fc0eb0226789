// The manifest that the package builder writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace updater::make_delta {

enum class EntryMode { replace, bsdiff };

struct ManifestFileEntry {
  std::string path;  // forward-slash, UTF-8
  EntryMode mode = EntryMode::replace;
  std::string payload;
  std::string base_sha256;  // bsdiff entries only
  std::string sha256;
};

struct PackageManifest {
  std::int64_t base_version_code = 0;
  std::optional<std::string> launch_path;
  std::vector<ManifestFileEntry> files;
  std::vector<std::string> deletions;
};

// `manifest.json` as UTF-8 text without a byte-order mark, keys in a fixed order and entries in the
// order given, so that the same manifest always gives the same bytes. Raises nlohmann's
// type_error for text that is not UTF-8.
std::string manifest_json_text(const PackageManifest& manifest);

}  // namespace updater::make_delta
