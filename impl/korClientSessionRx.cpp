/*
 * korClientSessionRx.cpp: the receive dispatch of a session. Every complete KWP message a
 * connection's stream parser assembles comes here (on the context thread, inside the read of
 * the descriptor callback, without the session mutex) and is handed on by its protocol: data to
 * the topic dispatch, a consumer flow, a waiting requester or a cache request; guaranteed
 * control to flows, the publisher, provisioning or transacted sessions; client-control and
 * subscription answers to the login and reapply steps; a listening session's peer requests to
 * the answers of korClientSessionPeer.cpp.
 *
 * What a handler returns goes back to the parser: anything but KORCLIENT_OK makes the parse fail,
 * and the descriptor callback then fails the connection.
 */
#include <stdio.h>
#include <string.h>

#include "_korClientCacheSession.h"
#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientFlow.h"
#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "_korClientSharedMem.h"
#include "_korClientSubscription.h"
#include "_korClientTransactedSession.h"
#include "korClientSessionPending.h"

namespace {

// Helpers below take their text buffer as a reference to an array of exactly this size, so sizeof
// inside them gives the full 256 bytes and a buffer of another size doesn't compile. The 245 limit
// in buildResponseText is tied to this value and has to change with it.
constexpr size_t kResponseTextSize = 256;
constexpr size_t kSubInfoSize = 2048;

// The properties live in the shared part of the session, so every session with the same shared_p
// reads and changes the same set. The reference is not a copy.
inline _korClient_session_props_t &propsOf(_korClient_session_pt session_p)
{
  return session_p->shared_p->sessionProps;
}

inline const char *connName(const _korClient_connectionData_t *conData_p)
{
  return conData_p->name_p != nullptr ? conData_p->name_p : "";
}

// Cache requests are looked up on this session: the parent when there is one, otherwise the
// session itself. Only one level is followed, so a parent's own parent is not considered.
inline _korClient_session_pt anchorOf(_korClient_session_pt session_p)
{
  return session_p->parent_p != nullptr ? session_p->parent_p : session_p;
}

inline bool isResponse(const _korClient_kwpParsing_t *parser_p)
{
  return (parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_RESPONSE) != 0;
}

// Gives the address entry of the host in use, or null when curHost lies outside 0 to
// _KORCLIENT_MAX_HOSTS - 1. Callers have to test for null before they read the transport protocol
// or the TLS and compression settings.
inline _korClient_sockAddr_t *curHostOf(_korClient_session_pt session_p)
{
  if (session_p->curHost < 0 || session_p->curHost >= _KORCLIENT_MAX_HOSTS) return nullptr;
  return &session_p->connectProps.connectAddr_a[session_p->curHost];
}

// Stops all descriptor events of a connection, as failure paths do before they return an error and
// as the switch to shared memory does for the socket. A connection without a transport, or a
// transport without this method, is left alone, so it can be called at any stage of the login.
void unregisterAll(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p)
{
  _korClient_transport_pt top_p = conData_p->transport_p;
  if (top_p != nullptr && top_p->methods.unregisterFunction_p != nullptr) {
    top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_ALL);
  }
}

/* The response text for events and errors: the router's text, and the topic when the message
 * has one and the text leaves room for it. */
void buildResponseText(char (&text_a)[kResponseTextSize], const _korClient_kwpParsing_t *parser_p)
{
  // The copy ends the text with a zero even when the message is not a response, so the strlen
  // below has a terminated string to measure.
  _korClient_copyResponseText(text_a, parser_p, sizeof(text_a));
  const _korClient_msg_t *msg_p = parser_p->rxMsg;
  const size_t len = strlen(text_a);
  if (msg_p != nullptr && len <= 245) {
    const korClient_bufInfo_t &topic = msg_p->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART];
    if (topic.bufSize != 0 && topic.buf_p != nullptr) {
      // The topic buffer need not end in a zero within bufSize, so strnlen bounds the scan and the
      // precision in the format bounds the print. With a text of 200 characters, 56 bytes are
      // left: 10 go to the lead-in, one to the closing quote and one to the final zero, so a topic
      // of up to 44 characters fits whole and a longer one is cut by snprintf.
      int topicLen = (int)strnlen((const char *)topic.buf_p, topic.bufSize);
      snprintf(text_a + len, sizeof(text_a) - len, " - Topic '%.*s'", topicLen, (const char *)topic.buf_p);
    }
  }
}

/* A refusal of the router: its text (with the topic) built into text_a and stored through the
 * table of errorClass, then logged at NOTICE with logFormat_p, which takes the connection, the
 * session, the response code, the text and the network information. */
void storeRefusal(char (&text_a)[kResponseTextSize], _korClient_error_class_t errorClass,
                  _korClient_session_pt session_p, _korClient_connectionData_pt conData_p,
                  const _korClient_kwpParsing_t *parser_p, const char *logFormat_p)
{
  buildResponseText(text_a, parser_p);
  // The last argument is the subcode to ignore, and -1 names none; smpResponseReceived passes a
  // real one there. The stored subcode becomes the thread's last error, which
  // _korClient_pubAdHandshakeReceived reads right after this call to choose its next step.
  _korClient_error_storeSubCodeAndRouterResponse(errorClass, (int32_t)parser_p->responseCode, text_a, -1);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, logFormat_p, connName(conData_p), session_p->debugName_a,
                     (int)parser_p->responseCode, text_a, _korClient_getNetworkInfoString(session_p));
}

/* A reply whose correlation id begins "#KOR": the waiting requester takes it. True when one did
 * (the message then belongs to the requester). */
bool replyToRequester(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p, bool countAsDirect)
{
  // Only a result of 1 means that a requester took the message. On any other result nothing is
  // counted and appOwnsMessage is left as it was, so the message stays with the parser.
  if (_korClient_session_replyReceived(session_p, parser_p->rxMsg, false) != 1) return false;
  // Marks the change of owner. Without it the parser would still treat the message as its own
  // while the requester is using it.
  parser_p->appOwnsMessage = 1;
  if (countAsDirect) {
    _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_DIRECT_MSGS], 1);
    _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_DIRECT_BYTES],
                       parser_p->basicHdrSize + parser_p->hdrSize + parser_p->msgSize);
  }
  return true;
}

