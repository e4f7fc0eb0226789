// Packages with `baseVersionCode` -1, which install onto any version: signed, such a package can
// be replayed later onto a newer installation and take it back to its release.
#pragma once

#include <filesystem>
#include <string>

namespace updater::make_delta {

// Whether the manifest in `package` has a base version of -1, read as the updater reads it.
// False when the package or its manifest cannot be read: the updater refuses such a package
// anyway.
bool accepts_any_base(const std::filesystem::path& package);

// The refusal to sign a package that accepts any base without --allow-any-base.
std::string any_base_refusal(const std::string& package);

}  // namespace updater::make_delta
