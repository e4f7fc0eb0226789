#include "zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "file_io.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

// 2000-01-01 00:00:00 UTC: any fixed moment within the DOS date range will do.
constexpr std::int64_t MEMBER_TIME = 946684800;

struct EntryDeleter {
  void operator()(archive_entry* entry) const noexcept { archive_entry_free(entry); }
};

std::string _library_message(struct archive* archive) {
  const char* text = archive_error_string(archive);
  return text != nullptr ? text : "unknown libarchive error";
}

// The package's name as the system spells it: bytes on POSIX systems, UTF-16 on Windows.
template <typename Char>
int _open_named(struct archive* archive, const Char* name) {
  if constexpr (std::is_same_v<Char, wchar_t>) {
    return archive_write_open_filename_w(archive, name);
  } else {
    return archive_write_open_filename(archive, name);
  }
}

int _open_file(struct archive* archive, const fs::path& output) {
  return _open_named(archive, native_file_name(output).c_str());
}

// Names a member with its UTF-8 `name`. On Windows libarchive writes a name as UTF-8 only from
// its wide form (it converts a narrow one through the current code page, which msvcrt cannot
// make UTF-8, and then has no name at all); elsewhere the UTF-8 bytes are taken as they are.
template <typename Char>
void _name_member(archive_entry* entry, const std::string& name) {
  if constexpr (std::is_same_v<Char, wchar_t>) {
    archive_entry_copy_pathname_w(entry, path_from_utf8(name).template string<Char>().c_str());
  } else {
    archive_entry_set_pathname_utf8(entry, name.c_str());
  }
}

}  // namespace

ZipWriter::ZipWriter(const fs::path& output) : archive_(archive_write_new()), output_(output) {
  if (archive_ == nullptr) {
    throw std::bad_alloc();
  }
  try {
    if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
        archive_write_set_format_option(archive_, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
        // Without padding, the last block is as long as the data: no trailing zeros in the file.
        archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK) {
      throw std::runtime_error("cannot set up the ZIP writer: " + _library_message(archive_));
    }
    if (_open_file(archive_, output) != ARCHIVE_OK) {
      throw std::runtime_error("cannot create " + utf8_of(output) + ": " +
                               _library_message(archive_));
    }
  } catch (...) {
    archive_write_free(archive_);
    throw;
  }
}

ZipWriter::~ZipWriter() {
  // Frees without raising; an archive left open here belongs to a build that has already failed.
  archive_write_free(archive_);
}

void ZipWriter::_begin_member(std::string_view name, std::uint64_t size, ZipStorage storage,
                              std::uint32_t mode) {
  const int method = storage == ZipStorage::deflated
                         ? archive_write_zip_set_compression_deflate(archive_)
                         : archive_write_zip_set_compression_store(archive_);
  if (method != ARCHIVE_OK) {
    throw std::runtime_error("cannot choose the compression of " + std::string(name) + ": " +
                             _library_message(archive_));
  }
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  if (!entry) {
    throw std::bad_alloc();
  }
  const std::string text(name);
  _name_member<fs::path::value_type>(entry.get(), text);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), static_cast<__LA_MODE_T>(mode & 0777u));
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), MEMBER_TIME, 0);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK) {
    throw std::runtime_error("cannot add " + text + " to " + utf8_of(output_) + ": " +
                             _library_message(archive_));
  }
}

void ZipWriter::_write(const std::uint8_t* data, std::size_t size, std::string_view name) {
  while (size > 0) {
    const la_ssize_t written = archive_write_data(archive_, data, size);
    if (written <= 0) {
      throw std::runtime_error("cannot write " + std::string(name) + " into " + utf8_of(output_) +
                               ": " + _library_message(archive_));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void ZipWriter::_end_member(std::string_view name) {
  if (archive_write_finish_entry(archive_) != ARCHIVE_OK) {
    throw std::runtime_error("cannot finish " + std::string(name) + " in " + utf8_of(output_) +
                             ": " + _library_message(archive_));
  }
}

void ZipWriter::add(std::string_view name, std::span<const std::uint8_t> data, ZipStorage storage,
                    std::uint32_t mode) {
  _begin_member(name, data.size(), storage, mode);
  _write(data.data(), data.size(), name);
  _end_member(name);
}

void ZipWriter::add_file(std::string_view name, const fs::path& source, ZipStorage storage) {
  FileHandle file = open_file(source, "rb");
  _begin_member(name, file_size_of(source), storage, permission_bits(source));
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (count < buffer.size() && std::ferror(file.get())) {
      throw fs::filesystem_error("cannot read file", source,
                                 std::make_error_code(std::errc::io_error));
    }
    _write(buffer.data(), count, name);
    if (count < buffer.size()) {
      break;
    }
  }
  _end_member(name);
}

void ZipWriter::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (archive_write_close(archive_) != ARCHIVE_OK) {
    throw std::runtime_error("cannot finish " + utf8_of(output_) + ": " +
                             _library_message(archive_));
  }
}

}  // namespace updater::make_delta
