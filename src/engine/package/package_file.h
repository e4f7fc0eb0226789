// A package file opened for reading only, read at given offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace updater {

class PackageFile {
 public:
  // Throws std::filesystem::error with the system's reason when the file cannot be opened.
  explicit PackageFile(const std::filesystem::path& package);
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  std::uint64_t size() const { return size_; }
  // Reads up to `size` bytes at `offset`; fewer only at the end of the file. Throws
  // std::filesystem::error on a read error.
  std::size_t read_at(std::uint64_t offset, void* out, std::size_t size) const;

 private:
  std::filesystem::path path_;
  int descriptor_;
  std::uint64_t size_ = 0;
};

// Creates `file` (or empties it) for writing extracted bytes; nullptr with errno set on failure.
std::FILE* create_extracted_file(const std::filesystem::path& file);

}  // namespace updater
