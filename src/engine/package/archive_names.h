// Member names and link targets of an archive as UTF-8, whatever form libarchive keeps them in.
#pragma once

#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>

namespace updater {

// Lives for as long as member names are read on the calling thread. On POSIX systems libarchive
// makes the UTF-8 form through the current locale's character set, so this selects a UTF-8
// locale for this thread alone; on Windows names are kept as UTF-16 and it does nothing.
class MemberNameDecoding {
 public:
  MemberNameDecoding();
  ~MemberNameDecoding();
  MemberNameDecoding(const MemberNameDecoding&) = delete;
  MemberNameDecoding& operator=(const MemberNameDecoding&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The member's name as UTF-8; nothing when it cannot be converted.
std::optional<std::string> member_pathname_utf8(archive_entry* entry);

// A link member's target as UTF-8; nothing when the member has none or it cannot be converted.
std::optional<std::string> member_symlink_utf8(archive_entry* entry);

}  // namespace updater
