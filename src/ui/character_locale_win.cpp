#include "character_locale.h"

namespace updater {

void use_utf8_character_locale() {}

}  // namespace updater
