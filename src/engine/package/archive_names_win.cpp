#include "package/archive_names.h"

#include <cwchar>

#include "base/windows_api.h"

namespace updater {

namespace {

// libarchive on Windows keeps names as UTF-16 and makes its narrow forms through the ANSI code
// page, which cannot hold most names; the wide form is converted here instead.
std::optional<std::string> utf8_from_wide(const wchar_t* wide) {
  if (wide == nullptr) {
    return std::nullopt;
  }
  const int length = static_cast<int>(std::wcslen(wide));
  if (length == 0) {
    return std::string();
  }
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 0) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, text.data(), size, nullptr,
                      nullptr);
  return text;
}

}  // namespace

struct MemberNameDecoding::State {};

MemberNameDecoding::MemberNameDecoding() = default;
MemberNameDecoding::~MemberNameDecoding() = default;

std::optional<std::string> member_pathname_utf8(archive_entry* entry) {
  return utf8_from_wide(archive_entry_pathname_w(entry));
}

std::optional<std::string> member_symlink_utf8(archive_entry* entry) {
  return utf8_from_wide(archive_entry_symlink_w(entry));
}

}  // namespace updater
