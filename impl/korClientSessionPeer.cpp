/*
 * korClientSessionPeer.cpp: the requests of a listening session's peers. Each accepted peer
 * has a child session of the listening session whose connection starts in WAIT_FOR_LOGIN; the
 * peer logs in and asks for topics as it would of a router, and this module plays the router's
 * part: it accepts or refuses the login, applies the topic requests to the listening session's
 * source-routing table, tells the application through its peer-subscription hook, and answers
 * the peer.
 *
 * What a peer says is only believed for its own connection. A peer cannot end another peer's
 * session by logging in with its client name (the newer login is refused while the older one
 * is up), and the direct-message limit a peer announces is that peer's own: the listening
 * session's limit never shrinks on a peer's word.
 */
#include <stdio.h>
#include <string.h>

#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientSession.h"
#include "_korClientSubscription.h"
#include "korClientSessionPending.h"

namespace {

// Plays the router towards a peer connected to a listening session.
// _korClient_handleSubscriptionOrControlRequest picks the handler by the protocol of the parsed
// message; the login handler checks the request, settles the transport and sends the login
// response, and the topic handler updates the routing table and may call the application's hook.
// The handlers read the request from the connection's receive parser, and most replies go through
// answer, which echoes the payload. A return of KORCLIENT_OK after a refusal keeps the connection,
// while a refused login returns a failure. Child sessions find shared state such as the hook
// through their parent.
constexpr size_t kAnswerSize = 8192;
// Top bit of a request's first byte: the peer wants a reply even if the type is unknown.
constexpr uint8_t kMustAnswer = 0x80;
// This bit and the next are read from the sixth byte of a topic request, not from its first.
constexpr uint8_t kSmpAnswerRequired = 0x08;
constexpr uint8_t kSmpRxAllDto = 0x10;

inline const char *connName(const _korClient_connectionData_t *conData_p)
{
  // Keeps a null name away from the %s conversions of the log texts.
  return conData_p->name_p != nullptr ? conData_p->name_p : "";
}

inline _korClient_session_pt anchorOf(_korClient_session_pt session_p)
{
  // The parent holds the list of peer sessions and the application's subscription hook; a session
  // without a parent stands for itself.
  return session_p->parent_p != nullptr ? session_p->parent_p : session_p;
}

/* Writes a KWP response of the request's protocol that echoes the request's payload; the
 * write's result never changes what the request handling returns. */
void answer(_korClient_connectionData_pt conData_p, int32_t code, const char *text_p)
{
  _korClient_kwpParsing_pt parser_p = _korClient_session_rxParserOf(conData_p);
  uint8_t buf_a[kAnswerSize];
  uint32_t length = sizeof(buf_a);
  const bool tag = (parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_CORRELATION_TAG) != 0;
  korClient_bufInfo_t payload = {nullptr, 0};
  // This is a view into the received message and not a copy, so the response must be built before
  // that message is released.
  if (parser_p->rxMsg != nullptr) payload = parser_p->rxMsg->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART];
  /* the echo never overruns the answer's buffer */
  const uint32_t room = (uint32_t)kAnswerSize - (_KORCLIENT_KWP_V3_BASIC_HDR_SIZE + 4 + 2 + 4 + 250);
  if (payload.bufSize > room) payload.bufSize = room;
  // A length of 0 means that no response could be built. The peer then gets no answer, and the
  // caller's return value is unaffected.
  if (_korClient_createRespMsg(buf_a, &length, parser_p->protocol, tag ? 1 : 0, parser_p->correlationTag, code, text_p,
                               payload.bufSize != 0 ? &payload : nullptr) == 0) {
    return;
  }
  (void)_korClient_sendSessionEstablishmentMessage(conData_p, buf_a, length);
}

/* A peer's accepted TCP login: the connection goes on over TCP. */
/* A request too short for its fields: logged, stored and answered "400 Parse Error"; the
 * connection stays. */
korClient_returnCode_t refuseRequestSize(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p,
                                         const char *what_p, uint32_t size)
{
  _korClient_logAndStoreSubCodeAndErrorString(
    KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_ERROR,
    "%s callback for session '%s': received invalid %s request size of %u, %s", connName(conData_p),
    session_p->debugName_a, what_p, size, _korClient_getNetworkInfoString(session_p));
  answer(conData_p, 400, "Parse Error");
  // OK on purpose: the fault is in one request, and a failure would be passed on to the caller of
  // the request handler.
  return KORCLIENT_OK;
}

