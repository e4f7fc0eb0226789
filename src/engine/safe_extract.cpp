#include "safe_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "archive_names.h"
#include "path_identity.h"
#include "text.h"
#include "update_error.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t READ_BLOCK_SIZE = 64 * 1024;
constexpr const char* OUT_OF_BOUNDS_MESSAGE = "差分包包含越界路径。";

// ---- platform calls ------------------------------------------------------------------------

// A read-only descriptor of the package; the reason of a failed open comes from the system.
int open_for_reading(const fs::path& file) {
#ifdef _WIN32
  return _wopen(file.c_str(), _O_RDONLY | _O_BINARY);
#else
  return ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

void close_descriptor(int descriptor) noexcept {
#ifdef _WIN32
  _close(descriptor);
#else
  ::close(descriptor);
#endif
}

std::FILE* open_for_writing(const fs::path& file) {
#ifdef _WIN32
  return _wfopen(file.c_str(), L"wb");
#else
  return std::fopen(file.c_str(), "wb");
#endif
}

// ---- handles ------------------------------------------------------------------------------

class PackageFile {
 public:
  explicit PackageFile(const fs::path& package) : descriptor_(open_for_reading(package)) {
    if (descriptor_ < 0) {
      throw fs::filesystem_error("cannot open delta package", package,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  ~PackageFile() { close_descriptor(descriptor_); }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

struct ArchiveReadFree {
  void operator()(archive* reader) const noexcept { archive_read_free(reader); }
};

// The reader is declared after the file so that it is freed before the file is closed.
struct OpenPackage {
  explicit OpenPackage(const fs::path& package) : file(package) {}
  PackageFile file;
  std::unique_ptr<archive, ArchiveReadFree> reader;
};

// A file being written, closed on every path. Errors name the file and what it was written for.
class OutputFile {
 public:
  OutputFile(fs::path file, std::string purpose)
      : path_(std::move(file)), purpose_(std::move(purpose)), file_(open_for_writing(path_)) {
    if (file_ == nullptr) {
      fail("cannot create the file for ");
    }
  }
  ~OutputFile() {
    if (file_ != nullptr) {
      std::fclose(file_);
    }
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const void* data, std::size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
      fail("cannot write ");
    }
  }
  // A failed close is a failed final flush, so it is reported like a failed write.
  void close() {
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) {
      fail("cannot write ");
    }
  }

 private:
  [[noreturn]] void fail(const std::string& action) const {
    throw fs::filesystem_error(action + purpose_, path_,
                               std::error_code(errno, std::generic_category()));
  }

  fs::path path_;
  std::string purpose_;
  std::FILE* file_;
};

// ---- messages -----------------------------------------------------------------------------

std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

std::string reader_error(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr && *text != '\0' ? text : "unknown archive error";
}

std::string package_context(const fs::path& package) {
  return "delta package " + quoted(utf8_of(package));
}

std::string member_context(const fs::path& package, const std::string& member) {
  return "member " + quoted(member) + " of " + package_context(package);
}

// ---- reading ------------------------------------------------------------------------------

std::unique_ptr<OpenPackage> open_package(const fs::path& package) {
  auto opened = std::make_unique<OpenPackage>(package);
  opened->reader.reset(archive_read_new());
  archive* reader = opened->reader.get();
  if (reader == nullptr) {
    throw std::bad_alloc();
  }
  // The seekable reader trusts the central directory, which is what ZIP64 and members written
  // with a data descriptor need. Names without the UTF-8 flag are code page 437 by definition.
  if (archive_read_support_format_zip_seekable(reader) != ARCHIVE_OK ||
      archive_read_set_options(reader, "zip:hdrcharset=CP437") != ARCHIVE_OK) {
    throw std::runtime_error("cannot prepare a ZIP reader for " + package_context(package) + ": " +
                             reader_error(reader));
  }
  if (archive_read_open_fd(reader, opened->file.descriptor(), READ_BLOCK_SIZE) != ARCHIVE_OK) {
    throw std::runtime_error("cannot open " + package_context(package) + ": " +
                             reader_error(reader));
  }
  return opened;
}

// The next member's header, or nullptr at the end of the archive.
archive_entry* next_entry(archive* reader, const fs::path& package) {
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(reader, &entry);
  if (status == ARCHIVE_EOF) {
    return nullptr;
  }
  // A warning here is a name that cannot be converted; the name test below reports it.
  if (status == ARCHIVE_FAILED && entry != nullptr) {
    // Only this member is unreadable (a link whose compression libarchive cannot unpack, say);
    // its header, name included, has been read.
    if (const std::optional<std::string> name = member_pathname_utf8(entry)) {
      throw std::runtime_error("cannot read " + member_context(package, *name) + ": " +
                               reader_error(reader));
    }
  }
  if (status < ARCHIVE_WARN) {
    throw std::runtime_error("cannot read " + package_context(package) + ": " +
                             reader_error(reader));
  }
  return entry;
}

// The member's name as UTF-8 with every backslash turned into "/".
std::string member_name(archive* reader, archive_entry* entry, const fs::path& package) {
  const std::optional<std::string> name = member_pathname_utf8(entry);
  if (!name) {
    const char* raw = archive_entry_pathname(entry);
    throw std::runtime_error("cannot read the name of member " +
                             quoted(raw != nullptr ? raw : "?") + " of " +
                             package_context(package) + ": " + reader_error(reader));
  }
  std::string text = *name;
  for (char& c : text) {
    if (c == '\\') {
      c = '/';
    }
  }
  return text;
}

// ---- the guard ----------------------------------------------------------------------------

// The length in bytes of the UTF-8 sequence that begins with `lead`.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0) {
    return 4;
  }
  if (lead >= 0xE0) {
    return 3;
  }
  if (lead >= 0xC0) {
    return 2;
  }
  return 1;
}

// `path` made absolute with links resolved and "." and ".." folded, also where it does not exist,
// and without the trailing separator that folding a name such as "a/.." leaves behind.
fs::path resolved(const fs::path& path) {
  fs::path result = fs::weakly_canonical(fs::absolute(path));
  if (!result.has_filename() && result.has_relative_path()) {
    result = result.parent_path();
  }
  return result;
}

bool lies_within(const fs::path& destination, const fs::path& root) {
  auto inner = destination.begin();
  for (auto outer = root.begin(); outer != root.end(); ++outer, ++inner) {
    if (inner == destination.end() || !same_path_component(*inner, *outer)) {
      return false;
    }
  }
  return true;
}

// Where the member `name` (slash form) lands below `root`, with "." and ".." folded and links
// resolved; nothing when that place lies outside `root`.
std::optional<fs::path> destination_of(const std::string& name, const fs::path& root) {
  if (!name.empty()) {
    if (name.front() == '/') {
      return std::nullopt;
    }
    // A drive designator («C:», «C:/»), with or without a separator after it.
    const std::size_t second = utf8_sequence_length(static_cast<unsigned char>(name.front()));
    if (second < name.size() && name[second] == ':') {
      return std::nullopt;
    }
  }
  fs::path joined = root;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) {
      end = name.size();
    }
    if (end > start) {
      joined /= path_from_utf8(std::string_view(name).substr(start, end - start));
    }
    start = end + 1;
  }
  const fs::path destination = resolved(joined);
  if (!lies_within(destination, root)) {
    return std::nullopt;
  }
  return destination;
}

