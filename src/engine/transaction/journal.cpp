#include "transaction/journal.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/durable_files.h"
#include "base/layout.h"
#include "base/link_check.h"
#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/random_name.h"
#include "base/scratch_names.h"
#include "base/text.h"
#include "base/update_error.h"
#include "files/file_ops.h"
#include "transaction/journal_file.h"

namespace updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view JOURNAL_FORMAT = "updater-journal-1";
constexpr int NAME_ATTEMPTS = 100;
constexpr const char* UNKNOWN_FORMAT = "the update journal has an unknown format";
// The most changes a journal of MAX_JOURNAL_BYTES holds (each takes more than 128 bytes of it),
// and the most fields of one object (a change has six, the journal five).
constexpr std::uint64_t MAX_JOURNAL_CHANGES = MAX_JOURNAL_BYTES / 128;
constexpr std::uint64_t MAX_FIELDS = 8;

// Reads a journal's text without building anything, and stops at the first sign of another shape
// than a journal's: an object of values and an array of objects of values, each with a journal's
// few fields. A text that passes costs about what a genuine journal of its size does to parse,
// where tiny objects or deep nesting in the same bytes would cost thirty times the text.
class JournalShape final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    fields_ = 0;
    return depth_++ == 0 || (depth_ == 3 && ++changes_ <= MAX_JOURNAL_CHANGES);
  }
  bool key(string_t&) override { return ++fields_ <= MAX_FIELDS; }
  bool end_object() override {
    --depth_;
    fields_ = 0;  // the journal's own fields all come before or after its changes
    return true;
  }
  bool start_array(std::size_t) override { return depth_++ == 1; }
  bool end_array() override {
    --depth_;
    return true;
  }
  // The parser's own error, as parsing the text would report it.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    throw std::runtime_error(error.what());
  }

 private:
  int depth_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t fields_ = 0;  // of the object being read
};

json parse_journal_text(const std::string& text) {
  JournalShape shape;
  if (!json::sax_parse(text, &shape)) {
    throw std::runtime_error(UNKNOWN_FORMAT);
  }
  return json::parse(text);
}

const char* kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::replace:
      return "replace";
    case ChangeKind::create:
      return "create";
    case ChangeKind::remove:
      return "delete";
  }
  return "";
}

ChangeKind kind_of(const std::string& name) {
  if (name == "replace") {
    return ChangeKind::replace;
  }
  if (name == "create") {
    return ChangeKind::create;
  }
  if (name == "delete") {
    return ChangeKind::remove;
  }
  throw std::runtime_error("unknown change kind in the update journal: " + name);
}

json to_json(const Journal& journal) {
  json changes = json::array();
  for (const JournalChange& change : journal.changes) {
    changes.push_back({{"path", change.path},
                       {"kind", kind_name(change.kind)},
                       {"oldSha256", change.old_sha256},
                       {"newSha256", change.new_sha256},
                       {"backup", change.backup},
                       {"oldLink", change.old_link}});
  }
  return {{"format", JOURNAL_FORMAT},
          {"run", journal.run},
          {"started", journal.started},
          {"backupDir", journal.backup_dir},
          {"changes", std::move(changes)}};
}

Journal from_json(const json& document) {
  if (!document.is_object() || document.value("format", "") != JOURNAL_FORMAT) {
    throw std::runtime_error(UNKNOWN_FORMAT);
  }
  Journal journal;
  journal.run = document.at("run").get<std::string>();
  journal.started = document.at("started").get<std::string>();
  journal.backup_dir = document.at("backupDir").get<std::string>();
  for (const json& item : document.at("changes")) {
    JournalChange change;
    change.path = item.at("path").get<std::string>();
    change.kind = kind_of(item.at("kind").get<std::string>());
    change.old_sha256 = item.at("oldSha256").get<std::string>();
    change.new_sha256 = item.at("newSha256").get<std::string>();
    change.backup = item.at("backup").get<std::string>();
    change.old_link = item.value("oldLink", "");
    journal.changes.push_back(std::move(change));
  }
  return journal;
}

// The journal's place below the install directory, as messages show it.
std::string shown_place() {
  return utf8_of(path_from_utf8(JOURNAL).make_preferred());
}

fs::path fresh_name_in(const fs::path& folder) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    fs::path candidate = folder / random_name(FRESH_JOURNAL_PREFIX);
    std::error_code error;
    if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
      return candidate;
    }
  }
  throw fs::filesystem_error("cannot find a free name beside the update journal", folder,
                             std::make_error_code(std::errc::file_exists));
}

}  // namespace

fs::path journal_path(const fs::path& install) {
  return install / path_from_utf8(JOURNAL);
}

void write_journal(const fs::path& install, const Journal& journal) {
  const fs::path target = journal_path(install);
  const fs::path folder = target.parent_path();
  const std::string text = to_json(journal).dump(1);
  if (text.size() > MAX_JOURNAL_BYTES) {
    throw UpdateApplyError("本次更新改动的文件过多，更新记录将超过 " +
                           std::to_string(MAX_JOURNAL_BYTES >> 20) + " MB 的上限。");
  }
  const fs::path fresh = fresh_name_in(folder);
  try {
    {
      errno = 0;
      std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
      out << text;
      out.close();
      if (!out) {
        // The stream keeps no error of its own; the C library's is the one that failed it.
        const int error = errno != 0 ? errno : EIO;
        throw fs::filesystem_error("cannot write the update journal", fresh,
                                   std::error_code(error, std::generic_category()));
      }
    }
    flush_file(fresh);
    // The rename that writes through on Windows, where a folder cannot be flushed afterwards.
    replace_with_retry(fresh, target, 0);
  } catch (...) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    throw;
  }
  try {
    flush_folder(folder);
  } catch (...) {
    // Not known to be on disk, so no installed path may change: the run fails here, and the
    // journal, which names changes that were never made, goes.
    std::error_code ignored;
    fs::remove(target, ignored);
    throw;
  }
}

std::optional<Journal> read_journal(const fs::path& install) {
  const fs::path place = journal_path(install);
  // Its folder is reached by name: a link on the way that leads out of the installation would have
  // the journal read, and at the end removed, elsewhere. No run writes a journal there, since the
  // work root behind such a link is refused.
  if (!lies_at_or_below(resolve_path(place.parent_path()), install)) {
    if (!something_at(place)) {
      return std::nullopt;
    }
    throw UpdateApplyError("更新记录位于安装目录之外：" + shown_place());
  }
  JournalFile file = read_journal_file(place, MAX_JOURNAL_BYTES);
  switch (file.state) {
    case JournalFileState::absent:
      return std::nullopt;
    case JournalFileState::not_regular:
      throw UpdateApplyError("更新记录不是普通文件：" + shown_place());
    case JournalFileState::too_large:
      throw UpdateApplyError("更新记录过大：" + shown_place() + "（" + std::to_string(file.size) +
                             " 字节，上限 " + std::to_string(MAX_JOURNAL_BYTES) + " 字节）");
    case JournalFileState::read:
      break;
  }
  const json document = parse_journal_text(file.text);
  // The text goes before the journal is built from the document: one copy of it less at the peak.
  std::string().swap(file.text);
  return from_json(document);
}

void remove_journal(const fs::path& install) {
  const fs::path path = journal_path(install);
  const fs::path folder = path.parent_path();
  fs::remove(path);
  // The removal is the commit and has been made; should it not reach the disk before a power
  // cut, the next start finds the journal and undoes a run that had finished, which leaves the
  // installation whole all the same.
  try {
    flush_folder(folder);
  } catch (const fs::filesystem_error&) {
  }
}

}  // namespace updater
