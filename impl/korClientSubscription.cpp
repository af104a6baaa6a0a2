/*
 * korClientSubscription.cpp: a session's subscription store. Until topic subscriptions and
 * their dispatch tables are part of the library the store holds its mutex and condition, and the
 * session's peer-to-peer inbox topics (its own, or the one the router assigns at login): the
 * inbox base topic, the inbox subscription ("/>") and the reply topic ("/_"). The reapply after a
 * connect sends the inbox barrier alone, its confirmation completes the reapply, received
 * messages go to the session's own receive callback, and a listening session's peers take every
 * topic they ask for (nothing is routed to them by topic).
 */
#include <stdio.h>
#include <string.h>

#include "_korClientCondition.h"
#include "_korClientFailure.h"
#include "_korClientMsg.h"
#include "_korClientSession.h"
#include "_korClientSubscription.h"
#include "korClientSessionPending.h"

namespace {

// Capacity of the stack buffer in which a reapply builds its one subscribe message. The builder
// gets it as the starting length and the send then uses the length it leaves.
constexpr size_t kSmpBufferSize = 8192;

/* The session whose store holds the entries and slots: the parent of a child. */
inline _korClient_session_pt anchorOf(_korClient_session_pt session_p)
{
  // One step up is enough only while a parent has no parent of its own. A session without a parent
  // anchors itself, so callers need no separate case for it.
  return session_p->parent_p != nullptr ? session_p->parent_p : session_p;
}

/* The next correlation tag of a store: 24 bits, never 0. */
uint32_t nextTag(_korClient_subscriptionStorage_t *store_p)
{
  // A zeroed store holds 0 here, so its first tag is 1. The function takes no lock, so two threads
  // calling it for one store could get the same tag.
  uint32_t tag = store_p->nextCorrelationTag;
  if (tag == 0 || tag > 0xFFFFFFu) tag = 1;
  // After 0xFFFFFF the next tag is 1, not 0x1000000 or 0. Zero has to stay out of use because
  // lastCorrelationTag uses it for "no confirmation awaited".
  store_p->nextCorrelationTag = tag == 0xFFFFFFu ? 1 : tag + 1;
  return tag;
}

/* The receive information of the older callback form. */
korClient_session_rxCallbackInfo_t rxInfoOf(const _korClient_msg_t *msg_p)
{
  korClient_session_rxCallbackInfo_t info;
  info.msgId = msg_p->msgInfo.msgId;
  info.rcvTimestamp = msg_p->msgInfo.rcvTimestamp;
  // Zero message flags need no translation and leave the result at 0. Otherwise the two masked
  // fields are shifted to their places in the older layout first, and bits 0x1 and 0x2 are then
  // added for a discard indication and a redelivery.
  const uint32_t f = msg_p->msgInfo.flags;
  info.flags = 0;
  if (f != 0) {
    info.flags = ((f & _KORCLIENT_MSG_FLAG_COS_MASK) << 4) | ((f & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) << 2);
    if ((f & _KORCLIENT_MSG_FLAG_DISCARD_INDICATION) != 0) info.flags |= 0x1;
    if ((f & _KORCLIENT_MSG_FLAG_REDELIVERED2) != 0) info.flags |= 0x2;
  }
  return info;
}

} // namespace

// Hands one received message to the application and returns OK whether or not a callback took it.
// The ownership flag is written only when the callback takes the message, so the caller must set
// it to 0 beforehand. With no callback set, the message stays with the caller.
extern "C" korClient_returnCode_t _korClient_subscriptionStorage_dispatchMessageToSession(
  struct _korClient_session *session_p, struct _korClient_msg *msg_p, uint32_t *appOwnsMessage_p)
{
  // Discarding is decided by the session the message arrived on, whereas the callbacks and user
  // data below come from its anchor.
  if (session_p->rxDiscarding) return KORCLIENT_OK;
  _korClient_session_pt owner_p = anchorOf(session_p);
  if (owner_p->rxMsgCallback_p != nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Invoking session '%s' received message callback '%p', user data '%p'",
                       owner_p->debugName_a, (void *)owner_p->rxMsgCallback_p, owner_p->rxCallbackData_p);
    // The callback gets the anchor's handle, so messages of a child are reported under its parent.
    if (owner_p->rxMsgCallback_p(owner_p->opaqueSession_p, msg_p->opaqueMsg_p, owner_p->rxCallbackData_p) ==
        KORCLIENT_CALLBACK_TAKE_MSG) {
      *appOwnsMessage_p = 1;
    }
  } else if (owner_p->rxCallback_p != nullptr) {
    // The message callback wins if both are set. This older form gets a pointer to a local
    // structure, which is valid only during the call, and it has no way to take ownership of the
    // message.
    korClient_session_rxCallbackInfo_t info = rxInfoOf(msg_p);
    owner_p->rxCallback_p(owner_p->opaqueSession_p, msg_p->bufInfo_a, &info, owner_p->rxCallbackData_p);
  }
  return KORCLIENT_OK;
}

