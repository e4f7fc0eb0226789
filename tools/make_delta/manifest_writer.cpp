/*
 * Builds the manifest as a JSON tree and prints it with an indent of two. ordered_json keeps keys
 * in the order they are inserted, so moving an assignment changes the bytes written.
 */
#include "manifest_writer.h"

#include <nlohmann/json.hpp>

#include "package/manifest.h"

namespace updater::make_delta {

std::string manifest_json_text(const PackageManifest& manifest) {
  nlohmann::ordered_json root;
  root["format"] = DELTA_FORMAT;
  root["baseVersionCode"] = manifest.base_version_code;
  // Without a launch path the key is absent, not null.
  if (manifest.launch_path) {
    root["launchPath"] = *manifest.launch_path;
  }
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const ManifestFileEntry& entry : manifest.files) {
    nlohmann::ordered_json item;
    item["path"] = entry.path;
    item["mode"] = entry.mode == EntryMode::bsdiff ? "bsdiff" : "replace";
    item["payload"] = entry.payload;
    if (entry.mode == EntryMode::bsdiff) {
      item["baseSha256"] = entry.base_sha256;
    }
    item["sha256"] = entry.sha256;
    files.push_back(std::move(item));
  }
  root["files"] = std::move(files);
  // With no deletions this is still written, as an empty array.
  root["delete"] = manifest.deletions;
  return root.dump(2) + "\n";
}

}  // namespace updater::make_delta
