#include "package/zip_directory.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

#include "base/utf8.h"

namespace updater {

namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ENTRY_SIGNATURE = 0x02014b50;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ENTRY_SIZE = 46;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;
constexpr std::uint16_t UNICODE_PATH_EXTRA = 0x7075;
constexpr std::uint16_t UTF8_FLAG = 1u << 11;
constexpr unsigned MADE_BY_UNIX = 3;

// Code points of the bytes 0x80 to 0xFF in code page 437; the lower half is ASCII.
constexpr char16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("malformed ZIP central directory: " + what);
}

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

std::uint32_t crc32_of(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    crc = table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::vector<std::uint8_t> read_exactly(const ZipReadAt& read_at, std::uint64_t offset,
                                       std::size_t size, const char* what) {
  std::vector<std::uint8_t> bytes(size);
  if (read_at(offset, bytes.data(), size) != size) {
    malformed(std::string(what) + " lies beyond the end of the file");
  }
  return bytes;
}

struct EndRecord {
  std::uint64_t offset = 0;  // of the end record itself
  std::uint64_t entry_count = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  bool zip64 = false;  // the counts and the directory's place come from the ZIP64 end record
};

// The last end record whose comment fits into the file, searched as other readers do.
std::optional<EndRecord> find_end_record(std::uint64_t file_size, const ZipReadAt& read_at) {
  if (file_size < END_SIZE) {
    return std::nullopt;
  }
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, END_SIZE + MAX_COMMENT));
  const std::uint64_t tail_start = file_size - tail_size;
  const std::vector<std::uint8_t> tail = read_exactly(read_at, tail_start, tail_size, "the end");
  for (std::size_t at = tail_size - END_SIZE + 1; at-- > 0;) {
    const std::uint8_t* p = tail.data() + at;
    if (le32(p) != END_SIGNATURE || at + END_SIZE + le16(p + 20) > tail_size) {
      continue;
    }
    EndRecord end;
    end.offset = tail_start + at;
    end.entry_count = le16(p + 10);
    end.directory_size = le32(p + 12);
    end.directory_offset = le32(p + 16);
    return end;
  }
  return std::nullopt;
}

// The ZIP64 end record, when the archive has one. The locator's signature where a locator lies,
// right before the end record, may just as well be the last bytes of the last member's name or
// comment; it is taken for a locator only when the place it names holds a ZIP64 end record that
// ends where the locator begins, as the format lays the two out. Anything else is read as a plain
// archive, as other readers read it.
std::optional<std::vector<std::uint8_t>> find_zip64_end(const EndRecord& end,
                                                        const ZipReadAt& read_at) {
  if (end.offset < ZIP64_LOCATOR_SIZE) {
    return std::nullopt;
  }
  const std::uint64_t locator_offset = end.offset - ZIP64_LOCATOR_SIZE;
  const std::vector<std::uint8_t> locator =
      read_exactly(read_at, locator_offset, ZIP64_LOCATOR_SIZE, "the ZIP64 locator");
  if (le32(locator.data()) != ZIP64_LOCATOR_SIGNATURE) {
    return std::nullopt;
  }
  const std::uint64_t record_offset = le64(locator.data() + 8);
  if (record_offset > locator_offset || locator_offset - record_offset < ZIP64_END_SIZE) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> record =
      read_exactly(read_at, record_offset, ZIP64_END_SIZE, "the ZIP64 end record");
  // The record's size field counts what follows the signature and the field itself.
  if (le32(record.data()) != ZIP64_END_SIGNATURE ||
      le64(record.data() + 4) != locator_offset - record_offset - 12) {
    return std::nullopt;
  }
  return record;
}

// Takes the counts and the directory's place from the ZIP64 end record, if there is one. Where
// the end record does not defer a field to it (all ones), the two must say the same: otherwise
// readers that go by one record and readers that go by the other would find different members.
void read_zip64_end(EndRecord& end, const ZipReadAt& read_at) {
  const std::optional<std::vector<std::uint8_t>> record = find_zip64_end(end, read_at);
  if (!record) {
    return;
  }
  const std::uint64_t entry_count = le64(record->data() + 32);
  const std::uint64_t directory_size = le64(record->data() + 40);
  const std::uint64_t directory_offset = le64(record->data() + 48);
  const auto disagrees = [](std::uint64_t field, std::uint64_t all_ones, std::uint64_t zip64) {
    return field != all_ones && field != zip64;
  };
  if (disagrees(end.entry_count, 0xFFFF, entry_count) ||
      disagrees(end.directory_size, 0xFFFFFFFF, directory_size) ||
      disagrees(end.directory_offset, 0xFFFFFFFF, directory_offset)) {
    malformed("the ZIP64 end record does not agree with the end record");
  }
  end.zip64 = true;
  end.entry_count = entry_count;
  end.directory_size = directory_size;
  end.directory_offset = directory_offset;
}

}  // namespace

std::string utf8_from_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto byte = static_cast<std::uint8_t>(ch);
    append_utf8(out, byte < 0x80 ? char32_t{byte} : char32_t{CP437_HIGH[byte - 0x80]});
  }
  return out;
}