korClient_returnCode_t acceptedOverTcp(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p)
{
  (void)conData_p;
  // A peer that does source routing still has topics to exchange, so its channel goes to
  // ADD_SUBSCRIPTIONS first; other peers are established at once. The state is set before the
  // session update is called.
  conData_p->state = session_p->rtrCapabilities.ipcPeerDoesSrcRouting ? _KORCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS
                                                                      : _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
  return _korClient_updateSessionState(session_p) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
}

/* Another peer of the same listening session already logged in with this client name. */
bool clientNameInUse(_korClient_session_pt session_p)
{
  const char *name_p = session_p->rtrCapabilities.clientName_a;
  // A peer that gave no name can't clash, so several unnamed peers may be connected at the same
  // time.
  if (name_p[0] == '\0') return false;
  _korClient_session_pt anchor_p = anchorOf(session_p);
  // The list of children belongs to all sessions of the listening one, so it is walked under the
  // mutex they share.
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  for (_korClient_session_pt c_p = anchor_p->nextChild_p; c_p != nullptr; c_p = c_p->nextChild_p) {
    // Skips the session that is logging in, which would otherwise match its own name, and sessions
    // that already discard their input.
    if (c_p == session_p || c_p->rxDiscarding) continue;
    // Only peers that are up hold on to their name. One still logging in, or one that has failed,
    // doesn't block the newcomer.
    if (c_p->sessionState != _KORCLIENT_SESSION_STATE_ESTABLISHED &&
        c_p->sessionState != _KORCLIENT_SESSION_STATE_ESTABLISHED_ERROR) {
      continue;
    }
    if (strncmp(c_p->rtrCapabilities.clientName_a, name_p, sizeof(c_p->rtrCapabilities.clientName_a)) == 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "Session '%s' refused: session '%s' of the same listening session uses clientName '%s'",
                         session_p->debugName_a, c_p->debugName_a, name_p);
      return true;
    }
  }
  return false;
}

