// Where the first failing step of an initialisation stands.
#pragma once

namespace tarvex {

// The line in the module's script, and the place in the module's own source that
// the traceback entry's optional suffix shows.
struct FailureLocation {
    const char* script_file = nullptr;
    int script_line = 0;
    const char* source_path = nullptr;  // project-relative path of the failing step
    int source_line = 0;
};

}  // namespace tarvex
