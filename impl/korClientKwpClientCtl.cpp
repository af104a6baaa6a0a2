/*
 * korClientKwpClientCtl.cpp: client control (protocol 12): the login request and response,
 * the client update and its response, the user-id text, and the reader of a login or update
 * response (or, on the listening side, a peer's request) that fills the router capabilities.
 *
 * A client-control payload is 0x81, the message type (0 login, 1 update), a 4-byte length
 * counting these 6 bytes, then parameters of one type byte (bit 7 a flag), a 4-byte length
 * counting their 5 header bytes, and the value. Texts go with their terminating zero.
 *
 * The reader checks the whole payload (every parameter's extent, the capability lists inside
 * their parameter, the value sizes, the peer's shared-memory names and the TLS downgrade it
 * asks for) before it changes anything: a refused message leaves the session as it was.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "_korClientBase64.h"
#include "_korClientBytes.h"
#include "_korClientFailure.h"
#include "_korClientGssKrb.h"
#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientOS.h"
#include "_korClientSession.h"
#include "_korClientSubscription.h"

namespace {

constexpr uint8_t kPayloadVersion = 0x81;
constexpr uint8_t kTypeLogin = 0;
constexpr uint8_t kTypeUpdate = 1;
constexpr uint32_t kPayloadHead = 6;
constexpr uint32_t kParamHead = 5;
constexpr uint8_t kFlag = 0x80;

/* Payload parameter types. */
enum : unsigned {
  kPSoftwareVersion = 0,
  kPSoftwareDate = 1,
  kPPlatform = 2,
  kPUserId = 3,
  kPAppDesc = 4,
  kPClientName = 5,
  kPVpnName = 6,
  kPSubscriberPriority = 7,
  kPP2PTopic = 8,
  kPRouterCaps = 9,
  kPVridName = 10,
  kPTransport = 11,
  kPRouterName = 12,
  kPNoLocal = 15,
  kPAuthScheme = 17,
  kPExtendedCaps = 19,
  kPKerberosMarker = 20,
  kPTlsDowngrade = 21,
  kPClientCaps = 23,
  kPKeepAlive = 24
};

/* Header parameters of the login request. */
constexpr uint8_t kHdrUserName = 0x06;
constexpr uint8_t kHdrPassword = 0x07;
constexpr uint8_t kHdrExtendedStream = 0x1F;
/* Extended stream elements (2-byte total length form): first bytes of the element header. */
constexpr uint8_t kElemKerberos_a[2] = {0x60, 0x28};
constexpr uint8_t kElemOAuthIssuer_a[2] = {0xE0, 0x2F};
constexpr uint8_t kElemOidcIdToken_a[2] = {0x60, 0x30};
constexpr uint8_t kElemOAuthAccessToken_a[2] = {0x60, 0x31};
constexpr uint32_t kElemHead = 4;
constexpr uint32_t kElemMaxTotal = 0xFFFFu;

/* Authentication scheme values on the wire. */
constexpr uint8_t kWireSchemeClientCert = 1;
constexpr uint8_t kWireSchemeKerberos = 2;
constexpr uint8_t kWireSchemeTlsPsk = 5;
constexpr uint8_t kWireSchemeOAuth = 10;

/* TLS downgrade values. */
constexpr uint8_t kDowngradePlain = 0;
constexpr uint8_t kDowngradeCompressedPlain = 1;
constexpr uint8_t kDowngradeEncryptedCompression = 2;

/* Transport protocol values of parameter 11. */
constexpr uint8_t kWireTransTcp = 0;
constexpr uint8_t kWireTransShm = 2;
constexpr uint32_t kShmOfferHead = 9;    /* kind, session number, sequence number */
constexpr uint32_t kMaxShmBaseName = 50; /* with its zero */

constexpr uint8_t kClientCaps_a[2] = {0x03, 0xE0};

/* The buffer the login request starts in. */
constexpr size_t kLoginInitialSize = 10240;
/* The user id goes with at most this many characters. */
constexpr uint32_t kMaxUserId = 254;
/* The P2P topic a listening session gives its peer. */
constexpr size_t kPeerTopicSize = 249;
/* The largest direct message a listening session accepts from a peer. */
constexpr uint32_t kListenerMaxDirectMessage = 67108864u;

/* Limits of what the reader takes from a peer. */
constexpr uint32_t kMaxP2PTopicValue = 251; /* with its zero */
constexpr uint32_t kMaxVridValue = 67;      /* with its zero */
constexpr size_t kVridChars = 66;

constexpr char kSdkMarker[] = "SDK";

