// A UTF-8 character-set locale for the calling thread only, for as long as the guard lives.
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

#ifdef _WIN32

class ScopedUtf8ThreadLocale {
 public:
  ScopedUtf8ThreadLocale() {
    // With per-thread locales enabled, setlocale affects this thread alone.
    previous_mode_ = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    previous_ctype_ = current != nullptr ? current : "C";
    if (std::setlocale(LC_CTYPE, ".UTF-8") == nullptr) {
      _configthreadlocale(previous_mode_);
      throw std::runtime_error("cannot select a UTF-8 locale for reading archive member names");
    }
  }
  ~ScopedUtf8ThreadLocale() {
    std::setlocale(LC_CTYPE, previous_ctype_.c_str());
    _configthreadlocale(previous_mode_);
  }
  ScopedUtf8ThreadLocale(const ScopedUtf8ThreadLocale&) = delete;
  ScopedUtf8ThreadLocale& operator=(const ScopedUtf8ThreadLocale&) = delete;

 private:
  int previous_mode_ = 0;
  std::string previous_ctype_;
};

#else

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

#endif

}  // namespace updater
