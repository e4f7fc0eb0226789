// What the toolkit's start is spared, because the progress window never draws with it.
#pragma once

namespace updater {

// While it lives (around the toolkit's start on the GUI thread, before the worker exists), the
// window system's start skips what this window does not use. On X11 that is the OpenGL
// probe, which loads the whole OpenGL driver (with a software renderer, its compiler too) to
// choose visuals that a window drawing only with the toolkit's own painter never needs: about a
// fifth of a second. The setting ends with the object, so that the application started after the
// update does not inherit it. Nothing to do on Windows.
class WindowSystemStart {
 public:
  WindowSystemStart();
  ~WindowSystemStart();
  WindowSystemStart(const WindowSystemStart&) = delete;
  WindowSystemStart& operator=(const WindowSystemStart&) = delete;

 private:
  bool set_here_ = false;
};

}  // namespace updater
