// bzip2 compression of one patch block, optionally on a thread of its own.
#pragma once

#include <bzlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updater::make_delta {

// One bzip2 stream at the largest block size (900 kB), the one that patch appliers expect.
class Bzip2Compressor {
 public:
  Bzip2Compressor();
  ~Bzip2Compressor();
  Bzip2Compressor(const Bzip2Compressor&) = delete;
  Bzip2Compressor& operator=(const Bzip2Compressor&) = delete;

  void add(const std::uint8_t* data, std::size_t size);
  // Ends the stream and hands over the compressed bytes; the compressor is spent afterwards.
  std::string finish();

 private:
  int _step(int action);

  bz_stream stream_{};
  std::string output_;
  std::size_t used_ = 0;
};

// Collects the bytes of one block and compresses them on a worker thread while the caller goes
// on producing, so that matching and compression overlap. The queue between them is bounded, so
// memory stays a few chunks however large the block grows.
class BackgroundBzip2Block {
 public:
  BackgroundBzip2Block();
  ~BackgroundBzip2Block();
  BackgroundBzip2Block(const BackgroundBzip2Block&) = delete;
  BackgroundBzip2Block& operator=(const BackgroundBzip2Block&) = delete;

  void append(const std::uint8_t* data, std::size_t size);
  // Waits for the worker and returns the whole compressed block; rethrows the worker's error.
  std::string finish();

 private:
  static constexpr std::size_t CHUNK_SIZE = 1 << 17;
  static constexpr std::size_t QUEUE_LIMIT = 4;

  void _hand_over();
  void _worker();

  Bzip2Compressor compressor_;
  std::vector<std::uint8_t> pending_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool closed_ = false;
  std::exception_ptr error_;
  std::string result_;
  std::thread worker_;
};

}  // namespace updater::make_delta
