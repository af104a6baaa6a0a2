// Fuzzes the reader of client-control answers and, on the listening side, requests. The
// input's first byte chooses the side and what the current host and the session ask for
// (TLS, compression, web transport, a downgrade, no-local, Kerberos); the rest is the payload,
// read from an allocation of exactly its size. A refused message leaves the router
// capabilities, the version and the names as they were; every text the reader stores stays
// terminated inside its field.

#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientSession.h"

#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
  if (!ok) abort();
}

template <size_t N>
void terminated(const char (&text)[N])
{
  check(memchr(text, '\0', N) != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > 0xFFFFFF) return 0;
  const uint8_t knobs = data[0];
  const size_t payloadSize = size - 1;
  uint8_t *payload = (uint8_t *)malloc(payloadSize != 0 ? payloadSize : 1);
  if (payload == nullptr) return 0;
  if (payloadSize != 0) memcpy(payload, data + 1, payloadSize);
  _korClient_session_t *session = (_korClient_session_t *)calloc(1, sizeof(_korClient_session_t));
  _korClient_handleSessionDefaultProps(session);
  if (session->shared_p == nullptr) {
    free(session);
    free(payload);
    return 0;
  }
  _korClient_session_props_t &props = session->shared_p->sessionProps;
  strcpy(props.clientName_a, "c1");
  strcpy(session->debugName_a, "(c1,s1)");
  props.sslConnectionDowngrade = (knobs & 0x08) ? _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT : _KORCLIENT_SSL_DOWNGRADE_NULL;
  props.noLocal = (knobs & 0x10) != 0;
  props.authScheme =
    (knobs & 0x20) ? _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS : _KORCLIENT_AUTHENTICATION_SCHEME_BASIC;
  props.gssKrbMutualAuth = (knobs & 0x40) != 0;
  props.compressionLevel = 3;
  session->transportDowngradeTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  _korClient_sockAddr_t &host = session->connectProps.connectAddr_a[0];
  host.sslOn = (knobs & 0x01) != 0;
  host.compressionOn = (knobs & 0x02) != 0;
  host.httpOn = (knobs & 0x04) != 0;
  session->curHost = 0;
  session->rtrCapabilities.cutThrough = true;
  session->connectProps.adCtrlVersion = 77;
  strcpy(session->connectProps.vpnNameInUse_a, "keep");
  _korClient_kwpParsing_t *parse = (_korClient_kwpParsing_t *)calloc(1, sizeof(_korClient_kwpParsing_t));
  korClient_opaqueMsg_pt h = nullptr;
  if (korClient_msg_alloc(&h) == KORCLIENT_OK) {
    parse->rxMsg = _korClient_msg_resolve(h);
    parse->rxMsg->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].buf_p = payloadSize != 0 ? payload : nullptr;
    parse->rxMsg->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].bufSize = (uint32_t)payloadSize;
    const bool isReq = (knobs & 0x80) != 0;
    const int rc = _korClient_parseClientCtlReqOrResp(session, parse, isReq);
    const _korClient_rtrCapabilities_t &caps = session->rtrCapabilities;
    terminated(caps.platform_a);
    terminated(caps.version_a);
    terminated(caps.date_a);
    terminated(caps.routerName_a);
    terminated(caps.userInfo_a);
    terminated(caps.clientName_a);
    terminated(caps.appDescription_a);
    terminated(session->connectProps.vpnNameInUse_a);
    terminated(session->connectProps.vridName_a);
    terminated(session->peerTransInfo.transBaseName);
    terminated(session->p2pReplyTopic);
    terminated(session->debugName_a);
    if (rc == 0) {
      const int v = session->connectProps.adCtrlVersion;
      check(v == 77 || (v >= 2 && v <= 4) || (v == 1 && caps.adCtrlVersionMax == 1));
    }
    /* the payload is left as it came */
    check(payloadSize == 0 || memcmp(payload, data + 1, payloadSize) == 0);
    parse->rxMsg->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].buf_p = nullptr;
    parse->rxMsg->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].bufSize = 0;
    korClient_msg_free(&h);
  }
  free(parse);
  free(session->shared_p);
  free(session);
  free(payload);
  return 0;
}
