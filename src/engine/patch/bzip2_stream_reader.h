// Sequential decoding of one in-memory bzip2 block of a patch through libbz2.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace updater {

// The most bytes one bzip2 block can decode to is just under 46.7 MB (900,000 run-length
// symbols, every five of which can stand for 259 bytes). Decoding this far past a position
// therefore always finishes the bzip2 block that holds it, so its checksum has been tested.
inline constexpr std::uint64_t BZIP2_CHECK_AHEAD = std::uint64_t{64} << 20;

// The error for a failed decode: names the patch block ("control", "diff" or "extra") and the
// libbz2 result code.
[[noreturn]] void throw_bzip2_error(std::string_view block_name, int code);

// Decodes the bzip2 data of one patch block front to back: several complete streams one after
// another decode to their contents joined in order, an empty block to nothing. Bytes that
// follow a complete stream must start another one.
class Bzip2StreamReader {
 public:
  Bzip2StreamReader(std::span<const std::uint8_t> data, std::string block_name);
  ~Bzip2StreamReader();
  Bzip2StreamReader(const Bzip2StreamReader&) = delete;
  Bzip2StreamReader& operator=(const Bzip2StreamReader&) = delete;

  // Decodes up to `size` bytes into `out`; returns fewer only when the data has ended. Throws
  // std::runtime_error (throw_bzip2_error) for data that is not bzip2, corrupt or cut short.
  std::size_t read(std::uint8_t* out, std::size_t size);

  // Decodes and discards up to `limit` more bytes, or to the end of the data, so that whatever
  // error they hold surfaces. Returns whether the data ended within `limit`.
  bool check_ahead(std::uint64_t limit);

 private:
  void start_stream();
  void end_stream();

  bz_stream stream_{};
  bool in_stream_ = false;
  const std::uint8_t* next_;  // input not yet handed to libbz2
  std::size_t left_;          // its length
  std::string block_name_;
};

}  // namespace updater
