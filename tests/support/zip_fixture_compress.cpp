#include "zip_fixture_compress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <array>
#include <climits>
#include <stdexcept>

namespace test_support {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;

void check_size(const std::string& data) {
  // The three libraries count input in unsigned int; fixtures are far smaller anyway.
  if (data.size() > UINT_MAX) {
    throw std::runtime_error("ZIP fixture member too large");
  }
}

// The settings of Python's zipfile, so that fixtures keep the exact bytes they had when written
// by it: default level, raw deflate (no zlib header), default memory level.
class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string finish(const std::string& data) {
    std::string out;
    std::array<Bytef, CHUNK> buffer;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      stream_.next_out = buffer.data();
      stream_.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&stream_, Z_FINISH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        throw std::runtime_error("deflate failed");
      }
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream_.avail_out);
    }
    return out;
  }

 private:
  z_stream stream_{};
};

class Bzip2Compressor {
 public:
  Bzip2Compressor() {
    if (BZ2_bzCompressInit(&stream_, 9, 0, 0) != BZ_OK) {
      throw std::runtime_error("BZ2_bzCompressInit failed");
    }
  }
  ~Bzip2Compressor() { BZ2_bzCompressEnd(&stream_); }
  Bzip2Compressor(const Bzip2Compressor&) = delete;
  Bzip2Compressor& operator=(const Bzip2Compressor&) = delete;

  std::string finish(const std::string& data) {
    std::string out;
    std::array<char, CHUNK> buffer;
    stream_.next_in = const_cast<char*>(data.data());
    stream_.avail_in = static_cast<unsigned int>(data.size());
    int status = BZ_FINISH_OK;
    while (status != BZ_STREAM_END) {
      stream_.next_out = buffer.data();
      stream_.avail_out = static_cast<unsigned int>(buffer.size());
      status = BZ2_bzCompress(&stream_, BZ_FINISH);
      if (status != BZ_FINISH_OK && status != BZ_STREAM_END) {
        throw std::runtime_error("BZ2_bzCompress failed");
      }
      out.append(buffer.data(), buffer.size() - stream_.avail_out);
    }
    return out;
  }

 private:
  bz_stream stream_{};
};

// LZMA in a ZIP member is a raw LZMA1 stream behind a small header of its own, not the .lzma
// file format: the header carries the properties that .lzma files put in front instead.
class LzmaCompressor {
 public:
  LzmaCompressor() {
    if (lzma_lzma_preset(&options_, LZMA_PRESET_DEFAULT)) {
      throw std::runtime_error("lzma_lzma_preset failed");
    }
    filters_[0] = {LZMA_FILTER_LZMA1, &options_};
    filters_[1] = {LZMA_VLI_UNKNOWN, nullptr};
    if (lzma_raw_encoder(&stream_, filters_.data()) != LZMA_OK) {
      throw std::runtime_error("lzma_raw_encoder failed");
    }
  }
  ~LzmaCompressor() { lzma_end(&stream_); }
  LzmaCompressor(const LzmaCompressor&) = delete;
  LzmaCompressor& operator=(const LzmaCompressor&) = delete;

  std::string header() const {
    std::uint32_t size = 0;
    if (lzma_properties_size(&size, &filters_[0]) != LZMA_OK) {
      throw std::runtime_error("lzma_properties_size failed");
    }
    std::string properties(size, '\0');
    if (lzma_properties_encode(&filters_[0], reinterpret_cast<std::uint8_t*>(properties.data())) !=
        LZMA_OK) {
      throw std::runtime_error("lzma_properties_encode failed");
    }
    // The version of the LZMA SDK the data claims to come from; readers skip it. 9.4 is what
    // Python's zipfile writes.
    std::string out{'\x09', '\x04'};
    out += static_cast<char>(size & 0xFF);
    out += static_cast<char>(size >> 8);
    return out + properties;
  }

  // The raw LZMA1 encoder always ends the stream with the end marker, which the ZIP header
  // announces with general-purpose flag bit 1.
  std::string finish(const std::string& data) {
    std::string out;
    std::array<std::uint8_t, CHUNK> buffer;
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    stream_.avail_in = data.size();
    lzma_ret status = LZMA_OK;
    while (status != LZMA_STREAM_END) {
      stream_.next_out = buffer.data();
      stream_.avail_out = buffer.size();
      status = lzma_code(&stream_, LZMA_FINISH);
      if (status != LZMA_OK && status != LZMA_STREAM_END) {
        throw std::runtime_error("lzma_code failed");
      }
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream_.avail_out);
    }
    return out;
  }

 private:
  lzma_options_lzma options_{};
  std::array<lzma_filter, 2> filters_{};
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace

std::uint16_t zip_method_id(ZipMethod method) {
  switch (method) {
    case ZipMethod::stored:
      return 0;
    case ZipMethod::deflate:
      return 8;
    case ZipMethod::bzip2:
      return 12;
    case ZipMethod::lzma:
      return 14;
  }
  throw std::logic_error("unknown ZIP method");
}

std::string zip_compress(const std::string& data, ZipMethod method) {
  check_size(data);
  switch (method) {
    case ZipMethod::stored:
      return data;
    case ZipMethod::deflate:
      return Deflater().finish(data);
    case ZipMethod::bzip2:
      return Bzip2Compressor().finish(data);
    case ZipMethod::lzma: {
      LzmaCompressor compressor;
      const std::string header = compressor.header();
      return header + compressor.finish(data);
    }
  }
  throw std::logic_error("unknown ZIP method");
}

std::uint32_t zip_crc32(const std::string& data) {
  check_size(data);
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace test_support
