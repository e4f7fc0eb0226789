// The compressed form of a ZIP member's data for each method the package reader supports.
#pragma once

#include <cstdint>
#include <string>

#include "zip_fixture_writer.h"

namespace test_support {

// The ZIP method number written in the headers.
std::uint16_t zip_method_id(ZipMethod method);

// `data` as it is stored in the archive under `method`, compressed at each library's default
// level. For LZMA this includes the ZIP LZMA header and the stream ends with its end marker.
std::string zip_compress(const std::string& data, ZipMethod method);

// The CRC-32 of `data` as ZIP headers carry it.
std::uint32_t zip_crc32(const std::string& data);

}  // namespace test_support
