// Approval is a plain record; this unit checks that its header stands alone.
#include "talvo/core/approval.h"
