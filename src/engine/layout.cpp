/*
 * Saves one message under the install directory and reports failure only through the return value.
 */
#include "layout.h"

#include <fstream>
#include <system_error>

namespace updater {

bool write_failure_record(const std::filesystem::path& install_dir,
                          std::string_view message) noexcept {
  try {
    const std::filesystem::path record = install_dir / FAILURE_RECORD;
    std::error_code ignored;
    std::filesystem::create_directories(record.parent_path(), ignored);
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    out.write(message.data(), static_cast<std::streamsize>(message.size()));
    // Closing here flushes the buffered bytes, so a failed last write still shows in the state
    // returned below.
    out.close();
    return static_cast<bool>(out);
  } catch (...) {
    return false;
  }
}

}  // namespace updater