/* An ordinary direct message: counted and handed to the topic dispatch. */
korClient_returnCode_t dispatchOrdinary(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p)
{
  _korClient_msg_pt msg_p = parser_p->rxMsg;
  msg_p->msgInfo.flags &= ~_KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK; /* it reads as a direct message */
  // The byte count is the sum of the three sizes the parser recorded: basic header, header and
  // message. A message with sizes 6, 40 and 1000 adds 1 to the message count and 1046 to the byte
  // count.
  if (parser_p->rxStatsEnabled) {
    _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_DIRECT_MSGS], 1);
    _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_DIRECT_BYTES],
                       parser_p->basicHdrSize + parser_p->hdrSize + parser_p->msgSize);
  }
  // The dispatch gets the address of appOwnsMessage, so it can record for itself that the message
  // changed hands; this function has no result to check and reports success to the parser in every
  // case.
  _korClient_subscriptionStorage_dispatchMessageToSession(parser_p->session_p, msg_p, &parser_p->appOwnsMessage);
  return KORCLIENT_OK;
}

/* The correlation id of a received message, or NULL. */
const char *correlationIdOf(_korClient_msg_pt msg_p)
{
  const char *corrId_p = nullptr;
  // A message without a correlation id makes the getter fail, which may replace the thread's last
  // error. Saving the error first and storing it back afterwards keeps this probe invisible to
  // code that reads the last error later.
  korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  if (korClient_msg_getCorrelationId(msg_p->opaqueMsg_p, &corrId_p) != KORCLIENT_OK) corrId_p = nullptr;
  _korClient_error_storeErrorInfo(&saved);
  return corrId_p;
}

/* Protocols 13 and 16. */
korClient_returnCode_t dataReceived(_korClient_connectionData_pt conData_p, _korClient_kwpParsing_pt parser_p)
{
  _korClient_session_pt session_p = parser_p->session_p;
  _korClient_msg_pt msg_p = parser_p->rxMsg;
  // A response on a data protocol answers something this session published. The publisher that
  // owns the flow id gets it first, and its result decides whether the parse goes on.
  if (isResponse(parser_p)) {
    _korClient_assuredPublisher_pt pub_p = _korClient_getPubFlowById(session_p, parser_p->adFlowId);
    if (pub_p != nullptr) {
      return _korClient_pubFlow_handleResponse(pub_p, parser_p) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
    }
    // No publisher owns the flow, so the refusal can only be reported as a session event. A code
    // of 200, or a response on _KORCLIENT_KWP_PROTOCOL_DATA_RX, is dropped without one. In both
    // cases the connection stays up.
    if (parser_p->protocol == _KORCLIENT_KWP_PROTOCOL_DATA && parser_p->responseCode != 200) {
      char text_a[kResponseTextSize];
      storeRefusal(text_a, _KORCLIENT_ERROR_DATA_CLASS, session_p, conData_p, parser_p,
                   "%s message callback for session '%s': respCode = %d, response string = '%s', %s");
      _korClient_sendSessionEvent(session_p, KORCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR, parser_p->responseCode, text_a,
                                  nullptr);
    }
    return KORCLIENT_OK;
  }
  const uint32_t flags = msg_p->msgInfo.flags;
  // Two kinds of message go to a consumer flow: those flagged guaranteed, and those that carry a
  // publisher id while the session has a cut-through flow. The same publisher id on a session
  // without cut-through doesn't match here, and the message goes on to the reply, cache and topic
  // checks below.
  if ((flags & _KORCLIENT_MSG_FLAG_GUARANTEED) != 0 ||
      ((parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_PUBLISHER_ID) != 0 && session_p->hasCutThrough)) {
    if (parser_p->rxStatsEnabled) {
      const uint32_t bytes = parser_p->basicHdrSize + parser_p->hdrSize + parser_p->msgSize;
      // The delivery mode is a field of several bits, so it is masked out and compared whole.
      // Everything that is not persistent is counted as non-persistent, including a cut-through
      // message that carries no guaranteed flag.
      if ((flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) == _KORCLIENT_MSG_FLAG_PERSISTENT) {
        _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_PERSISTENT_MSGS], 1);
        _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_PERSISTENT_BYTES], bytes);
      } else {
        _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_NONPERSISTENT_MSGS], 1);
        _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_NONPERSISTENT_BYTES], bytes);
      }
    }
    return _korClient_flow_dispatch(parser_p) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
  }
  // The indication is only passed on to the cut-through flows. The message that carries it is not
  // used up and still goes through the steps below.
  if ((flags & _KORCLIENT_MSG_FLAG_DISCARD_INDICATION) != 0 && session_p->hasCutThrough) {
    _korClient_CTPflow_discardIndRx(session_p);
  }
  const bool reply = (flags & _KORCLIENT_MSG_FLAG_REPLY) != 0;
  _korClient_session_pt anchor_p = anchorOf(session_p);
  // While a cache request is outstanding, messages are offered to the cache session before the
  // topic dispatch. Replies are sorted by the first four characters of their correlation id, and
  // other data is offered for the request to hold. The count is in the shared part of the session,
  // so a request made through one session affects all that share it.
  if (session_p->shared_p->cacheRequests.numRequests > 0) {
    if (reply) {
      const char *corrId_p = correlationIdOf(msg_p);
      if (corrId_p != nullptr) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_clientRxCallback correlationId in reply = %s", corrId_p);
        if (strncmp(corrId_p, "#CRQ", 4) == 0) {
          // A reply for a cache request never reaches the topic dispatch, whether or not a request
          // claims it. Ownership moves only on a result of 1; otherwise the parser keeps the
          // message.
          if (_korClient_cacheSession_handleResponseForCacheRequest(anchor_p, msg_p) == 1) parser_p->appOwnsMessage = 1;
          return KORCLIENT_OK;
        }
        if (strncmp(corrId_p, "#KOR", 4) == 0) {
          // The result is not needed: a reply whose requester is no longer waiting ends here as
          // well, and is not delivered as an ordinary message. The parser then still owns it.
          replyToRequester(session_p, parser_p, false);
          return KORCLIENT_OK;
        }
      } else {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_clientRxCallback no correlationId in reply");
      }
      // A reply with no correlation id, or with one that has neither prefix, belongs to the
      // application and is delivered by topic.
      return dispatchOrdinary(session_p, parser_p);
    }
    // A result of 1 means that the cache session kept the message, so it must not be dispatched
    // now as well. With any other result the message is delivered at once.
    if (_korClient_cacheSession_handleDataForCacheRequest(anchor_p, msg_p->opaqueMsg_p) == 1) {
      parser_p->appOwnsMessage = 1;
      return KORCLIENT_OK;
    }
    return dispatchOrdinary(session_p, parser_p);
  }
  // This part is reached only with no cache request outstanding. With noReplyFilter set, replies
  // skip the checks on the correlation id and go to the topic dispatch like other messages, those
  // with the two reserved prefixes included.
  if (reply && !propsOf(session_p).noReplyFilter) {
    const char *corrId_p = correlationIdOf(msg_p);
    // No request is left that this response could belong to, so it is counted under both discard
    // counters and dropped. Handing it on would show the application an answer to a request that
    // has already ended.
    if (corrId_p != nullptr && strncmp(corrId_p, "#CRQ", 4) == 0) {
      _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_CACHEREQUEST_DISCARD_RESPONSE], 1);
      _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_REPLY_MSG_DISCARD], 1);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_clientRxCallback discarding late cache response %s",
                         corrId_p);
      return KORCLIENT_OK;
    }
    if (corrId_p != nullptr && strncmp(corrId_p, "#KOR", 4) == 0) {
      replyToRequester(session_p, parser_p, true);
      return KORCLIENT_OK;
    }
  }
  return dispatchOrdinary(session_p, parser_p);
}

