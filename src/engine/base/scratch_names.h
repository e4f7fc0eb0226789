// The names the updater gives its own short-lived files beside installed ones (random_name with
// these prefixes). A run that is killed can leave such a file behind; the next run removes
// exactly these names and nothing else.
#pragma once

#include <array>
#include <string_view>

namespace updater {

// A restored file's new name beside its target, before it is renamed over the target.
inline constexpr std::string_view RESTORE_PREFIX = ".update_restore_";
// A fresh failure record beside the record, before it is renamed over it.
inline constexpr std::string_view FRESH_RECORD_PREFIX = ".update_error_";

inline constexpr std::array<std::string_view, 2> SCRATCH_PREFIXES = {RESTORE_PREFIX,
                                                                     FRESH_RECORD_PREFIX};

}  // namespace updater
