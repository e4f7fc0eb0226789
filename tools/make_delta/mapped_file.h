// Read-only memory maps of input files, so that large inputs are paged in rather than copied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace updater::make_delta {

class MappedFile {
 public:
  // Maps the whole of `path` for reading. Raises std::filesystem::filesystem_error naming it.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Tells the system that the bytes before `offset` will not be read again, so their pages may
  // leave this process's memory. Reading them anyway is still correct, only slower. Does nothing
  // where the system offers no such hint.
  void release_before(std::uint64_t offset);

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

}  // namespace updater::make_delta
