// The entry function the interpreter calls when a script imports tarvex.
#include <Python.h>

#include "module/failure_exit.h"
#include "module/state.h"
#include "module/statements.h"

namespace tarvex {

ModuleState state;
FailureLocation failure = {kModuleName};

}  // namespace tarvex

extern "C" __attribute__((visibility("default"))) void inittarvex() {
    if (tarvex::initialise() != 0) tarvex::failure_exit();
}
