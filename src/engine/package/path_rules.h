// The rules that every path named by a manifest must pass before it is joined to any folder.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace updater {

// The main application's user data, written in lower case: no manifest value may name these.
inline constexpr std::array<std::string_view, 4> PROTECTED_EXACT = {
    "assets/运行日志.txt",
    "assets/config.json",
    "assets/publish_records.db",
    "assets/violation_monitor.db",
};
// Folders below which no manifest value may name anything, tested in this order.
inline constexpr std::array<std::string_view, 2> PROTECTED_PREFIXES = {
    "账号文件夹/",
    "任务表格目录/",
};

// A relative path that passed the path rules: never absolute, no drive, and no component that is
// empty, "." or "..". No components at all names the folder it is joined to.
class RelativePath {
 public:
  RelativePath() = default;
  explicit RelativePath(std::vector<std::string> components) : components_(std::move(components)) {}

  const std::vector<std::string>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // Components joined with the platform's separator (a backslash on Windows); "." when empty.
  // This is the form that messages show.
  std::string native_text() const;
  // Components joined with "/"; "." when empty.
  std::string generic_text() const;
  // `base` joined with every component; `base` itself when empty.
  std::filesystem::path under(const std::filesystem::path& base) const;

  friend bool operator==(const RelativePath&, const RelativePath&) = default;

 private:
  std::vector<std::string> components_;  // UTF-8, exactly as written in the value
};

// Applies the path rules to `value` (UTF-8 text). Raises UpdateApplyError with the unsafe-path,
// user-data or runtime-data message, in that order of precedence, quoting `value` unchanged.
RelativePath safe_relative(std::string_view value);

// Text arguments go to the text form; without these, a std::string would convert equally well to
// nlohmann::json.
inline RelativePath safe_relative(const std::string& value) {
  return safe_relative(std::string_view(value));
}
inline RelativePath safe_relative(const char* value) {
  return safe_relative(std::string_view(value));
}

// The same for a manifest value: an absent (null) or empty value counts as the empty text, a
// text is taken as it is, and any other value by its JSON text.
RelativePath safe_relative(const nlohmann::json& value);

// The same, but nothing where the rules refuse the value: for the checks that look ahead over
// every entry before anything changes and leave the refusal, with its own message, to the pass
// that meets the value in its turn.
std::optional<RelativePath> accepted_relative(const nlohmann::json& value);

}  // namespace updater
