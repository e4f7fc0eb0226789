#include "base/path_identity.h"

#include <stdexcept>

#include "base/text.h"
#include "base/windows_api.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// NTFS compares names through its upper-case table, which CompareStringOrdinal with
// bIgnoreCase uses too; "ü.txt" and "Ü.txt" are one file.
bool equal_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool same_path(const fs::path& first, const fs::path& second) {
  return equal_ignoring_case(first.lexically_normal().make_preferred().native(),
                             second.lexically_normal().make_preferred().native());
}

bool same_path_component(const fs::path& first, const fs::path& second) {
  return equal_ignoring_case(first.native(), second.native());
}

std::string path_identity_key(std::string_view generic_utf8) {
  std::wstring wide = path_from_utf8(generic_utf8).native();
  if (wide.empty()) {
    return {};
  }
  // The invariant upper-case mapping, letter by letter and without linguistic rules, as the
  // file system's own comparison makes it.
  std::wstring upper(wide.size(), L'\0');
  const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                    static_cast<int>(wide.size()), upper.data(),
                                    static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (written <= 0) {
    throw std::runtime_error("cannot compare the letter case of a path");
  }
  upper.resize(static_cast<std::size_t>(written));
  return utf8_of(fs::path(upper));
}

}  // namespace updater
