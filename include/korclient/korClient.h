/*
 * korClient.h: the public C interface of the client library: return codes, sub-codes,
 * opaque handles and shared types, library start-up and cleanup, last error, log,
 * version, contexts, descriptors and timers, sessions, flows and transacted sessions.
 *
 * Plain C (C99 and later) and usable from C++.
 */
#ifndef KORCLIENT_H
#define KORCLIENT_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KORCLIENT_DLL_EXPORT __attribute__((visibility("default")))
#else
#define KORCLIENT_DLL_EXPORT
#endif

/* ==== return codes and sub-codes ==== */

/* ==== opaque handles and shared types ==== */

/* ==== library start-up, cleanup, last error, log and version ==== */

/* ==== contexts, descriptors and timers ==== */

/* ==== string and property utilities ==== */

/* ==== sessions ==== */

/* ==== flows ==== */

/* ==== transacted sessions ==== */

#ifdef __cplusplus
}
#endif

#endif /* KORCLIENT_H */
