#include "base/own_program.h"

namespace updater {

// A rename replaces a running program's file like any other; the program runs on from the old
// file, which goes once it ends.
bool is_own_program(const std::filesystem::path&) noexcept {
  return false;
}

std::error_code replace_own_program(const std::filesystem::path&,
                                    const std::filesystem::path&) noexcept {
  return std::make_error_code(std::errc::operation_not_supported);
}

void remove_set_aside_programs() noexcept {}

void set_aside_own_program_names(const std::filesystem::path&) noexcept {}

}  // namespace updater
