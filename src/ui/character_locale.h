// The process's character locale, chosen once on the GUI thread before any worker thread exists.
#pragma once

namespace updater {

// POSIX systems: the package reader needs a character locale that can represent every member
// name; the environment's locale is kept when it already is UTF-8. Windows: nothing to do, names
// are read in UTF-16 there.
void use_utf8_character_locale();

}  // namespace updater