inline const char *sessionName(const _korClient_session_t *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

inline const _korClient_sockAddr_t *currentHost(const _korClient_session_t *session_p)
{
  if (session_p->curHost < 0 || session_p->curHost >= (int)_KORCLIENT_MAX_HOSTS) return nullptr;
  return &session_p->connectProps.connectAddr_a[session_p->curHost];
}

/*
 * A byte buffer that grows (or, over a caller's buffer, refuses to grow). A failed write
 * sticks: the builder tests ok() where it has a text for the failure. A login's buffer holds
 * its credentials, so every block of its own that it lets go (outgrown, or the whole buffer of
 * a login not built) is wiped first; the one it hands out is the caller's to wipe.
 */
class CtlBuf {
public:
  explicit CtlBuf(size_t initial) : data_p_((uint8_t *)malloc(initial)), cap_(initial), owned_(true)
  {
    if (data_p_ == nullptr) {
      cap_ = 0;
      ok_ = false;
    }
  }
  CtlBuf(uint8_t *fixed_p, size_t capacity) : data_p_(fixed_p), cap_(capacity), owned_(false) {}
  ~CtlBuf()
  {
    if (owned_) wipeAndFree(data_p_, cap_);
  }
  CtlBuf(const CtlBuf &) = delete;
  CtlBuf &operator=(const CtlBuf &) = delete;

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  size_t size() const { return size_; }
  /* Gives back the last n bytes written. */
  void drop(size_t n) { size_ -= n < size_ ? n : size_; }
  uint8_t *data() { return data_p_; }
  uint8_t *release()
  {
    uint8_t *p_p = data_p_;
    data_p_ = nullptr;
    return p_p;
  }

  /* Room for n more bytes at the end; NULL (and the failure) when it cannot be had. */
  uint8_t *grow(size_t n)
  {
    if (!ok_) return nullptr;
    if (n > cap_ - size_) {
      if (!owned_ || n > SIZE_MAX / 2 - size_) return failed();
      size_t cap = cap_ != 0 ? cap_ : 64;
      while (cap - size_ < n) cap *= 2;
      /* not realloc: the block left behind would keep the bytes written so far */
      uint8_t *p_p = (uint8_t *)malloc(cap);
      if (p_p == nullptr) return failed();
      if (size_ != 0) memcpy(p_p, data_p_, size_);
      wipeAndFree(data_p_, cap_);
      data_p_ = p_p;
      cap_ = cap;
    }
    uint8_t *at_p = data_p_ + size_;
    size_ += n;
    return at_p;
  }
  void u8(uint8_t v)
  {
    if (uint8_t *p_p = grow(1)) *p_p = v;
  }
  void be16(uint16_t v)
  {
    if (uint8_t *p_p = grow(2)) _korClient_storeBe16(p_p, v);
  }
  void be32(uint32_t v)
  {
    if (uint8_t *p_p = grow(4)) _korClient_storeBe32(p_p, v);
  }
  void bytes(const void *src_p, size_t n)
  {
    uint8_t *p_p = grow(n);
    if (p_p != nullptr && n != 0) memcpy(p_p, src_p, n);
  }

  /* A payload parameter: type byte, 4-byte total, value. */
  void param(uint8_t typeByte, const void *value_p, size_t n)
  {
    if (n > UINT32_MAX - kParamHead) {
      failed();
      return;
    }
    u8(typeByte);
    be32((uint32_t)(n + kParamHead));
    bytes(value_p, n);
  }
  void text(uint8_t typeByte, const char *text_p) { param(typeByte, text_p, strlen(text_p) + 1); }

private:
  uint8_t *failed()
  {
    ok_ = false;
    return nullptr;
  }
  static void wipeAndFree(uint8_t *p_p, size_t n)
  {
    if (p_p == nullptr) return;
    explicit_bzero(p_p, n);
    free(p_p);
  }
  uint8_t *data_p_;
  size_t cap_;
  size_t size_ = 0;
  bool owned_;
  bool ok_ = true;
};

/* A version-3 client-control header with its lengths still to fill in. */
void ctlHeader(CtlBuf &b)
{
  b.u8(3);
  b.u8((uint8_t)(_KORCLIENT_KWP_B1_TOP_BITS | _KORCLIENT_KWP_PROTOCOL_CLIENTCTRL));
  b.u8(0);
  b.u8(_KORCLIENT_KWP_B3_CONTROL);
  b.grow(8);
}

/* The start of the payload; its length is filled in by endPayload. */
size_t beginPayload(CtlBuf &b, uint8_t type)
{
  const size_t at = b.size();
  b.u8(kPayloadVersion);
  b.u8(type);
  b.grow(4);
  return at;
}

/* Header and payload lengths, and the total. */
bool endMessage(CtlBuf &b, size_t payloadAt)
{
  if (!b.ok() || b.size() > UINT32_MAX) return false;
  uint8_t *m_p = b.data();
  _korClient_storeBe32(m_p + payloadAt + 2, (uint32_t)(b.size() - payloadAt));
  _korClient_storeBe32(m_p + 4, (uint32_t)payloadAt);
  _korClient_storeBe32(m_p + 8, (uint32_t)b.size());
  return true;
}

/* A header parameter holding the standard base64 of a text, in the 1-byte length form. */
bool base64Param(CtlBuf &b, uint8_t first, const char *text_p)
{
  const size_t inLen = strlen(text_p);
  /* the text and its terminator, which is not sent */
  const size_t room = _korClient_b64EncodedSize(inLen);
  if (room == SIZE_MAX || room + 1 > 255) return false;
  b.u8(first);
  b.u8((uint8_t)(room + 1));
  uint8_t *out_p = b.grow(room);
  if (out_p == nullptr) return false;
  if (_korClient_b64EncodeNetworkString(text_p, inLen, (char *)out_p, room) != KORCLIENT_OK) return false;
  b.drop(1);
  return true;
}

/* One element of an extended parameter stream in the 2-byte total form; false when the value
 * is too long for it. */
bool streamElement(CtlBuf &b, const uint8_t head_a[2], const void *value_p, size_t n)
{
  if (n > kElemMaxTotal - kElemHead) return false;
  b.bytes(head_a, 2);
  b.be16((uint16_t)(n + kElemHead));
  b.bytes(value_p, n);
  return true;
}

/* The extended parameter stream header (4-byte form); its total is filled in by endStream. */
size_t beginStream(CtlBuf &b)
{
  const size_t at = b.size();
  b.u8(kHdrExtendedStream);
  b.u8(0);
  b.grow(4);
  return at;
}

bool endStream(CtlBuf &b, size_t at)
{
  if (!b.ok() || b.size() - at > UINT32_MAX) return false;
  _korClient_storeBe32(b.data() + at + 2, (uint32_t)(b.size() - at));
  return true;
}

/* The Kerberos token of the session, or false. */
bool kerberosToken(_korClient_session_pt session_p, const uint8_t **token_p, uint32_t *tokenLen_p)
{
  *token_p = nullptr;
  *tokenLen_p = 0;
  const void *token_vp = nullptr;
  size_t tokenLen = 0;
  if (_korClient_gssKrb_getToken(session_p, &token_vp, &tokenLen) != KORCLIENT_OK || token_vp == nullptr ||
      tokenLen == 0 || tokenLen > UINT32_MAX) {
    return false;
  }
  *token_p = (const uint8_t *)token_vp;
  *tokenLen_p = (uint32_t)tokenLen;
  return true;
}

/* A login failure: logged at ERROR and stored; the request is not built. */
#define LOGIN_FAILED(subCode, ...)                                                                                     \
  (_korClient_logAndStoreSubCodeAndErrorString((subCode), KORCLIENT_LOG_ERROR, __VA_ARGS__), (uint8_t *)nullptr)

/* A part of the login that did not fit: a credential of the header ("Failed to set <what> on
 * session '<name>', not enough space"), a payload parameter (the same with "on session on
 * session"), or the request as a whole. */
void credentialNoSpace(const char *what_p, const char *name_p)
{
  LOGIN_FAILED(KORCLIENT_SUBCODE_OUT_OF_MEMORY, "Failed to set %s on session '%s', not enough space", what_p, name_p);
}
uint8_t *paramNoSpace(const char *what_p, const char *name_p)
{
  return LOGIN_FAILED(KORCLIENT_SUBCODE_OUT_OF_MEMORY, "Failed to set %s on session on session '%s', not enough space",
                      what_p, name_p);
}
uint8_t *loginNoSpace(const char *name_p)
{
  return LOGIN_FAILED(KORCLIENT_SUBCODE_OUT_OF_MEMORY,
                      "Failed to create client control login on session '%s', not enough space", name_p);
}

/* One credential element of the extended parameter stream (n bytes, told as told bytes long);
 * false after a logged failure. */
bool credentialElement(CtlBuf &b, const uint8_t head_a[2], const void *value_p, size_t n, size_t told,
                       const char *what_p, const char *name_p)
{
  if (streamElement(b, head_a, value_p, n)) return true;
  LOGIN_FAILED(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "%s of %u bytes too long for the login of session '%s'", what_p,
               (unsigned)told, name_p);
  return false;
}

/* The credentials of the login header; false after a logged failure that names what could not go. */
bool loginCredentials(CtlBuf &b, _korClient_session_pt session_p, const _korClient_sockAddr_t *host_p)
{
  const _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  const char *name_p = sessionName(session_p);
  if (props.username_a[0] != '\0' && !base64Param(b, kHdrUserName, props.username_a)) {
    credentialNoSpace("username", name_p);
    return false;
  }
  switch (props.authScheme) {
    case _KORCLIENT_AUTHENTICATION_SCHEME_BASIC:
      if (props.password_a[0] != '\0') {
        if (!base64Param(b, kHdrPassword, props.password_a)) {
          credentialNoSpace("password", name_p);
          return false;
        }
        if (!host_p->sslOn) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                             "Session '%s' sends its basic authentication password over a connection without TLS",
                             name_p);
        }
      }
      break;
    case _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS: {
      const uint8_t *token_p;
      uint32_t tokenLen;
      /* without a token the router could only refuse a login that carries no credentials */
      if (!kerberosToken(session_p, &token_p, &tokenLen)) {
        LOGIN_FAILED(KORCLIENT_SUBCODE_LOGIN_FAILURE, "Failed to get GSS Kerberos token on session '%s'", name_p);
        return false;
      }
      const size_t at = beginStream(b);
      if (!credentialElement(b, kElemKerberos_a, token_p, tokenLen, tokenLen, "GSS Kerberos token", name_p)) {
        return false;
      }
      if (!endStream(b, at)) {
        credentialNoSpace("GSS Token", name_p);
        return false;
      }
      break;
    }
    case _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2: {
      const size_t at = beginStream(b);
      const struct {
        const uint8_t *head_p;
        const char *text_p;
        const char *what_p;
      } elements_a[] = {{kElemOAuthIssuer_a, props.oauthIssuerIdentifier_p, "OAUTH 2.0 issuer identifier"},
                        {kElemOAuthAccessToken_a, props.oauthAccessToken_p, "OAUTH 2.0 access token"},
                        {kElemOidcIdToken_a, props.openIdConnectIdToken_p, "OpenID Connect ID token"}};
      for (const auto &e : elements_a) {
        if (e.text_p == nullptr || e.text_p[0] == '\0') continue;
        const size_t n = strlen(e.text_p);
        if (!credentialElement(b, e.head_p, e.text_p, n + 1, n, e.what_p, name_p)) return false;
      }
      if (!endStream(b, at)) {
        credentialNoSpace("OAUTH 2.0 Token", name_p);
        return false;
      }
      break;
    }
    default:
      break;
  }
  return true;
}

