/*
 * korClientSubscription.cpp: a session's subscriptions. Until the store exists it keeps the
 * P2P topic the router assigns, which the reply topic is made of.
 */
#include <stdio.h>
#include <string.h>

#include "_korClientFailure.h"
#include "_korClientSubscription.h"

namespace {

/* A topic, the "/_" of the reply topic and its zero. */
constexpr uint32_t kMaxP2PTopic = _KORCLIENT_SESSION_P2P_REPLY_TOPIC_SIZE - 3u;

} /* namespace */

extern "C" int _korClient_subscriptionStorage_setP2PTopic(_korClient_session_pt session_p, const char *p2pTopicBase_p,
                                                          uint32_t topicLength)
{
  /* the reply topic is the base and "/_": a base that leaves no room for them would be cut */
  if (topicLength > kMaxP2PTopic) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
      "P2P base topic '%.*s' of length %u too long for session '%s' in _korClient_subscriptionStorage_setP2PTopic",
      (int)topicLength, p2pTopicBase_p, topicLength, session_p->debugName_a);
    return -1;
  }
  snprintf(session_p->p2pReplyTopic, sizeof(session_p->p2pReplyTopic), "%.*s/_", (int)topicLength, p2pTopicBase_p);
  /* The router's answer to a client-information update ends here: with its inbox topic in
   * place, the update is complete (no inbox subscription needs renewing yet). */
  _korClient_session_clientInfoUpdateDone(session_p);
  return 0;
}
