/*
 * korClientSubscription.cpp: a session's subscription store. Until topic subscriptions are part
 * of the library the store holds its mutex and condition, and the session's peer-to-peer inbox
 * topics: the inbox base topic, the inbox subscription ("/>") and the reply topic ("/_").
 */
#include <stdio.h>
#include <string.h>

#include "_korClientCondition.h"
#include "_korClientSession.h"

extern "C" {

korClient_returnCode_t _korClient_subscriptionStorage_earlyInit(struct _korClient_session *session_p)
{
  _korClient_subscriptionStorage_t &store = session_p->subscriptionStorage;
  memset((void *)&store, 0, sizeof(store));
  store.subscriptionCount = 1;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_subscriptionStorage_initialize(struct _korClient_session *session_p)
{
  _korClient_subscriptionStorage_t &store = session_p->subscriptionStorage;
  if (_korClient_mutexInit(&store.subMutex) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  store.subMutexCreated = true;
  if (_korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_SUBSCRIBE, &store.subCond, session_p, &store.subMutex,
                                    KORCLIENT_LOG_NOTICE) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  store.subCond.timeoutInMs = session_p->shared_p->sessionProps.subConfirmTimeoutMs;
  return KORCLIENT_OK;
}

void _korClient_subscriptionStorage_cleanup(struct _korClient_session *session_p)
{
  _korClient_subscriptionStorage_t &store = session_p->subscriptionStorage;
  if (!store.subMutexCreated) {
    return;
  }
  _korClient_condition_destroyData(&store.subCond);
  _korClient_mutexDestroy(&store.subMutex);
  store.subMutexCreated = false;
}

korClient_returnCode_t _korClient_subscriptionStorage_setP2PTopic(struct _korClient_session *session_p,
                                                                  const char *topic_p, size_t len)
{
  _korClient_subscriptionStorage_t &store = session_p->subscriptionStorage;
  if (len >= sizeof(store.p2pTopicBase)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Peer-to-peer topic of %u characters is longer than %u for session '%s'", (unsigned)len,
                                (unsigned)(sizeof(store.p2pTopicBase) - 1), session_p->debugName_a);
  }
  memcpy(store.p2pTopicBase, topic_p, len);
  store.p2pTopicBase[len] = '\0';
  snprintf(store.p2pTopic, sizeof(store.p2pTopic), "%s/>", store.p2pTopicBase);
  snprintf(session_p->p2pReplyTopic, sizeof(session_p->p2pReplyTopic), "%s/_", store.p2pTopicBase);
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_subscriptionStorage_removeSubsForSession(struct _korClient_session *session_p,
                                                                           bool lastSession)
{
  (void)session_p;
  (void)lastSession;
  return KORCLIENT_OK; /* no peer routing table exists yet */
}

} /* extern "C" */
