// The comparison statements: import the libraries, take the two paths, load,
// scale, compare and print.
#pragma once

namespace tarvex {

// Runs every statement in order; stops at the first failure, which has recorded
// its location. Returns 0 or -1.
int run_statements();

}  // namespace tarvex
