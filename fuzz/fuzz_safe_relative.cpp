// Any bytes as a manifest path value. An accepted value must give a relative path that can only
// name something below the folder it is joined to and names no protected data; a refused value
// must be refused with one of the three path messages, quoting the value unchanged.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/update_error.h"
#include "fuzz_support.h"
#include "package/path_rules.h"

namespace {

using fuzz_support::ascii_lower;
using fuzz_support::fail;
using updater::RelativePath;

constexpr std::string_view UNSAFE = "更新清单包含不安全路径：";
constexpr std::string_view USER_DATA = "更新清单试图覆盖用户数据：";
constexpr std::string_view RUNTIME_DATA = "更新清单试图覆盖运行数据：";

enum class Verdict { accepted, unsafe, user_data, runtime_data };

const char* name_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::accepted:
      return "accepted";
    case Verdict::unsafe:
      return "unsafe";
    case Verdict::user_data:
      return "user data";
    case Verdict::runtime_data:
      return "runtime data";
  }
  return "?";
}

// The length of the UTF-8 sequence at the start of `text`, or nothing when it is ill-formed.
std::optional<std::size_t> first_code_point_length(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  if (lead < 0x80) {
    length = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      return std::nullopt;
    }
  }
  return length;
}

bool second_code_point_is_colon(std::string_view text) {
  const std::optional<std::size_t> first = first_code_point_length(text);
  return first && *first < text.size() && text[*first] == ':';
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::optional<std::size_t> length = first_code_point_length(text);
    if (!length) {
      return false;
    }
    // Overlong forms, surrogates and values past U+10FFFF are ill-formed as well.
    const auto lead = static_cast<unsigned char>(text[0]);
    const auto second = text.size() > 1 ? static_cast<unsigned char>(text[1]) : 0;
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
      return false;
    }
    text.remove_prefix(*length);
  }
  return true;
}

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view component = text.substr(start, end - start);
    if (!component.empty() && component != ".") {
      components.emplace_back(component);
    }
    start = end + 1;
  }
  return components;
}

std::string join(const std::vector<std::string>& components) {
  std::string text;
  for (const std::string& component : components) {
    text += text.empty() ? "" : "/";
    text += component;
  }
  return text;
}

// The path rules as the updater documents them, written independently of the engine.
Verdict documented_verdict(std::string_view value) {
  std::string text(value);
  std::replace(text.begin(), text.end(), '\\', '/');
  text.erase(0, text.find_first_not_of('/'));
  const std::vector<std::string> components = split_components(text);
  if (text.empty() || second_code_point_is_colon(text) ||
      std::find(components.begin(), components.end(), "..") != components.end()) {
    return Verdict::unsafe;
  }
  const std::string normalized = ascii_lower(join(components));
  if (std::find(updater::PROTECTED_EXACT.begin(), updater::PROTECTED_EXACT.end(), normalized) !=
      updater::PROTECTED_EXACT.end()) {
    return Verdict::user_data;
  }
  for (std::string_view prefix : updater::PROTECTED_PREFIXES) {
    if (normalized.starts_with(ascii_lower(prefix))) {
      return Verdict::user_data;
    }
  }
  if (normalized.ends_with(".db") || normalized.ends_with(".log")) {
    return Verdict::runtime_data;
  }
  return Verdict::accepted;
}

// A component that Windows would not keep as written: a trailing dot or space, a character it
// forbids (a colon opens a stream), a device name with any extension, or the shape of an 8.3
// short name that may alias a longer one.
bool windows_alters(const std::string& component) {
  const char last = component.back();
  if (last == '.' || last == ' ') {
    return true;
  }
  for (const unsigned char c : component) {
    if (c < 32 || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' ||
        c == '*') {
      return true;
    }
  }
  std::string stem = component.substr(0, component.find('.'));
  stem.erase(stem.find_last_not_of(' ') + 1);
  for (char& c : stem) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (stem == device) {
      return true;
    }
  }
  for (const char* family : {"com", "lpt"}) {
    for (const char* number :
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "\u00B9", "\u00B2", "\u00B3"}) {
      if (stem == std::string(family) + number) {
        return true;
      }
    }
  }
  const std::size_t dot = component.find_last_of('.');
  const std::string base = dot == std::string::npos ? component : component.substr(0, dot);
  const std::size_t suffix = dot == std::string::npos ? 0 : component.size() - dot - 1;
  const std::size_t tilde = base.find_last_of('~');
  return base.size() <= 8 && suffix <= 3 && tilde != std::string::npos && tilde + 1 < base.size() &&
         base.find_first_not_of("0123456789", tilde + 1) == std::string::npos;
}

