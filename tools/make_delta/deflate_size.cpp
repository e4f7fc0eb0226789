/*
 * Finds the size by really compressing: deflated_size feeds the data to zlib and counts the
 * output, which it throws away, so memory use does not grow with the input. DeflateStream owns the
 * zlib state and frees it on the throwing paths too.
 */
#include "deflate_size.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>
#include <string>

namespace updater::make_delta {

namespace {

class DeflateStream {
 public:
  DeflateStream() {
    // Negative window bits: a raw stream without zlib header, as inside a ZIP member.
    const int code =
        deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
      throw std::runtime_error("zlib: cannot start a deflate stream (error " +
                               std::to_string(code) + ")");
    }
  }
  ~DeflateStream() { deflateEnd(&stream_); }
  // Not copyable, because zlib's internal state points back to the z_stream it was set up with.
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
};

}  // namespace

std::uint64_t deflated_size(std::span<const std::uint8_t> data) {
  DeflateStream deflater;
  z_stream* stream = deflater.get();
  std::array<Bytef, 1 << 16> sink;
  std::uint64_t total = 0;
  std::size_t offset = 0;
  for (;;) {
    // zlib counts input in a 32-bit field, so larger data goes in pieces: 5 GiB becomes 4294967295
    // bytes and then 1073741825.
    const std::size_t piece = std::min<std::size_t>(data.size() - offset, UINT_MAX);
    stream->next_in = const_cast<Bytef*>(data.data() + offset);
    stream->avail_in = static_cast<uInt>(piece);
    offset += piece;
    // Empty data gets Z_FINISH in the first round, since 0 equals its size, and still yields a
    // valid stream.
    const int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    int code = Z_OK;
    do {
      stream->next_out = sink.data();
      stream->avail_out = static_cast<uInt>(sink.size());
      code = deflate(stream, flush);
      if (code == Z_STREAM_ERROR) {
        throw std::runtime_error("zlib: deflate failed");
      }
      // A completely filled buffer may mean that more output is waiting, hence another call.
      total += sink.size() - stream->avail_out;
    } while (stream->avail_out == 0);
    if (flush == Z_FINISH) {
      if (code != Z_STREAM_END) {
        throw std::runtime_error("zlib: deflate did not finish");
      }
      return total;
    }
  }
}

}  // namespace updater::make_delta
