#include "zip_fixture_writer.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "zip_fixture_compress.h"

namespace test_support {

namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_RECORD = 0x06054b50;
constexpr std::uint32_t ZIP64_END_RECORD = 0x06064b50;
constexpr std::uint32_t ZIP64_END_LOCATOR = 0x07064b50;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;
constexpr std::uint32_t SEE_ZIP64_EXTRA = 0xFFFFFFFF;

constexpr std::uint16_t FLAG_LZMA_END_MARKER = 1 << 1;
constexpr std::uint16_t FLAG_UTF8 = 1 << 11;

constexpr std::uint16_t MADE_ON_UNIX = 3 << 8;
constexpr std::uint16_t DOS_TIME_MIDNIGHT = 0;
constexpr std::uint16_t DOS_DATE_2020_01_01 = (2020 - 1980) << 9 | 1 << 5 | 1;

constexpr std::uint32_t MSDOS_DIRECTORY = 0x10;
constexpr std::uint32_t UNIX_REGULAR = 0100644;
constexpr std::uint32_t UNIX_SYMLINK = 0120777;
constexpr std::uint32_t UNIX_DIRECTORY = 040755;

class ByteWriter {
 public:
  void u16(std::uint16_t value) { little_endian(value, 2); }
  void u32(std::uint32_t value) { little_endian(value, 4); }
  void u64(std::uint64_t value) { little_endian(value, 8); }
  void bytes(const std::string& value) { bytes_ += value; }

  std::uint64_t size() const { return bytes_.size(); }
  const std::string& str() const { return bytes_; }

 private:
  void little_endian(std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
      bytes_ += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  }

  std::string bytes_;
};

// What the local header and the central directory both say about a member.
struct Entry {
  std::string name;
  std::uint16_t version_needed = 20;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint16_t made_by = MADE_ON_UNIX;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
  std::string extra;  // extra fields other than ZIP64's, in both headers
  std::string comment;
};

bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) {
      return false;
    }
  }
  return true;
}

std::uint32_t external_attributes(const ZipMember& member) {
  if (member.unix_mode && *member.unix_mode >= 0) {
    return (0100000u | static_cast<std::uint32_t>(*member.unix_mode)) << 16;
  }
  if (member.unix_mode) {
    return 0;  // made on a system without Unix attributes
  }
  if (member.symlink) {
    return UNIX_SYMLINK << 16;
  }
  if (member.directory) {
    return UNIX_DIRECTORY << 16 | MSDOS_DIRECTORY;
  }
  return UNIX_REGULAR << 16;
}

// The lowest ZIP version that knows every feature the member uses, as PKWARE's note lists them.
std::uint16_t version_needed(ZipMethod method, bool zip64) {
  std::uint16_t version = zip64 ? 45 : 20;
  if (method == ZipMethod::bzip2) {
    version = 46;
  } else if (method == ZipMethod::lzma) {
    version = 63;
  }
  return version;
}

std::uint32_t fits32(std::uint64_t value) {
  if (value >= SEE_ZIP64_EXTRA) {
    throw std::runtime_error("ZIP fixture needs zip64");
  }
  return static_cast<std::uint32_t>(value);
}

std::uint16_t fits16(std::uint64_t value) {
  if (value > 0xFFFF) {
    throw std::runtime_error("ZIP fixture field too large");
  }
  return static_cast<std::uint16_t>(value);
}

// The fields that a local header and a central directory entry share, in the same order: from the
// version needed to extract up to the name's length.
void write_shared_fields(ByteWriter& out, const Entry& e, bool zip64) {
  out.u16(e.version_needed);
  out.u16(e.flags);
  out.u16(e.method);
  out.u16(DOS_TIME_MIDNIGHT);
  out.u16(DOS_DATE_2020_01_01);
  out.u32(e.crc);
  out.u32(zip64 ? SEE_ZIP64_EXTRA : fits32(e.compressed_size));
  out.u32(zip64 ? SEE_ZIP64_EXTRA : fits32(e.size));
  out.u16(fits16(e.name.size()));
}

void write_local_header(ByteWriter& out, const Entry& e, bool zip64) {
  out.u32(LOCAL_HEADER);
  write_shared_fields(out, e, zip64);
  out.u16(fits16((zip64 ? 20 : 0) + e.extra.size()));
  out.bytes(e.name);
  if (zip64) {
    // A local ZIP64 field holds both sizes, whichever of them overflowed.
    out.u16(ZIP64_EXTRA);
    out.u16(16);
    out.u64(e.size);
    out.u64(e.compressed_size);
  }
  out.bytes(e.extra);
}