/* The answer to a client-information update that the router refused: the update fails, the
 * connection stays up. */
void clientUpdateRefused(_korClient_session_pt session_p, korClient_session_responseCode_t code, const char *text_p)
{
  /* an update the application is waiting for (or timing) learns of it; any other gets the event */
  if (_korClient_session_clientInfoUpdateRefused(session_p, code, text_p)) return;
  _korClient_sendSessionEvent(session_p, KORCLIENT_SESSION_EVENT_MODIFYPROP_FAIL, code, text_p, nullptr);
}

/* Protocol 9. */
korClient_returnCode_t adCtrlReceived(_korClient_connectionData_pt conData_p, _korClient_kwpParsing_pt parser_p)
{
  _korClient_session_pt session_p = parser_p->session_p;
  // Guaranteed control is sorted first by message type and then, where a type serves several
  // users, by whether it is a response and which optional parameters the parser found. Types not
  // listed go to the consumer flows.
  switch (parser_p->adCtlMsgType) {
    case _KORCLIENT_KWPv2_ADCTL_OPENFLOW_MSG_TYPE:
      // An open-flow message has three meanings. As a request it comes from a peer that wants to
      // publish to this session; as a response with a transacted session id it answers the opening
      // of a transacted flow; any other response is the answer to the session's own publisher
      // handshake.
      if (!isResponse(parser_p)) {
        return _korClient_pubAdHandshakeReqReceived(&session_p->pubData) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
      }
      if ((parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID) != 0) {
        return _korClient_openTransactedFlowResponseReceived(session_p, parser_p) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
      }
      return _korClient_pubAdHandshakeReceived(conData_p);
    case _KORCLIENT_KWPv2_ADCTL_CLIENTACK_MSG_TYPE:
    case _KORCLIENT_KWPv2_ADCTL_CLOSEFLOW_MSG_TYPE:
      // An acknowledgement needs a flow id to find its publisher. One without an id, or with the
      // id of a publisher no longer in the table, returns KORCLIENT_OK, so an acknowledgement that
      // arrives after its publisher was removed doesn't bring the connection down.
      if ((parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_FLOW_ID) != 0) {
        _korClient_assuredPublisher_pt pub_p = _korClient_getPubFlowById(session_p, parser_p->adFlowId);
        if (pub_p != nullptr) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Client ack or CloseFlow (%d)", (int)parser_p->adCtlMsgType);
          return _korClient_pubFlow_handleCtrl(pub_p, parser_p);
        }
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Publisher flowId %u not found for session '%s'.", parser_p->adFlowId,
                           session_p->debugName_a);
      }
      return KORCLIENT_OK;
    case _KORCLIENT_KWPv2_ADCTL_EP_CREATE_TYPE:
    case _KORCLIENT_KWPv2_ADCTL_EP_DELETE_TYPE:
      if (!isResponse(parser_p)) return KORCLIENT_OK;
      // The tag is what ties a provisioning answer to the request that caused it. Without one the
      // answer can't be matched, so the error is logged and stored, but the connection is kept.
      if ((parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_CORRELATION_TAG) == 0) {
        _korClient_logAndStoreSubCodeAndErrorString(
          KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_ERROR,
          "%s callback for session '%s': No correlation tag in provision response, %s", connName(conData_p),
          session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
        return KORCLIENT_OK;
      }
      _korClient_endpointResponseReceived(session_p, parser_p);
      return KORCLIENT_OK;
    case _KORCLIENT_KWPv2_ADCTL_TRANSACTION_CTRL_MSG_TYPE:
      // Transaction control is expected only as an answer, so a request of this type is ignored. A
      // response that the transacted session can't handle fails the parse.
      if (!isResponse(parser_p)) return KORCLIENT_OK;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "calling _korClient_transactionResponseReceived");
      return _korClient_transactionResponseReceived(session_p, parser_p) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
    default:
      return _korClient_flow_rxMsg(session_p, parser_p) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
  }
}

} // namespace

// Copies the router's response text and leaves dest_p terminated whenever it has at least one
// byte. A message that is not a response gives an empty string, so callers can print the result
// without testing the kind of message.
extern "C" void _korClient_copyResponseText(char *dest_p, const _korClient_kwpParsing_t *parser_p, size_t destSize)
{
  if (dest_p == nullptr || destSize == 0) return;
  size_t n = 0;
  if ((parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_RESPONSE) != 0) {
    // Two limits apply in turn. The announced size may be larger than what response_a holds, so it
    // is first cut to that array, and then to the destination less one byte for the zero. A text
    // of 300 bytes that response_a holds whole, copied to 256 bytes, gives n = 255 and the zero at
    // index 255.
    n = parser_p->responseTxtSize < sizeof(parser_p->response_a) ? parser_p->responseTxtSize
                                                                 : sizeof(parser_p->response_a) - 1;
    if (n > destSize - 1) n = destSize - 1;
    memcpy(dest_p, parser_p->response_a, n);
  }
  dest_p[n] = '\0';
}

