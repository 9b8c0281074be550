#pragma once

namespace tarvex {

// Creates the interned, pre-hashed names of the module state. Returns 0 or -1.
int build_names();

}  // namespace tarvex
