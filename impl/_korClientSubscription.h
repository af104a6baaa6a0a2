/*
 * _korClientSubscription.h: a session's subscription store, as far as the session object uses
 * it: its mutex and condition, and the session's peer-to-peer inbox topics. The subscription
 * module grows this record with its entries, response slots and dispatch tables.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SUBSCRIPTION_H
#define _KORCLIENT_SUBSCRIPTION_H

#include "_korClientOS.h"

struct _korClient_session;

/* The inbox base topic ("#P2P/<host id>/<client name>") holds at most 248 characters, so that
 * the reply topic (base "/_") and the inbox subscription (base "/>") always fit 250. */
#define _KORCLIENT_SUBSTORE_P2P_TOPIC_SIZE 251
#define _KORCLIENT_SUBSTORE_P2P_TOPIC_BASE_SIZE 249

typedef struct _korClient_subscriptionStorage {
  char p2pTopic[_KORCLIENT_SUBSTORE_P2P_TOPIC_SIZE];          /* the inbox subscription: base "/>" */
  char p2pTopicBase[_KORCLIENT_SUBSTORE_P2P_TOPIC_BASE_SIZE]; /* the inbox base topic */
  bool subMutexCreated;                                       /* subMutex exists */
  _korClient_mutex_t subMutex;                   /* guards the store, the dispatch tables and the flows' tables */
  _korClient_condition_data_t subCond;           /* SESSION_SUBSCRIBE on subMutex */
  uint32_t subscriptionCount;                    /* entries plus the inbox subscription */
  _korClient_threadId_t topicDispatchLockHolder; /* the thread running dispatch callbacks, 0 when none */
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
} /* extern "C" */

#endif /* _KORCLIENT_SUBSCRIPTION_H */
