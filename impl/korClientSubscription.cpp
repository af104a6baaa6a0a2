/*
 * korClientSubscription.cpp: a session's subscription store. Until topic subscriptions are part
 * of the library the store holds its mutex and condition, and the session's peer-to-peer inbox
 * topics (its own, or the one the router assigns at login): the inbox base topic, the inbox
 * subscription ("/>") and the reply topic ("/_").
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
                                                                  const char *topic_p, uint32_t topicLength)
{
  _korClient_subscriptionStorage_t &store = session_p->subscriptionStorage;
  const void *nul_p = memchr(topic_p, '\0', topicLength);
  size_t len = nul_p != nullptr ? (size_t)((const char *)nul_p - topic_p) : topicLength;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "New P2P base topic is '%.*s', old is '%s' for session '%s' in "
                     "_korClient_subscriptionStorage_setP2PTopic",
                     (int)len, topic_p, store.p2pTopicBase, session_p->debugName_a);
  if (len >= 250) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
      "P2P base topic '%.*s' of length %u too long for session '%s' in _korClient_subscriptionStorage_setP2PTopic",
      (int)len, topic_p, (unsigned)len, session_p->debugName_a);
  }
  /* the inbox subscription and the reply topic are the base and two characters */
  if (len + 2 > 250) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "P2P topic of length %u too long for session '%s' in "
                                "_korClient_subscriptionStorage_setP2PTopic",
                                (unsigned)(len + 2), session_p->debugName_a);
  }
  memcpy(store.p2pTopicBase, topic_p, len);
  store.p2pTopicBase[len] = '\0';
  snprintf(store.p2pTopic, sizeof(store.p2pTopic), "%s/>", store.p2pTopicBase);
  snprintf(session_p->p2pReplyTopic, sizeof(session_p->p2pReplyTopic), "%s/_", store.p2pTopicBase);
  /* The router's answer to a client-information update ends here: with its inbox topic in
   * place, the update is complete (no inbox subscription needs renewing yet). */
  _korClient_session_clientInfoUpdateDone(session_p);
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