/* The version, date and variant texts of this library. */
void versionParams(CtlBuf &b)
{
  korClient_version_info_pt version_p = nullptr;
  (void)korClient_version_get(&version_p);
  const char *empty_p = "";
  b.text(kPSoftwareVersion, version_p != nullptr && version_p->version_p != nullptr ? version_p->version_p : empty_p);
  b.text(kPSoftwareDate, version_p != nullptr && version_p->dateTime_p != nullptr ? version_p->dateTime_p : empty_p);
  b.text(kPPlatform, version_p != nullptr && version_p->variant_p != nullptr ? version_p->variant_p : empty_p);
}

void userIdParam(CtlBuf &b, _korClient_session_pt session_p)
{
  char userId_a[kMaxUserId + 1];
  _korClient_getUserIdString(userId_a, sizeof(userId_a), session_p);
  b.text(kPUserId, userId_a);
}

/* This side's shared-memory offer (parameter 11): the base name of its context's objects, its
 * session number and the sequence number of the connection's ring segment, from which the peer
 * builds the same names. */
void shmOfferParam(CtlBuf &b, _korClient_session_pt session_p)
{
  const _korClient_context_t *context_p = session_p->context_p;
  char base_a[_KORCLIENT_SHM_NAME_SIZE];
  _korClient_setTransportName(base_a, sizeof(base_a), context_p != nullptr ? context_p->contextNum : 0,
                              context_p != nullptr ? context_p->shmCollection.shmNameSeqNum : 0, 0);
  const size_t nameLen = strlen(base_a) + 1;
  if (nameLen > kMaxShmBaseName) {
    b.fail(); /* a peer would refuse a longer one */
    return;
  }
  uint8_t value_a[kShmOfferHead + kMaxShmBaseName];
  value_a[0] = kWireTransShm;
  _korClient_storeBe32(value_a + 1, session_p->sessionNum);
  _korClient_storeBe32(value_a + 5, session_p->pubData.transDataSHM.shmNameSeqNum);
  memcpy(value_a + kShmOfferHead, base_a, nameLen);
  b.param(kPTransport, value_a, kShmOfferHead + nameLen);
}

void subscriberPriorityParam(CtlBuf &b, const _korClient_session_props_t &props)
{
  const uint8_t prio_a[2] = {(uint8_t)props.subscriberLocalPriority, (uint8_t)props.subscriberNetworkPriority};
  b.param(kPSubscriberPriority, prio_a, sizeof(prio_a));
}

/* ---- the reader ---- */

/* One payload parameter as the walk found it: its value lies inside the payload. */
struct CtlParam {
  unsigned type; /* bits 6-0 */
  const uint8_t *value_p;
  uint32_t valueLen;
  uint32_t total; /* as sent */
};

/* Where the walk stopped on a parameter that breaks its framing: its type and size (255 and
 * -1 when fewer than 5 bytes were left for its header). */
struct CtlBadParam {
  unsigned type = 255;
  uint32_t size = UINT32_MAX;
};

/* Walks the parameters of a payload; false with bad_p filled at a parameter whose length is
 * below its header or beyond what remains, or that fn refuses. */
template <typename Fn>
bool walkCtlParams(const uint8_t *payload_p, uint32_t size, CtlBadParam *bad_p, Fn &&fn)
{
  _korClient_readCursor c(payload_p + kPayloadHead, size - kPayloadHead);
  while (!c.atEnd()) {
    if (c.remaining() < kParamHead) {
      *bad_p = CtlBadParam();
      return false;
    }
    const uint8_t typeByte = c.u8();
    const uint32_t total = c.be32();
    bad_p->type = typeByte & 0x7Fu;
    bad_p->size = total;
    if (total < kParamHead || total - kParamHead > c.remaining()) return false;
    const uint32_t valueLen = total - kParamHead;
    const CtlParam p = {typeByte & 0x7Fu, c.bytes(valueLen), valueLen, total};
    if (!fn(p)) return false;
  }
  return true;
}

/* The typed capabilities after a capability list's bits: each a type byte and a 4-byte total
 * counting its 5 header bytes, inside the parameter. fn(type, value, length) checks or stores
 * one; false at one that breaks its framing or that fn refuses. */
template <typename Fn>
bool walkTypedCaps(const CtlParam &p, Fn &&fn)
{
  _korClient_readCursor c(p.value_p, p.valueLen);
  const uint32_t numBits = c.u8();
  c.skip((numBits + 7u) / 8u);
  if (c.failed()) return false;
  while (!c.atEnd()) {
    const uint8_t type = c.u8();
    const uint32_t total = c.be32();
    if (c.failed() || total < kParamHead || total - kParamHead > c.remaining()) return false;
    const uint32_t n = total - kParamHead;
    if (!fn(type, c.bytes(n), n)) return false;
  }
  return true;
}

