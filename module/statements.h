// The steps of initialisation: set-up, the comparison statements (import the
// libraries, take the two paths, load, scale, compare and print) and __test__.
#pragma once

namespace tarvex {

// Runs every step in order; stops at the first failure, which has recorded its
// location. Returns 0 or -1.
int initialise();

}  // namespace tarvex
