// Writing the package's ZIP archive with libarchive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

struct archive;

namespace updater::make_delta {

enum class ZipStorage { stored, deflated };

// One ZIP archive being written. Member names are UTF-8 with the UTF-8 flag set; each member
// carries its permission bits as Unix attributes, so that a program that a release adds can be
// run once installed; every member gets the same fixed time and owner, so that equal input gives
// equal bytes. libarchive writes the DOS time fields in the process's local time zone; the
// make-delta program fixes the zone to UTC so that packages do not depend on the host either.
class ZipWriter {
 public:
  explicit ZipWriter(const std::filesystem::path& output);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // `mode`: the 0777 bits stored as the member's Unix attributes.
  void add(std::string_view name, std::span<const std::uint8_t> data, ZipStorage storage,
           std::uint32_t mode = DEFAULT_MODE);
  // Streams the content of `source` in blocks, with its permission bits.
  void add_file(std::string_view name, const std::filesystem::path& source, ZipStorage storage);

  static constexpr std::uint32_t DEFAULT_MODE = 0644;
  // Writes the central directory and closes the file; the writer cannot take members afterwards.
  void close();

 private:
  void _begin_member(std::string_view name, std::uint64_t size, ZipStorage storage,
                     std::uint32_t mode);
  void _write(const std::uint8_t* data, std::size_t size, std::string_view name);
  void _end_member(std::string_view name);

  struct archive* archive_ = nullptr;
  std::filesystem::path output_;
  bool closed_ = false;
};

}  // namespace updater::make_delta