// Sends the inbox subscription on this session's connection. OK means it was sent or is already
// awaiting its confirmation, IN_PROGRESS means the socket was full and the call should be
// repeated, and FAIL covers the rest. Completion is reported later by
// _korClient_subscriptionStorage_responseReceived.
extern "C" korClient_returnCode_t _korClient_subscriptionStorage_reapplyNextSubscriptions(
  struct _korClient_session *session_p)
{
  _korClient_subscriptionStorage_t *store_p = &session_p->subscriptionStorage;
  // A repeated call must not send again: a second message would replace the awaited tag, and the
  // confirmation of the first would then be ignored.
  if (store_p->state == WAIT_INBOX_CONFIRM) return KORCLIENT_OK;
  _korClient_session_pt anchor_p = anchorOf(session_p);
  _korClient_subscriptionStorage_t *anchorStore_p = &anchor_p->subscriptionStorage;
  /* No stored topics yet: the barrier follows at once. */
  store_p->state = WAIT_INBOX_CONFIRM;
  // An anchor that is already CONNECTED through another child keeps that state while this child
  // subscribes.
  if (anchorStore_p->state != CONNECTED) anchorStore_p->state = WAIT_INBOX_CONFIRM;
  const char *topic_p = anchorStore_p->p2pTopic;
  uint8_t msg_a[kSmpBufferSize];
  uint32_t length = sizeof(msg_a);
  // Tags come from the anchor's store, so sessions sharing an anchor draw from one sequence. A tag
  // is used up even if the send fails, and a retry takes the next one.
  const uint32_t tag = nextTag(anchorStore_p);
  if (_korClient_createSmpTopicSubscribeMsg(msg_a, &length, session_p, topic_p, (uint32_t)strlen(topic_p), 0, 1, tag,
                                            "_korClient_subscriptionStorage_reapplyNextSubscription") != KORCLIENT_OK) {
    // The state leaves WAIT_INBOX_CONFIRM again on failure, since otherwise the check at the top
    // would turn every retry into an OK that sends nothing.
    store_p->state = SENDING_DIRECT_SUBSCRIPTIONS;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Session '%s' could not build subscription message for '%s' in %s",
                                session_p->debugName_a, topic_p,
                                "_korClient_subscriptionStorage_reapplyNextSubscription");
  }
  _korClient_ioVector_t vector = {msg_a, length};
  korClient_returnCode_t rc = _korClient_doSendUnlocked(&session_p->pubData, length, &vector, 1, 0x02);
  // The tag is recorded only once the message has gone out, so a failed attempt never leaves this
  // session waiting for an answer to it.
  if (rc == KORCLIENT_OK) {
    store_p->reapply.reapplyCount++;
    store_p->reapply.lastCorrelationTag = tag;
    _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_MSGS], 1);
    _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_BYTES], length);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Re-applied subscription '%s', flags 0x%x (%u of %u) for session '%s'",
                       topic_p, 0u, store_p->reapply.reapplyCount, anchorStore_p->subscriptionCount,
                       session_p->debugName_a);
    return KORCLIENT_OK;
  }
  store_p->state = SENDING_DIRECT_SUBSCRIPTIONS;
  // A full socket is not an error: the state was put back just above, so a later call builds and
  // sends the message afresh.
  if (rc == KORCLIENT_WOULD_BLOCK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Socket is full when trying to re-apply subscription for session '%s' in %s",
                       session_p->debugName_a, "_korClient_subscriptionStorage_reapplyNextSubscription");
    return KORCLIENT_IN_PROGRESS;
  }
  return KORCLIENT_FAIL;
}

// Matches a router response to the reapply by its tag alone. A response that does not match
// returns OK with the done flag at 0: with tag 7 awaited, a response tagged 5 changes nothing.
extern "C" korClient_returnCode_t _korClient_subscriptionStorage_responseReceived(
  struct _korClient_session *session_p, uint32_t correlationTag, const char *topic_p, uint32_t flags,
  korClient_subCode_t subCode, int *doneApplyingSub_p, const char *subscriptionInfo_p, const char *name_p)
{
  (void)topic_p;
  (void)flags;
  (void)subscriptionInfo_p;
  (void)name_p;
  *doneApplyingSub_p = 0;
  _korClient_subscriptionStorage_t *store_p = &session_p->subscriptionStorage;
  // Zero is tested first because lastCorrelationTag is 0 when nothing is awaited, and an untagged
  // response would otherwise match it.
  if (correlationTag == 0 || correlationTag != store_p->reapply.lastCorrelationTag) return KORCLIENT_OK;
  // Cleared before the result is examined, so a duplicate of the same response is ignored.
  store_p->reapply.lastCorrelationTag = 0;
  if (subCode != KORCLIENT_SUBCODE_OK) return KORCLIENT_FAIL; /* the P2P inbox was refused */
  store_p->state = CONNECTED;
  // One confirmed child is enough to mark the anchor connected. For a session without a parent
  // this writes the same field again.
  anchorOf(session_p)->subscriptionStorage.state = CONNECTED;
  *doneApplyingSub_p = 1;
  return KORCLIENT_OK;
}

