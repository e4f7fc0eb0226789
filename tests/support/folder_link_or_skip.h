// Making a folder link inside a test, which skips itself where the file system cannot make one
// (Wine makes no junctions).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "folder_link.h"

// Makes `link` lead to the folder `target` (test_support::make_folder_link), or skips the test.
#define MAKE_FOLDER_LINK(target, link)                                         \
  do {                                                                         \
    std::string reason;                                                        \
    if (!test_support::make_folder_link((target), (link), reason)) {           \
      GTEST_SKIP() << "this file system cannot make folder links: " << reason; \
    }                                                                          \
  } while (false)
