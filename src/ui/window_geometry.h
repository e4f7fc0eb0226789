// The fixed size of the progress window and where it goes on the screen.
#pragma once

namespace updater {

inline constexpr int WINDOW_WIDTH = 560;
inline constexpr int WINDOW_HEIGHT = 260;

struct WindowOrigin {
  int x = 0;
  int y = 0;
};

// The top-left corner that centres a window of the given size (by default WINDOW_WIDTH x
// WINDOW_HEIGHT) on a screen of the given size; on a screen smaller than the window the corner
// stays at 0 so the title bar stays reachable.
WindowOrigin centred_window_origin(int screen_width, int screen_height,
                                   int window_width = WINDOW_WIDTH,
                                   int window_height = WINDOW_HEIGHT);

}  // namespace updater