void write_central_header(ByteWriter& out, const Entry& e, bool zip64) {
  out.u32(CENTRAL_HEADER);
  out.u16(e.made_by | e.version_needed);
  write_shared_fields(out, e, zip64);
  out.u16(fits16((zip64 ? 28 : 0) + e.extra.size()));
  out.u16(fits16(e.comment.size()));
  out.u16(0);  // disk number
  out.u16(0);  // internal attributes
  out.u32(e.external_attributes);
  out.u32(zip64 ? SEE_ZIP64_EXTRA : fits32(e.local_header_offset));
  out.bytes(e.name);
  if (zip64) {
    // In the central directory the field holds exactly the values marked as overflowed above,
    // in this order.
    out.u16(ZIP64_EXTRA);
    out.u16(24);
    out.u64(e.size);
    out.u64(e.compressed_size);
    out.u64(e.local_header_offset);
  }
  out.bytes(e.extra);
  out.bytes(e.comment);
}

void write_zip64_end(ByteWriter& out, std::uint64_t entries, std::uint64_t directory_offset,
                     std::uint64_t directory_size) {
  const std::uint64_t record_offset = out.size();
  out.u32(ZIP64_END_RECORD);
  out.u64(44);  // size of the rest of the record
  out.u16(MADE_ON_UNIX | 45);
  out.u16(45);
  out.u32(0);  // this disk
  out.u32(0);  // disk of the central directory
  out.u64(entries);
  out.u64(entries);
  out.u64(directory_size);
  out.u64(directory_offset);

  out.u32(ZIP64_END_LOCATOR);
  out.u32(0);  // disk of the ZIP64 end record
  out.u64(record_offset);
  out.u32(1);  // number of disks
}

// The classic end record keeps its true values (they fit), as writers do when ZIP64 is forced
// rather than needed; a reader that finds the locator in front of it takes the ZIP64 record.
void write_end(ByteWriter& out, std::uint64_t entries, std::uint64_t directory_offset,
               std::uint64_t directory_size, std::size_t comment_size,
               std::size_t comment_overshoot) {
  out.u32(END_RECORD);
  out.u16(0);  // this disk
  out.u16(0);  // disk of the central directory
  out.u16(fits16(entries));
  out.u16(fits16(entries));
  out.u32(fits32(directory_size));
  out.u32(fits32(directory_offset));
  out.u16(fits16(comment_size + comment_overshoot));
  out.bytes(std::string(comment_size, 'c'));
}

// An Info-ZIP Unicode Path field: the name in UTF-8, valid while its CRC matches the stored name.
std::string unicode_path_field(const ZipMember& member, const std::string& stored_name) {
  ByteWriter field;
  const std::string& text = *member.unicode_path;
  field.u16(0x7075);
  field.u16(fits16(5 + text.size()));
  field.bytes(std::string(1, '\1'));  // version
  field.u32(zip_crc32(stored_name) ^ (member.unicode_path_bad_crc ? 1u : 0u));
  field.bytes(text);
  return field.str();
}

}  // namespace

void make_zip(const std::filesystem::path& out, const std::vector<ZipMember>& members, bool zip64,
              std::size_t comment_size) {
  ZipLayout layout;
  layout.zip64 = zip64;
  layout.comment_size = comment_size;
  make_zip(out, members, layout);
}

void make_zip(const std::filesystem::path& out, const std::vector<ZipMember>& members,
              const ZipLayout& layout) {
  const bool zip64 = layout.zip64;
  ByteWriter archive;
  std::vector<Entry> entries;
  for (const ZipMember& member : members) {
    Entry e;
    e.name = member.raw_name.empty() ? member.name : member.raw_name;
    e.version_needed = version_needed(member.method, zip64);
    if (member.raw_name.empty() && !is_ascii(member.name)) {
      e.flags |= FLAG_UTF8;
    }
    if (member.method == ZipMethod::lzma) {
      e.flags |= FLAG_LZMA_END_MARKER;
    }
    e.method = zip_method_id(member.method);
    e.crc = zip_crc32(member.data);
    const std::string stored = zip_compress(member.data, member.method);
    e.compressed_size = stored.size();
    e.size = member.declared_size ? *member.declared_size : member.data.size();
    e.external_attributes = external_attributes(member);
    if (member.unix_mode && *member.unix_mode < 0) {
      e.made_by = 0;
    }
    if (member.unicode_path) {
      e.extra = unicode_path_field(member, e.name);
    }
    e.comment = member.comment;
    if (!entries.empty()) {
      archive.bytes(std::string(layout.padding, '\0'));
    }
    e.local_header_offset = archive.size();
    write_local_header(archive, e, zip64);
    archive.bytes(stored);
    entries.push_back(std::move(e));
  }
  const std::uint64_t directory_offset = archive.size();
  for (const Entry& e : entries) {
    write_central_header(archive, e, zip64);
  }
  const std::uint64_t directory_size = archive.size() - directory_offset;
  if (zip64) {
    write_zip64_end(archive, entries.size(), directory_offset, directory_size);
  }
  write_end(archive, entries.size(), directory_offset, directory_size, layout.comment_size,
            layout.comment_overshoot);

  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(layout.prefix.data(), static_cast<std::streamsize>(layout.prefix.size()));
  file.write(archive.str().data(), static_cast<std::streamsize>(archive.size()));
  if (!file) {
    throw std::runtime_error("cannot write " + out.string());
  }
}

}  // namespace test_support
