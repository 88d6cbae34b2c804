// C entry points of the identity vault (with its storage callbacks), discovery and pairing.
#include "pontivex.h"

#include "ffi_support.hpp"

// ==== begin: identity vault ====

// ==== end: identity vault ====

// ==== begin: discovery ====

// ==== end: discovery ====

// ==== begin: pairing ====

// ==== end: pairing ====