extern "C" korClient_returnCode_t _korClient_unexpectedProtocolReceived(_korClient_connectionData_pt conData_p,
                                                                        _korClient_kwpParsing_pt parser_p)
{
  _korClient_session_pt session_p = parser_p->session_p;
  // An unexpected answer is an error that goes back to the parser, while an unexpected request is
  // only logged and skipped. The text is built in a local buffer because the response text is
  // copied by size and not assumed to end in a zero.
  if (isResponse(parser_p)) {
    char text_a[kResponseTextSize];
    _korClient_copyResponseText(text_a, parser_p, sizeof(text_a));
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_ERROR,
                                "%s callback for session '%s': unexpected protocol %d; response code = %d, response "
                                "text = '%s', %s",
                                connName(conData_p), session_p->debugName_a, (int)parser_p->protocol,
                                (int)parser_p->responseCode, text_a, _korClient_getNetworkInfoString(session_p));
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "%s callback for session '%s': unexpected protocol %d, %s",
                     connName(conData_p), session_p->debugName_a, (int)parser_p->protocol,
                     _korClient_getNetworkInfoString(session_p));
  return KORCLIENT_OK;
}

// Gives the parser that holds the message now being dispatched. During a dispatch this is
// rxParser_p, which may differ from the connection's own parser: a message read over HTTP is
// handled as pubData's but was assembled elsewhere. Outside a dispatch the connection's own parser
// is returned. Handlers that receive only a connection have to come through here.
extern "C" _korClient_kwpParsing_pt _korClient_session_rxParserOf(_korClient_connectionData_pt conData_p)
{
  _korClient_session_pt session_p = conData_p->parser.session_p;
  if (session_p != nullptr && session_p->rxParser_p != nullptr) return session_p->rxParser_p;
  return &conData_p->parser;
}

namespace {

korClient_returnCode_t dispatch(_korClient_connectionData_pt conData_p, _korClient_kwpParsing_pt parser_p);

} // namespace

extern "C" korClient_returnCode_t _korClient_clientRxCallback(void *conData_v, void *parser_v)
{
  _korClient_kwpParsing_pt parser_p = (_korClient_kwpParsing_pt)parser_v;
  // The earlier value is kept and put back, so a dispatch that runs inside another one leaves the
  // outer message findable when it returns. Dispatching in a separate function gives the many
  // return paths one place where the old value is restored.
  _korClient_session_pt session_p = parser_p->session_p;
  /* the handlers below find the message through _korClient_session_rxParserOf */
  _korClient_kwpParsing_pt outer_p = session_p->rxParser_p;
  session_p->rxParser_p = parser_p;
  korClient_returnCode_t rc = dispatch((_korClient_connectionData_pt)conData_v, parser_p);
  session_p->rxParser_p = outer_p;
  return rc;
}

namespace {

korClient_returnCode_t dispatch(_korClient_connectionData_pt conData_p, _korClient_kwpParsing_pt parser_p)
{
  _korClient_session_pt session_p = parser_p->session_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_clientRxCallback, protocol=%d, response=%d, numCachRequests=%d",
                     (int)parser_p->protocol, (int)isResponse(parser_p),
                     (int)session_p->shared_p->cacheRequests.numRequests);
  switch (parser_p->protocol) {
    case _KORCLIENT_KWP_PROTOCOL_DATA:
    case _KORCLIENT_KWP_PROTOCOL_DATA_RX:
      return dataReceived(conData_p, parser_p);
    case _KORCLIENT_KWP_PROTOCOL_KEEPALIVE:
      // A keepalive is answered only when the other side has the ipc capability and the message is
      // not itself an answer. Answering answers would keep two peers replying to each other
      // without end.
      if (session_p->rtrCapabilities.ipc && !isResponse(parser_p)) {
        const uint8_t *msg_p = nullptr;
        uint32_t length = 0;
        _korClient_returnKeepAliveRespMsg(&msg_p, &length);
        _korClient_ioVector_t vector = {(void *)msg_p, length};
        // The send flag lets the answer go out before the session is up, as a peer may probe
        // during login. A failed send is neither counted nor returned, so the parse carries on.
        if (_korClient_doSendUnlocked(conData_p, length, &vector, 1, _KORCLIENT_SEND_FLAG_WHILE_NOT_UP) ==
            KORCLIENT_OK) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Sent keepalive response on %s(%s)", session_p->debugName_a,
                             connName(conData_p));
          _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_MSGS], 1);
          _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_BYTES], length);
        }
      }
      return KORCLIENT_OK;
    case _KORCLIENT_KWP_PROTOCOL_CLIENTCTRL:
    case _KORCLIENT_KWP_PROTOCOL_SMP:
      // The two handlers receive the connection only and fetch the message through
      // _korClient_session_rxParserOf, which works because _korClient_clientRxCallback has already
      // set rxParser_p.
      return isResponse(parser_p) ? _korClient_handleSubscriptionOrControlResponse(conData_p)
                                  : _korClient_handleSubscriptionOrControlRequest(conData_p);
    case _KORCLIENT_KWP_PROTOCOL_ADCTRL:
      return adCtrlReceived(conData_p, parser_p);
    case _KORCLIENT_KWP_PROTOCOL_TRANSCTRL:
      // Of this protocol only transaction control is known here, and it is treated as it is under
      // the guaranteed-control protocol. Any other message type is handled as an unexpected
      // protocol.
      if (parser_p->adCtlMsgType == _KORCLIENT_KWPv2_ADCTL_TRANSACTION_CTRL_MSG_TYPE) {
        if (!isResponse(parser_p)) return KORCLIENT_OK;
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "calling _korClient_transactionResponseReceived (passthrough)");
        return _korClient_transactionResponseReceived(session_p, parser_p) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
      }
      return _korClient_unexpectedProtocolReceived(conData_p, parser_p);
    default:
      return _korClient_unexpectedProtocolReceived(conData_p, parser_p);
  }
}

} // namespace

extern "C" korClient_returnCode_t _korClient_httpRxCallback(void *conData_v, void *parser_v)
{
  (void)conData_v;
  _korClient_kwpParsing_pt parser_p = (_korClient_kwpParsing_pt)parser_v;
  // The connection passed in is not used. Handlers test and advance the channel state of the
  // connection they are given, and the login, handshake and reapply steps are tracked on pubData,
  // so a message from either HTTP connection has to be presented as pubData's.
  _korClient_session_pt session_p = parser_p->session_p;
  /* dispatched as pubData's, with the message where it was assembled */
  return _korClient_clientRxCallback(&session_p->pubData, parser_p);
}