/* Typed capabilities of the router capability parameter: 0 port speed, 1 port type, 2 largest
 * guaranteed message, 3 largest direct message. */
bool routerTypedCap(_korClient_rtrCapabilities_t *caps_p, uint8_t type, const uint8_t *v_p, uint32_t n)
{
  switch (type) {
    case 0:
    case 2:
    case 3:
      if (n != 4) return false;
      if (caps_p != nullptr) {
        const uint32_t v = _korClient_loadBe32(v_p);
        if (type == 0) caps_p->portSpeed = v;
        if (type == 2) caps_p->maxGdMessageSize = v;
        if (type == 3) caps_p->maxDirectMessageSize = v;
      }
      return true;
    case 1:
      if (n != 1) return false;
      if (caps_p != nullptr) caps_p->portType = v_p[0];
      return true;
    default:
      return true;
  }
}

/* Typed capabilities of the extended capability parameter: 4 the guaranteed-control versions. */
constexpr uint8_t kExtCapAdCtrlVersions = 4;
bool extendedTypedCap(_korClient_rtrCapabilities_t *caps_p, uint8_t type, const uint8_t *v_p, uint32_t n)
{
  if (type != kExtCapAdCtrlVersions) {
    if (caps_p != nullptr) _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Skipping capability %u", (unsigned)type);
    return true;
  }
  if (n != 2) return false;
  if (caps_p != nullptr) {
    caps_p->adCtrlVersionMin = v_p[0];
    caps_p->adCtrlVersionMax = v_p[1];
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Parsed the supported AdCtrl versions from the extended capability parameter. Min: %u Max: %u",
                       (unsigned)v_p[0], (unsigned)v_p[1]);
  }
  return true;
}

/* The capability bits, by index, in the router capability parameter. */
constexpr bool _korClient_rtrCapabilities_t::*kCapabilityBits[] = {
  &_korClient_rtrCapabilities_t::jndi,
  &_korClient_rtrCapabilities_t::compression,
  &_korClient_rtrCapabilities_t::subscriberFlowGuaranteed,
  &_korClient_rtrCapabilities_t::temporaryEndpoint,
  &_korClient_rtrCapabilities_t::publisherGuaranteed,
  &_korClient_rtrCapabilities_t::browserFlow,
  &_korClient_rtrCapabilities_t::endpointMgmt,
  &_korClient_rtrCapabilities_t::selector,
  &_korClient_rtrCapabilities_t::endpointMsgTtl,
  &_korClient_rtrCapabilities_t::queueSubscriptions,
  &_korClient_rtrCapabilities_t::flowRecover,
  &_korClient_rtrCapabilities_t::subscriptionManager,
  &_korClient_rtrCapabilities_t::eliding,
  &_korClient_rtrCapabilities_t::transactedSession,
  &_korClient_rtrCapabilities_t::noLocal,
  &_korClient_rtrCapabilities_t::flowChangeUpdates,
  &_korClient_rtrCapabilities_t::perTopicSequenceNumber,
  &_korClient_rtrCapabilities_t::discardBehaviour,
  &_korClient_rtrCapabilities_t::cutThrough,
  &_korClient_rtrCapabilities_t::openmama,
  &_korClient_rtrCapabilities_t::messageReplay,
  &_korClient_rtrCapabilities_t::compressedSsl,
  &_korClient_rtrCapabilities_t::longSelectors,
  &_korClient_rtrCapabilities_t::sharedSubscriptions,
  &_korClient_rtrCapabilities_t::bindResponseEndpointId,
  &_korClient_rtrCapabilities_t::adAppAckFailed,
  &_korClient_rtrCapabilities_t::variableLengthExendedParam,
};
constexpr uint32_t kNumCapabilityBits = sizeof(kCapabilityBits) / sizeof(kCapabilityBits[0]);

/* What the router offers for guaranteed messaging, which a web transport may not carry. */
constexpr bool _korClient_rtrCapabilities_t::*kGuaranteedCapabilities[] = {
  &_korClient_rtrCapabilities_t::publisherGuaranteed,
  &_korClient_rtrCapabilities_t::subscriberFlowGuaranteed,
  &_korClient_rtrCapabilities_t::temporaryEndpoint,
  &_korClient_rtrCapabilities_t::selector,
  &_korClient_rtrCapabilities_t::endpointMgmt,
  &_korClient_rtrCapabilities_t::browserFlow,
  &_korClient_rtrCapabilities_t::endpointMsgTtl,
  &_korClient_rtrCapabilities_t::queueSubscriptions,
  &_korClient_rtrCapabilities_t::flowRecover,
  &_korClient_rtrCapabilities_t::transactedSession,
  &_korClient_rtrCapabilities_t::flowChangeUpdates,
  &_korClient_rtrCapabilities_t::discardBehaviour,
  &_korClient_rtrCapabilities_t::cutThrough,
  &_korClient_rtrCapabilities_t::perTopicSequenceNumber,
  &_korClient_rtrCapabilities_t::longSelectors,
  &_korClient_rtrCapabilities_t::messageReplay,
  &_korClient_rtrCapabilities_t::bindResponseEndpointId,
  &_korClient_rtrCapabilities_t::adAppAckFailed,
};

void applyCapabilityBits(_korClient_rtrCapabilities_t *caps_p, const CtlParam &p)
{
  const uint32_t numBits = p.value_p[0];
  for (uint32_t i = 0; i < numBits && i < kNumCapabilityBits; i++) {
    const bool set = (p.value_p[1 + i / 8] & (0x80u >> (i % 8))) != 0;
    caps_p->*kCapabilityBits[i] = set;
  }
  (void)walkTypedCaps(
    p, [caps_p](uint8_t type, const uint8_t *v_p, uint32_t n) { return routerTypedCap(caps_p, type, v_p, n); });
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Parsed regular capabilities.");
}

/* Copies a text of the peer into a field, cut to the field (informational texts only). */
void copyPeerText(char *dest_p, size_t destSize, const CtlParam &p)
{
  size_t n = p.valueLen < destSize - 1 ? p.valueLen : destSize - 1;
  const void *nul_p = memchr(p.value_p, '\0', n);
  if (nul_p != nullptr) n = (size_t)((const uint8_t *)nul_p - p.value_p);
  memcpy(dest_p, p.value_p, n);
  dest_p[n] = '\0';
}

/* The text of a value up to its first zero (or its end), when it fits destSize with a zero. */
bool peerName(char *dest_p, size_t destSize, const CtlParam &p)
{
  const void *nul_p = memchr(p.value_p, '\0', p.valueLen);
  const size_t n = nul_p != nullptr ? (size_t)((const uint8_t *)nul_p - p.value_p) : p.valueLen;
  if (n >= destSize) return false;
  memcpy(dest_p, p.value_p, n);
  dest_p[n] = '\0';
  return true;
}

/* The form of a shared-memory base name this library makes: "/tmp_Korvane_pid" and the process
 * id, "_c" and the context number, "_" and a sequence number, perhaps "_" and one letter. A peer
 * names the objects this side then opens: nothing else is taken. */
