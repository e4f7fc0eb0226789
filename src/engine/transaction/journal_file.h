// Reading the journal's bytes. The journal lies in the install directory, where anything may stand
// in its place: it is opened through one handle that never follows a link there and never waits,
// and its type and size are taken from that handle before a byte is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace updater {

enum class JournalFileState {
  absent,       // nothing at its place
  not_regular,  // a link of any kind, a folder, a FIFO, a device
  too_large,    // a regular file of more than the limit, left unread
  read,         // a regular file, read whole
};

struct JournalFile {
  JournalFileState state = JournalFileState::absent;
  std::uint64_t size = 0;  // of a regular file
  std::string text;        // when read
};

// Opens `path` without following a link at it (on Windows any reparse point) and without waiting
// for a FIFO's writer, and reads it whole when the opened handle is a regular file of at most
// `limit` bytes. Raises std::filesystem::filesystem_error with the system's reason when it cannot
// be opened or read. The platform halves: journal_file_posix.cpp and journal_file_win.cpp.
JournalFile read_journal_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace updater
