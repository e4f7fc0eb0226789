#include "package/path_rules.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/text.h"
#include "base/update_error.h"
#include "base/utf8.h"
#include "package/manifest.h"

namespace updater {

namespace {

constexpr std::string_view UNSAFE_PATH_MESSAGE = "更新清单包含不安全路径：";
constexpr std::string_view USER_DATA_MESSAGE = "更新清单试图覆盖用户数据：";
constexpr std::string_view RUNTIME_DATA_MESSAGE = "更新清单试图覆盖运行数据：";

[[noreturn]] void refuse(std::string_view message, std::string_view value) {
  std::string text(message);
  text += value;
  throw UpdateApplyError(text);
}

std::string join(const std::vector<std::string>& components, char separator) {
  std::string text;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) {
      text += separator;
    }
    text += components[i];
  }
  return text;
}

// Mapping A-Z alone decides the same as the full Unicode lower-case mapping here: no other
// character lowers to a character of the protected entries or of ".db" and ".log".
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// True when the second code point of `text` is ":", as in "C:" or "C:x". Expects valid UTF-8.
bool begins_with_drive(std::string_view text) {
  const std::optional<Utf8CodePoint> first = decode_utf8_at(text, 0);
  return first && first->length < text.size() && text[first->length] == ':';
}

// Windows does not keep every name as written: it drops a trailing dot or space, reads a colon as
// the start of a stream name ("config.json::$DATA" is the file itself), forbids some characters,
// opens a device for a reserved name with any extension, and answers to the 8.3 short name of a
// long one. Each of these could reach a protected file or another entry's file under a name that
// passes the rules, so such names are refused on every system: a package behaves alike
// everywhere.
bool is_reserved_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') {
    base.remove_suffix(1);
  }
  const std::string name = ascii_lower(base);
  static constexpr std::string_view fixed[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  if (std::find(std::begin(fixed), std::end(fixed), name) != std::end(fixed)) {
    return true;
  }
  if (!name.starts_with("com") && !name.starts_with("lpt")) {
    return false;
  }
  const std::string_view number = std::string_view(name).substr(3);
  // COM1 to COM9, and the superscript digits ¹ ² ³ that Windows reserves as well.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\u00B9" ||
         number == "\u00B2" || number == "\u00B3";
}

// A name of the shape Windows gives as a short alias of a longer one: at most eight characters,
// a "~" and digits at the end of them, and an extension of at most three.
bool looks_like_short_name(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  const std::string_view base = component.substr(0, dot);
  const std::size_t extension = dot == std::string_view::npos ? 0 : component.size() - dot - 1;
  const std::size_t tilde = base.rfind('~');
  if (base.size() > 8 || extension > 3 || tilde == std::string_view::npos ||
      tilde + 1 == base.size()) {
    return false;
  }
  return std::all_of(base.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, base.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool is_not_kept_as_written(std::string_view component) {
  if (component.back() == '.' || component.back() == ' ') {
    return true;
  }
  const bool forbidden_character = std::any_of(component.begin(), component.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 ||
           std::string_view(":<>\"|?*").find(c) != std::string_view::npos;
  });
  return forbidden_character || is_reserved_device_name(component) ||
         looks_like_short_name(component);
}

bool is_unsafe(std::string_view text, const std::vector<std::string>& components) {
  if (text.empty()) {
    return true;
  }
  // Components must map faithfully to file names (on Windows they are decoded from UTF-8).
  if (find_invalid_utf8(text).has_value()) {
    return true;
  }
  // The operating system ends a name at a NUL byte, so "assets/config.json\0" would reach the
  // protected file while its text passes every rule below.
  if (text.find('\0') != std::string_view::npos) {
    return true;
  }
  if (begins_with_drive(text)) {
    return true;
  }
  return std::any_of(components.begin(), components.end(), [](const std::string& component) {
    // A drive designator further in, as in "./C:/x", would still replace the folder that the
    // path is joined to on Windows.
    return component == ".." || begins_with_drive(component) || is_not_kept_as_written(component);
  });
}

bool is_user_data(const std::string& normalized) {
  if (std::find(PROTECTED_EXACT.begin(), PROTECTED_EXACT.end(), normalized) !=
      PROTECTED_EXACT.end()) {
    return true;
  }
  return std::any_of(
      PROTECTED_PREFIXES.begin(), PROTECTED_PREFIXES.end(),
      [&](std::string_view prefix) { return normalized.starts_with(ascii_lower(prefix)); });
}

bool is_runtime_data(const std::string& normalized) {
  return normalized.ends_with(".db") || normalized.ends_with(".log");
}

}  // namespace

// The empty path names the folder it is joined to, which "." says in both forms.
std::string RelativePath::native_text() const {
  return empty() ? "."
                 : join(components_, static_cast<char>(std::filesystem::path::preferred_separator));
}

std::string RelativePath::generic_text() const {
  return empty() ? "." : join(components_, '/');
}

std::filesystem::path RelativePath::under(const std::filesystem::path& base) const {
  std::filesystem::path joined = base;
  for (const std::string& component : components_) {
    joined /= path_from_utf8(component);
  }
  return joined;
}

RelativePath safe_relative(std::string_view value) {
  std::string text(value);
  std::replace(text.begin(), text.end(), '\\', '/');
  text.erase(0, text.find_first_not_of('/'));

  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    std::string component = text.substr(start, end - start);
    if (!component.empty() && component != ".") {
      components.push_back(std::move(component));
    }
    start = end + 1;
  }

  if (is_unsafe(text, components)) {
    refuse(UNSAFE_PATH_MESSAGE, value);
  }
  const std::string normalized = ascii_lower(join(components, '/'));
  if (is_user_data(normalized)) {
    refuse(USER_DATA_MESSAGE, value);
  }
  if (is_runtime_data(normalized)) {
    refuse(RUNTIME_DATA_MESSAGE, value);
  }
  return RelativePath(std::move(components));
}

RelativePath safe_relative(const nlohmann::json& value) {
  return safe_relative(value_text(value));
}

std::optional<RelativePath> accepted_relative(const nlohmann::json& value) {
  try {
    return safe_relative(value);
  } catch (const UpdateApplyError&) {
    return std::nullopt;
  }
}

}  // namespace updater
