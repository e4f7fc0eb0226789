// The files a patch is applied with, opened for streaming: the patch mapped, the old file read
// at positions, the new file written as it is made. patch_files_posix.cpp and
// patch_files_win.cpp hold each platform's half. Every failure throws
// std::filesystem::filesystem_error naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace updater {

// How a mapping will be read, which tells the system how far ahead to read and how soon it may
// drop pages read once.
enum class MappedReading { in_order, anywhere };

// A whole file mapped read-only: its pages are the system's file cache, which it can drop and
// read again, not memory of this process.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path,
                      MappedReading reading = MappedReading::anywhere);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Tells the system that the bytes before `offset` will not be read again, so that their pages
  // may leave this process's memory. Reading them anyway is still correct, only slower. Does
  // nothing where the system offers no such hint.
  void release_before(std::uint64_t offset);

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

// A file read at positions; nothing of it is held.
class PositionalFile {
 public:
  explicit PositionalFile(const std::filesystem::path& path);
  ~PositionalFile();
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;

  std::uint64_t size() const { return size_; }
  // Reads `count` bytes from `offset`; fewer only where the file ends.
  std::size_t read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;

 private:
  std::filesystem::path path_;
  std::uint64_t size_ = 0;  // before handle_, whose opening sets it
  std::intptr_t handle_;
};

// A new file (or an existing one emptied) written front to back.
class SequentialWriter {
 public:
  explicit SequentialWriter(const std::filesystem::path& path);
  ~SequentialWriter();
  SequentialWriter(const SequentialWriter&) = delete;
  SequentialWriter& operator=(const SequentialWriter&) = delete;

  void write(std::span<const std::uint8_t> bytes);
  // Closes the file now, so that a failure to store its data reaches the caller.
  void close();

 private:
  std::filesystem::path path_;
  std::intptr_t handle_;
};

// Renames `source` over `target`, replacing a file there.
void rename_over(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace updater
