// The events that the update worker posts to the window, and the queue that carries them.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace updater {

struct UpdateEvent {
  enum class Kind { progress, success, error };

  Kind kind = Kind::progress;
  int percent = 0;                    // progress only
  std::string message;                // progress: what is being done; error: the reason
  std::filesystem::path launch_path;  // success only

  static UpdateEvent progress(int percent, std::string message);
  static UpdateEvent success(std::filesystem::path launch_path);
  static UpdateEvent error(std::string message);
};

// Unbounded, first in first out, safe to use from any thread. `put` never waits for a reader, so
// the worker is never held up by the window; `try_take` never waits for a writer, so the window
// never waits for the worker.
class UpdateEventQueue {
 public:
  void put(UpdateEvent event);
  std::optional<UpdateEvent> try_take();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<UpdateEvent> events_;
};

}  // namespace updater
