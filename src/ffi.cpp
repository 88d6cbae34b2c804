// C entry points of connections and of the shared desk, input routing, clipboard and files.
#include "pontivex.h"

#include "ffi_support.hpp"

// ==== begin: session frames, input events and capability word ====

// ==== end: session frames, input events and capability word ====


// ==== begin: display topology ====

// ==== end: display topology ====


// ==== begin: reconnect lifecycle ====

// ==== end: reconnect lifecycle ====


// ==== begin: scroll and modifier mapping ====

// ==== end: scroll and modifier mapping ====


// ==== begin: desk router and edge tracker ====

// ==== end: desk router and edge tracker ====


// ==== begin: connections, endpoints and connect attempts ====

// ==== end: connections, endpoints and connect attempts ====


// ==== begin: duplex hand-over and desk snapshots ====

// ==== end: duplex hand-over and desk snapshots ====


// ==== begin: display selection and selection gate ====

// ==== end: display selection and selection gate ====


// ==== begin: input router ====

// ==== end: input router ====


// ==== begin: pointer messages and local pointer ====

// ==== end: pointer messages and local pointer ====


// ==== begin: clipboard sync ====

// ==== end: clipboard sync ====


// ==== begin: file transfer ====

// ==== end: file transfer ====

