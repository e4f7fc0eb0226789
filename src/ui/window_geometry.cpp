#include "window_geometry.h"

#include <algorithm>

namespace updater {

WindowOrigin centred_window_origin(int screen_width, int screen_height, int window_width,
                                   int window_height) {
  // Truncating a negative half instead of rounding it down makes no difference: it is clamped.
  return {std::max(0, (screen_width - window_width) / 2),
          std::max(0, (screen_height - window_height) / 2)};
}

}  // namespace updater
