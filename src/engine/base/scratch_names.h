// The names the updater gives its own short-lived files (random_name with these prefixes): every
// such name is made from a prefix of this list, and a run or a recovery that is killed can leave
// one behind. The next start removes exactly these names, in their exact random form, and nothing
// else: a user's file that merely begins the same way stays.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "base/random_name.h"

namespace updater {

// A restored file's new name beside its target, before it is renamed over the target.
inline constexpr std::string_view RESTORE_PREFIX = ".update_restore_";
// A fresh failure record beside the record, before it is renamed over it.
inline constexpr std::string_view FRESH_RECORD_PREFIX = ".update_error_";
// A fresh log beside the log, before it is renamed over it.
inline constexpr std::string_view FRESH_LOG_PREFIX = ".update_log_";
// A fresh journal beside the journal, before it is renamed into place.
inline constexpr std::string_view FRESH_JOURNAL_PREFIX = ".update_journal_";
// The name between two spellings of a file whose letter case changes (Windows).
inline constexpr std::string_view CASE_CHANGE_PREFIX = ".update_case_";
// A further name of a file in the work folder, made to learn whether the volume takes hard links.
inline constexpr std::string_view LINK_PROBE_PREFIX = ".link_probe_";

inline constexpr std::array<std::string_view, 6> SCRATCH_PREFIXES = {
    RESTORE_PREFIX,       FRESH_RECORD_PREFIX, FRESH_LOG_PREFIX,
    FRESH_JOURNAL_PREFIX, CASE_CHANGE_PREFIX,  LINK_PROBE_PREFIX};

// Whether `name` (one component, UTF-8) is one of these names exactly as random_name makes it.
inline bool is_scratch_name(std::string_view name) {
  return std::any_of(SCRATCH_PREFIXES.begin(), SCRATCH_PREFIXES.end(),
                     [&](std::string_view prefix) { return is_random_name(name, prefix); });
}

}  // namespace updater
