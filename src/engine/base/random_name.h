// Fresh names for the updater's own files and folders beside others'.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// `prefix` followed by 12 random lowercase letters and digits: a name that no earlier run and no
// other process is likely to have taken. Whoever uses it still checks that it is free.
std::string random_name(std::string_view prefix);

}  // namespace updater