korClient_returnCode_t clientCtlRequest(_korClient_connectionData_pt conData_p, _korClient_kwpParsing_pt parser_p)
{
  _korClient_session_pt session_p = parser_p->session_p;
  const korClient_bufInfo_t payload = parser_p->rxMsg->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART];
  const uint8_t *p = (const uint8_t *)payload.buf_p;
  // The type is in the second byte, but anything under six bytes is refused before a field is
  // read.
  if (payload.bufSize < 6 || p == nullptr) {
    return refuseRequestSize(session_p, conData_p, "Client Ctl", payload.bufSize);
  }
  const uint8_t type = p[1];
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s received CLIENT CTL message type %d for session '%s'",
                     connName(conData_p), (int)type, session_p->debugName_a);
  const bool tag = (parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_CORRELATION_TAG) != 0;
  // Type 1 is an update and is answered in any channel state. Only type 0, the login, is tied to
  // WAIT_FOR_LOGIN.
  if (type == 1) {
    uint8_t buf_a[kAnswerSize];
    uint32_t length = sizeof(buf_a);
    if (_korClient_createClientUpdateRespMsg(buf_a, &length, session_p, tag ? 1 : 0, parser_p->correlationTag) == 0) {
      return KORCLIENT_FAIL;
    }
    return _korClient_sendSessionEstablishmentMessage(conData_p, buf_a, length);
  }
  if (type != 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "%s callback for session '%s': received unkownn Client Ctl request of %d in channel state '%s'",
                       connName(conData_p), session_p->debugName_a, (int)type,
                       _korClient_getChannelStateString(conData_p->state));
    // An unknown type is answered only if the peer set the top bit of the first byte; either way
    // the connection stays.
    if ((p[0] & kMustAnswer) != 0) answer(conData_p, 400, "Unknown ClientCtrl MsgType");
    return KORCLIENT_OK;
  }
  // A second login on a connection that is already past this state is answered with 400 and
  // changes nothing, so a peer can't swap its name or transport later.
  if (conData_p->state != _KORCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_ERROR,
      "%s callback for session '%s': received unexpected Client Ctl request of %d in channel state '%s', %s",
      connName(conData_p), session_p->debugName_a, (int)type, _korClient_getChannelStateString(conData_p->state),
      _korClient_getNetworkInfoString(session_p));
    answer(conData_p, 400, "Message Not Expected");
    return KORCLIENT_OK;
  }
  // Has to run before the name check, which reads the client name from the session's
  // rtrCapabilities.
  int parsed = _korClient_parseClientCtlReqOrResp(session_p, parser_p, true);
  if (parsed == 0 && clientNameInUse(session_p)) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE, KORCLIENT_LOG_NOTICE,
                                                "Session '%s' login refused: client name '%s' already in use",
                                                session_p->debugName_a, session_p->rtrCapabilities.clientName_a);
    // The state is set before the answer is written, so the login counts as failed even if the
    // answer can't be sent.
    session_p->sessionState = _KORCLIENT_SESSION_STATE_FAILED_NORETRY;
    answer(conData_p, 403, "Client Name Already In Use");
    return KORCLIENT_FAIL;
  }
  if (parsed != 0) {
    session_p->sessionState = _KORCLIENT_SESSION_STATE_FAILED_NORETRY;
    // A parse result of 5 is reported to the peer as 401 Unauthorized, any other failure as 400.
    // The result itself is returned to the caller as the return code.
    answer(conData_p, parsed == 5 ? 401 : 400, parsed == 5 ? "Unauthorized" : "Parse Error");
    return (korClient_returnCode_t)parsed;
  }
  bool shm = false;
  switch (session_p->peerTransInfo.transProto) {
    case _KORCLIENT_TRANSPORT_PROTOCOL_TCP:
    // A peer that names no transport is treated as one that asked for TCP.
    case _KORCLIENT_TRANSPORT_PROTOCOL_NULL:
      break;
    case _KORCLIENT_TRANSPORT_PROTOCOL_SHM:
      /* the rings the peer named are attached only once the peer is known to be a process of
       * this user on this host, and only when this user owns them */
      if (_korClient_session_attachShmRings(session_p) != KORCLIENT_OK) return KORCLIENT_FAIL;
      shm = true;
      break;
    default:
      return _KORCLIENT_FAIL_TEXT(
        KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
        "Unknown transport protocol %d for session '%s' in _korClient_prepareToAdaptTransport",
        (int)session_p->peerTransInfo.transProto, session_p->debugName_a);
  }
  // Stored before the response is built, as the response is made from the session.
  session_p->curProto = shm ? _KORCLIENT_TRANSPORT_PROTOCOL_SHM : _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
  uint8_t buf_a[kAnswerSize];
  uint32_t length = sizeof(buf_a);
  if (_korClient_createClientLoginRespMsg(buf_a, &length, session_p, tag ? 1 : 0, parser_p->correlationTag) == 0 ||
      _korClient_sendSessionEstablishmentMessage(conData_p, buf_a, length) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // The response has already gone out over the old transport at this point. Its events are
  // unregistered and the socket is marked as not registerable, so it isn't watched again before
  // the posted command completes the change. This path returns without setting the channel state.
  if (shm) {
    _korClient_transport_pt top_p = conData_p->transport_p;
    top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
    conData_p->transDataSocket.fdRegisterable = false;
    return _korClient_postSessionFuncCmd(session_p->context_p, session_p->opaqueSession_p,
                                         _korClient_finalizeChangeTransport, _KORCLIENT_CMD_DELAYED,
                                         "_korClient_handleSubscriptionOrControlRequest");
  }
  if (_korClient_session_afterLoginOnTopLayer(session_p, conData_p) != KORCLIENT_OK) return KORCLIENT_FAIL;
  return acceptedOverTcp(session_p, conData_p);
}

