/*
 * Turns back-to-back bzip2 streams held in memory into one run of decoded bytes, delivered in
 * whatever sizes the caller asks for. read() drives it: it opens a stream when none is open, hands
 * libbz2 the input in slices and, at a stream's end, has end_stream() take back the unconsumed
 * input so that the next stream starts there. check_ahead() is the same read() into a buffer that
 * is thrown away.
 */
#include "patch/bzip2_stream_reader.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace updater {

namespace {

// libbz2 counts input in unsigned int; larger blocks are handed over in slices.
constexpr std::size_t MAX_INPUT_SLICE = std::size_t{1} << 30;
// avail_out is an unsigned int as well, so a larger request is decoded over several rounds instead
// of being cut by the cast.
constexpr std::size_t MAX_OUTPUT_SLICE = std::size_t{1} << 30;

const char* describe(int code) {
  switch (code) {
    case BZ_DATA_ERROR:
      return "BZ_DATA_ERROR (the compressed data is corrupt: a checksum or a block does not "
             "match)";
    case BZ_DATA_ERROR_MAGIC:
      return "BZ_DATA_ERROR_MAGIC (the data is not bzip2 data)";
    case BZ_UNEXPECTED_EOF:
      return "BZ_UNEXPECTED_EOF (the compressed data ends before the end-of-stream marker)";
    case BZ_MEM_ERROR:
      return "BZ_MEM_ERROR (not enough memory)";
    case BZ_PARAM_ERROR:
      return "BZ_PARAM_ERROR";
    case BZ_SEQUENCE_ERROR:
      return "BZ_SEQUENCE_ERROR";
    case BZ_CONFIG_ERROR:
      return "BZ_CONFIG_ERROR (libbz2 was built for another platform)";
    default:
      return "unknown libbz2 error";
  }
}

}  // namespace

// The number is added so that a code describe() has no text for can still be told apart.
void throw_bzip2_error(std::string_view block_name, int code) {
  throw std::runtime_error("bzip2 decoding of the " + std::string(block_name) + " block failed: " +
                           describe(code) + " [libbz2 code " + std::to_string(code) + "]");
}

// The bytes are not copied: they must outlive the reader.
Bzip2StreamReader::Bzip2StreamReader(std::span<const std::uint8_t> data, std::string block_name)
    : next_(data.data()), left_(data.size()), block_name_(std::move(block_name)) {}

Bzip2StreamReader::~Bzip2StreamReader() {
  end_stream();
}

void Bzip2StreamReader::start_stream() {
  // The zeroed avail_in makes read() refill from next_, and the null allocators select libbz2's
  // own.
  stream_ = bz_stream{};
  const int code = BZ2_bzDecompressInit(&stream_, 0, 0);
  if (code != BZ_OK) {
    throw_bzip2_error(block_name_, code);
  }
  // Set only after a successful init, so that end_stream() never closes a stream that was not
  // opened.
  in_stream_ = true;
}

void Bzip2StreamReader::end_stream() {
  if (in_stream_) {
    // Hand back what libbz2 was given but did not consume: it begins the next stream.
    next_ -= stream_.avail_in;
    left_ += stream_.avail_in;
    BZ2_bzDecompressEnd(&stream_);
    in_stream_ = false;
  }
}

std::size_t Bzip2StreamReader::read(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (!in_stream_) {
      if (left_ == 0) {
        break;  // the last stream ended with the data
      }
      start_stream();
    }
    // With no input left, avail_in stays 0 and libbz2 is still called, since it may hold decoded
    // bytes not yet written out.
    if (stream_.avail_in == 0 && left_ > 0) {
      const std::size_t slice = std::min(left_, MAX_INPUT_SLICE);
      stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(next_));
      stream_.avail_in = static_cast<unsigned int>(slice);
      next_ += slice;
      left_ -= slice;
    }
    const unsigned int offered_in = stream_.avail_in;
    const unsigned int offered_out =
        static_cast<unsigned int>(std::min(size - done, MAX_OUTPUT_SLICE));
    stream_.next_out = reinterpret_cast<char*>(out + done);
    stream_.avail_out = offered_out;
    const int code = BZ2_bzDecompress(&stream_);
    const unsigned int produced = offered_out - stream_.avail_out;
    done += produced;
    if (code == BZ_STREAM_END) {
      // Must come before the BZ_OK test, as BZ_STREAM_END is a different code though no error.
      end_stream();
      continue;
    }
    if (code != BZ_OK) {
      throw_bzip2_error(block_name_, code);
    }
    if (produced == 0 && stream_.avail_in == offered_in) {
      // libbz2 neither consumed nor produced anything: it waits for input that does not exist.
      throw_bzip2_error(block_name_, BZ_UNEXPECTED_EOF);
    }
  }
  // A full buffer can end the loop before the stream's end is seen, leaving its checksum to a
  // later read.
  return done;
}

bool Bzip2StreamReader::check_ahead(std::uint64_t limit) {
  constexpr std::size_t SCRATCH = std::size_t{1} << 20;
  const auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(SCRATCH);
  // One byte beyond the limit tells data that ends exactly there from data that goes on.
  const std::uint64_t wanted =
      limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  // With limit 5, 6 bytes are wanted: data with 5 left returns true, with 6 left false.
  for (std::uint64_t left = wanted; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, SCRATCH));
    const std::size_t got = read(scratch.get(), want);
    left -= got;
    if (got < want) {
      return true;
    }
  }
  return false;
}

}  // namespace updater