// Values that the engine refuses as unsafe beyond the documented rules, because their components
// could not name a file below the folder faithfully: ill-formed UTF-8, a NUL byte (C file APIs
// stop at it, so "assets/config.json\0x" would open the protected file), a drive designator
// in any component (on Windows, joining "C:x" replaces the folder it is joined to), and names
// that Windows does not keep as written.
bool hardened_unsafe(std::string_view value) {
  if (!is_valid_utf8(value) || value.find('\0') != std::string_view::npos) {
    return true;
  }
  std::string text(value);
  std::replace(text.begin(), text.end(), '\\', '/');
  const std::vector<std::string> components = split_components(text);
  return std::any_of(components.begin(), components.end(), [](const std::string& component) {
    return second_code_point_is_colon(component) || windows_alters(component);
  });
}

void check_accepted(std::string_view value, const RelativePath& result) {
  const std::vector<std::string>& components = result.components();
  for (const std::string& component : components) {
    if (component.empty() || component == "." || component == "..") {
      fail("a component is empty, \".\" or \"..\"", component);
    }
    if (component.find('/') != std::string::npos || component.find('\\') != std::string::npos) {
      fail("a component holds a separator", component);
    }
    if (windows_alters(component)) {
      fail("a component that Windows would not keep as written", component);
    }
    if (component.find('\0') != std::string::npos) {
      fail("a component holds a NUL byte, which truncates the name at the file-system call",
           component);
    }
  }
  if (!components.empty() && second_code_point_is_colon(components.front())) {
    fail("the first component is a drive designator", components.front());
  }
  const std::string generic = result.generic_text();
  const std::string native = result.native_text();
  if (generic.starts_with("/") || native.starts_with("/") || native.starts_with("\\")) {
    fail("the text form is absolute", generic);
  }
  if (generic.find('\\') != std::string::npos) {
    fail("the forward-slash form holds a backslash", generic);
  }
  if (generic != (components.empty() ? "." : join(components))) {
    fail("the forward-slash form does not join the components", generic);
  }
  // Joined to a folder, the result must stay below it, and name the folder only when empty.
  const std::filesystem::path base = "/base/folder";
  const std::filesystem::path joined = result.under(base).lexically_normal();
  const std::filesystem::path relative = joined.lexically_relative(base);
  if (relative.empty() || *relative.begin() == ".." || joined.is_relative() ||
      joined.root_path() != base.root_path()) {
    fail("the joined path leaves the folder", updater::utf8_of(joined));
  }
  if (components.empty() != (relative == ".")) {
    fail("the joined path names the folder itself although components remain",
         updater::utf8_of(joined));
  }
  // An accepted value is one that the documented rules accept as well.
  const Verdict documented = documented_verdict(value);
  if (documented != Verdict::accepted) {
    fail("a value that the path rules refuse was accepted", name_of(documented));
  }
  if (hardened_unsafe(value)) {
    fail("a value that cannot name a file faithfully was accepted", value);
  }
}

// `message` is the error's C text, which ends at the first NUL byte of the quoted value.
void check_refused(std::string_view value, std::string_view message) {
  const std::string_view quoted = value.substr(0, value.find('\0'));
  Verdict refused = Verdict::accepted;
  for (const auto& [prefix, verdict] : std::array<std::pair<std::string_view, Verdict>, 3>{
           {{UNSAFE, Verdict::unsafe},
            {USER_DATA, Verdict::user_data},
            {RUNTIME_DATA, Verdict::runtime_data}}}) {
    if (message.size() == prefix.size() + quoted.size() && message.starts_with(prefix) &&
        message.substr(prefix.size()) == quoted) {
      refused = verdict;
    }
  }
  if (refused == Verdict::accepted) {
    fail("a refusal is not one of the path messages followed by the value unchanged", message);
  }
  const Verdict documented = documented_verdict(value);
  if (refused == documented) {
    return;
  }
  // Refusing more strictly as unsafe is allowed only for the reasons listed above; every other
  // difference is a wrong verdict or a wrong order of the rules.
  if (refused == Verdict::unsafe && hardened_unsafe(value)) {
    return;
  }
  fail("the refusal differs from the path rules",
       std::string("engine: ") + name_of(refused) + ", rules: " + name_of(documented));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  try {
    check_accepted(value, updater::safe_relative(value));
  } catch (const updater::UpdateApplyError& error) {
    check_refused(value, error.what());
  }
  return 0;
}
