/*
 * _korClientCacheSession.h: the cache-session record (the object behind a cache-session
 * handle, type _CACHE_PTR_TYPE). The cache module grows it with requests and properties.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_CACHESESSION_H
#define _KORCLIENT_CACHESESSION_H

#include "_korClientOS.h"

#define _KORCLIENT_CACHE_CLUSTERNAME_SIZE 217
#define _KORCLIENT_CACHE_REPLYTOTOPIC_SIZE 251

typedef struct _korClient_cacheSession {
  korClient_opaqueSession_pt opaqueSession_p;            /* the session it belongs to */
  char clustername_a[_KORCLIENT_CACHE_CLUSTERNAME_SIZE]; /* "#P2P/CACHEINST/" + cache name */
  char replyToTopic_a[_KORCLIENT_CACHE_REPLYTOTOPIC_SIZE];
  int32_t maxMsgPerTopic;
  int32_t maxAgePerTopic;
  int32_t requestReplyTimeout_ms;
  bool includeCluster;
  bool includeTimestamps;
  uint32_t maxReplySize;
  bool inSessionDestroy;
  struct _korClient_cacheSession *next_p; /* not used */
  void *applicationData_p;
} _korClient_cacheSession_t, *_korClient_cacheSession_pt;

#endif /* _KORCLIENT_CACHESESSION_H */
