/*
 * Compresses bytes into one bzip2 stream, either on the calling thread or on a background one.
 * Data is appended into chunks of fixed size, which pass through a bounded queue to a worker that
 * feeds them in order to its compressor. A full queue makes the appending thread wait, so
 * uncompressed data cannot pile up. A failure in the worker is stored and rethrown to the caller
 * at a later hand-over or in `finish`, which ends the stream and is called once, last.
 */
#include "bzip2_block.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace updater::make_delta {

namespace {

constexpr int BLOCK_SIZE_100K = 9;

[[noreturn]] void fail(const char* step, int code) {
  throw std::runtime_error(std::string("bzip2 compression failed in ") + step + " (error " +
                           std::to_string(code) + ")");
}

}  // namespace

Bzip2Compressor::Bzip2Compressor() {
  const int code = BZ2_bzCompressInit(&stream_, BLOCK_SIZE_100K, 0, 0);
  if (code != BZ_OK) {
    fail("BZ2_bzCompressInit", code);
  }
}

Bzip2Compressor::~Bzip2Compressor() {
  BZ2_bzCompressEnd(&stream_);
}

int Bzip2Compressor::_step(int action) {
  // Grow the output by at least a quarter each time, so that appending stays linear.
  const std::size_t room = std::max<std::size_t>(1 << 16, output_.size() / 4);
  // The 64 KiB floor rules until the output passes 256 KiB; at 1 MiB the step is 256 KiB. Resizing
  // may move the buffer, so `next_out` is set afresh on each call.
  if (output_.size() - used_ < 1 << 12) {
    output_.resize(used_ + room);
  }
  const std::size_t available = std::min<std::size_t>(output_.size() - used_, UINT_MAX);
  stream_.next_out = output_.data() + used_;
  stream_.avail_out = static_cast<unsigned int>(available);
  const int code = BZ2_bzCompress(&stream_, action);
  used_ += available - stream_.avail_out;
  // Only negative codes are errors; the positive ones report progress or the end of the stream.
  if (code < 0) {
    fail("BZ2_bzCompress", code);
  }
  return code;
}

void Bzip2Compressor::add(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t piece = std::min<std::size_t>(size, UINT_MAX);
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    stream_.avail_in = static_cast<unsigned int>(piece);
    while (stream_.avail_in > 0) {
      _step(BZ_RUN);
    }
    data += piece;
    size -= piece;
  }
}

std::string Bzip2Compressor::finish() {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  while (_step(BZ_FINISH) != BZ_STREAM_END) {
  }
  output_.resize(used_);
  return std::move(output_);
}

BackgroundBzip2Block::BackgroundBzip2Block() {
  pending_.reserve(CHUNK_SIZE);
  worker_ = std::thread([this] { _worker(); });
}

BackgroundBzip2Block::~BackgroundBzip2Block() {
  // After `finish` has joined the worker there is nothing left to stop. Otherwise the queued
  // chunks are dropped, so the worker compresses at most the one it already holds.
  if (worker_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      queue_.clear();
    }
    changed_.notify_all();
    worker_.join();
  }
}

void BackgroundBzip2Block::append(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t piece = std::min(size, CHUNK_SIZE - pending_.size());
    pending_.insert(pending_.end(), data, data + piece);
    data += piece;
    size -= piece;
    if (pending_.size() == CHUNK_SIZE) {
      _hand_over();
    }
  }
}

void BackgroundBzip2Block::_hand_over() {
  std::vector<std::uint8_t> chunk;
  // The swap leaves `pending_` empty with this reserved capacity, ready for the next chunk.
  chunk.reserve(CHUNK_SIZE);
  chunk.swap(pending_);
  std::unique_lock lock(mutex_);
  // Testing `error_` too keeps this from waiting forever on a full queue that a failed worker no
  // longer empties.
  changed_.wait(lock, [this] { return queue_.size() < QUEUE_LIMIT || error_; });
  if (error_) {
    std::rethrow_exception(error_);
  }
  queue_.push_back(std::move(chunk));
  lock.unlock();
  changed_.notify_all();
}

std::string BackgroundBzip2Block::finish() {
  if (!pending_.empty()) {
    _hand_over();
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  worker_.join();
  // Read without the lock, since the worker has been joined.
  if (error_) {
    std::rethrow_exception(error_);
  }
  return std::move(result_);
}

void BackgroundBzip2Block::_worker() {
  try {
    for (;;) {
      std::vector<std::uint8_t> chunk;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
        // Closing alone does not end the loop: chunks still queued are compressed first.
        if (queue_.empty()) {
          break;
        }
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      changed_.notify_all();
      compressor_.add(chunk.data(), chunk.size());
    }
    result_ = compressor_.finish();
  } catch (...) {
    std::lock_guard lock(mutex_);
    error_ = std::current_exception();
  }
  changed_.notify_all();
}

}  // namespace updater::make_delta