extern "C" void _korClient_subscriptionStorage_updateAllResponses(struct _korClient_session *session_p,
                                                                  int newSessionState)
{
  (void)newSessionState;
  // Forgetting the tag makes a confirmation that arrives late count as unmatched. The store's
  // state is left alone.
  session_p->subscriptionStorage.reapply.lastCorrelationTag = 0;
}

// Accepts every topic, whether added or removed. The response code and text are not written, so
// the caller must preset them. The application is to be notified only if the anchor has a topic
// subscription callback.
extern "C" korClient_returnCode_t _korClient_subscriptionStorage_handlePeerTopicSub(
  struct _korClient_session *session_p, const char *topic_p, uint32_t topicLen, bool add, uint32_t flags,
  int32_t *respCode_p, const char **respText_p, bool *notify_p)
{
  (void)session_p;
  (void)topic_p;
  (void)topicLen;
  (void)add;
  (void)flags;
  (void)respCode_p;
  (void)respText_p;
  *notify_p = anchorOf(session_p)->subscriptionStorage.storageEventCallback.topicSubCallback_p != nullptr;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_subscriptionStorage_lookupTopic(
  struct _korClient_subscriptionStorage_topicDispatch *table_p,
  _korClient_subscriptionStorage_callbackMatches_t *matches_p, const char *topic_p, uint32_t topicLen,
  bool deliverToOne)
{
  (void)table_p;
  (void)topic_p;
  (void)topicLen;
  (void)deliverToOne;
  // The result is reset in full, so a reused structure carries nothing over from an earlier
  // lookup. The table is not read.
  matches_p->numMatches = 0;
  matches_p->defaultCallbackFound = false;
  matches_p->sawFilter = false;
  return KORCLIENT_OK;
}

extern "C" {

korClient_returnCode_t _korClient_subscriptionStorage_earlyInit(struct _korClient_session *session_p)
{
  _korClient_subscriptionStorage_t &store = session_p->subscriptionStorage;
  // This wipes the mutex and condition too, so it must run before
  // _korClient_subscriptionStorage_initialize and never on a store in use.
  memset((void *)&store, 0, sizeof(store));
  // The inbox subscription counts as one, which makes the total in the reapply log line right.
  store.subscriptionCount = 1;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_subscriptionStorage_initialize(struct _korClient_session *session_p)
{
  _korClient_subscriptionStorage_t &store = session_p->subscriptionStorage;
  // The mutex comes first because the condition is set up with its address.
  if (_korClient_mutexInit(&store.subMutex) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // Set as soon as the mutex exists, because cleanup relies on this flag to know whether there is
  // anything to destroy.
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
  // Makes cleanup harmless on a store that was never initialized, and on a second call.
  if (!store.subMutexCreated) {
    return;
  }
  // The condition goes first because it refers to the mutex.
  _korClient_condition_destroyData(&store.subCond);
  _korClient_mutexDestroy(&store.subMutex);
  store.subMutexCreated = false;
}

korClient_returnCode_t _korClient_subscriptionStorage_setP2PTopic(struct _korClient_session *session_p,
                                                                  const char *topic_p, uint32_t topicLength)
{
  _korClient_subscriptionStorage_t &store = session_p->subscriptionStorage;
  // The given length may count a terminator or padding, so the topic ends at the first NUL within
  // it. "abc" followed by NUL with length 4 gives 3, and a topic with no NUL uses its full length.
  // The search never reads past topicLength.
  const void *nul_p = memchr(topic_p, '\0', topicLength);
  size_t len = nul_p != nullptr ? (size_t)((const char *)nul_p - topic_p) : topicLength;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "New P2P base topic is '%.*s', old is '%s' for session '%s' in "
                     "_korClient_subscriptionStorage_setP2PTopic",
                     (int)len, topic_p, store.p2pTopicBase, session_p->debugName_a);
  // Both length checks come before any write, so a rejected topic leaves the old inbox in place.
  if (len >= 250) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
      "P2P base topic '%.*s' of length %u too long for session '%s' in _korClient_subscriptionStorage_setP2PTopic",
      (int)len, topic_p, (unsigned)len, session_p->debugName_a);
  }
  /* the inbox subscription and the reply topic are the base and two characters */
  if (len + 2 > 250) {
    // Of the lengths that pass the first check, only 249 ends here. The longest base accepted is
    // 248, whose derived topics have 250 characters.
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "P2P topic of length %u too long for session '%s' in "
                                "_korClient_subscriptionStorage_setP2PTopic",
                                (unsigned)(len + 2), session_p->debugName_a);
  }
  memcpy(store.p2pTopicBase, topic_p, len);
  store.p2pTopicBase[len] = '\0';
  // Both derived topics are rebuilt whenever the base changes, so they always agree: base "a/b"
  // gives "a/b/>" here and "a/b/_" as the reply topic, which is kept in the session and not in the
  // store.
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
