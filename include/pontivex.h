/*
 * pontivex.h: the C interface of the Korvan core library.
 *
 * Every entry point accepts a null handle, never unwinds into the caller and reports failure only
 * through its result: a null handle, -1, 0 or a small result code. Calls that produce bytes write
 * into a caller buffer of stated capacity and copy only when the whole result fits; text results
 * are NUL-terminated UTF-8 and need one byte more than their length. Predicates answer 0 or 1.
 * Handles are owned by the caller until their free call, which accepts null.
 */
#ifndef PONTIVEX_H
#define PONTIVEX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define PX_API __attribute__((visibility("default")))
#else
#define PX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== begin: session frames, input events and capability word ==== */

/* ==== end: session frames, input events and capability word ==== */


/* ==== begin: display topology ==== */

/* ==== end: display topology ==== */


/* ==== begin: reconnect lifecycle ==== */

/* ==== end: reconnect lifecycle ==== */


/* ==== begin: scroll and modifier mapping ==== */

/* ==== end: scroll and modifier mapping ==== */


/* ==== begin: run gate and setup steps ==== */

/* ==== end: run gate and setup steps ==== */


/* ==== begin: application settings and desk arrangement files ==== */

/* ==== end: application settings and desk arrangement files ==== */


/* ==== begin: desk router and edge tracker ==== */

/* ==== end: desk router and edge tracker ==== */


/* ==== begin: identity vault ==== */

/* ==== end: identity vault ==== */


/* ==== begin: connections, endpoints and connect attempts ==== */

/* ==== end: connections, endpoints and connect attempts ==== */


/* ==== begin: duplex hand-over and desk snapshots ==== */

/* ==== end: duplex hand-over and desk snapshots ==== */


/* ==== begin: display selection and selection gate ==== */

/* ==== end: display selection and selection gate ==== */


/* ==== begin: input router ==== */

/* ==== end: input router ==== */


/* ==== begin: pointer messages and local pointer ==== */

/* ==== end: pointer messages and local pointer ==== */


/* ==== begin: clipboard sync ==== */

/* ==== end: clipboard sync ==== */


/* ==== begin: file transfer ==== */

/* ==== end: file transfer ==== */


/* ==== begin: discovery ==== */

/* ==== end: discovery ==== */


/* ==== begin: pairing ==== */

/* ==== end: pairing ==== */

#ifdef __cplusplus
}
#endif

#endif /* PONTIVEX_H */
