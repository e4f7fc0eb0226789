// A UTF-8 character-set locale for the calling thread only, for as long as the guard lives
// (POSIX systems; Windows has no such locale and needs none).
//
// libarchive converts member names through the current locale's character set, so reading
// non-ASCII names needs a UTF-8 locale. The process-wide locale must not change for that: the GUI
// thread runs at the same time and would see it switch under its feet.
#pragma once

#include <clocale>
#include <stdexcept>
#include <string>

#include <locale.h>

namespace updater {

class ScopedUtf8ThreadLocale {
 public:
  ScopedUtf8ThreadLocale() {
    // Only the character set changes; every other category keeps the process-wide setting.
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      locale_t base = duplocale(LC_GLOBAL_LOCALE);
      if (base == locale_t{}) {
        break;
      }
      locale_ = newlocale(LC_CTYPE_MASK, name, base);
      if (locale_ != locale_t{}) {
        break;
      }
      freelocale(base);  // newlocale consumes `base` only when it succeeds
    }
    if (locale_ == locale_t{}) {
      throw std::runtime_error("cannot select a UTF-8 locale for reading archive member names");
    }
    previous_ = uselocale(locale_);
    if (previous_ == locale_t{}) {
      freelocale(locale_);
      throw std::runtime_error("cannot select a UTF-8 locale for reading archive member names");
    }
  }
  ~ScopedUtf8ThreadLocale() {
    uselocale(previous_);
    freelocale(locale_);
  }
  ScopedUtf8ThreadLocale(const ScopedUtf8ThreadLocale&) = delete;
  ScopedUtf8ThreadLocale& operator=(const ScopedUtf8ThreadLocale&) = delete;

 private:
  locale_t locale_{};
  locale_t previous_{};
};

}  // namespace updater