std::optional<std::string> cp437_from_utf8(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<Utf8CodePoint> code_point = decode_utf8_at(text, pos);
    if (!code_point) {
      return std::nullopt;
    }
    pos += code_point->length;
    if (code_point->value < 0x80) {
      out += static_cast<char>(code_point->value);
      continue;
    }
    const char16_t* found =
        std::find(std::begin(CP437_HIGH), std::end(CP437_HIGH), code_point->value);
    if (found == std::end(CP437_HIGH)) {
      return std::nullopt;
    }
    out += static_cast<char>(0x80 + (found - std::begin(CP437_HIGH)));
  }
  return out;
}

std::optional<ZipDirectory> read_zip_directory(std::uint64_t file_size, const ZipReadAt& read_at) {
  std::optional<EndRecord> found = find_end_record(file_size, read_at);
  if (!found) {
    return std::nullopt;
  }
  EndRecord end = *found;
  read_zip64_end(end, read_at);
  if (end.directory_offset > end.offset || end.offset - end.directory_offset < end.directory_size) {
    malformed("the central directory does not end before the end record");
  }
  // Offsets count from the start of the archive, which need not be the start of the file: a
  // self-extracting program puts itself in front. Without ZIP64 records the central directory
  // ends where the end record begins, which places it, and every local header moves by as much
  // as it did. This is libarchive's reading too; with ZIP64 records it takes the offsets as
  // they stand, and so does this reader, so that the two always look at the same bytes.
  std::uint64_t shift = 0;
  if (!end.zip64) {
    shift = end.offset - end.directory_size - end.directory_offset;
    end.directory_offset += shift;
  }
  // Each entry takes at least its fixed part, which bounds the count by the directory's size.
  if (end.entry_count > end.directory_size / ENTRY_SIZE) {
    malformed("more entries are declared than the central directory can hold");
  }
  const std::vector<std::uint8_t> directory =
      read_exactly(read_at, end.directory_offset, static_cast<std::size_t>(end.directory_size),
                   "the central directory");
  ZipDirectory result;
  result.archive_end = end.offset + END_SIZE;
  result.entries.reserve(static_cast<std::size_t>(end.entry_count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < end.entry_count; ++i) {
    if (directory.size() - at < ENTRY_SIZE || le32(directory.data() + at) != ENTRY_SIGNATURE) {
      malformed("entry " + std::to_string(i) + " is missing or cut short");
    }
    const std::uint8_t* p = directory.data() + at;
    const std::uint16_t made_by = le16(p + 4);
    const std::uint16_t flags = le16(p + 8);
    const std::uint32_t compressed32 = le32(p + 20);
    const std::uint32_t size32 = le32(p + 24);
    const std::size_t name_length = le16(p + 28);
    const std::size_t extra_length = le16(p + 30);
    const std::size_t comment_length = le16(p + 32);
    const std::uint32_t external = le32(p + 38);
    const std::uint32_t offset32 = le32(p + 42);
    if (directory.size() - at - ENTRY_SIZE < name_length + extra_length + comment_length) {
      malformed("entry " + std::to_string(i) + " runs past the central directory");
    }
    ZipDirectoryEntry entry;
    entry.raw_name.assign(reinterpret_cast<const char*>(p + ENTRY_SIZE), name_length);
    entry.utf8_flag = (flags & UTF8_FLAG) != 0;
    entry.stored_name = entry.utf8_flag ? entry.raw_name : utf8_from_cp437(entry.raw_name);
    if ((made_by >> 8) == MADE_BY_UNIX) {
      entry.unix_mode = (external >> 16) & 0777u;
    }
    entry.uncompressed_size = size32;
    entry.local_header_offset = std::uint64_t{offset32} + shift;
    const std::uint8_t* extra = p + ENTRY_SIZE + name_length;
    for (std::size_t e = 0; extra_length - e >= 4;) {
      const std::uint16_t id = le16(extra + e);
      const std::size_t length = le16(extra + e + 2);
      if (extra_length - e - 4 < length) {
        break;  // a cut last field: other readers ignore it too
      }
      const std::uint8_t* data = extra + e + 4;
      if (id == ZIP64_EXTRA) {
        std::size_t used = 0;
        const auto take = [&]() -> std::uint64_t {
          if (length - used < 8) {
            malformed("a ZIP64 extra field of entry " + std::to_string(i) + " is too short");
          }
          const std::uint64_t value = le64(data + used);
          used += 8;
          return value;
        };
        if (size32 == 0xFFFFFFFFu) {
          entry.uncompressed_size = take();
        }
        if (compressed32 == 0xFFFFFFFFu) {
          take();
        }
        if (offset32 == 0xFFFFFFFFu) {
          entry.local_header_offset = take() + shift;
        }
      } else if (id == UNICODE_PATH_EXTRA && length >= 5 && data[0] == 1 &&
                 le32(data + 1) == crc32_of(entry.raw_name)) {
        entry.unicode_path.emplace(reinterpret_cast<const char*>(data + 5), length - 5);
      }
      e += 4 + length;
    }
    at += ENTRY_SIZE + name_length + extra_length + comment_length;
    result.entries.push_back(std::move(entry));
  }
  return result;
}

}  // namespace updater
