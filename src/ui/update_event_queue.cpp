/*
 * Builds the three kinds of event and hands them between threads through a deque whose every
 * access, even the size check, is made under one mutex.
 */
#include "update_event_queue.h"

#include <utility>

namespace updater {

UpdateEvent UpdateEvent::progress(int percent, std::string message) {
  UpdateEvent event;
  event.kind = Kind::progress;
  event.percent = percent;
  event.message = std::move(message);
  return event;
}

UpdateEvent UpdateEvent::success(std::filesystem::path launch_path) {
  UpdateEvent event;
  event.kind = Kind::success;
  event.launch_path = std::move(launch_path);
  return event;
}

UpdateEvent UpdateEvent::error(std::string message) {
  UpdateEvent event;
  event.kind = Kind::error;
  event.message = std::move(message);
  return event;
}

void UpdateEventQueue::put(UpdateEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// The emptiness check and the removal share one lock, so a second reader cannot take the event in
// between.
std::optional<UpdateEvent> UpdateEventQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) {
    return std::nullopt;
  }
  UpdateEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// The count can be out of date as soon as the lock is released.
std::size_t UpdateEventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace updater
