// How many processor cores this process may run on.
#pragma once

namespace updater {

// The cores that the process's affinity allows (at least 1): a process confined to fewer cores
// than the machine has gains nothing from more threads than it may use.
unsigned usable_cores() noexcept;

}  // namespace updater