struct Member {
  std::string name;  // slash form, as checked
  bool folder = false;
  fs::path destination;
};

// Reads every member's header and checks it before anything is written. An out-of-bounds member
// wins over every other refusal, whatever their order in the archive.
std::vector<Member> check_members(const fs::path& package, const fs::path& root) {
  const std::unique_ptr<OpenPackage> opened = open_package(package);
  archive* reader = opened->reader.get();
  std::vector<Member> members;
  std::optional<std::string> refusal;
  while (archive_entry* entry = next_entry(reader, package)) {
    Member member;
    member.name = member_name(reader, entry, package);
    member.folder = !member.name.empty() && member.name.back() == '/';
    std::optional<fs::path> destination = destination_of(member.name, root);
    if (!destination) {
      throw UpdateApplyError(OUT_OF_BOUNDS_MESSAGE);
    }
    member.destination = std::move(*destination);
    if (!refusal) {
      if (archive_entry_is_encrypted(entry)) {
        refusal = "cannot extract " + member_context(package, member.name) +
                  ": encrypted members are not supported";
      } else if (!member.folder && member.destination == root) {
        // An empty name, ".", "a/.." and the like: a file cannot take the place of the folder
        // it is extracted into, and no manifest path can name such a member anyway.
        refusal = "cannot extract " + member_context(package, member.name) +
                  ": the name denotes the extraction folder itself, not a file";
      }
    }
    members.push_back(std::move(member));
  }
  if (refusal) {
    throw std::runtime_error(*refusal);
  }
  return members;
}

