// C entry points of the application's documents, the run gate and setup steps.
#include "pontivex.h"

#include "ffi_support.hpp"

// ==== begin: run gate and setup steps ====

// ==== end: run gate and setup steps ====


// ==== begin: application settings and desk arrangement files ====

// ==== end: application settings and desk arrangement files ====