bool isShmBaseName(const char *name_p)
{
  static constexpr char kPrefix[] = "/tmp_Korvane_pid";
  if (strncmp(name_p, kPrefix, sizeof(kPrefix) - 1) != 0) return false;
  const char *p_p = name_p + sizeof(kPrefix) - 1;
  auto digits = [&p_p]() {
    const char *start_p = p_p;
    while (*p_p >= '0' && *p_p <= '9') p_p++;
    return p_p != start_p;
  };
  if (!digits() || strncmp(p_p, "_c", 2) != 0) return false;
  p_p += 2;
  if (!digits() || *p_p != '_') return false;
  p_p++;
  if (!digits()) return false;
  if (*p_p == '\0') return true;
  return p_p[0] == '_' && ((p_p[1] >= 'a' && p_p[1] <= 'z') || (p_p[1] >= 'A' && p_p[1] <= 'Z')) && p_p[2] == '\0';
}

/* What the checking walk found, for the storing step. */
struct CtlFound {
  const uint8_t *p2pTopic_p = nullptr;
  uint32_t p2pTopicLen = 0;
  bool haveVrid = false;
  char vrid_a[_KORCLIENT_SESSION_VRID_NAME_SIZE] = {};
  bool haveTransport = false;
  _korClient_peerTransInfo_t transport = {};
  bool unsolicitedDowngrade = false;
  uint8_t downgrade = 0;
};

/* Checks one parameter of a login (login) or update; the peer's shared-memory offer and the
 * names the session is addressed by are taken only in their exact forms. */
bool checkCtlParam(const CtlParam &p, bool login, bool isReq, bool hostTls, _korClient_sslDowngrade_t asked,
                   CtlFound *found_p)
{
  switch (p.type) {
    case kPP2PTopic:
      if (p.valueLen > kMaxP2PTopicValue) return false;
      found_p->p2pTopic_p = p.value_p;
      found_p->p2pTopicLen = p.valueLen;
      return true;
    case kPVridName:
      found_p->haveVrid = true;
      return p.valueLen <= kMaxVridValue && peerName(found_p->vrid_a, kVridChars + 1, p);
    default:
      break;
  }
  if (!login) return true;
  switch (p.type) {
    case kPSubscriberPriority:
      return p.valueLen >= 2;
    case kPRouterCaps:
      return p.valueLen >= 1 && walkTypedCaps(p, [](uint8_t type, const uint8_t *v_p, uint32_t n) {
               return routerTypedCap(nullptr, type, v_p, n);
             });
    case kPExtendedCaps:
      return p.valueLen >= 1 && walkTypedCaps(p, [](uint8_t type, const uint8_t *v_p, uint32_t n) {
               return extendedTypedCap(nullptr, type, v_p, n);
             });
    case kPNoLocal:
      return p.valueLen == 1;
    case kPTransport: {
      if (p.valueLen < 1) return false;
      found_p->haveTransport = true;
      _korClient_peerTransInfo_t &t = found_p->transport;
      if (p.value_p[0] == kWireTransTcp) {
        t.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
        return true;
      }
      if (p.value_p[0] != kWireTransShm || p.valueLen < kShmOfferHead + 1 ||
          p.valueLen - kShmOfferHead > kMaxShmBaseName) {
        return false;
      }
      t.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_SHM;
      t.sessionNum = _korClient_loadBe32(p.value_p + 1);
      t.seqNum = _korClient_loadBe32(p.value_p + 5);
      const CtlParam name = {p.type, p.value_p + kShmOfferHead, p.valueLen - kShmOfferHead, 0};
      return peerName(t.transBaseName, sizeof(t.transBaseName), name) && isShmBaseName(t.transBaseName);
    }
    case kPTlsDowngrade:
      if (p.valueLen < 1) return false;
      found_p->downgrade = p.value_p[0];
      /* a peer that ends encryption the application did not ask to end is refused */
      if (!isReq && hostTls && asked != _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT &&
          (p.value_p[0] == kDowngradePlain || p.value_p[0] == kDowngradeCompressedPlain)) {
        found_p->unsolicitedDowngrade = true;
      }
      return true;
    default:
      return true;
  }
}

/* Stores one checked parameter of a login. */
void applyLoginParam(_korClient_session_pt session_p, const CtlParam &p, bool hostTls)
{
  _korClient_rtrCapabilities_t &caps = session_p->rtrCapabilities;
  _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Parsing login response. ParamType:%u", p.type);
  switch (p.type) {
    case kPSoftwareVersion:
      copyPeerText(caps.version_a, sizeof(caps.version_a), p);
      break;
    case kPSoftwareDate:
      copyPeerText(caps.date_a, sizeof(caps.date_a), p);
      break;
    case kPPlatform:
      copyPeerText(caps.platform_a, sizeof(caps.platform_a), p);
      caps.ipc = strstr(caps.platform_a, kSdkMarker) != nullptr;
      caps.ipcPeerDoesSrcRouting = strstr(caps.platform_a, _KORCLIENT_VERSION_KIND_LABEL) != nullptr;
      break;
    case kPUserId:
      copyPeerText(caps.userInfo_a, sizeof(caps.userInfo_a), p);
      break;
    case kPAppDesc:
      copyPeerText(caps.appDescription_a, sizeof(caps.appDescription_a), p);
      break;
    case kPClientName:
      copyPeerText(caps.clientName_a, sizeof(caps.clientName_a), p);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Set (peer) clientName '%s' for session '%s(%p)'", caps.clientName_a,
                         sessionName(session_p), (void *)session_p);
      break;
    case kPVpnName:
      copyPeerText(session_p->connectProps.vpnNameInUse_a, sizeof(session_p->connectProps.vpnNameInUse_a), p);
      break;
    case kPSubscriberPriority:
      session_p->dtoInfo.priority = p.value_p[0];
      break;
    case kPRouterCaps:
      applyCapabilityBits(&caps, p);
      break;
    case kPExtendedCaps:
      (void)walkTypedCaps(
        p, [&caps](uint8_t type, const uint8_t *v_p, uint32_t n) { return extendedTypedCap(&caps, type, v_p, n); });
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Parsed extended capabilities.");
      break;
    case kPRouterName:
      copyPeerText(caps.routerName_a, sizeof(caps.routerName_a), p);
      break;
    case kPNoLocal:
      props.noLocalReturned = true;
      break;
    case kPTlsDowngrade:
      if (!hostTls) break;
      switch (p.value_p[0]) {
        case kDowngradePlain:
          props.sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT;
          props.compressionLevel = 0;
          break;
        case kDowngradeCompressedPlain:
          props.sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT;
          if (props.compressionLevel == 0) {
            _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                               "Downgrade to compressed plain text requested, but compression was not configured.");
          }
          break;
        case kDowngradeEncryptedCompression:
          props.sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_NULL;
          if (props.compressionLevel == 0) {
            _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                               "Downgrade to encrypted compression requested, but compression was not configured.");
          }
          break;
        default:
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Invalid SslDowngrade value in incoming login request: %x",
                             (unsigned)p.value_p[0]);
          break;
      }
      break;
    case kPP2PTopic:
    case kPVridName:
    case kPTransport:
    case kPKerberosMarker:
      break;
    default:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Unknown paramType in ClientCtrl login: %u", p.type);
      break;
  }
}

