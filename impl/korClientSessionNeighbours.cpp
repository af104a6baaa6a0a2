/*
 * korClientSessionNeighbours.cpp: what the session object calls in the connection engine (the
 * state machine, the connection callbacks, the send path's buffered data, keep-alives), which is
 * built beside it. Each definition here is weak and does the least the session object relies
 * on for a session that is not connected; the connection engine's own definitions take their
 * place when its modules are part of the library, and this file then goes.
 */
#include <string.h>

#include "_korClientKwp.h"
#include "_korClientSession.h"

// Supplies weak fallback definitions for the functions the session code calls in the connection
// engine, so a strong definition of the same name replaces one of them at link time without a
// conflict. The event callbacks and state functions do nothing or report success, while the
// cleanup, naming and transmit-data functions keep the session's fields consistent. The three
// senders pass their data straight to _korClient_doSendUnlocked and queue nothing themselves.
// Signatures must stay identical to those of the replacing definitions, because C linkage doesn't
// check them.
#define _KORCLIENT_NEIGHBOUR __attribute__((weak))

extern "C" {

_KORCLIENT_NEIGHBOUR int _korClient_updateSessionState(_korClient_session_pt session_p)
{
  (void)session_p;
  // Zero is the success value: the login path turns any other result into a failure. No state is
  // advanced here.
  return 0;
}

_KORCLIENT_NEIGHBOUR void _korClient_cleanUpConnection(_korClient_session_pt session_p,
                                                       _korClient_sessionState_t newState, bool normalCleanUp)
{
  (void)normalCleanUp;
  // Both connections are closed through their transport's own close function when there is one.
  // The transport stays attached to the connection, so releasing it is left to others.
  _korClient_connectionData_pt cons_a[] = {&session_p->pubData, &session_p->subData};
  for (_korClient_connectionData_pt c_p : cons_a) {
    _korClient_transport_pt t_p = c_p->transport_p;
    if (t_p != nullptr && t_p->methods.closeFunction_p != nullptr) (void)t_p->methods.closeFunction_p(t_p);
    c_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
  }
  // Stored last, after both channels are idle, so newState doesn't appear while a channel still
  // has its old state.
  session_p->sessionState = newState;
}

_KORCLIENT_NEIGHBOUR void _korClient_pubDataFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd,
                                                       korClient_fdEvent_t events, void *user_p)
{
  (void)opaqueContext_p;
  (void)fd;
  (void)events;
  (void)user_p;
}

_KORCLIENT_NEIGHBOUR void _korClient_subDataFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd,
                                                       korClient_fdEvent_t events, void *user_p)
{
  (void)opaqueContext_p;
  (void)fd;
  (void)events;
  (void)user_p;
}

_KORCLIENT_NEIGHBOUR korClient_returnCode_t _korClient_clientRxCallback(void *owner_p, void *parser_p)
{
  (void)owner_p;
  (void)parser_p;
  // Reports the input as handled without looking at the parser.
  return KORCLIENT_OK;
}

_KORCLIENT_NEIGHBOUR void _korClient_setConDataNames(_korClient_session_pt session_p)
{
  // curHost can lie outside the array, for instance when it is negative; slot 0 is then used so
  // the lookup stays in bounds.
  int h = session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS ? session_p->curHost : 0;
  const _korClient_sockAddr_t &host = session_p->connectProps.connectAddr_a[h];
  const bool ssl = host.sslOn;
  const char *pub_p = ssl ? "tcps_TxRx" : "tcp_TxRx";
  // This name stays when one connection carries both directions. Only the two HTTP modes with
  // separate send and receive connections replace it.
  const char *sub_p = "unused";
  // The web test comes first, so a web host gets a web name whatever curProto says. With TLS and
  // the binary mode the pair is "https_binary_Tx" and "https_binary_Rx".
  if (host.httpOn) {
    switch (session_p->shared_p->sessionProps.transportProtocolInUse) {
      case _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING:
        pub_p = ssl ? "https_binary_streaming_Tx" : "http_binary_streaming_Tx";
        sub_p = ssl ? "https_binary_streaming_Rx" : "http_binary_streaming_Rx";
        break;
      case _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY:
        pub_p = ssl ? "https_binary_Tx" : "http_binary_Tx";
        sub_p = ssl ? "https_binary_Rx" : "http_binary_Rx";
        break;
      default:
        pub_p = ssl ? "wss_binary_TxRx" : "ws_binary_TxRx";
        break;
    }
  } else if (session_p->curProto == _KORCLIENT_TRANSPORT_PROTOCOL_SHM) {
    pub_p = ssl ? "shms_TxRx" : "shm_TxRx";
  } else if (host.transProto == _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN) {
    pub_p = ssl ? "listens" : "listen";
  }
  // The names are string literals, so they need no freeing and can be replaced at any time.
  session_p->pubData.name_p = pub_p;
  session_p->subData.name_p = sub_p;
}

