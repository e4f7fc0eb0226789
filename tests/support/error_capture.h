// Capturing the message of the error a call raises, sorted by kind: the updater's own refusals
// (UpdateApplyError) against platform errors. Anything else fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "base/update_error.h"

namespace test_support {

// The message of the UpdateApplyError that `call` raises.
template <typename Call>
std::string refusal_of(Call call) {
  try {
    call();
  } catch (const updater::UpdateApplyError& error) {
    return error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not an UpdateApplyError: " << error.what();
    return {};
  }
  ADD_FAILURE() << "accepted";
  return {};
}

// The message of the platform error that `call` raises; our own UpdateApplyError does not count.
template <typename Call>
std::string platform_error_of(Call call) {
  try {
    call();
  } catch (const updater::UpdateApplyError& error) {
    ADD_FAILURE() << "an UpdateApplyError, not a platform error: " << error.what();
    return {};
  } catch (const std::exception& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace test_support
