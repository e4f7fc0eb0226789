#include <cstdlib>

#include "window_system_start.h"

namespace updater {

namespace {

// GDK reads it once, as it starts; a value the user set is left alone.
constexpr const char* GL_SETTING = "GDK_GL";

}  // namespace

WindowSystemStart::WindowSystemStart() {
  if (std::getenv(GL_SETTING) == nullptr) {
    set_here_ = ::setenv(GL_SETTING, "disable", 0) == 0;
  }
}

WindowSystemStart::~WindowSystemStart() {
  if (set_here_) {
    ::unsetenv(GL_SETTING);
  }
}

}  // namespace updater
