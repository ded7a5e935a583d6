#include "d/d.h"
#include "d/helper.h"
