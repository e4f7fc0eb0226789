/*
 * Copies libarchive's UTF-8 forms of names and link targets into owned strings, while a
 * MemberNameDecoding object holds the locale they depend on.
 */
#include "package/archive_names.h"

#include "base/utf8_thread_locale.h"

namespace updater {

struct MemberNameDecoding::State {
  ScopedUtf8ThreadLocale locale;
};

MemberNameDecoding::MemberNameDecoding() : state_(std::make_unique<State>()) {}
// Defaulted here because unique_ptr can destroy State only where that type is complete.
MemberNameDecoding::~MemberNameDecoding() = default;

std::optional<std::string> member_pathname_utf8(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> member_symlink_utf8(archive_entry* entry) {
  const char* target = archive_entry_symlink_utf8(entry);
  if (target == nullptr) {
    return std::nullopt;
  }
  return std::string(target);
}

}  // namespace updater
