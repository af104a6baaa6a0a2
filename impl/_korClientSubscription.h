/*
 * _korClientSubscription.h: a session's subscription store: its mutex and condition, its P2P
 * inbox topics, the reapply of its subscriptions after each connect (with the P2P inbox barrier
 * that closes it), the receive dispatch of direct messages, the source-routing table of a
 * listening session's peers. The subscription module grows this record with topics, response
 * slots and dispatch tables; keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SUBSCRIPTION_H
#define _KORCLIENT_SUBSCRIPTION_H

#include "_korClientOS.h"

struct _korClient_session;
struct _korClient_msg;

/* The store's state within one connection attempt. */
typedef enum _korClinet_subStoreState {
  SENDING_DIRECT_SUBSCRIPTIONS = 0, /* the reapply is sending stored topics */
  WAIT_INBOX_CONFIRM = 1,           /* all sent; the P2P inbox barrier is outstanding */
  CONNECTED = 2                     /* the barrier is confirmed */
} _korClinet_subStoreState_t;

struct _korClient_subscriptionHashEntry;

/* Where the reapply stands. */
typedef struct _korClient_reapplySub {
  uint32_t lastCorrelationTag; /* the outstanding barrier's tag, 0 when none */
  struct _korClient_subscriptionHashEntry *nextEntry_p;
  uint32_t reapplyCount;
} _korClient_reapplySub_t;

/* The inbox base topic ("#P2P/<host id>/<client name>") holds at most 248 characters, so that
 * the reply topic (base "/_") and the inbox subscription (base "/>") always fit 250. */
#define _KORCLIENT_SUBSTORE_P2P_TOPIC_SIZE 251
#define _KORCLIENT_SUBSTORE_P2P_TOPIC_BASE_SIZE 249

/* The application's hook for a listening session's peer subscriptions (see
 * _korClient_handleSubscriptionOrControlRequest). */
typedef void (*_korClient_session_ipcTopicSubCallback_t)(void *opaqueSession_p, bool add, const char *topic_p,
                                                         uint32_t subFlags, uint8_t requestFlags, bool tagPresent,
                                                         uint32_t correlationTag, void *user_p);

typedef struct _korClient_storageEventCallback {
  _korClient_session_ipcTopicSubCallback_t topicSubCallback_p;
  void *user_p;
} _korClient_storageEventCallback_t;

/* A topic dispatch table (receive or source routing). */
struct _korClient_subscriptionStorage_topicDispatch;

/* One entry of a match set's array: the registration's callback (for a source-routing table,
 * the peer session) and its user pointer (for a source-routing table, its flag word). */
typedef struct _korClient_subscriptionStorage_callbackMatch {
  void *callback_p;
  void *user_p;
} _korClient_subscriptionStorage_callbackMatch_t;

typedef struct _korClient_subscriptionStorage {
  _korClinet_subStoreState_t state;
  _korClient_reapplySub_t reapply;
  uint32_t nextCorrelationTag;                                /* wraps from 0xFFFFFF to 1 */
  char p2pTopic[_KORCLIENT_SUBSTORE_P2P_TOPIC_SIZE];          /* the inbox subscription: base "/>" */
  char p2pTopicBase[_KORCLIENT_SUBSTORE_P2P_TOPIC_BASE_SIZE]; /* the inbox base topic */
  bool subMutexCreated;                                       /* subMutex exists */
  _korClient_mutex_t subMutex;                   /* guards the store, the dispatch tables and the flows' tables */
  _korClient_condition_data_t subCond;           /* SESSION_SUBSCRIBE on subMutex */
  uint32_t subscriptionCount;                    /* entries plus the inbox subscription */
  _korClient_threadId_t topicDispatchLockHolder; /* the thread running dispatch callbacks, 0 when none */
  _korClient_storageEventCallback_t storageEventCallback;
  struct _korClient_subscriptionStorage_topicDispatch *srcTopicRouting; /* peers' topics, NULL when none */
  uint32_t srcRoutingStartingIndex;                                     /* round robin over the routing matches */
} _korClient_subscriptionStorage_t;

