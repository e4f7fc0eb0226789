/*
 * Gives the Windows variant a defaulted constructor and destructor, without code of their own.
 */
#include "window_system_start.h"

namespace updater {

WindowSystemStart::WindowSystemStart() = default;

WindowSystemStart::~WindowSystemStart() = default;

}  // namespace updater
