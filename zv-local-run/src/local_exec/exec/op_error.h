// The failure of one exec-channel operation, as the executor names it: the one definition is
// shared with the file operations.
#pragma once

#include "local_exec/op_error.h"