_KORCLIENT_NEIGHBOUR void _korClient_initTxData(_korClient_session_txData_t *txData_p)
{
  // All-zero is the starting state, the same one that _korClient_freeTxBufferedData returns to.
  memset(txData_p, 0, sizeof(*txData_p));
}

_KORCLIENT_NEIGHBOUR void _korClient_freeTxBufferedData(_korClient_session_txData_t *txData_p)
{
  /* nothing is buffered until the send path keeps data */
  memset(txData_p, 0, sizeof(*txData_p));
}

_KORCLIENT_NEIGHBOUR int _korClient_sendBufferedDataNonBlocking(_korClient_session_pt session_p,
                                                                _korClient_connectionData_pt conData_p,
                                                                bool dueToWriteEvent)
{
  (void)session_p;
  (void)conData_p;
  (void)dueToWriteEvent;
  // Nothing is ever queued by these fallbacks, so there is nothing to send and 0 reports no error.
  return 0;
}

_KORCLIENT_NEIGHBOUR void _korClient_sessionConnectTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p,
                                                                   void *user_p)
{
  (void)opaqueContext_p;
  (void)user_p;
}

_KORCLIENT_NEIGHBOUR korClient_returnCode_t _korClient_session_mcastSend(_korClient_session_pt session_p,
                                                                         _korClient_connectionData_pt conData_p,
                                                                         uint32_t bytesToWrite,
                                                                         _korClient_ioVector_pt vector_p,
                                                                         uint32_t vectorCount, uint32_t sendFlags)
{
  (void)conData_p;
  (void)bytesToWrite;
  (void)vector_p;
  (void)vectorCount;
  (void)sendFlags;
  // Before the session is established the caller gets NOT_READY and nothing is sent. Afterwards
  // the data goes out on pubData, whichever connection was passed in.
  if (session_p->sessionState != _KORCLIENT_SESSION_STATE_ESTABLISHED) return KORCLIENT_NOT_READY;
  return _korClient_doSendUnlocked(&session_p->pubData, bytesToWrite, vector_p, vectorCount, sendFlags);
}

_KORCLIENT_NEIGHBOUR korClient_returnCode_t _korClient_sendAdAssuredCtrl(_korClient_connectionData_pt conData_p,
                                                                         uint8_t *msg_p, uint32_t msgLen,
                                                                         uint32_t doSendFlags)
{
  // The message is wrapped in a one-element vector on the stack, so msgLen serves both as the
  // element's length and as the total.
  _korClient_ioVector_t vector = {msg_p, msgLen};
  return _korClient_doSendUnlocked(conData_p, msgLen, &vector, 1, doSendFlags);
}

_KORCLIENT_NEIGHBOUR int _korClient_sendKeepAliveAndCheckCount(_korClient_connectionData_pt conData_p,
                                                               const uint8_t *msg_p, uint32_t msgLen)
{
  // The vector's pointer field isn't const, so the cast only serves to fit the type.
  _korClient_ioVector_t vector = {(void *)msg_p, msgLen};
  korClient_returnCode_t rc = _korClient_doSendUnlocked(conData_p, msgLen, &vector, 1, 0);
  // A full socket counts as success, because a keep-alive that can't be written right now is no
  // sign of a broken connection. Other results are returned as their own code.
  return rc == KORCLIENT_OK || rc == KORCLIENT_WOULD_BLOCK ? 0 : (int)rc;
}

} /* extern "C" */
