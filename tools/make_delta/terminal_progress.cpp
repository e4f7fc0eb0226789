/*
 * Draws build progress as one line on standard error that is overwritten in place. show() drops
 * updates that come too soon after the last drawing and notes that a line is on screen; clear()
 * wipes the line only in that case, and the destructor calls it so that none is left behind.
 */
#include "terminal_progress.h"

#include <cinttypes>

namespace updater::make_delta {

// 1536 gives "1.5 KiB" and 1023 stays "1023 B". The limit on `unit` keeps the index inside the
// table, so larger sizes stay in TiB.
std::string human_size(std::uint64_t bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

TerminalProgress::TerminalProgress(bool enabled) : enabled_(enabled) {}

TerminalProgress::~TerminalProgress() {
  clear();
}

void TerminalProgress::show(const BuildProgress& progress) {
  if (!enabled_) {
    return;
  }
  // A few redraws a second are enough to read, and cost nothing next to the work.
  const auto now = std::chrono::steady_clock::now();
  // The first call, and the first after clear(), draws without waiting.
  if (shown_ && now - last_ < std::chrono::milliseconds(100)) {
    return;
  }
  last_ = now;
  shown_ = true;
  std::string current = progress.current;
  constexpr std::size_t room = 60;
  if (current.size() > room) {
    // Keep the end of the path, cut at a character boundary.
    std::size_t start = current.size() - room;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves forward past them.
    while (start < current.size() && (static_cast<unsigned char>(current[start]) & 0xC0) == 0x80) {
      ++start;
    }
    current = "..." + current.substr(start);
  }
  std::fprintf(stderr, "\r\033[K[%zu/%zu files, %s of %s] %s", progress.files_done,
               progress.files_total, human_size(progress.bytes_done).c_str(),
               human_size(progress.bytes_total).c_str(), current.c_str());
  std::fflush(stderr);
}

void TerminalProgress::clear() {
  if (enabled_ && shown_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
  }
}

}  // namespace updater::make_delta
