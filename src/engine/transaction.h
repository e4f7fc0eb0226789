// Installing a delta package as one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "update_error.h"

namespace updater {

// Applies `package` to `install_dir` and returns the absolute path of the launch file. Any failure
// after the first progress report restores every touched installed file before it propagates.
std::filesystem::path apply_update(const std::filesystem::path& package,
                                   const std::filesystem::path& install_dir,
                                   std::int64_t current_code,
                                   const ProgressCallback& progress = {});

}  // namespace updater