/* ===================================================================================== */
/* ==== the guaranteed-publisher handshake answer                                     ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_pubAdHandshakeReceived(_korClient_connectionData_pt conData_p)
{
  _korClient_kwpParsing_pt parser_p = _korClient_session_rxParserOf(conData_p);
  _korClient_session_pt session_p = parser_p->session_p;
  _korClient_connectionData_pt pubData_p = &session_p->pubData;
  // The timer is stopped before the state is checked, so any answer ends the wait, even one that
  // is then ignored as extra. A refusal also passes here, so the timeout can't fire on top of the
  // failure handling.
  if (session_p->adConnectTimerId != KORCLIENT_CONTEXT_TIMER_ID_INVALID) {
    korClient_context_stopTimer(session_p->context_p->opaqueContext_p, &session_p->adConnectTimerId);
  }
  if (pubData_p->state != _KORCLIENT_CHANNEL_STATE_PUB_AD_HANDSHAKE) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s' received an extra AD handshake on %s, session state = %s",
                       session_p->debugName_a, connName(conData_p),
                       _korClient_getSessionStateString(session_p->sessionState));
    return KORCLIENT_OK;
  }
  // When the router leaves a value out, the log shows 0 for the last acknowledged id and the
  // largest unsigned value for the window size.
  if (parser_p->responseCode == 200) {
    _KORCLIENT_LOG_SDK(
      KORCLIENT_LOG_INFO, "AD handshake response from router for '%s' on %s, last MsgId Acked = %lld, window size = %u",
      session_p->debugName_a, connName(conData_p),
      (parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_LAST_MSG_ID_ACKED) != 0 ? (long long)parser_p->adLastMsgIdAcked
                                                                               : 0LL,
      (parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_WINDOW_SIZE) != 0 ? parser_p->adWindowSize : (uint32_t)-1);
    // The publisher state machine takes in the answer before the channel state moves on. If it
    // fails, the channel stays in the handshake state and the error goes back to the parser. Only
    // after success does _korClient_updateSessionState see ADD_SUBSCRIPTIONS and carry on with the
    // connection.
    korClient_returnCode_t rc =
      _korClient_pubFlow_handleCtrl(session_p->relPubFsm_p, _korClient_session_rxParserOf(pubData_p));
    if (rc != KORCLIENT_OK) return rc;
    pubData_p->state = _KORCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS;
    return _korClient_updateSessionState(session_p) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
  }
  char text_a[kResponseTextSize];
  storeRefusal(text_a, _KORCLIENT_ERROR_CONTROL_CLASS, session_p, conData_p, parser_p,
               "%s callback for session '%s', login state: respCode = %d, response string = '%s', %s");
  unregisterAll(session_p, pubData_p);
  // Only an unknown flow name goes on to the reconnect policy below; every other refusal simply
  // fails the connection. The subcode read here is the one that storeRefusal has just stored, so
  // no call that changes the last error may come between them.
  if (korClient_getLastErrorInfo()->subCode != KORCLIENT_SUBCODE_UNKNOWN_FLOW_NAME) return KORCLIENT_FAIL;
  // The state machine sees the refusal too, before the policy is applied. Under automatic retry
  // its result is also what this function returns.
  korClient_returnCode_t rc =
    _korClient_pubFlow_handleCtrl(session_p->relPubFsm_p, _korClient_session_rxParserOf(pubData_p));
  switch (propsOf(session_p).gdReconnectFailAction) {
    case _KORCLIENT_GD_RECONNECT_FAIL_ACTION_AUTO_RETRY:
      return rc;
    case _KORCLIENT_GD_RECONNECT_FAIL_ACTION_DISCONNECT: {
      // The clean-up below may overwrite the last error, so a copy is taken now and stored back
      // just before the event. The application then finds the reason for the refusal when it
      // handles the down event.
      korClient_errorInfo_t error = *korClient_getLastErrorInfo();
      _korClient_cleanUpConnection(session_p, _KORCLIENT_SESSION_STATE_DISCONNECT, true);
      _korClient_flow_reset(session_p);
      _korClient_session_completeAllCacheRequests(session_p, KORCLIENT_SUBCODE_UNKNOWN_FLOW_NAME);
      session_p->connectProps.vpnNameInUse_a[0] = '\0';
      // Clears all pending work for the next writable moment, such as a promised can-send event,
      // since the connection it was waiting for is gone.
      session_p->actionsOnWritable = 0;
      {
        // The mutex covers only the change of state. The block ends before the event is sent, so
        // an application callback can call into the session without meeting a lock held here.
        _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
        session_p->sessionState = _KORCLIENT_SESSION_STATE_IDLE;
      }
      _korClient_setSessionDebugName(session_p, propsOf(session_p).vpnName_a);
      _korClient_error_storeErrorInfo(&error);
      _korClient_sendSessionEvent(session_p, KORCLIENT_SESSION_EVENT_DOWN_ERROR, parser_p->responseCode, text_a,
                                  nullptr);
      return KORCLIENT_FAIL;
    }
    default:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "_korClient_pubAdHandshakeReceived saw error on flow with invalid "
                         "_KORCLIENT_GD_RECONNECT_FAIL_ACTION (%d) for in-flight messages. Occurred on session "
                         "'%s', %s",
                         (int)propsOf(session_p).gdReconnectFailAction, session_p->debugName_a,
                         _korClient_getNetworkInfoString(session_p));
      return KORCLIENT_FAIL;
  }
}

/* ===================================================================================== */
/* ==== client-control and subscription answers                                       ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_prepareToSwitchTransports(_korClient_session_pt session_p,
                                                                       bool *changedTrans_p)
{
  *changedTrans_p = false;
  // With no valid current host the protocol becomes the null value, which falls to the default
  // case and is reported as an internal error.
  const _korClient_sockAddr_t *host_p = curHostOf(session_p);
  const _korClient_transportProtocol_t proto =
    host_p != nullptr ? host_p->transProto : _KORCLIENT_TRANSPORT_PROTOCOL_NULL;
  switch (proto) {
    // These connections keep the transport they logged in on, so the function succeeds with
    // *changedTrans_p still false. Only a shared-memory host goes on: it logs in over a socket and
    // moves afterwards.
    case _KORCLIENT_TRANSPORT_PROTOCOL_TCP:
    case _KORCLIENT_TRANSPORT_PROTOCOL_HTTP:
      return KORCLIENT_OK;
    case _KORCLIENT_TRANSPORT_PROTOCOL_SHM:
      break;
    default:
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                  "Unknown transport protocol %d for session '%s'", (int)proto, session_p->debugName_a);
  }
  // The login answer has to name shared memory as well. If the peer offered anything else, the two
  // sides would wait on different transports, so the login fails here.
  if (session_p->peerTransInfo.transProto != _KORCLIENT_TRANSPORT_PROTOCOL_SHM) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_WARNING,
                                "Transport mismatch, requested %s, peer returned %s for session '%s', %s",
                                _korClient_getTransportProtoString(proto),
                                _korClient_getTransportProtoString(session_p->peerTransInfo.transProto),
                                session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
  }
  _korClient_connectionData_pt conData_p = &session_p->pubData;
  // Attaching comes before the socket is given up, because the peer's base name from the login
  // answer may not lead to a usable semaphore. On failure nothing has been switched yet, and the
  // caller unregisters the connection.
  if (_korClient_fifo_attachToPeerSem(session_p, &conData_p->transDataSHM, session_p->peerTransInfo.transBaseName) !=
      KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  unregisterAll(session_p, conData_p);
  session_p->curProto = _KORCLIENT_TRANSPORT_PROTOCOL_SHM;
  // Keeps later code from registering the socket's descriptor again now that data is to flow
  // through shared memory.
  conData_p->transDataSocket.fdRegisterable = false;
  *changedTrans_p = true;
  // This runs inside the read callback of the very socket that is being replaced, so the rest of
  // the change is posted to the context as a delayed command and not done here. A failure to post
  // is returned, and the caller fails the login.
  return _korClient_postSessionFuncCmd(session_p->context_p, session_p->opaqueSession_p,
                                       _korClient_finalizeChangeTransport, _KORCLIENT_CMD_DELAYED,
                                       "_korClient_prepareToSwitchTransports");
}

extern "C" korClient_returnCode_t _korClient_subscriptionListCallback(const char *topic_p,
                                                                      korClient_subscribeFlags_t flags, void *user_p)
{
  // Each topic of the configured list is stored as though the peer had subscribed to it. The
  // outcome comes back in two ways, the return code and the response code, and both have to be
  // good: a code other than 200 turns even a successful return into a failure and ends the login.
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  int32_t code = 200;
  const char *text_p = "OK";
  bool notify = false;
  korClient_returnCode_t rc = _korClient_subscriptionStorage_handlePeerTopicSub(
    session_p, topic_p, (uint32_t)strlen(topic_p), true, flags, &code, &text_p, &notify);
  return code == 200 ? rc : KORCLIENT_FAIL;
}

extern "C" korClient_returnCode_t _korClient_handleSubscriptionAfterLogin(_korClient_connectionData_pt conData_p,
                                                                          _korClient_session_pt session_p)
{
  const char *list_p = propsOf(session_p).nonIpcPeerSubList_p;
  // The list applies only to a session with a parent whose peer lacks the ipc capability. Such a
  // peer's subscriptions are taken from the properties. In every other case there is nothing to
  // do, and success lets the login go on.
  if (session_p->parent_p == nullptr || session_p->rtrCapabilities.ipc || list_p == nullptr) return KORCLIENT_OK;
  korClient_returnCode_t rc = korClient_utils_parseSubscriptionList(
    list_p, _korClient_subscriptionListCallback, session_p, 0, "_korClient_handleSubscriptionOrControlResponse");
  if (rc != KORCLIENT_OK) unregisterAll(session_p, conData_p);
  return rc;
}

/* A router's word alone never takes TLS away: it must answer a request of the application. */
extern "C" korClient_returnCode_t _korClient_session_afterLoginOnTopLayer(_korClient_session_pt session_p,
                                                                          _korClient_connectionData_pt conData_p)
{
  const _korClient_sockAddr_t *host_p = curHostOf(session_p);
  // This step is for TLS hosts. For a host without TLS, or a connection without a transport, it
  // returns success before either the downgrade or the compression below is considered.
  if (host_p == nullptr || !host_p->sslOn || conData_p->transport_p == nullptr) return KORCLIENT_OK;
  const _korClient_session_props_t &props = propsOf(session_p);
  // The downgrade comes before the start of compression, so that compression is set up on the
  // layers that remain. A failed downgrade ends the login, while one that was not requested only
  // logs a warning and leaves TLS in place.
  if (props.sslConnectionDowngrade == _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT) {
    if (props.sslConnectionDowngradeRequested) {
      if (conData_p->transport_p->methods.tCntlFunction_p(conData_p->transport_p, _KORCLIENT_SSL_CMD_DOWNGRADE,
                                                          nullptr) != KORCLIENT_OK) {
        return KORCLIENT_FAIL;
      }
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                         "Session '%s' keeps TLS: the router offered plain text, which the application did not ask "
                         "for, %s",
                         session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
    }
  }
  if (host_p->compressionOn) {
    return conData_p->transport_p->methods.tCntlFunction_p(conData_p->transport_p, _KORCLIENT_COMPRESSION_CMD_START,
                                                           nullptr);
  }
  return KORCLIENT_OK;
}

