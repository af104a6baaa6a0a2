/*
 * _korClientCacheSession.h: the cache-session record (the object behind a cache-session
 * handle, type _CACHE_PTR_TYPE). The cache module grows it with requests and properties.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_CACHESESSION_H
#define _KORCLIENT_CACHESESSION_H

#include "_korClientOS.h"

struct _korClient_msg;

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

struct _korClient_session;
struct _korClient_cacheRequest;
struct _korClient_msg;

/* The cache requests of a session family (the shared segment's cacheRequests). */
typedef struct _korClient_cacheRequestInfo {
  struct _korClient_cacheRequest *cacheFsmList_p; /* every outstanding request, oldest first */
  struct _korClient_cacheRequest *endCacheFsmList_p;
  volatile uint32_t numRequests;                /* request records in existence */
  struct _korClient_cacheRequest **requestHash; /* 1024 buckets, allocated on the first request */
  _korClient_condition_data_t requestCond;      /* CACHE_REQUEST_CREATE; time-out SESSION_WRITE_TIMEOUT_MS */
  struct _korClient_msg *ioBlockedRequestList;  /* request messages not sent yet */
  struct _korClient_msg *endIoBlockedRequestList;
  uint32_t numIoBlockedRequests;
  bool canSendEvent; /* a request met WOULD_BLOCK: raise CAN_SEND once there is room */
} _korClient_cacheRequestInfo_t;

extern "C" {

/* ---- hooks the session engine calls ---- */

/* First step of session destruction (session mutex not held): no completion callback of the
 * session's cache requests runs again. */
void _korClient_session_stubCacheCallbacks(struct _korClient_session *session_p);
/* Session destruction, with the session mutex held: ends and releases every cache request of the
 * session and frees the request table. */
void _korClient_session_clearCacheRequests(struct _korClient_session *session_p);
/* Connection loss and disconnect: ends every cache request of the session (INCOMPLETE with
 * subCode). */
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
