#include "a/a.h"
#include "b/b.h"
#include "d/d.h"