/* Stores a virtual router name, noting a change of a known one. */
void storeVrid(_korClient_session_pt session_p, const char *vrid_p, bool synthesized)
{
  char *cur_p = session_p->connectProps.vridName_a;
  if (cur_p[0] != '\0' && strcmp(cur_p, vrid_p) != 0) {
    if (synthesized) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Synthesized Peer Vrid Name Changed from %s to %s, session %s", cur_p,
                         vrid_p, sessionName(session_p));
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "ClientCtl Peer Virtual Router Name Changed from %s to %s, session %s",
                         cur_p, vrid_p, sessionName(session_p));
    }
    if (session_p->parent_p == nullptr) session_p->connectProps.vridNameChange = true;
  }
  snprintf(cur_p, sizeof(session_p->connectProps.vridName_a), "%s", vrid_p);
}

/* The virtual router name of a router that sent none: the numeric address of the current host. */
void synthesizeVrid(_korClient_session_pt session_p)
{
  const _korClient_sockAddr_t *host_p = currentHost(session_p);
  char addr_a[128];
  addr_a[0] = '\0';
  if (host_p != nullptr) _korClient_sockAddrStorage_getIpAddrAsString(&host_p->addr_storage, addr_a, sizeof(addr_a));
  const size_t n = strlen(addr_a);
  storeVrid(session_p, n > kVridChars ? addr_a + (n - kVridChars) : addr_a, true);
}

#define CTL_PROTOCOL_ERROR(...)                                                                                        \
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_ERROR, __VA_ARGS__)

} /* namespace */

/* ===================================================================================== */
/* ==== builders                                                                      ==== */
/* ===================================================================================== */

extern "C" uint32_t _korClient_getUserIdString(char *msg_p, uint32_t bufLen, struct _korClient_session *session_p)
{
  if (bufLen == 0) return 0;
  const char *override_p = session_p != nullptr && session_p->shared_p != nullptr
                             ? session_p->shared_p->sessionProps.overrideUserId_p
                             : nullptr;
  int n;
  if (override_p != nullptr) {
    n = snprintf(msg_p, bufLen, "%s", override_p);
  } else {
    const _korClient_globalInfo_t &g = _korClient_globalInfo_g;
    n = snprintf(msg_p, bufLen, "'%s'  Computer: '%s' %s Process ID: %d", g.osUserName_a, g.osComputerName_a,
                 session_p != nullptr ? session_p->proxyDescription_a : "", (int)g.osProcessId);
  }
  if (n < 0) {
    msg_p[0] = '\0';
    return 0;
  }
  return (uint32_t)n < bufLen ? (uint32_t)n : bufLen - 1;
}

extern "C" uint8_t *_korClient_createClientLoginMsg(struct _korClient_session *session_p,
                                                    const struct _korClient_sockAddr *connectAddr_p, uint32_t *bufLen_p)
{
  *bufLen_p = 0;
  const _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  const char *name_p = sessionName(session_p);
  const bool tls = connectAddr_p->sslOn;
  const bool psk = props.authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK;
  CtlBuf b(kLoginInitialSize);
  if (!b.ok()) {
    return loginNoSpace(name_p);
  }
  ctlHeader(b);
  /* over TLS-PSK the key is the credential: nothing goes in the header */
  if (!(tls && psk) && !loginCredentials(b, session_p, connectAddr_p)) return nullptr;
  const size_t payloadAt = beginPayload(b, kTypeLogin);
  versionParams(b);
  userIdParam(b, session_p);
  b.text(kPAppDesc, props.appDescription_a);
  b.text(kPClientName, props.clientName_a);
  if (!b.ok()) {
    return loginNoSpace(name_p);
  }
  if (props.vpnName_a[0] != '\0' && !(tls && psk)) {
    b.text(kFlag | kPVpnName, props.vpnName_a);
    if (!b.ok()) {
      return paramNoSpace("VPN", name_p);
    }
  }
  if (props.subscriberPriorityRequested) {
    subscriberPriorityParam(b, props);
    if (!b.ok()) {
      return paramNoSpace("Subscriber Priority", name_p);
    }
  }
  if (connectAddr_p->transProto == _KORCLIENT_TRANSPORT_PROTOCOL_SHM) {
    shmOfferParam(b, session_p);
    if (!b.ok()) {
      return paramNoSpace("transport protccol", name_p);
    }
  }
  if (props.noLocal) {
    const uint8_t one = 1;
    b.param(kPNoLocal, &one, 1);
    if (!b.ok()) {
      return paramNoSpace("No Local", name_p);
    }
  }
  if (props.authScheme != _KORCLIENT_AUTHENTICATION_SCHEME_BASIC && !(psk && !tls)) {
    uint8_t scheme = 0;
    switch (props.authScheme) {
      case _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS:
        scheme = kWireSchemeKerberos;
        break;
      case _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE:
        scheme = kWireSchemeClientCert;
        break;
      case _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK:
        scheme = kWireSchemeTlsPsk;
        break;
      default:
        scheme = kWireSchemeOAuth;
        break;
    }
    b.param(kFlag | kPAuthScheme, &scheme, 1);
    if (scheme == kWireSchemeKerberos) b.param(kFlag | kPKerberosMarker, nullptr, 0);
    if (!b.ok()) {
      return paramNoSpace("Authentication Scheme", name_p);
    }
  }
  b.param(kPClientCaps, kClientCaps_a, sizeof(kClientCaps_a));
  if (!b.ok()) {
    return paramNoSpace("Client Capabilities", name_p);
  }
  const bool downgradeAsked = props.sslConnectionDowngrade == _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT;
  if (tls && (downgradeAsked || connectAddr_p->compressionOn)) {
    uint8_t downgrade;
    if (connectAddr_p->compressionOn) {
      downgrade = downgradeAsked ? kDowngradeCompressedPlain : kDowngradeEncryptedCompression;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, downgradeAsked
                                                ? "Login requesting SSL downgrade to plain text compression."
                                                : "Login requesting SSL downgrade to encrypted compression.");
    } else {
      downgrade = kDowngradePlain;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Login requesting SSL downgrade to plain text, no compression.");
    }
    b.param(kFlag | kPTlsDowngrade, &downgrade, 1);
  }
  uint8_t keepAlive_a[4];
  _korClient_storeBe32(keepAlive_a, props.keepAliveIntMs > 0 ? (uint32_t)props.keepAliveIntMs / 1000u : 0u);
  b.param(kPKeepAlive, keepAlive_a, sizeof(keepAlive_a));
  if (!endMessage(b, payloadAt)) {
    return loginNoSpace(name_p);
  }
  *bufLen_p = (uint32_t)b.size();
  return b.release();
}