namespace {

/* A subscription-management answer. */
korClient_returnCode_t smpResponseReceived(_korClient_connectionData_pt conData_p, _korClient_kwpParsing_pt parser_p)
{
  _korClient_session_pt session_p = parser_p->session_p;
  // Subscription answers count in two channel states only. While reapplying after a login they
  // drive the connection on to ESTABLISHED; once established they answer the application's own
  // requests. In any other state they are dropped.
  const bool reapplying = conData_p->state == _KORCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS;
  if (!reapplying && conData_p->state != _KORCLIENT_CHANNEL_STATE_ESTABLISHED) return KORCLIENT_OK;
  char text_a[kResponseTextSize];
  if (parser_p->responseCode != 200) {
    buildResponseText(text_a, parser_p);
  } else {
    _korClient_copyResponseText(text_a, parser_p, sizeof(text_a));
  }
  char topic_a[_KORCLIENT_KWP_MAX_TOPIC_SIZE + 1];
  topic_a[0] = '\0';
  char info_a[kSubInfoSize];
  // The detail text starts as a plain copy of the response, and the topic, flags and addFlag have
  // defaults, so all of them are usable whatever the extraction finds. The message buffers may be
  // absent, in which case a null pointer is passed for them.
  snprintf(info_a, sizeof(info_a), "%s", text_a);
  uint32_t flags = 0;
  uint32_t addFlag = 1;
  _korClient_extractSMPResponseInfo((int32_t)parser_p->responseCode, text_a,
                                    parser_p->rxMsg != nullptr ? parser_p->rxMsg->bufInfo_a : nullptr, topic_a, &flags,
                                    &addFlag, info_a, sizeof(info_a));
  korClient_subCode_t wakeSubCode = KORCLIENT_SUBCODE_OK;
  if (parser_p->responseCode != 200) {
    // Chooses which refusal counts as harmless. On a reapply, a subscription the router already
    // has is the wanted result. Otherwise it depends on ignoreDupSubError: adding one that exists
    // or removing one that is missing. For a refused removal, addFlag is 0 and
    // SUBSCRIPTION_NOT_FOUND is ignored.
    int ignore = -1;
    if (reapplying) {
      ignore = KORCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT;
    } else if (propsOf(session_p).ignoreDupSubError) {
      ignore = addFlag != 0 ? KORCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT : KORCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND;
    }
    const int stored = _korClient_error_storeSubCodeAndRouterResponse(_KORCLIENT_ERROR_WRLP_CLASS,
                                                                      (int32_t)parser_p->responseCode, text_a, ignore);
    korClient_log_level_t level = KORCLIENT_LOG_INFO;
    // A result of 0 leaves wakeSubCode at OK, so the waiting caller sees success and the log entry
    // is only informational. Otherwise the stored subcode is passed on to the waiter.
    if (stored != 0) {
      wakeSubCode = korClient_getLastErrorInfo()->subCode;
      level = KORCLIENT_LOG_NOTICE;
    }
    _KORCLIENT_LOG_SDK(level, "%s callback for session '%s' in channel state %s: %s, %s", connName(conData_p),
                       session_p->debugName_a, reapplying ? "ADD_SUBSCRIPTIONS" : "ESTABLISHED", info_a,
                       _korClient_getNetworkInfoString(session_p));
  }
  int done = 0;
  // Tag 0 stands for an answer that carries no correlation tag; the storage then also has the
  // topic and flags to go by.
  const uint32_t tag =
    (parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_CORRELATION_TAG) != 0 ? parser_p->correlationTag : 0;
  korClient_returnCode_t rc = _korClient_subscriptionStorage_responseReceived(
    session_p, tag, topic_a, flags, wakeSubCode, &done, info_a, "_korClient_handleSubscriptionResponse");
  // A failure here ends the connection. The channel state is left unchanged and the descriptor
  // events are removed before the error goes to the parser.
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                       "_korClient_handleSubscriptionResponse, topic subscribe failure reapplying subscriptions - "
                       "terminating session '%s' '%s' - '%s', %s",
                       session_p->sessionState == _KORCLIENT_SESSION_STATE_CONNECT ? "connection"
                                                                                   : "after client name change",
                       session_p->debugName_a, info_a, _korClient_getNetworkInfoString(session_p));
    unregisterAll(session_p, conData_p);
    return rc;
  }
  // A reapply is sent in portions. Each answer either completes it, which sets ESTABLISHED and
  // then lets the session state follow, or makes room for more subscriptions to be sent. The
  // channel state has to be set first, because _korClient_updateSessionState works from it.
  if (reapplying) {
    if (done != 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s' %s channel established after re-applying %u subscriptions",
                         session_p->debugName_a, connName(conData_p),
                         session_p->subscriptionStorage.reapply.reapplyCount);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s' %s _KORCLIENT_CHANNEL_STATE_ESTABLISHED",
                         session_p->debugName_a, connName(conData_p));
      conData_p->state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
      if (_korClient_updateSessionState(session_p) != 0) rc = KORCLIENT_FAIL;
    } else if (_korClient_doMoreSubscriptionReapply(session_p, conData_p) == -1) {
      rc = KORCLIENT_FAIL;
    }
  }
  // fetch_and clears the can-send bit and returns the flags as they were before, in one atomic
  // step. If another thread sets or clears the bit at the same time, just one of them sees it set,
  // so each promise gives one event. Other pending bits are kept.
  if ((session_p->actionsOnWritable.fetch_and(~_KORCLIENT_SESSION_ON_WRITABLE_CAN_SEND) &
       _KORCLIENT_SESSION_ON_WRITABLE_CAN_SEND) != 0) {
    _korClient_sendSessionEvent(session_p, KORCLIENT_SESSION_EVENT_CAN_SEND, 0, "", nullptr);
  }
  return rc;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_handleSubscriptionOrControlResponse(_korClient_connectionData_pt conData_p)
{
  _korClient_kwpParsing_pt parser_p = _korClient_session_rxParserOf(conData_p);
  _korClient_session_pt session_p = parser_p->session_p;
  if (parser_p->protocol == _KORCLIENT_KWP_PROTOCOL_SMP) return smpResponseReceived(conData_p, parser_p);
  if (parser_p->protocol != _KORCLIENT_KWP_PROTOCOL_CLIENTCTRL) return KORCLIENT_OK;

  if (parser_p->responseCode == 200) {
    // Parsing stores the router's name, its capabilities and the peer's transport in the session.
    // The steps below read them, so it has to come first. It runs for every accepted answer,
    // including one to a client-information update.
    if (_korClient_parseClientCtlReqOrResp(session_p, parser_p, false) != 0) {
      unregisterAll(session_p, conData_p);
      return KORCLIENT_FAIL;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "Router [%s] capabilities: Maximum Direct Message Size [%d] Maximum Guaranteed Message Size "
                       "[%d]",
                       session_p->connectProps.vridName_a, (int)session_p->rtrCapabilities.maxDirectMessageSize,
                       (int)session_p->rtrCapabilities.maxGdMessageSize);
    // Outside the login state the answer belongs to an update, and taking in its contents was all
    // there was to do. Going on would run the login steps a second time on a working connection.
    if (conData_p->state != _KORCLIENT_CHANNEL_STATE_LOGIN) return KORCLIENT_OK;
    bool changedTrans = false;
    if (_korClient_prepareToSwitchTransports(session_p, &changedTrans) != KORCLIENT_OK) {
      unregisterAll(session_p, conData_p);
      return KORCLIENT_FAIL;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s' %s established, changedTrans = %d", session_p->debugName_a,
                       connName(conData_p), (int)changedTrans);
    // The move to shared memory has only been posted, so the channel stays in LOGIN and the TLS,
    // peer-subscription and channel-state steps below are not run on the old socket. The publisher
    // state machine is still told that the login succeeded.
    if (changedTrans) {
      _korClient_pubFlow_handleEvent(session_p->relPubFsm_p, pubEvent_LoginComplete);
      return KORCLIENT_OK;
    }
    if (_korClient_session_afterLoginOnTopLayer(session_p, conData_p) != KORCLIENT_OK) {
      unregisterAll(session_p, conData_p);
      return KORCLIENT_FAIL;
    }
    // This function unregisters the connection itself when it fails, so its error can be returned
    // directly, unlike that of the step before it.
    korClient_returnCode_t rc = _korClient_handleSubscriptionAfterLogin(conData_p, session_p);
    if (rc != KORCLIENT_OK) return rc;
    _korClient_pubFlow_handleEvent(session_p->relPubFsm_p, pubEvent_LoginComplete);
    // The publisher handshake needs both a router that accepts guaranteed messages and a publish
    // window above 0. With a window of 0 the handshake is skipped even on a capable router, and
    // the channel goes straight to its subscriptions.
    if (session_p->rtrCapabilities.publisherGuaranteed && propsOf(session_p).pubWindowSize > 0) {
      conData_p->state = _KORCLIENT_CHANNEL_STATE_PUB_AD_HANDSHAKE;
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s' %s _KORCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS",
                         session_p->debugName_a, connName(conData_p));
      conData_p->state = _KORCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS;
    }
    // The new channel state has an effect only through this call, which works out the next step of
    // the session from it. Setting the state without calling it would leave the login standing
    // still.
    return _korClient_updateSessionState(session_p) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
  }

  /* refused: a login, or a client-information update */
  char text_a[kResponseTextSize];
  storeRefusal(text_a, _KORCLIENT_ERROR_CONTROL_CLASS, session_p, conData_p, parser_p,
               "%s control callback for session '%s': respCode = %d, response string = '%s', %s");
  if (conData_p->state != _KORCLIENT_CHANNEL_STATE_LOGIN) {
    /* A router that refuses a new client name or description leaves the session as it was:
     * the update fails, the connection stays. */
    clientUpdateRefused(session_p, parser_p->responseCode, text_a);
    return KORCLIENT_OK;
  }
  // A refused login can't continue on this connection. Its descriptor events are removed, and the
  // failure returned to the parser ends the connection with the router's reason already stored as
  // the last error.
  unregisterAll(session_p, conData_p);
  return KORCLIENT_FAIL;
}

