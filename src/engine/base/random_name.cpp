/*
 * Appends random characters to a prefix and recognises such names by their form alone, so a match
 * does not prove that random_name made it.
 */
#include "base/random_name.h"

#include <chrono>
#include <cstdint>
#include <random>

namespace updater {

std::string random_name(std::string_view prefix) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device entropy;
  // The clock as well, where the system's entropy source is weak.
  std::mt19937_64 random(
      (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string name(prefix);
  for (std::size_t i = 0; i < RANDOM_SUFFIX_LENGTH; ++i) {
    // 36 is the number of characters in digits without its terminating null.
    name += digits[random() % 36];
  }
  return name;
}

bool is_random_name(std::string_view name, std::string_view prefix) {
  // With the exact length settled first, the substr below covers just the suffix.
  if (name.size() != prefix.size() + RANDOM_SUFFIX_LENGTH || !name.starts_with(prefix)) {
    return false;
  }
  for (const char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      return false;
    }
  }
  return true;
}

}  // namespace updater
