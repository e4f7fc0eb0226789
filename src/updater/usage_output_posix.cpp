/*
 * Sends the usage message to standard error and flushes it.
 */
#include <iostream>

#include "usage_output.h"

namespace updater {

void show_usage(const std::string& text) {
  std::cerr << text << std::flush;
}

}  // namespace updater