// ---- writing ------------------------------------------------------------------------------

void create_folder(const Member& member, const fs::path& package, const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    throw fs::filesystem_error(
        "cannot create the folder for " + member_context(package, member.name), folder, error);
  }
}

// libarchive 3.6 fails to read an LZMA member whose declared size is zero ("lzma unknown error
// 10": it asks the decoder for no output, which liblzma treats as a stalled stream). Such a member
// is empty by its own header, so there is nothing to read; the manifest's digest still vouches for
// the content of every file the update uses.
bool is_empty_lzma_member(archive* reader, archive_entry* entry) {
  const char* format = archive_format_name(reader);
  const std::string_view format_name = format != nullptr ? format : "";
  return archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) == 0 &&
         format_name.ends_with("(lzma)");
}

// Copies the member's uncompressed data; libarchive tests the CRC-32 as the data ends.
void copy_member_data(archive* reader, OutputFile& out, const std::string& context) {
  std::vector<char> block(READ_BLOCK_SIZE);
  for (;;) {
    const la_ssize_t count = archive_read_data(reader, block.data(), block.size());
    if (count == 0) {
      return;
    }
    // Any status, a warning included, is a failure here: a CRC mismatch arrives as a warning.
    if (count < 0) {
      throw std::runtime_error("cannot read " + context + ": " + reader_error(reader));
    }
    out.write(block.data(), static_cast<std::size_t>(count));
  }
}

// Writes the member as a regular file. A link member becomes a file holding its target text:
// recreating the link would let a later member, or the update itself, write through it to a
// place outside the target.
void write_file_member(archive* reader, archive_entry* entry, const Member& member,
                       const fs::path& package) {
  const std::string context = member_context(package, member.name);
  create_folder(member, package, member.destination.parent_path());
  OutputFile out(member.destination, context);
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    if (const std::optional<std::string> link_target = member_symlink_utf8(entry)) {
      out.write(link_target->data(), link_target->size());
    }
  }
  if (!is_empty_lzma_member(reader, entry)) {
    copy_member_data(reader, out, context);
  }
  out.close();
}

void extract_members(const fs::path& package, const std::vector<Member>& members) {
  const std::unique_ptr<OpenPackage> opened = open_package(package);
  archive* reader = opened->reader.get();
  std::size_t index = 0;
  while (archive_entry* entry = next_entry(reader, package)) {
    // The checked list is what gets written; a package that changed since it was checked must
    // not slip an unchecked name through.
    if (index >= members.size() || member_name(reader, entry, package) != members[index].name) {
      throw std::runtime_error(package_context(package) + " changed while it was being extracted");
    }
    const Member& member = members[index++];
    if (member.folder) {
      create_folder(member, package, member.destination);
    } else {
      write_file_member(reader, entry, member, package);
    }
  }
  if (index != members.size()) {
    throw std::runtime_error(package_context(package) + " changed while it was being extracted");
  }
}

}  // namespace

void safe_extract(const fs::path& package, const fs::path& target) {
  const MemberNameDecoding utf8_names;
  const fs::path root = resolved(target);
  const std::vector<Member> members = check_members(package, root);
  extract_members(package, members);
}

}  // namespace updater
