// Reading `manifest.json` and the tests that accept or refuse a manifest as a whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace updater {

inline constexpr std::string_view DELTA_FORMAT = "varnel-delta-v1";
inline constexpr std::string_view DEFAULT_LAUNCH_PATH = "Ostrelle.exe";

// True for the JSON values that count as empty: null, false, 0, "", [] and {}.
bool is_empty_value(const nlohmann::json& value);

// The text form of a manifest value: "" for an empty value, a text as it is, anything else as its
// JSON text.
std::string value_text(const nlohmann::json& value);

// One element of `files`, with the defaults applied that need no other entry's data. Path values
// stay raw JSON because the path rules quote them unchanged in their messages.
struct FileEntry {
  nlohmann::json path;       // null when absent
  std::string mode;          // "replace" when absent or empty; otherwise its text, case kept
  nlohmann::json payload;    // null when absent or empty (the caller supplies the default)
  nlohmann::json base_path;  // the entry's `path` when absent or empty
  std::string base_sha256;   // lower case; empty when absent or empty
  std::string sha256;        // lower case; empty when absent or empty
};

struct Manifest {
  std::vector<FileEntry> files;
  std::vector<nlohmann::json> deletions;  // the elements of `delete`, in order
  nlohmann::json launch_path;             // DEFAULT_LAUNCH_PATH when absent or empty
};

// Reads and parses `file` as UTF-8 JSON holding one object. A byte-order mark, invalid UTF-8,
// text that is not JSON or a top level that is not an object raise a platform error naming it.
nlohmann::json read_manifest_json(const std::filesystem::path& file);

// Raises UpdateApplyError "不是受支持的Varnel差分包。" unless `format` is exactly DELTA_FORMAT.
void check_format(const nlohmann::json& manifest);

// Converts a `baseVersionCode` value to a whole number: integers as they are, fractions truncated
// toward zero, true/false as 1/0, decimal text with optional sign and surrounding white space.
// Anything else (null, other text, arrays, objects) raises std::invalid_argument or
// std::out_of_range.
std::int64_t base_version_code(const nlohmann::json& value);

// The same conversion, but a number or decimal text outside the signed 64-bit range gives
// std::nullopt instead of an error: such a base version can never equal -1 or any version code.
// Values that cannot be converted at all raise std::invalid_argument.
std::optional<std::int64_t> base_version_code_in_range(const nlohmann::json& value);

// Raises UpdateApplyError "差分包基础版本与当前软件不一致。" unless the converted
// `baseVersionCode` (absent: -2) is -1 or `current_code`.
void check_base_version(const nlohmann::json& manifest, std::int64_t current_code);

// Reads `files`, `delete` and `launchPath`. A non-empty `files` that is not an array of objects,
// or a non-empty `delete` that is not an array, raises a platform error.
Manifest read_manifest_entries(const nlohmann::json& manifest);

}  // namespace updater
