/*
 * korCache.h: cache sessions and cache requests.
 *
 * Plain C (C99 and later) and usable from C++.
 */
#ifndef KORCLIENT_CACHE_H
#define KORCLIENT_CACHE_H

#include "korClient.h"
#include "korClientMsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== cache sessions ==== */

#ifdef __cplusplus
}
#endif

#endif /* KORCLIENT_CACHE_H */
