#pragma once

namespace tarvex {

// The one way out of a failed initialisation: adds the traceback entry for the
// recorded failure location, gives the module up and leaves the exception pending.
void failure_exit();

}  // namespace tarvex
