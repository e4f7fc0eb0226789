/*
 * Prepares the process before any output, then returns run_make_delta's status.
 */
#include <iostream>

#include "cli.h"
#include "console.h"

int main(int argc, char** argv) {
  using namespace updater::make_delta;
  prepare_process();
  return run_make_delta(utf8_arguments(argc, argv), std::cout, std::cerr, is_terminal(stderr));
}
