#include "transaction/journal.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/durable_files.h"
#include "base/layout.h"
#include "base/random_name.h"
#include "base/text.h"
#include "files/file_ops.h"

namespace updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view JOURNAL_FORMAT = "updater-journal-1";
constexpr std::string_view FRESH_JOURNAL_PREFIX = ".update_journal_";
constexpr int NAME_ATTEMPTS = 100;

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
    throw std::runtime_error("the update journal has an unknown format");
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
  const fs::path fresh = fresh_name_in(folder);
  try {
    {
      errno = 0;
      std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
      out << to_json(journal).dump(1);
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
  const fs::path path = journal_path(install);
  std::error_code error;
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot open the update journal", path,
                               std::make_error_code(std::errc::io_error));
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return from_json(json::parse(text));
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

void discard_unfinished_journals(const fs::path& install) noexcept {
  try {
    const fs::path folder = journal_path(install).parent_path();
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (utf8_of(it->path().filename()).starts_with(FRESH_JOURNAL_PREFIX)) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  } catch (...) {
    // A leftover fresh journal is never read; it only takes a name.
  }
}

}  // namespace updater
