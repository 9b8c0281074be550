#pragma once

#include "module/state.h"

namespace tarvex {

// Appends an entry for the failure location to the pending exception's traceback.
// Any failure on the way abandons the entry silently.
void add_traceback_entry(const FailureLocation& location);

}  // namespace tarvex
