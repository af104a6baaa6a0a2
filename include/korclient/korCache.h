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

/* Destroys a cache session and clears the caller's handle; its outstanding requests end. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_cacheSession_destroy(korClient_opaqueCacheSession_pt *opaqueCacheSession_p);

/* Cache request flags. Exactly one of the three LIVEDATA flags must be given; a wildcard
 * topic allows only LIVEDATA_FLOWTHRU. */
typedef korClient_uint32_t korClient_cacheRequestFlags_t;
#define KORCLIENT_CACHEREQUEST_FLAGS_NO_SUBSCRIBE                                                                      \
  ((korClient_cacheRequestFlags_t)0x01) /* send at once, without subscribing the topic first */
#define KORCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_FULFILL                                                                  \
  ((korClient_cacheRequestFlags_t)0x02) /* a live message completes the request */
#define KORCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_QUEUE                                                                    \
  ((korClient_cacheRequestFlags_t)0x04) /* live messages wait until the request completes */
#define KORCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_FLOWTHRU                                                                 \
  ((korClient_cacheRequestFlags_t)0x08) /* live messages pass while the request runs */
#define KORCLIENT_CACHEREQUEST_FLAGS_NOWAIT_REPLY                                                                      \
  ((korClient_cacheRequestFlags_t)0x10) /* return IN_PROGRESS; completion comes through the callback */

#ifdef __cplusplus
}
#endif

#endif /* KORCLIENT_CACHE_H */
