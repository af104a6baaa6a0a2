// Fuzzes the guaranteed-control and transaction-control payload reader: the input is one
// payload, read from an allocation of exactly its size. A refused payload leaves the session's
// version and the parser's fields as they were; an accepted one leaves every name terminated
// inside its field and the version it carries (but for client acknowledgements and discarded
// messages).

#include "_korClientKwp.h"
#include "_korClientSession.h"

#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
  if (!ok) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0 || size > 0xFFFFFF) return 0;
  uint8_t *payload = (uint8_t *)malloc(size);
  if (payload == nullptr) return 0;
  memcpy(payload, data, size);
  _korClient_session_t *session = (_korClient_session_t *)calloc(1, sizeof(_korClient_session_t));
  _korClient_kwpParsing_t *parse = (_korClient_kwpParsing_t *)calloc(1, sizeof(_korClient_kwpParsing_t));
  session->connectProps.adCtrlVersion = 77;
  parse->session_p = session;
  parse->parserName_p = "fuzz";
  parse->protocolErrLogLevel = KORCLIENT_LOG_ERROR;
  parse->basicHdrSize = 12;
  parse->msgSize = (uint32_t)size;
  parse->bufSize = (uint32_t)size;
  parse->adFlowId = 0xA5A5A5A5u;
  if (_korClient_parseAdCtlParameters(parse, payload) == KORCLIENT_OK) {
    check(memchr(parse->adTeName_a, '\0', sizeof(parse->adTeName_a)) != nullptr);
    check(memchr(parse->adFlowName_a, '\0', sizeof(parse->adFlowName_a)) != nullptr);
    check(memchr(parse->transactedSessionName_a, '\0', sizeof(parse->transactedSessionName_a)) != nullptr);
    const int version = payload[0] & 0x3F;
    const bool keeps = parse->adCtlMsgType == _KORCLIENT_KWPv2_ADCTL_CLIENTACK_MSG_TYPE ||
                       (parse->internalFlags & _KORCLIENT_PARSE_FLAG_DISCARD) != 0;
    check(session->connectProps.adCtrlVersion == (keeps ? 77 : version));
  } else {
    check(session->connectProps.adCtrlVersion == 77);
    check(parse->adFlowId == 0xA5A5A5A5u);
    check(parse->internalFlags == 0);
  }
  free(parse);
  free(session);
  free(payload);
  return 0;
}
