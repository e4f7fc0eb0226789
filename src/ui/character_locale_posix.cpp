/*
 * Takes LC_CTYPE from the environment; a rejected locale or a codeset other than UTF-8 leads to
 * trying C.UTF-8.
 */
#include <langinfo.h>

#include <clocale>
#include <string>

#include "character_locale.h"

namespace updater {

void use_utf8_character_locale() {
  const char* chosen = std::setlocale(LC_CTYPE, "");
  const std::string codeset = chosen != nullptr ? nl_langinfo(CODESET) : "";
  if (codeset != "UTF-8") {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

}  // namespace updater