extern "C" uint32_t _korClient_createClientLoginRespMsg(uint8_t *msg_p, uint32_t *bufLen_p,
                                                        struct _korClient_session *session_p, int wantCorrelationTag,
                                                        uint32_t correlationTag)
{
  const _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  const _korClient_rtrCapabilities_t &peer = session_p->rtrCapabilities;
  CtlBuf b(msg_p, *bufLen_p);
  ctlHeader(b);
  if (wantCorrelationTag) {
    b.u8(0x23);
    b.u8((uint8_t)(correlationTag >> 16));
    b.be16((uint16_t)correlationTag);
  }
  b.u8(_KORCLIENT_KWP_PARAM_RESPONSE);
  b.u8(8);
  b.be32(200);
  b.bytes("OK", 2);
  const uint8_t *token_p;
  uint32_t tokenLen;
  if (props.authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS &&
      kerberosToken(session_p, &token_p, &tokenLen)) {
    const size_t at = beginStream(b);
    if (!streamElement(b, kElemKerberos_a, token_p, tokenLen) || !endStream(b, at)) b.fail();
  }
  const size_t payloadAt = beginPayload(b, kTypeLogin);
  versionParams(b);
  if (!peer.ipcPeerDoesSrcRouting) {
    char topic_a[kPeerTopicSize];
    if (_korClient_createP2PTopicForPeer(session_p, topic_a, sizeof(topic_a)) == 0) b.text(kPP2PTopic, topic_a);
  }
  /* 27 capability bits: compression and variable-length extended parameters; the largest
   * direct message */
  static constexpr uint8_t kListenerCaps_a[] = {0x1B, 0x40, 0x00, 0x00, 0x20, 0x03, 0x00,
                                                0x00, 0x00, 0x09, 0x04, 0x00, 0x00, 0x00};
  b.param(kPRouterCaps, kListenerCaps_a, sizeof(kListenerCaps_a));
  if (session_p->curProto == _KORCLIENT_TRANSPORT_PROTOCOL_SHM) shmOfferParam(b, session_p);
  if (peer.ipcPeerDoesSrcRouting) {
    if (props.subscriberPriorityRequested) subscriberPriorityParam(b, props);
    userIdParam(b, session_p);
    b.text(kPAppDesc, props.appDescription_a);
    b.text(kPClientName, props.clientName_a);
  }
  if (!endMessage(b, payloadAt)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Buffer of length %d, not large enough for login response on session '%s'",
                       (int)*bufLen_p, sessionName(session_p));
    *bufLen_p = 0;
    return 0;
  }
  *bufLen_p = (uint32_t)b.size();
  return *bufLen_p;
}

extern "C" uint32_t _korClient_createClientUpdateMsg(bool updateClientName, bool updateAppDesc, uint8_t *msg_p,
                                                     uint32_t *bufLen_p, struct _korClient_session *session_p)
{
  const _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  CtlBuf b(msg_p, *bufLen_p);
  ctlHeader(b);
  const size_t payloadAt = beginPayload(b, kTypeUpdate);
  if (updateClientName) b.text(kPClientName, props.clientName_a);
  if (updateAppDesc) b.text(kPAppDesc, props.appDescription_a);
  if (!endMessage(b, payloadAt)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Buffer of length %d, not large enough for client update on session '%s'",
                       (int)*bufLen_p, sessionName(session_p));
    *bufLen_p = 0;
    return 0;
  }
  *bufLen_p = (uint32_t)b.size();
  return *bufLen_p;
}

extern "C" uint32_t _korClient_createClientUpdateRespMsg(uint8_t *msg_p, uint32_t *bufLen_p,
                                                         struct _korClient_session *session_p, int wantCorrelationTag,
                                                         uint32_t correlationTag)
{
  static constexpr uint8_t kEmptyUpdate_a[kPayloadHead] = {kPayloadVersion, kTypeUpdate, 0, 0, 0, kPayloadHead};
  /* basic header, tag, the response parameter and the payload */
  const uint32_t need = _KORCLIENT_KWP_V3_BASIC_HDR_SIZE + (wantCorrelationTag ? 4u : 0u) + 8u + kPayloadHead;
  if (*bufLen_p < need) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                       "Buffer of length %d, not large enough for client update response on session '%s'",
                       (int)*bufLen_p, sessionName(session_p));
    *bufLen_p = 0;
    return 0;
  }
  const korClient_bufInfo_t payload = {const_cast<uint8_t *>(kEmptyUpdate_a), sizeof(kEmptyUpdate_a)};
  return _korClient_createRespMsg(msg_p, bufLen_p, _KORCLIENT_KWP_PROTOCOL_CLIENTCTRL, wantCorrelationTag,
                                  correlationTag, 200, "OK", &payload);
}

/* ===================================================================================== */
/* ==== the reader                                                                    ==== */
/* ===================================================================================== */

