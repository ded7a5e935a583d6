#include "b/b.h"
#include "a/internal/detail.h"
#include "c/c.h"
#include "d/d.h"
