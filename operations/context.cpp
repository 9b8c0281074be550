#include "operations/context.h"

namespace tarvex::ops {

Context context;

}  // namespace tarvex::ops
