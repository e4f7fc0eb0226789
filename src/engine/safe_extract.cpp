#include "safe_extract.h"
