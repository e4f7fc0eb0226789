#include "package/member_permissions.h"

namespace updater {

// Windows decides what runs by the file's name, and the read-only attribute is not taken from a
// package, since it would stop the next update from replacing the file.
void apply_member_permissions(const std::filesystem::path&, std::uint32_t) {}

}  // namespace updater
