// The Win32 API as every Windows half of the engine includes it.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX  // keep std::min, std::max and numeric_limits<>::max usable
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