extern "C" int _korClient_parseClientCtlReqOrResp(struct _korClient_session *session_p,
                                                  _korClient_kwpParsing_pt parser_p, bool isReq)
{
  const korClient_bufInfo_t &part = parser_p->rxMsg->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART];
  const uint8_t *payload_p = static_cast<const uint8_t *>(part.buf_p);
  const uint32_t size = payload_p != nullptr ? part.bufSize : 0;
  const char *name_p = sessionName(session_p);
  if (size <= 5) {
    CTL_PROTOCOL_ERROR("Client control response payload has invalid length of %d for session '%s', %s", (int)size,
                       name_p, _korClient_getNetworkInfoString(session_p));
    return -1;
  }
  if ((payload_p[0] & 0x07u) != 1) {
    CTL_PROTOCOL_ERROR("Client control response payload has invalid version of %u for session '%s', %s",
                       (unsigned)(payload_p[0] & 0x07u), name_p, _korClient_getNetworkInfoString(session_p));
    return -1;
  }
  const uint8_t msgType = payload_p[1];
  if (msgType != kTypeLogin && msgType != kTypeUpdate) {
    CTL_PROTOCOL_ERROR("Client control response payload has invalid message type of %u for session '%s', %s",
                       (unsigned)msgType, name_p, _korClient_getNetworkInfoString(session_p));
    return -1;
  }
  const uint32_t declared = _korClient_loadBe32(payload_p + 2);
  if (declared != size) {
    CTL_PROTOCOL_ERROR("Client control response payload has invalid size of %u (expected %u) for session '%s', %s",
                       (unsigned)declared, (unsigned)size, name_p, _korClient_getNetworkInfoString(session_p));
    return -1;
  }
  const bool login = msgType == kTypeLogin;
  _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  const _korClient_sockAddr_t *host_p = currentHost(session_p);
  const bool hostTls = host_p != nullptr && host_p->sslOn;

  /* ---- the whole message is checked first ---- */
  CtlFound found;
  CtlBadParam bad;
  const _korClient_sslDowngrade_t asked = props.sslConnectionDowngrade;
  if (!walkCtlParams(payload_p, size, &bad,
                     [&](const CtlParam &p) { return checkCtlParam(p, login, isReq, hostTls, asked, &found); })) {
    CTL_PROTOCOL_ERROR("Client control response message of type %u has bad format at parameter %u, paramSize='%u' for "
                       "session '%s', %s",
                       (unsigned)msgType, bad.type, (unsigned)bad.size, name_p,
                       _korClient_getNetworkInfoString(session_p));
    return -1;
  }
  if (found.unsolicitedDowngrade) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_WARNING,
      "Client control login router responds SSL downgrade %u that session '%s' did not request, %s",
      (unsigned)found.downgrade, name_p, _korClient_getNetworkInfoString(session_p));
    return -1;
  }
  const bool kerberos = props.authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS;
  if (login && kerberos) {
    if (!isReq && props.gssKrbMutualAuth) {
      if (_korClient_gssKrb_verifyPeerToken(session_p, parser_p->gssToken_p, (size_t)parser_p->tokenLen) !=
          KORCLIENT_OK) {
        return -1;
      }
    } else if (isReq) {
      /* A listening session that authenticates its peers by Kerberos logs in no peer that
       * offers no token: that peer would be taken unchecked. */
      if (parser_p->gssToken_p == nullptr || parser_p->tokenLen <= 0) {
        _korClient_logAndStoreSubCodeAndErrorString(
          KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_WARNING,
          "Peer login without a GSS Kerberos token refused on session '%s', %s", name_p,
          _korClient_getNetworkInfoString(session_p));
        return 5;
      }
      if (_korClient_gssKrb_acceptSecContext(session_p, parser_p->gssToken_p, (size_t)parser_p->tokenLen) !=
          KORCLIENT_OK) {
        return 5;
      }
    }
  }

  /* ---- then stored ---- */
  if (login) {
    _korClient_rtrCapabilities_t &caps = session_p->rtrCapabilities;
    memset(&caps, 0, sizeof(caps));
    caps.compression = true;
    caps.kwpV3 = true;
    if (isReq) caps.maxDirectMessageSize = kListenerMaxDirectMessage;
    session_p->dtoInfo.priority = 1;
    memset(&session_p->peerTransInfo, 0, sizeof(session_p->peerTransInfo));
    session_p->peerTransInfo.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
    props.noLocalReturned = false;
    (void)walkCtlParams(payload_p, size, &bad, [&](const CtlParam &p) {
      applyLoginParam(session_p, p, hostTls);
      return true;
    });
    if (found.haveTransport) session_p->peerTransInfo = found.transport;
  }
  if (found.haveVrid) storeVrid(session_p, found.vrid_a, false);
  if (login) {
    _korClient_rtrCapabilities_t &caps = session_p->rtrCapabilities;
    if (!isReq && session_p->transportDowngradeTimerId != KORCLIENT_CONTEXT_TIMER_ID_INVALID &&
        session_p->context_p != nullptr) {
      (void)korClient_context_stopTimer(session_p->context_p->opaqueContext_p, &session_p->transportDowngradeTimerId);
      session_p->transportDowngradeTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
    }
    if (host_p != nullptr && host_p->httpOn && !props.guaranteedWithWebTransport) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "Guaranteed messaging is not supported due to web transport protocol for session '%s'",
                         name_p);
      for (bool _korClient_rtrCapabilities_t::*cap : kGuaranteedCapabilities) caps.*cap = false;
      caps.maxGdMessageSize = 0;
    }
    _korClient_setSessionDebugName(session_p, session_p->connectProps.vpnNameInUse_a);
    char topic_a[kMaxP2PTopicValue + 1];
    if (found.p2pTopic_p != nullptr) {
      memcpy(topic_a, found.p2pTopic_p, found.p2pTopicLen);
      topic_a[found.p2pTopicLen] = '\0';
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "Information reported by peer for session '%s': version = '%s'; date = '%s'; platform = '%s'; "
                       "vpn name = '%s'; P2P topic = '%s'; IPC peer = %d; IPC source routing peer = %d",
                       sessionName(session_p), caps.version_a[0] != '\0' ? caps.version_a : "version not specified",
                       caps.date_a[0] != '\0' ? caps.date_a : "date not specified",
                       caps.platform_a[0] != '\0' ? caps.platform_a : "platform not specified",
                       session_p->connectProps.vpnNameInUse_a,
                       found.p2pTopic_p != nullptr ? topic_a : "P2P topic not specified", (int)caps.ipc,
                       (int)caps.ipcPeerDoesSrcRouting);
    if (found.haveTransport) {
      const _korClient_peerTransInfo_t &t = session_p->peerTransInfo;
      char shm_a[128];
      shm_a[0] = '\0';
      if (t.transProto == _KORCLIENT_TRANSPORT_PROTOCOL_SHM) {
        snprintf(shm_a, sizeof(shm_a), ", base name '%s', session %u, seq %u", t.transBaseName, t.sessionNum, t.seqNum);
      }
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Peer transport information for session '%s': type %s (%d)%s",
                         sessionName(session_p), _korClient_getTransportProtoString(t.transProto), (int)t.transProto,
                         shm_a);
    }
    if (!found.haveVrid) synthesizeVrid(session_p);
    const unsigned adCtrlVersion = caps.adCtrlVersionMax == 0  ? 2u
                                   : caps.adCtrlVersionMax < 4 ? caps.adCtrlVersionMax
                                                               : 4u;
    session_p->connectProps.adCtrlVersion = (int)adCtrlVersion;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Decided on adCtrlVersion %u", adCtrlVersion);
  }
  int result = 0;
  if (session_p->parent_p == nullptr) {
    if (found.p2pTopic_p != nullptr) {
      /* the last byte is the sender's terminator */
      const void *nul_p = memchr(found.p2pTopic_p, '\0', found.p2pTopicLen);
      uint32_t n = nul_p != nullptr ? (uint32_t)((const uint8_t *)nul_p - found.p2pTopic_p) : found.p2pTopicLen;
      if (nul_p == nullptr && n != 0) n--;
      result = _korClient_subscriptionStorage_setP2PTopic(session_p, (const char *)found.p2pTopic_p, n);
    } else {
      result = _korClient_defaultP2PTopic(session_p, 0);
    }
  }
  if (login && !isReq) {
    if (props.noLocal && !props.noLocalReturned) {
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_NO_LOCAL_NOT_SUPPORTED, KORCLIENT_LOG_WARNING,
        "Client control login router responds No Local not supported for session '%s', %s", name_p,
        _korClient_getNetworkInfoString(session_p));
      return -1;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "checking for compressed tls incompatibility.");
    if (hostTls && host_p->compressionOn && !session_p->rtrCapabilities.compressedSsl) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "compressed tls capability flag missing!");
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_COMPRESSED_SSL_NOT_SUPPORTED, KORCLIENT_LOG_WARNING,
        "Client control login router responds compressed SSL not supported for session '%s', %s", name_p,
        _korClient_getNetworkInfoString(session_p));
      return -1;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "compressed tls capability flag present.");
  }
  return result;
}
