// The storage helpers are templates in the header; this unit checks that it stands alone.
#include "talvo/core/storage.h"
