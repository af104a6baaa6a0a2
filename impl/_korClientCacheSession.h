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

/* The cache requests of all sessions of one shared segment (the segment's cacheRequests). */
typedef struct _korClient_cacheRequestInfo {
  uint32_t numRequests; /* requests in flight */
} _korClient_cacheRequestInfo_t;

struct _korClient_session;
struct _korClient_msg;

extern "C" {

/* Ends every cache request of the session's segment with the sub-code (the connection is lost
 * or the session disconnects). */
void _korClient_session_completeAllCacheRequests(struct _korClient_session *session_p, korClient_subCode_t subCode);
/* Resends the request messages held back by a full connection, now that it is writable. */
void _korClient_session_unBlockCacheIo(struct _korClient_session *session_p);
/* A reply whose correlation id begins "#CRQ" while requests are in flight: 1 when a request
 * took the message. */
int _korClient_cacheSession_handleResponseForCacheRequest(struct _korClient_session *session_p,
                                                          struct _korClient_msg *msg_p);
/* A live message while requests are in flight: 1 when a request took it. */
int _korClient_cacheSession_handleDataForCacheRequest(struct _korClient_session *session_p,
                                                      korClient_opaqueMsg_pt opaqueMsg_p);

} /* extern "C" */

#endif /* _KORCLIENT_CACHESESSION_H */
