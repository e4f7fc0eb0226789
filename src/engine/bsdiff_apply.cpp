#include "bsdiff_apply.h"