extern "C" {

/* First step of session creation: an empty store without mutex or condition. */
korClient_returnCode_t _korClient_subscriptionStorage_earlyInit(struct _korClient_session *session_p);
/* Later in creation: the subscription mutex and its condition (time-out SESSION_SUBCONFIRM_TIMEOUT_MS). */
korClient_returnCode_t _korClient_subscriptionStorage_initialize(struct _korClient_session *session_p);
/* Session destruction: releases what the store holds (nothing when its mutex never existed). */
void _korClient_subscriptionStorage_cleanup(struct _korClient_session *session_p);
/* Records the inbox base topic (topicLength characters of topic_p, fewer when a zero comes
 * first), and derives the session's reply topic (base "/_") and the inbox subscription (base
 * "/>"). A base of 250 characters or more, or one whose inbox subscription would pass 250,
 * fails (INTERNAL_ERROR) and changes nothing. Called by session creation and by the login
 * reader with the topic the router assigns. */
korClient_returnCode_t _korClient_subscriptionStorage_setP2PTopic(struct _korClient_session *session_p,
                                                                  const char *topic_p, uint32_t topicLength);
/* Removes a session's registrations from its family's in-process peer routing; lastSession:
 * the family has no other session left. */
korClient_returnCode_t _korClient_subscriptionStorage_removeSubsForSession(struct _korClient_session *session_p,
                                                                           bool lastSession);
/* Hands a received direct message to the receive callbacks of its topic, or to the session's
 * own receive callback; sets *appOwnsMessage_p when a callback kept it. */
korClient_returnCode_t _korClient_subscriptionStorage_dispatchMessageToSession(struct _korClient_session *session_p,
                                                                               struct _korClient_msg *msg_p,
                                                                               uint32_t *appOwnsMessage_p);
/* Sends the next burst of the reapply, ending with the P2P inbox barrier. KORCLIENT_OK: all
 * sent (the barrier awaits its confirmation, or there is nothing to do); KORCLIENT_IN_PROGRESS:
 * the rest follows when the connection is writable; anything else: the connection failed. */
korClient_returnCode_t _korClient_subscriptionStorage_reapplyNextSubscriptions(struct _korClient_session *session_p);
/* One subscription-management answer; *doneApplyingSub_p becomes 1 when it completed the
 * reapply. KORCLIENT_FAIL when the P2P inbox subscription failed (the session then ends). */
korClient_returnCode_t _korClient_subscriptionStorage_responseReceived(
  struct _korClient_session *session_p, uint32_t correlationTag, const char *topic_p, uint32_t flags,
  korClient_subCode_t subCode, int *doneApplyingSub_p, const char *subscriptionInfo_p, const char *name_p);
/* Settles the requests waiting for an answer when the connection is lost (newState is the
 * session's state from then on). */
void _korClient_subscriptionStorage_updateAllResponses(struct _korClient_session *session_p, int newSessionState);
/* A listening session's peer subscribes (add) or unsubscribes a topic: *respCode_p and
 * *respText_p hold the answer (200 "OK" unless refused); *notify_p asks for the application's
 * hook to be called. */
korClient_returnCode_t _korClient_subscriptionStorage_handlePeerTopicSub(struct _korClient_session *session_p,
                                                                         const char *topic_p, uint32_t topicLen,
                                                                         bool add, uint32_t flags, int32_t *respCode_p,
                                                                         const char **respText_p, bool *notify_p);
/* Collects in matches_p the registrations of table_p that the topic matches (a source-routing
 * table: the peer sessions, in callback_p of each match). A NULL table matches nothing. */
korClient_returnCode_t _korClient_subscriptionStorage_lookupTopic(
  struct _korClient_subscriptionStorage_topicDispatch *table_p,
  _korClient_subscriptionStorage_callbackMatches_t *matches_p, const char *topic_p, uint32_t topicLen,
  bool deliverToOne);

} /* extern "C" */

#endif /* _KORCLIENT_SUBSCRIPTION_H */
