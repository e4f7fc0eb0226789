// Conversions between UTF-8 text and file-system paths, the same on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

// A path from UTF-8 text (on Windows the wide form is decoded from UTF-8, not the ANSI code page).
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The UTF-8 text of a path, for messages and comparisons.
inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace updater