/* ===================================================================================== */
/* ==== publishers by flow id                                                         ==== */
/* ===================================================================================== */

namespace {

// Only _korClient_addPubFlowById creates the mutex. The other table functions test
// mutexInitialized before they lock and treat a table without a mutex as empty.
void ensureTableMutex(_korClient_pubFlowTable_t *table_p)
{
  /* made with the session record (zeroed) and used from its first entry on */
  if (!table_p->mutexInitialized) {
    _korClient_mutexInit(&table_p->mutex);
    table_p->mutexInitialized = true;
  }
}

} // namespace

extern "C" struct _korClient_assuredPublisher *_korClient_getPubFlowById(_korClient_session_pt session_p,
                                                                         uint32_t flowId)
{
  _korClient_pubFlowTable_t *table_p = &session_p->pubFlowsById;
  // A session that never had a publisher has no mutex to lock, so this test must come before the
  // guard.
  if (!table_p->mutexInitialized || table_p->count == 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "PublisherId not found! pubFlowId:%u", flowId);
    return nullptr;
  }
  // The mutex covers the search, not the later use of the publisher that is returned. The table
  // holds plain pointers and takes no reference on them.
  _KORCLIENT_MUTEX_GUARD(&table_p->mutex);
  for (uint32_t i = 0; i < table_p->count; i++) {
    if (table_p->entries_p[i].flowId == flowId) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "lookup found relFsm: :%p", (void *)table_p->entries_p[i].publisher_p);
      return table_p->entries_p[i].publisher_p;
    }
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "PublisherId not found! pubFlowId:%u", flowId);
  return nullptr;
}

