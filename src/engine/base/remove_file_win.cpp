#include "base/remove_file.h"

#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/windows_api.h"

namespace updater {

namespace {

// The attributes that SetFileAttributesW takes; the others (folder, reparse point, compression)
// belong to the file system.
constexpr DWORD SETTABLE_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_TEMPORARY;

bool set_attributes(const std::wstring& name, DWORD attributes) noexcept {
  attributes &= SETTABLE_ATTRIBUTES;
  return SetFileAttributesW(name.c_str(), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes);
}

// A junction or a folder's symbolic link is a folder to the system; removing it as one removes
// the link alone.
std::error_code remove_name(const std::wstring& name, DWORD attributes) noexcept {
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(name.c_str())
                                                                    : DeleteFileW(name.c_str());
  return removed ? std::error_code{} : last_os_error();
}

}  // namespace

std::error_code remove_file(const std::filesystem::path& path) noexcept {
  try {
    const std::wstring name = extended_path(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return last_os_error();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return std::make_error_code(std::errc::is_a_directory);
    }
    std::error_code error = remove_name(name, attributes);
    // Windows refuses to delete a file marked read-only, whoever may write its folder.
    if (error.value() != ERROR_ACCESS_DENIED || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        !set_attributes(name, attributes & ~FILE_ATTRIBUTE_READONLY)) {
      return error;
    }
    error = remove_name(name, attributes);
    if (error) {
      set_attributes(name, attributes);
    }
    return error;
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code remove_empty_folder(const std::filesystem::path& path) noexcept {
  try {
    if (RemoveDirectoryW(extended_path(path).c_str())) {
      return {};
    }
    return last_os_error();
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace updater
