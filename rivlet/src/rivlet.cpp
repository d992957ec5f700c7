// rivlet is a header library; this unit checks that its headers stand on their own.
#include "rivlet/from_fn.h"
#include "rivlet/stream.h"
