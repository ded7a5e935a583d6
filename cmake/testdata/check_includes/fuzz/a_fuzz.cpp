#include "a/a.h"
#include "a/internal/detail.h"