korClient_returnCode_t smpRequest(_korClient_connectionData_pt conData_p, _korClient_kwpParsing_pt parser_p)
{
  _korClient_session_pt session_p = parser_p->session_p;
  const korClient_bufInfo_t payload = parser_p->rxMsg->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART];
  const uint8_t *p = (const uint8_t *)payload.buf_p;
  const bool tag = (parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_CORRELATION_TAG) != 0;
  // The low seven bits are the type and the top bit is the answer flag: 0x80 is type 0 with an
  // answer wanted, 0x82 is type 2. An empty payload gives 0 here and is caught by the next test.
  const uint8_t type = payload.bufSize > 0 && p != nullptr ? (uint8_t)(p[0] & 0x7f) : 0;
  // Types 0 and 1 need six bytes of header, at least one topic character and the NUL, hence 8. For
  // other types one byte is enough, since only the first is read.
  if (payload.bufSize == 0 || p == nullptr || (type <= 1 && payload.bufSize < 8)) {
    return refuseRequestSize(session_p, conData_p, "SMP", payload.bufSize);
  }
  if (type > 1) {
    const bool mustAnswer = (p[0] & kMustAnswer) != 0;
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PROTOCOL_ERROR, mustAnswer ? KORCLIENT_LOG_NOTICE : KORCLIENT_LOG_INFO,
      "%s callback for session '%s': received unknown SMP request type %u, %s", connName(conData_p),
      session_p->debugName_a, (unsigned)type, _korClient_getNetworkInfoString(session_p));
    if (mustAnswer) answer(conData_p, 400, "Unknown Parameter");
    return KORCLIENT_OK;
  }
  const bool add = type == 0;
  const uint8_t requestFlags = p[5];
  uint32_t subFlags = 0;
  // The peer's bits are translated into the subscribe flags used locally: request flags of 0x18
  // set both of them.
  if ((requestFlags & kSmpAnswerRequired) != 0) subFlags |= KORCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM;
  if ((requestFlags & kSmpRxAllDto) != 0) subFlags |= KORCLIENT_SUBSCRIBE_FLAGS_RX_ALL_DELIVER_TO_ONE;
  const char *topic_p = (const char *)p + 6;
  int32_t code = 200;
  const char *text_p = "OK";
  bool answerRequired = (requestFlags & kSmpAnswerRequired) != 0;
  // Checked before the topic is used as a string, since the hook and the log would otherwise read
  // past the payload.
  if (p[payload.bufSize - 1] != '\0') {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_ERROR,
      "%s callback for session '%s': received SMP %s request with non-terminated topic, %s", connName(conData_p),
      session_p->debugName_a, add ? "subscribe" : "unsubscribe", _korClient_getNetworkInfoString(session_p));
    code = 400;
    text_p = "Topic Parse Error";
    // The log below prints topic_p with %s, so the unterminated text is replaced by a fixed one.
    topic_p = "not NUL-terminated";
  } else {
    bool notify = false;
    // The length passed leaves out six header bytes and the NUL: a 10-byte payload holding "a/b"
    // gives 10 - 7 = 3.
    _korClient_subscriptionStorage_handlePeerTopicSub(session_p, topic_p, payload.bufSize - 7, add, subFlags, &code,
                                                      &text_p, &notify);
    if (notify) {
      _korClient_session_pt anchor_p = anchorOf(session_p);
      // The hook is registered on the listening session, but it is called with the peer's own
      // session handle, so the application can tell which peer asked.
      const _korClient_storageEventCallback_t &hook = anchor_p->subscriptionStorage.storageEventCallback;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Invoking %ssubcribe event callback, topic %s, flags 0x%x, user ptr '%p' for session '%s'",
                         add ? "" : "un", topic_p, subFlags, hook.user_p, anchor_p->debugName_a);
      if (hook.topicSubCallback_p != nullptr) {
        hook.topicSubCallback_p(session_p->opaqueSession_p, add, topic_p, subFlags, requestFlags, tag,
                                parser_p->correlationTag, hook.user_p);
      }
      // The hook receives the request flags and the correlation tag, which is what it takes to
      // reply, so no OK is sent from here as well.
      answerRequired = false;
    }
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "%s received SMP %s request message%s, topic '%s', flags %u, response code %d, response %s for "
                     "session '%s'",
                     connName(conData_p), add ? "subscribe" : "unsubscribe",
                     (requestFlags & kSmpAnswerRequired) != 0 ? ", response required" : "", topic_p,
                     (unsigned)requestFlags, (int)code, text_p, session_p->debugName_a);
  // A refusal is sent even if the peer didn't ask for an answer or the hook was called; a plain OK
  // goes out only on request.
  if (answerRequired || code != 200) answer(conData_p, code, text_p);
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_handleSubscriptionOrControlRequest(_korClient_connectionData_pt conData_p)
{
  _korClient_kwpParsing_pt parser_p = _korClient_session_rxParserOf(conData_p);
  // Without a received message there is nothing to handle, and this test lets both handlers use
  // rxMsg unchecked.
  if (parser_p->rxMsg == nullptr) return KORCLIENT_OK;
  switch (parser_p->protocol) {
    case _KORCLIENT_KWP_PROTOCOL_CLIENTCTRL:
      return clientCtlRequest(conData_p, parser_p);
    case _KORCLIENT_KWP_PROTOCOL_SMP:
      return smpRequest(conData_p, parser_p);
    default:
      // Messages of other protocols are passed over without an answer and without an error.
      return KORCLIENT_OK;
  }
}
