// How large a whole file becomes once deflated into the package.
#pragma once

#include <cstdint>
#include <span>

namespace updater::make_delta {

// The size of `data` compressed as a raw deflate stream at zlib's default level, the form and level
// in which the package stores whole files.
std::uint64_t deflated_size(std::span<const std::uint8_t> data);

}  // namespace updater::make_delta
