// The Windows flush with the opening it makes given: a test puts one in its place that refuses
// write access to a read-only file as Windows does, which Wine run as root does not.
#pragma once

#include <filesystem>
#include <string>

#include "base/windows_api.h"

namespace updater::detail {

// Opens the file named `name` (in the extended-length form) for writing, to flush it; returns
// INVALID_HANDLE_VALUE with the error in GetLastError when it cannot.
using OpenForFlush = HANDLE (*)(const std::wstring& name);

// flush_file, opening with `open`.
void flush_file(const std::filesystem::path& file, OpenForFlush open);

}  // namespace updater::detail
