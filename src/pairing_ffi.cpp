// C entry points of discovery and pairing.
#include "pontivex.h"

#include "ffi_support.hpp"

// ==== begin: discovery ====

// ==== end: discovery ====


// ==== begin: pairing ====

// ==== end: pairing ====

