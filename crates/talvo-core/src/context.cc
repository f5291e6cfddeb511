// The context records are plain values; this unit checks that their header stands alone.
#include "talvo/core/context.h"
