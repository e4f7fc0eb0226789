// Fresh names for the updater's own files and folders beside others'.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace updater {

// How many random characters follow the prefix.
inline constexpr std::size_t RANDOM_SUFFIX_LENGTH = 12;

// `prefix` followed by 12 random lowercase letters and digits: a name that no earlier run and no
// other process is likely to have taken. Whoever uses it still checks that it is free.
std::string random_name(std::string_view prefix);

// Whether `name` is exactly of the form random_name(`prefix`) gives, so that the updater can tell
// its own leftovers from anything else that begins the same way.
bool is_random_name(std::string_view name, std::string_view prefix);

}  // namespace updater
