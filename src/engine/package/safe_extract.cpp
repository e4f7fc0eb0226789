#include "package/safe_extract.h"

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

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/text.h"
#include "base/update_error.h"
#include "package/archive_names.h"
#include "package/member_permissions.h"
#include "package/package_file.h"
#include "package/space_check.h"
#include "package/zip_directory.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t READ_BLOCK_SIZE = 64 * 1024;
constexpr const char* OUT_OF_BOUNDS_MESSAGE = "差分包包含越界路径。";

// ---- handles ------------------------------------------------------------------------------

struct ArchiveReadFree {
  void operator()(archive* reader) const noexcept { archive_read_free(reader); }
};

// The part of the package that libarchive sees: from its start to the end of the end record.
// libarchive looks for the end record in the last 16 KiB only, so an archive comment longer than
// that would hide it; cutting the comment off keeps every offset in the archive as it is.
struct PackageView {
  const ReadOnlyFile* file = nullptr;
  std::uint64_t end = 0;
  std::uint64_t position = 0;
  std::vector<char> block;
};

la_ssize_t read_view(archive* reader, void* data, const void** buffer) {
  auto* view = static_cast<PackageView*>(data);
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(view->block.size(), view->end - view->position));
  try {
    const std::size_t got = view->file->read_at(view->position, view->block.data(), want);
    view->position += got;
    *buffer = view->block.data();
    return static_cast<la_ssize_t>(got);
  } catch (const std::exception& error) {
    archive_set_error(reader, EIO, "%s", error.what());
    return -1;
  }
}

la_int64_t seek_view(archive*, void* data, la_int64_t offset, int whence) {
  auto* view = static_cast<PackageView*>(data);
  const la_int64_t base = whence == SEEK_SET   ? 0
                          : whence == SEEK_CUR ? static_cast<la_int64_t>(view->position)
                                               : static_cast<la_int64_t>(view->end);
  if ((offset < 0 && -offset > base) ||
      (offset > 0 && offset > static_cast<la_int64_t>(view->end) - base)) {
    return ARCHIVE_FATAL;
  }
  view->position = static_cast<std::uint64_t>(base + offset);
  return static_cast<la_int64_t>(view->position);
}

la_int64_t skip_view(archive*, void* data, la_int64_t request) {
  auto* view = static_cast<PackageView*>(data);
  if (request <= 0) {
    return 0;
  }
  const std::uint64_t skipped =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(request), view->end - view->position);
  view->position += skipped;
  return static_cast<la_int64_t>(skipped);
}

// One pass of libarchive over the package, through the package's one handle. The reader is
// declared after the view so that it is freed before it.
struct OpenPackage {
  PackageView view;
  std::unique_ptr<archive, ArchiveReadFree> reader;
};

