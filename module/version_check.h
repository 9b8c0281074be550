#pragma once

namespace tarvex {

// Warns when the running interpreter is not the 2.7 the module was built for.
// Returns -1 when the warning was turned into an error.
int check_interpreter_version();

}  // namespace tarvex
