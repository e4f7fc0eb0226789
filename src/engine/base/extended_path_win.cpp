/*
 * Converts paths to the extended-length form and back by working on their text. The throwing
 * extended_path folds the path and picks a prefix; the noexcept overload wraps it and turns
 * exceptions into error codes.
 */
#include "base/extended_path.h"

#include <string_view>

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr std::wstring_view EXTENDED_PREFIX = L"\\\\?\\";
constexpr std::wstring_view EXTENDED_UNC_PREFIX = L"\\\\?\\UNC\\";
constexpr std::wstring_view DEVICE_PREFIX = L"\\\\.\\";
constexpr std::wstring_view UNC_PREFIX = L"\\\\";

}  // namespace

std::wstring extended_path(const fs::path& path) {
  const std::wstring& given = path.native();
  if (given.starts_with(EXTENDED_PREFIX) || given.starts_with(DEVICE_PREFIX)) {
    return given;
  }
  // fs::absolute asks GetFullPathNameW, which takes a long path as well.
  fs::path full = (path.is_absolute() ? path : fs::absolute(path)).lexically_normal();
  full.make_preferred();
  std::wstring text = full.native();
  // A trailing separator names the same folder; some calls refuse it in this form.
  if (text.size() > 3 && text.back() == L'\\') {
    // `C:\a\` becomes `C:\a`, but `C:\`, exactly three characters long, keeps the separator that
    // makes it the root.
    text.pop_back();
  }
  // `\\server\share\f` loses its two leading backslashes and becomes `\\?\UNC\server\share\f`.
  if (text.starts_with(UNC_PREFIX)) {
    return std::wstring(EXTENDED_UNC_PREFIX) + text.substr(UNC_PREFIX.size());
  }
  if (text.size() >= 2 && text[1] == L':') {
    return std::wstring(EXTENDED_PREFIX) + text;
  }
  return text;
}

std::error_code extended_path(const fs::path& path, std::wstring& name) noexcept {
  try {
    // The assignment runs only once the conversion has returned, so a throw leaves `name`
    // untouched.
    name = extended_path(path);
    return {};
  } catch (const fs::filesystem_error& error) {
    return error.code();
  } catch (const std::exception&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

fs::path without_extended_prefix(const fs::path& path) {
  const std::wstring& text = path.native();
  // Tested before the shorter prefix, which it also starts with: otherwise `\\?\UNC\server\share`
  // would come out as the relative `UNC\server\share`.
  if (text.starts_with(EXTENDED_UNC_PREFIX)) {
    return fs::path(std::wstring(UNC_PREFIX) + text.substr(EXTENDED_UNC_PREFIX.size()));
  }
  if (text.starts_with(EXTENDED_PREFIX)) {
    return fs::path(text.substr(EXTENDED_PREFIX.size()));
  }
  return path;
}

}  // namespace updater