// A file being written, closed on every path. Errors name the file and what it was written for.
class OutputFile {
 public:
  OutputFile(fs::path file, std::string purpose)
      : path_(std::move(file)), purpose_(std::move(purpose)), file_(create_extracted_file(path_)) {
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

// Some of libarchive's messages end in a newline, which has no place in the failure record.
std::string reader_error(archive* reader) {
  const char* text = archive_error_string(reader);
  std::string message = text != nullptr ? text : "";
  message.erase(message.find_last_not_of(" \t\r\n\v\f") + 1);
  return message.empty() ? "unknown archive error" : message;
}

std::string package_context(const fs::path& package) {
  return "delta package " + quoted(utf8_of(package));
}

std::string member_context(const fs::path& package, const std::string& member) {
  return "member " + quoted(member) + " of " + package_context(package);
}

// ---- reading ------------------------------------------------------------------------------

// `archive_end` is where the end record ends, when the program found it; libarchive sees the
// whole file otherwise, and reports what it makes of it.
std::unique_ptr<OpenPackage> open_package(const PackageFile& file,
                                          std::optional<std::uint64_t> archive_end) {
  const fs::path& package = file.path();
  auto opened = std::make_unique<OpenPackage>();
  opened->view.file = &file;
  opened->view.end = std::min(archive_end.value_or(file.size()), file.size());
  opened->view.block.resize(READ_BLOCK_SIZE);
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
  if (archive_read_set_read_callback(reader, read_view) != ARCHIVE_OK ||
      archive_read_set_seek_callback(reader, seek_view) != ARCHIVE_OK ||
      archive_read_set_skip_callback(reader, skip_view) != ARCHIVE_OK ||
      archive_read_set_callback_data(reader, &opened->view) != ARCHIVE_OK ||
      archive_read_open1(reader) != ARCHIVE_OK) {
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
  fs::path result = resolve_path(path);
  if (!result.has_filename() && result.has_relative_path()) {
    result = result.parent_path();
  }
  return result;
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
  if (!lies_at_or_below(destination, root)) {
    return std::nullopt;
  }
  return destination;
}

constexpr std::uint32_t MODE_WITHOUT_UNIX_ATTRIBUTES = 0644;

std::string with_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

struct Member {
  std::string name;  // slash form, as checked
  bool folder = false;
  fs::path destination;
  const ZipDirectoryEntry* listed = nullptr;  // its central directory entry
};

// The central directory entries in the order in which libarchive's seekable reader delivers
// them: by the offset of their local headers.
std::vector<const ZipDirectoryEntry*> in_reading_order(const ZipDirectory& directory) {
  std::vector<const ZipDirectoryEntry*> order;
  for (const ZipDirectoryEntry& entry : directory.entries) {
    order.push_back(&entry);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return a->local_header_offset < b->local_header_offset;
  });
  return order;
}

// The member's name: the Info-ZIP Unicode Path when the central directory carries one that
// vouches for the stored name (as Info-ZIP, 7-Zip and Go read it), libarchive's otherwise. The
// central directory entry must be the one libarchive read.
std::string checked_name(const std::string& libarchive_name, const ZipDirectoryEntry* listed,
                         const fs::path& package) {
  if (libarchive_name != with_slashes(listed->stored_name) &&
      !(listed->unicode_path && libarchive_name == with_slashes(*listed->unicode_path))) {
    throw std::runtime_error("the central directory of " + package_context(package) +
                             " does not agree with its member " + quoted(libarchive_name));
  }
  return with_slashes(listed->name());
}

// Reads every member's header and checks it before anything is written. An out-of-bounds member
// wins over every other refusal, whatever their order in the archive.
std::vector<Member> check_members(const PackageFile& file, const fs::path& root,
                                  const std::optional<ZipDirectory>& found) {
  const fs::path& package = file.path();
  const std::unique_ptr<OpenPackage> opened =
      open_package(file, found ? std::optional(found->archive_end) : std::nullopt);
  // libarchive reads some archives whose end record the program cannot place (a comment length
  // that runs past the end of the file, say). Without the program's own reading of the central
  // directory neither the free-space check nor the stop at each member's declared size could
  // apply, so such an archive is refused rather than extracted unguarded.
  if (!found) {
    throw std::runtime_error("cannot read " + package_context(package) +
                             ": its end record does not lie where the ZIP format puts it");
  }
  const ZipDirectory& directory = *found;
  archive* reader = opened->reader.get();
  const std::vector<const ZipDirectoryEntry*> listed = in_reading_order(directory);
  std::vector<Member> members;
  std::optional<std::string> refusal;
  while (archive_entry* entry = next_entry(reader, package)) {
    Member member;
    if (members.size() >= listed.size()) {
      throw std::runtime_error("the central directory of " + package_context(package) +
                               " lists fewer members than the archive holds");
    }
    member.listed = listed[members.size()];
    member.name = checked_name(member_name(reader, entry, package), member.listed, package);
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
  if (members.size() != listed.size()) {
    throw std::runtime_error("the central directory of " + package_context(package) +
                             " lists more members than the archive holds");
  }
  if (refusal) {
    throw std::runtime_error(*refusal);
  }
  return members;
}

// What the members declare they unpack to, saturating instead of wrapping around.
std::uint64_t declared_total(const ZipDirectory& directory) {
  std::uint64_t total = 0;
  for (const ZipDirectoryEntry& entry : directory.entries) {
    total =
        entry.uncompressed_size > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressed_size;
  }
  return total;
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

// Copies the member's uncompressed data; libarchive tests the CRC-32 as the data ends. A member
// may not produce more than `declared` bytes: the free space was checked against that size.
void copy_member_data(archive* reader, OutputFile& out, const std::string& context,
                      std::optional<std::uint64_t> declared) {
  std::vector<char> block(READ_BLOCK_SIZE);
  std::uint64_t written = 0;
  for (;;) {
    const la_ssize_t count = archive_read_data(reader, block.data(), block.size());
    if (count == 0) {
      return;
    }
    // Any status, a warning included, is a failure here: a CRC mismatch arrives as a warning.
    if (count < 0) {
      throw std::runtime_error("cannot read " + context + ": " + reader_error(reader));
    }
    written += static_cast<std::uint64_t>(count);
    if (declared && written > *declared) {
      throw std::runtime_error("cannot extract " + context + ": it holds more than the " +
                               std::to_string(*declared) + " bytes that its header declares");
    }
    out.write(block.data(), static_cast<std::size_t>(count));
  }
}

// The link text as stored. libarchive decodes it like the name, from code page 437 unless the
// UTF-8 flag is set; that decoding maps every byte to its own character, so it can be undone.
std::string stored_link_text(const char* decoded, const ZipDirectoryEntry* listed) {
  if (!listed->utf8_flag) {
    if (std::optional<std::string> stored = cp437_from_utf8(decoded)) {
      return *stored;
    }
  }
  return decoded;
}

// Writes the member as a regular file. A link member becomes a file holding its target text:
// recreating the link would let a later member, or the update itself, write through it to a
// place outside the target.
void write_file_member(archive* reader, archive_entry* entry, const Member& member,
                       const fs::path& package) {
  const std::string context = member_context(package, member.name);
  create_folder(member, package, member.destination.parent_path());
  OutputFile out(member.destination, context);
  const bool link = archive_entry_filetype(entry) == AE_IFLNK;
  if (link) {
    if (const std::optional<std::string> link_target = member_symlink_utf8(entry)) {
      const std::string text = stored_link_text(link_target->c_str(), member.listed);
      out.write(text.data(), text.size());
    }
  }
  if (!is_empty_lzma_member(reader, entry)) {
    copy_member_data(reader, out, context,
                     link ? std::nullopt : std::optional(member.listed->uncompressed_size));
  }
  out.close();
  // Only the run bits matter here: a file the release adds may be a program. A link's bits say
  // nothing about the text it has become.
  const bool unix_bits = !link && member.listed->unix_mode;
  apply_member_permissions(member.destination,
                           unix_bits ? *member.listed->unix_mode : MODE_WITHOUT_UNIX_ATTRIBUTES);
}

void extract_members(const PackageFile& file, const std::vector<Member>& members,
                     const ZipDirectory& directory) {
  const fs::path& package = file.path();
  const std::unique_ptr<OpenPackage> opened = open_package(file, directory.archive_end);
  archive* reader = opened->reader.get();
  std::size_t index = 0;
  while (archive_entry* entry = next_entry(reader, package)) {
    // The checked list is what gets written; a package that changed since it was checked must
    // not slip an unchecked name through.
    if (index >= members.size() ||
        checked_name(member_name(reader, entry, package), members[index].listed, package) !=
            members[index].name) {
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

// The package's central directory, or nothing when no end record can be found (libarchive then
// reports what it makes of the file).
std::optional<ZipDirectory> read_directory(const PackageFile& file) {
  const fs::path& package = file.path();
  try {
    return read_zip_directory(file.size(), [&](std::uint64_t offset, void* out, std::size_t size) {
      return file.read_at(offset, out, size);
    });
  } catch (const fs::filesystem_error&) {
    throw;
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("cannot read " + package_context(package) + ": " + error.what());
  }
}

}  // namespace

void safe_extract(const PackageFile& package, const fs::path& target,
                  const FreeSpaceQuery& free_space) {
  const MemberNameDecoding utf8_names;
  const fs::path root = resolved(target);
  const std::optional<ZipDirectory> directory = read_directory(package);
  const std::vector<Member> members = check_members(package, root, directory);
  // check_members has refused a package without a directory of its own reading.
  // A package that declares more than the disk can take must not fill it before failing.
  require_free_space(target, declared_total(*directory), free_space);
  extract_members(package, members, *directory);
}

void safe_extract(const fs::path& package, const fs::path& target,
                  const FreeSpaceQuery& free_space) {
  safe_extract(PackageFile(package), target, free_space);
}

}  // namespace updater
