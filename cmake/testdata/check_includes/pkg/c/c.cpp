#include "c/c.h"
#include "c/stray.h"
