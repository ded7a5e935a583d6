#include "a/internal/detail.h"
#include "t/t.h"