extern "C" korClient_returnCode_t _korClient_addPubFlowById(_korClient_session_pt session_p, uint32_t flowId,
                                                            struct _korClient_assuredPublisher *publisher_p)
{
  _korClient_pubFlowTable_t *table_p = &session_p->pubFlowsById;
  ensureTableMutex(table_p);
  _KORCLIENT_MUTEX_GUARD(&table_p->mutex);
  // Flow ids are unique in the table: adding a known id replaces its publisher in place, so a
  // lookup never has to choose between two entries.
  for (uint32_t i = 0; i < table_p->count; i++) {
    if (table_p->entries_p[i].flowId == flowId) {
      table_p->entries_p[i].publisher_p = publisher_p;
      return KORCLIENT_OK;
    }
  }
  // Capacity starts at 4 and doubles, so the fifth entry grows the table to 8 and the ninth to 16.
  // After a clear, entries_p is null and capacity 0; realloc then acts as a plain allocation and
  // growth starts again at 4.
  if (table_p->count == table_p->capacity) {
    uint32_t capacity = table_p->capacity == 0 ? 4 : table_p->capacity * 2;
    // The result goes into a separate pointer because a failed realloc leaves the old block in
    // place. Table, count and capacity then still agree, and the publishers already entered can be
    // found.
    void *grown_p = realloc(table_p->entries_p, capacity * sizeof(_korClient_pubFlowEntry_t));
    if (grown_p == nullptr) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                  "Could not allocate memory for publisher of flow %u of session '%s'", flowId,
                                  session_p->debugName_a);
    }
    table_p->entries_p = (_korClient_pubFlowEntry_t *)grown_p;
    table_p->capacity = capacity;
  }
  table_p->entries_p[table_p->count++] = {flowId, publisher_p};
  return KORCLIENT_OK;
}

extern "C" void _korClient_removePubFlowById(_korClient_session_pt session_p, uint32_t flowId)
{
  _korClient_pubFlowTable_t *table_p = &session_p->pubFlowsById;
  if (!table_p->mutexInitialized) return;
  _KORCLIENT_MUTEX_GUARD(&table_p->mutex);
  for (uint32_t i = 0; i < table_p->count; i++) {
    if (table_p->entries_p[i].flowId == flowId) {
      // The last entry fills the gap, so nothing has to be shifted, but the order of entries is
      // not kept. Removing index 1 of 3 copies entry 2 to index 1 and leaves a count of 2;
      // removing the last entry copies it onto itself. An id that isn't found changes nothing.
      table_p->entries_p[i] = table_p->entries_p[--table_p->count];
      return;
    }
  }
}

extern "C" void _korClient_clearPubFlowsById(_korClient_session_pt session_p)
{
  _korClient_pubFlowTable_t *table_p = &session_p->pubFlowsById;
  if (!table_p->mutexInitialized) return;
  _KORCLIENT_MUTEX_GUARD(&table_p->mutex);
  // Frees the array of entries only; the publishers it pointed to are not touched. The mutex stays
  // initialised, so the table can be filled again, and the reset count makes later lookups end
  // before they reach the null array.
  free(table_p->entries_p);
  table_p->entries_p = nullptr;
  table_p->count = 0;
  table_p->capacity = 0;
}
