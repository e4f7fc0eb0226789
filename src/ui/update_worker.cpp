// The worker thread of the progress window: everything that touches files or processes.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/layout.h"
#include "base/text.h"
#include "files/install_lock.h"
#include "update_phase_log.h"
#include "update_progress_window.h"

namespace updater {

namespace {
constexpr const char* CLEANING_UP = "正在清理更新缓存和旧版本备份…";
}  // namespace

void UpdateProgressWindow::_progress(UpdateEventQueue& events, int percent,
                                     const std::string& message) {
  events.put(UpdateEvent::progress(percent, message));
}

void UpdateProgressWindow::_worker(WorkerContext context) noexcept {
  UpdateEventQueue& events = *context.events;
  const std::filesystem::path install_dir = path_from_utf8(context.args.install_dir);
  // Held until the failure record is written, so that no other run starts in between.
  std::shared_ptr<void> lock;
  std::string failure;
  std::shared_ptr<UpdatePhaseLog> log;
  try {
    // Taken before anything in the install directory is touched, and before the wait, so that a
    // second updater is turned away at once.
    if (context.calls.lock_install) {
      lock = context.calls.lock_install(install_dir);
    }
    log = std::make_shared<UpdatePhaseLog>(context.args);
    // The callback holds the queue itself, not the context, so that an engine call which keeps a
    // copy of it still posts into a live queue.
    const ProgressCallback progress = [queue = context.events, log](int percent,
                                                                    const std::string& message) {
      log->progress(percent);
      _progress(*queue, percent, message);
    };
    const std::filesystem::path package = path_from_utf8(context.args.package);
    // The package's digest reaches the log from the engine, which reads it through the one
    // handle whose type it has checked.
    context.calls.wait_for_parent(context.args.parent_pid, progress);
    if (context.calls.recover_interrupted_update) {
      context.calls.recover_interrupted_update(install_dir, progress);
    }
    std::filesystem::path launch_path =
        context.calls.apply_update(package, install_dir, context.args.current_code, progress);
    _progress(events, 98, CLEANING_UP);
    log->progress(98);
    context.calls.cleanup_successful_update(package, install_dir);
    log->finish("updated; the application is started next: " + utf8_of(launch_path));
    lock.reset();
    events.put(UpdateEvent::success(std::move(launch_path)));
    return;
  } catch (const InstallBusyError& busy) {
    // A run turned away changes nothing: not even the failure record or the log, which belong
    // to the run that holds the lock. Any other failure to lock is reported as every failure is.
    try {
      events.put(UpdateEvent::error(busy.what()));
    } catch (...) {
      // Out of memory; see below.
    }
    return;
  } catch (const std::exception& error) {
    failure = failure_text(error);
  } catch (...) {
    failure = "unknown error (not derived from std::exception)";
  }

  try {
    if (log) {
      log->finish("failed: " + failure);
    }
    // A record that cannot be written must not hide the failure from the window.
    write_failure_record(install_dir, failure);
    events.put(UpdateEvent::error(failure));
  } catch (...) {
    // Only running out of memory gets here; the window then stays in its running state, which is
    // still better than taking the whole process down from a background thread.
  }
}

}  // namespace updater
