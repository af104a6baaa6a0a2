/*
 * korClientSSL.cpp: TLS contexts and connection objects: the trust store, certificate and key
 * files, security level and key log of a context; server name, host-name check, protocol
 * versions, ciphers, pre-shared keys and in-memory client certificates of a connection
 * object; certificate verification and the other OpenSSL callbacks; the check of a session's
 * TLS settings at creation; the certificate-and-key byte records.
 *
 * A setting that cannot be applied fails the open: a connection never proceeds with less than
 * the session asked for (a security level, a trust store, a host check, a protocol limit).
 */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientSSLLib.h"
#include "_korClientSession.h"

/* ==== OpenSSL errors ==== */

namespace korssl {

// Turns an OpenSSL error code into text that can go straight into a %s. The library functions are
// called through bound symbols, so the lookup is tested first; an unbound function or a code
// without a reason string both give "unknown", and the result is never null.
const char *reasonOf(unsigned long error)
{
  const char *r_p = ERR_reason_error_string.bound() ? ERR_reason_error_string(error) : nullptr;
  return r_p != nullptr ? r_p : "unknown";
}

// Logs the OpenSSL errors queued for the calling thread, oldest first, and removes them on the
// way, because ERR_get_error pops what it returns. An ErrorText built before this call has already
// taken the first entry, so that one does not show up here again.
void logErrorQueue(korClient_log_level_t level, const char *sessionName_p)
{
  // The bound of 99 keeps a queue that never reports empty from holding the thread in this loop.
  for (int i = 0; i < 99; i++) {
    unsigned long e = ERR_get_error();
    if (e == 0) {
      return;
    }
    _KORCLIENT_LOG_SDK(level, "SSL error: '%s' (0x%08lx) for session '%s'", reasonOf(e), e,
                       sessionName_p != nullptr ? sessionName_p : "");
  }
}

// Drops the queued errors without logging them. ERR_get_error reports the oldest entry, so a
// leftover from an earlier call would otherwise be taken as the reason for the next failure.
void clearErrorQueue()
{
  for (int i = 0; i < 99 && ERR_get_error() != 0; i++) {
  }
}

// Pops one error, the oldest, and keeps it in two forms: the bare reason, and a quoted form with
// the code in hex. With an empty queue the code is 0, the quoted text is empty and the reason is
// the caller's fallback, so both can be printed in either case.
ErrorText::ErrorText(const char *fallback_p)
{
  code = ERR_get_error();
  if (code == 0) {
    quoted[0] = '\0';
    reason_p = fallback_p;
    return;
  }
  reason_p = reasonOf(code);
  // The reason is cut to 256 characters within the quotes, so that a long one does not push the
  // closing quote and the code out of the text.
  snprintf(quoted, sizeof(quoted), "'%.256s' (0x%08lx)", reason_p, code);
}

} // namespace korssl

/* The ciphers offered up to TLS 1.2 when the session names none: forward-secret ones first,
 * stronger before weaker, and nothing of RC4 or triple DES. */
extern "C" const char _korClient_default_sslCipherList_g[] =
  "ECDHE-RSA-AES256-GCM-SHA384,ECDHE-RSA-AES256-SHA384,ECDHE-RSA-AES256-SHA,"
  "AES256-GCM-SHA384,AES256-SHA256,AES256-SHA,"
  "ECDHE-RSA-AES128-GCM-SHA256,ECDHE-RSA-AES128-SHA256,ECDHE-RSA-AES128-SHA,"
  "AES128-GCM-SHA256,AES128-SHA256,AES128-SHA";

namespace {

using korssl::ErrorText;

// Marks a trust store setting whose directory is handed to OpenSSL as a whole instead of being
// read file by file. The prefix is 7 characters long, sizeof less the terminator, and is stripped
// before the path is used: "hashed:/etc/certs" gives "/etc/certs".
constexpr char kHashedPrefix[] = "hashed:";
constexpr size_t kTrustFileNameRoom = 4096; /* longer names in a trust directory are skipped */
// Size of the stack buffer that receives the decoded key in the TLS 1.3 callback. A key that
// decodes to more bytes is refused there; the callback for older versions is bounded by the room
// OpenSSL passes instead.
constexpr size_t kMaxPskBytes = 1024;
constexpr const char *kTls13PskSuite = "TLS_AES_256_GCM_SHA384";
// The two-byte wire id of the suite named in kTls13PskSuite. The name is used to offer the suite
// and the id to look it up in the session callback, so the two constants have to change together.
constexpr unsigned char kTls13PskSuiteId[2] = {0x13, 0x02};

// The null tests for the session and its shared part are gathered here, so callers need a single
// test on the result. Helpers that run after such a test use the pointer without checking it
// again.
const _korClient_session_props_t *propsOf(const struct _korClient_session *session_p)
{
  return session_p != nullptr && session_p->shared_p != nullptr ? &session_p->shared_p->sessionProps : nullptr;
}

const char *sessionName(const struct _korClient_session *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

// Guards %s arguments, since passing a null string to a printf-style function is undefined.
const char *textOr(const char *text_p, const char *none_p = "")
{
  return text_p != nullptr ? text_p : none_p;
}

// Treats a null property and an empty one alike, as not set.
bool isSet(const char *text_p)
{
  return text_p != nullptr && text_p[0] != '\0';
}

/* Protocol bit i (SSLv3 .. TLSv1.3): the option that switches it off and its wire version. */
struct Protocol {
  uint64_t offOption;
  int wireVersion;
};
// The index is the bit position: entry i belongs to protocol bit 1 << i, so TLS 1.2 at index 3 is
// bit 8. offOptionsOf relies on this order, and the table in wireVersionOf follows the same
// numbering.
constexpr Protocol kProtocols[] = {
  {korssl::kOpNoSslv3, korssl::kSsl3Version},     {korssl::kOpNoTlsv1, korssl::kTls1Version},
  {korssl::kOpNoTlsv1_1, korssl::kTls1_1Version}, {korssl::kOpNoTlsv1_2, korssl::kTls1_2Version},
  {korssl::kOpNoTlsv1_3, korssl::kTls1_3Version},
};

// Translates a set of protocol bits into OpenSSL's switch-off options. The value 3, for example,
// has bits 0 and 1 set and gives the options for SSLv3 and TLS 1.0 joined; bits beyond the table
// are ignored.
uint64_t offOptionsOf(uint32_t protocolBits)
{
  uint64_t options = 0;
  for (size_t i = 0; i < sizeof(kProtocols) / sizeof(kProtocols[0]); i++) {
    if (protocolBits & (1u << i)) {
      options |= kProtocols[i].offOption;
    }
  }
  return options;
}

/* The wire version of a one-bit protocol value; 0 for any other value. */
int wireVersionOf(uint32_t protocolBit)
{
  // Indexed by value less one, with holes for values that combine several bits. Bit 8 reads index
  // 7 and gives 0x303 (TLS 1.2); 3 reads index 2 and gives 0. Callers take 0 as "no limit", which
  // also covers an unset property.
  static constexpr int kByValue[16] = {0x300, 0x301, 0, 0x302, 0, 0, 0, 0x303, 0, 0, 0, 0, 0, 0, 0, 0x304};
  return protocolBit >= 1 && protocolBit <= 16 ? kByValue[protocolBit - 1] : 0;
}

/* ---- base64 (the pre-shared key) ---- */

int b64Value(unsigned char c)
{
  // The ranges follow the standard alphabet: A-Z are 0-25, a-z 26-51, 0-9 52-61. The padding sign
  // is not a digit here and gives -1; the decoder accepts it in its proper place before it asks.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/* Decodes standard base64 with its padding into out_p (room bytes). The number of bytes, -1
 * for text that is not base64, -2 when the bytes do not fit. */
long b64DecodeInto(const char *text_p, unsigned char *out_p, size_t room)
{
  size_t len = strlen(text_p);
  // Refusing an empty text and lengths that are not a multiple of 4 also makes the look at the
  // last two characters below valid, since at least four are there.
  if (len == 0 || len % 4 != 0) {
    return -1;
  }
  size_t pad = text_p[len - 1] == '=' ? (text_p[len - 2] == '=' ? 2 : 1) : 0;
  // The exact result size is known before anything is written: 24 characters ending in "==" give
  // 24 / 4 * 3 - 2 = 16 bytes. Testing it against the room first means out_p is untouched when the
  // key is too long.
  size_t outLen = len / 4 * 3 - pad;
  if (outLen > room) {
    return -2;
  }
  size_t o = 0;
  for (size_t i = 0; i < len; i += 4) {
    int v[4];
    for (int k = 0; k < 4; k++) {
      unsigned char c = (unsigned char)text_p[i + k];
      // An equals sign counts as padding only in the last group and only in its last pad
      // positions. In "TWE=" pad is 1, so position 3 is taken as zero; in "T=Fu" the sign goes to
      // b64Value and the text is rejected.
      bool padHere = c == '=' && i + 4 == len && (size_t)k >= 4 - pad;
      v[k] = padHere ? 0 : b64Value(c);
      if (v[k] < 0) {
        return -1;
      }
    }
    // Four 6-bit values make one 24-bit word. "TWFu" gives 19, 22, 5 and 46, which join to
    // 0x4D616E and leave as the bytes 4D, 61, 6E.
    uint32_t w = ((uint32_t)v[0] << 18) | ((uint32_t)v[1] << 12) | ((uint32_t)v[2] << 6) | (uint32_t)v[3];
    unsigned char bytes[3] = {(unsigned char)(w >> 16), (unsigned char)(w >> 8), (unsigned char)w};
    // The outLen test drops the bytes that padding stands for: "TWE=" builds 0x4D6100, but outLen
    // is 2 and the last byte is not written.
    for (int k = 0; k < 3 && o < outLen; k++) {
      out_p[o++] = bytes[k];
    }
  }
  return (long)outLen;
}

/* Zeroes key bytes so that they do not outlive their use (not optimised away). */
void wipe(void *p, size_t n)
{
  // Stores through a volatile pointer have to be carried out, even when the compiler sees that the
  // memory is released or goes out of scope right after.
  volatile unsigned char *v_p = (volatile unsigned char *)p;
  while (n-- > 0) {
    *v_p++ = 0;
  }
}

// Finds the connection record that _korClient_ssl_ConnectionCreate attached to the SSL object. The
// callbacks get nothing but the SSL object from OpenSSL, so this is their way back to the session.
// The result is null for a null object or one without a record.
_korClient_ssl_t *recordOf(const korssl::SSL *ssl_p)
{
  return ssl_p != nullptr ? (_korClient_ssl_t *)korssl::SSL_get_ex_data(ssl_p, _korClient_globalInfo_g.ssl.myDataIndex)
                          : nullptr;
}

// Gives the handshake state as text for log lines, tolerating a null object because the callbacks
// log it precisely when their data is missing.
const char *stateOf(const korssl::SSL *ssl_p)
{
  return ssl_p != nullptr ? textOr(korssl::SSL_state_string_long(ssl_p)) : "";
}

/* ---- the context ---- */

/* The trust store: certificates given in memory, or the session's trust directory. False only
 * when memory ran out (stored); a certificate or directory that cannot be used sets *failed_p. */
bool loadTrust(korssl::SSL_CTX *ctx_p, struct _korClient_session *session_p, bool *failed_p)
{
  const _korClient_session_props_t *props_p = propsOf(session_p);
  const char *name_p = sessionName(session_p);
  // Certificates given in memory take precedence: this branch returns before the trust directory
  // is looked at. _korClient_ssl_verifyClientCertificateConfig reports a session that sets both as
  // a conflict.
  if (props_p->numTrustedCerts > 0 && props_p->sslTrustedCerts_a != nullptr) {
    korssl::X509_STORE *store_p = korssl::SSL_CTX_get_cert_store(ctx_p);
    for (uint32_t i = 0; i < props_p->numTrustedCerts; i++) {
      const _korClient_ssl_ASN1Data_t *der_p = &props_p->sslTrustedCerts_a[i];
      // d2i_X509 moves the pointer it is given past the bytes it parsed, so a local copy is passed
      // and the session's record keeps pointing at its start.
      const unsigned char *p = der_p->data_p;
      korssl::X509 *x_p = korssl::d2i_X509(nullptr, &p, (long)der_p->size);
      if (x_p == nullptr) {
        ErrorText e("");
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, KORCLIENT_LOG_WARNING,
                                                    "Session '%s' failed to load trusted certificate %u/%u: %s", name_p,
                                                    (unsigned)i, (unsigned)props_p->numTrustedCerts, e.quoted);
        *failed_p = true;
        // Goes on after a certificate that does not parse, so that other unreadable ones are
        // logged in the same run. The context is given up later all the same, because *failed_p is
        // set.
        continue;
      }
      // The store takes its own reference to the certificate. The one made by d2i_X509 is
      // therefore released here whether the certificate was added or not.
      if (korssl::X509_STORE_add_cert(store_p, x_p) != 1) {
        ErrorText e("");
        _korClient_logAndStoreSubCodeAndErrorString(
          KORCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, KORCLIENT_LOG_CRITICAL,
          "Session '%s' failed to add trusted certificate %u/%u to trust store: %s", name_p, (unsigned)i,
          (unsigned)props_p->numTrustedCerts, e.quoted);
        *failed_p = true;
        korssl::X509_free(x_p);
        break;
      }
      korssl::X509_free(x_p);
    }
    return true;
  }
  if (!isSet(props_p->sslTrustStore_p)) {
    return true;
  }
  const char *store_p = props_p->sslTrustStore_p;
  if (strncmp(store_p, kHashedPrefix, sizeof(kHashedPrefix) - 1) == 0) {
    const char *dir_p = store_p + sizeof(kHashedPrefix) - 1;
    // OpenSSL keeps the directory name and looks issuers up by subject hash while it verifies a
    // chain, so the certificates in it are not read at this point.
    if (korssl::SSL_CTX_load_verify_locations(ctx_p, nullptr, dir_p) != 1) {
      ErrorText e("");
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                         "Session '%s': failed to add entire directory to openssl: '%s', SSLerr:'%s'(0x%08lx)", name_p,
                         dir_p, e.reason_p, e.code);
    }
    return true;
  }
  size_t dirLen = strlen(store_p);
  // One buffer serves the whole scan: it starts as the directory path and has room behind it for a
  // separator, a file name and the terminator. The names returned by the scan are used only inside
  // the loop, before the buffer is freed.
  char *path_p = (char *)malloc(dirLen + kTrustFileNameRoom + 2);
  if (path_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                "Could not allocate memory for session '%s' loading trust store '%s'",
                                                name_p, store_p);
    return false;
  }
  memcpy(path_p, store_p, dirLen + 1);
  unsigned loaded = 0;
  _korClient_dirHandle_t dir = nullptr;
  for (char *file_p = _korClient_dirFindFirst(path_p, kTrustFileNameRoom, dirLen, &dir); file_p != nullptr;
       file_p = _korClient_dirFindNext(path_p, kTrustFileNameRoom, dirLen, dir)) {
    // A file that does not load is logged and passed over, so a stray file in the directory does
    // no harm as long as at least one other file loads.
    if (korssl::SSL_CTX_load_verify_locations(ctx_p, file_p, nullptr) == 1) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Session '%s': _korClient_ssl_getContext the certificate file '%s' loaded", name_p, file_p);
      loaded++;
    } else {
      ErrorText e("");
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                         "Session '%s': failed to load the certificate file '%s', SSLerr:'%s'(0x%08lx)", name_p, file_p,
                         e.reason_p, e.code);
    }
  }
  _korClient_dirClose(dir);
  free(path_p);
  // A directory from which nothing loaded counts as a failed setting. If an earlier setting has
  // already failed, such as the security level, its stored error is kept and not replaced by this
  // one.
  if (loaded == 0 && !*failed_p) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, KORCLIENT_LOG_WARNING,
                                                "Session '%s' failed to load trust store '%s'", name_p, store_p);
    *failed_p = true;
  }
  return true;
}

// Lists the trust store in the debug log. It returns at once when debug logging is off, to spare
// the walk, and for the 1.0 library, whose interface lacks the X509_STORE_get0_objects and
// X509_OBJECT accessors used here.
void dumpStore(korssl::SSL_CTX *ctx_p)
{
  if (!_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_DEBUG) || korssl::isVariant10()) {
    return;
  }
  korssl::OPENSSL_STACK *objects_p = korssl::X509_STORE_get0_objects(korssl::SSL_CTX_get_cert_store(ctx_p));
  int n = objects_p != nullptr ? korssl::OPENSSL_sk_num(objects_p) : 0;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "SSL context: %d objects", n);
  for (int i = 0; i < n; i++) {
    const korssl::X509_OBJECT *o_p = (const korssl::X509_OBJECT *)korssl::OPENSSL_sk_value(objects_p, i);
    int type = korssl::X509_OBJECT_get_type(o_p);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "X509 object type %d", type);
    // A store can hold revocation lists besides certificates; asking for the type first keeps the
    // certificate accessor off those. The get0 result belongs to the store and is not freed here.
    korssl::X509 *x_p = type == korssl::kX509LuX509 ? korssl::X509_OBJECT_get0_X509(o_p) : nullptr;
    if (x_p != nullptr) {
      char subject[200], issuer[200];
      // Both texts start out empty so that the log line prints terminated strings even if a name
      // cannot be written.
      subject[0] = issuer[0] = '\0';
      korssl::X509_NAME_oneline(korssl::X509_get_subject_name(x_p), subject, (int)sizeof(subject));
      korssl::X509_NAME_oneline(korssl::X509_get_issuer_name(x_p), issuer, (int)sizeof(issuer));
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "X509 cert: subject: %s; issuer: %s", subject, issuer);
    }
  }
}

/* A certificate or key that cannot be used (files or in-memory bytes). */
korClient_returnCode_t certAndKeyFailure(const char *format_p, ...) _KORCLIENT_PRINTF(1, 2);
// Gives the certificate and key failures of files and of in-memory bytes the same subcode and log
// level, and returns the failure code so that callers can return it directly.
korClient_returnCode_t certAndKeyFailure(const char *format_p, ...)
{
  char text[KORCLIENT_ERRORINFO_STR_SIZE + 256];
  va_list ap;
  va_start(ap, format_p);
  vsnprintf(text, sizeof(text), format_p, ap);
  va_end(ap);
  // The finished text is passed as an argument to "%s", not as the format, so a percent sign in a
  // file name or an OpenSSL reason is not read as a conversion.
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, KORCLIENT_LOG_WARNING, "%s", text);
}

/* The certificate chain and private key files; the key file's pass phrase goes to OpenSSL only
 * while the key is read. */
korClient_returnCode_t loadCertAndKeyFiles(korssl::SSL_CTX *ctx_p, struct _korClient_session *session_p)
{
  const _korClient_session_props_t *props_p = propsOf(session_p);
  const char *name_p = sessionName(session_p);
  const char *cert_p = props_p->sslClientCertFile_p;
  const char *key_p = props_p->sslClientKeyFile_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Loading certificate/key files '%s' and %s for session '%s'", textOr(cert_p),
                     textOr(key_p), name_p);
  if (!isSet(cert_p) || !_korClient_access(cert_p)) {
    return certAndKeyFailure("can't open file '%s', session '%s'", textOr(cert_p), name_p);
  }
  // The certificate goes in before the key: with a certificate present, OpenSSL checks that the
  // private key belongs to it and refuses a mismatched pair when the key file is loaded.
  if (korssl::SSL_CTX_use_certificate_chain_file(ctx_p, cert_p) != 1) {
    ErrorText e;
    return certAndKeyFailure("Failed to load certificate from file '%s':'%s', session '%s'", cert_p, e.reason_p,
                             name_p);
  }
  if (!isSet(key_p) || !_korClient_access(key_p)) {
    return certAndKeyFailure("can't open file '%s', session '%s'", textOr(key_p), name_p);
  }
  bool withPassword = isSet(props_p->sslClientKeyFilePasswd_p);
  if (withPassword) {
    // The callback is set only for a session with a pass phrase, which it receives through the
    // user data as a pointer to the session's own string.
    korssl::SSL_CTX_set_default_passwd_cb(ctx_p, _korClient_ssl_pem_passwd_cb);
    korssl::SSL_CTX_set_default_passwd_cb_userdata(ctx_p, props_p->sslClientKeyFilePasswd_p);
  }
  int ok = korssl::SSL_CTX_use_PrivateKey_file(ctx_p, key_p, korssl::kFiletypePem);
  if (withPassword) {
    // Takes the pointer to the pass phrase out of the context again before the result is looked
    // at, so it does not stay behind after a failed read either.
    korssl::SSL_CTX_set_default_passwd_cb_userdata(ctx_p, nullptr);
  }
  if (ok != 1) {
    korssl::logErrorQueue(KORCLIENT_LOG_INFO, name_p);
    return certAndKeyFailure("Failed to add the private key from file '%s', session '%s'", key_p, name_p);
  }
  return KORCLIENT_OK;
}

} // namespace

// Builds the TLS context for one session and returns it to the caller, who releases it with
// _korClient_ssl_freeContext. Null means the open fails. Two flags carry the outcome: failed marks
// a setting that could not be applied, with its error stored, and usable says whether the context
// may be returned. Both lead to the single clean-up near the end.
extern "C" korssl::SSL_CTX *_korClient_ssl_getContext(struct _korClient_session *session_p, bool isServer)
{
  const _korClient_session_props_t *props_p = propsOf(session_p);
  if (props_p == nullptr) {
    _KORCLIENT_FAIL_NULL("Null session or session properties");
    return nullptr;
  }
  // The library has to be bound before anything else here, because the korssl functions are called
  // through symbols that this step resolves.
  if (_korClient_ssl_bindLibrary(session_p) != KORCLIENT_OK) {
    return nullptr;
  }
  const char *name_p = sessionName(session_p);
  _korClient_mutex_t *contextMutex_p = session_p->context_p != nullptr ? &session_p->context_p->contextMutex : nullptr;
  if (contextMutex_p != nullptr) {
    // Held while the context is built and filled. There is no return between this point and the
    // unlock; a failure falls through with ctx_p null, and a new early return would leave the
    // mutex locked.
    _KORCLIENT_MUTEX_LOCK(contextMutex_p);
  }
  korssl::SSL_CTX *ctx_p = nullptr;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "create SSL  context for session '%s'", name_p);
  bool v10 = korssl::isVariant10();
  // Both methods negotiate the version; 1.1.0 renamed the function. The range is therefore
  // narrowed by options and version limits, first on this context and then on the connection
  // object.
  const korssl::Fn<const korssl::SSL_METHOD *(void)> &method = v10 ? korssl::SSLv23_method : korssl::TLS_method;
  if (!method.bound()) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                "SSL library offers no %s to create the context of session '%s'",
                                                v10 ? "SSLv23_method" : "TLS_method", name_p);
  } else {
    ctx_p = korssl::SSL_CTX_new(method());
    if (ctx_p == nullptr) {
      ErrorText e;
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                  "Could not create SSL context for session '%s': %s", name_p,
                                                  e.reason_p);
    }
  }
  if (ctx_p != nullptr) {
    if (isServer) {
      // A server that verifies its peers needs a session id context, or OpenSSL refuses to resume
      // sessions with an error. The bytes merely have to be the same for contexts that share
      // sessions.
      static const unsigned char kSessionIdContext[4] = {1, 0, 0, 0};
      korssl::SSL_CTX_set_session_id_context(ctx_p, kSessionIdContext, sizeof(kSessionIdContext));
    }
    bool failed = false;
    if (!v10) {
      int level = props_p->opensslSecurityLevel;
      // This special value is tested before the range check, so it is accepted wherever it lies
      // and leaves the level of the system's OpenSSL configuration in force.
      if (level == _KORCLIENT_SSL_SECURITY_LEVEL_SYSTEM) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "SSL Security Level kept at the system's for session '%s'", name_p);
      } else if ((unsigned)level > 5) {
        _korClient_logAndStoreSubCodeAndErrorString(
          KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
          "Could not set OpenSSL security level to %d, valid range is 0-5. session '%s'", level, name_p);
        // Building goes on after this, but failed skips the certificate files and discards the
        // context at the end.
        failed = true;
      } else if (korssl::SSL_CTX_set_security_level.bound()) {
        korssl::SSL_CTX_set_security_level(ctx_p, level);
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "SSL Security Level set to %d", level);
      } else {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                           "Can't set SSL Security Level to %d: SSL_CTX_set_security_level() function not linked.",
                           level);
      }
      /* Nothing older than TLS 1.2 unless a connection's settings ask for it. */
      korssl::SSL_CTX_ctrl(ctx_p, korssl::kCtrlSetMinProtoVersion, korssl::kTls1_2Version, nullptr);
    } else {
      korssl::SSL_CTX_ctrl(ctx_p, korssl::kCtrlOptions, 0, nullptr);
    }
    // Partial writes let SSL_write return after part of the data, and the moving-buffer mode lets
    // a retry pass the same bytes at another address. Without the second, OpenSSL rejects such a
    // retry as a bad write retry.
    korssl::SSL_CTX_ctrl(ctx_p, korssl::kCtrlMode,
                         korssl::kModeEnablePartialWrite | korssl::kModeAcceptMovingWriteBuffer, nullptr);
    bool usable = loadTrust(ctx_p, session_p, &failed);
    if (usable) {
      dumpStore(ctx_p);
      // A server needs its certificate and key files in any case. A client needs them only under
      // the client certificate scheme and with no in-memory pair; a non-zero pkeyType means the
      // pair is set later on the connection object.
      bool withFiles = isServer || (props_p->authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE &&
                                    props_p->sslClientCertAndPkey.pkeyType == 0);
      // Skipped once a setting has failed, since an error from the files would replace the stored
      // one, which names the first cause.
      if (withFiles && !failed && loadCertAndKeyFiles(ctx_p, session_p) != KORCLIENT_OK) {
        usable = false;
      }
    }
    if (usable && isServer) {
      // Limits the server's key exchange to the one curve secp521r1. A library that refuses the
      // call is logged, and the context stays usable.
      int groups[1] = {korssl::kNidSecp521r1};
      if (korssl::SSL_CTX_ctrl(ctx_p, korssl::kCtrlSetGroups, 1, groups) != 1) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                           "ECDH is not supported because SSL_set1_curves() didn't work, session '%s'", name_p);
      }
    }
    // Key logging depends on a file name in the global settings, not in the session. It is left
    // out for the 1.0 library, whose interface has no key log callback.
    if (usable && !v10 && _korClient_globalInfo_g.ssl.sslKeylogFile_a[0] != '\0') {
      korssl::SSL_CTX_set_keylog_callback(ctx_p, _korclient_ssl_keylog_callback);
    }
    // When usable is already false, the step that cleared it has stored its own error; this branch
    // is for settings that were only marked as failed.
    if (usable && failed) {
      /* The failure is stored; the session does not connect without the setting. */
      korssl::logErrorQueue(KORCLIENT_LOG_ERROR, name_p);
      usable = false;
    }
    if (!usable) {
      korssl::SSL_CTX_free(ctx_p);
      ctx_p = nullptr;
    }
  }
  if (contextMutex_p != nullptr) {
    _KORCLIENT_MUTEX_UNLOCK(contextMutex_p);
  }
  return ctx_p;
}

extern "C" void _korClient_ssl_freeContext(korssl::SSL_CTX *ctx_p)
{
  if (ctx_p != nullptr) {
    korssl::SSL_CTX_free(ctx_p);
  }
}

/* ==== the connection object ==== */

namespace {

// Decides how the peer is addressed: NAME is matched as a DNS name and sent as SNI, the IP kinds
// are matched as addresses and not sent, NONE means there is no host to use.
enum class HostKind { NONE, NAME, IPV4, IPV6 };

/* The host of the session's current entry, as a terminated copy without an IPv6 literal's
 * brackets. */
struct PeerHost {
  // Owned by this object and freed in the destructor, which is why copying is disabled: two
  // objects would free the same block.
  char *text_p = nullptr;
  size_t len = 0;
  HostKind kind = HostKind::NONE;

  explicit PeerHost(const struct _korClient_session *session_p)
  {
    // curHost indexes the address array; a value outside it, such as a negative one, leaves the
    // object empty.
    if (session_p->curHost < 0 || session_p->curHost >= _KORCLIENT_MAX_HOSTS) {
      return;
    }
    const _korClient_sockAddr_t *entry_p = &session_p->connectProps.connectAddr_a[session_p->curHost];
    const char *from_p = entry_p->hostname_p;
    size_t n = entry_p->hostname_len;
    if (from_p == nullptr || n == 0) {
      return;
    }
    // "[::1]" has length 5; skipping the first character and taking 2 off the length leaves "::1".
    // The entry is handled by length throughout, and the copy adds the terminator that inet_pton
    // and OpenSSL need.
    bool bracketed = n >= 2 && from_p[0] == '[' && from_p[n - 1] == ']';
    if (bracketed) {
      from_p++;
      n -= 2;
    }
    text_p = (char *)malloc(n + 1);
    if (text_p == nullptr) {
      return;
    }
    memcpy(text_p, from_p, n);
    text_p[n] = '\0';
    len = n;
    struct in_addr v4;
    // Brackets alone mark an IPv6 literal, and the text inside is not parsed here. "[]" therefore
    // becomes an IPV6 host with empty text, which OpenSSL refuses when requireHost hands it over.
    if (bracketed) {
      kind = HostKind::IPV6;
    } else if (inet_pton(AF_INET, text_p, &v4) == 1) {
      kind = HostKind::IPV4;
    } else {
      kind = n > 0 ? HostKind::NAME : HostKind::NONE;
    }
  }
  ~PeerHost() { free(text_p); }
  PeerHost(const PeerHost &) = delete;
  PeerHost &operator=(const PeerHost &) = delete;
};

/* The peer certificate must name the host, or carry the IP literal. */
korClient_returnCode_t requireHost(korssl::SSL_CTX *ctx_p, const PeerHost &host, const char *name_p)
{
  korssl::X509_VERIFY_PARAM *param_p = korssl::X509_VERIFY_PARAM_new();
  bool ok = param_p != nullptr;
  if (ok) {
    // A wildcard must stand for a whole label: "*.example.com" can still match, "db*.example.com"
    // cannot.
    korssl::X509_VERIFY_PARAM_set_hostflags(param_p, korssl::kX509CheckFlagNoPartialWildcards);
    // Names and addresses are matched against different entries of the certificate, so each kind
    // needs its own setter; an address given as a name would be looked for among the DNS names.
    ok = host.kind == HostKind::NAME ? korssl::X509_VERIFY_PARAM_set1_host(param_p, host.text_p, host.len) == 1
                                     : korssl::X509_VERIFY_PARAM_set1_ip_asc(param_p, host.text_p) == 1;
    // The context copies the values, so the parameter object is freed straight after, whether the
    // call worked or not. Connection objects made later from this context inherit the expected
    // host.
    ok = ok && korssl::SSL_CTX_set1_param(ctx_p, param_p) == 1;
    korssl::X509_VERIFY_PARAM_free(param_p);
  }
  if (!ok) {
    ErrorText e;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Could not set the host '%s' to verify for session '%s': %s", host.text_p, name_p,
                                e.reason_p);
  }
  return KORCLIENT_OK;
}

/* One version limit (wire 0: none), stored with the crypto library's queue on failure. */
bool setVersionLimit(korssl::SSL *ssl_p, int ctrl, int wire, const char *which_p, const char *name_p)
{
  // Relies on the order of the tests: with a wire version of 0 the library is not called, and the
  // limit inherited from the context stays as it is.
  if (wire == 0 || korssl::SSL_ctrl(ssl_p, ctrl, wire, nullptr) == 1) return true;
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                              "Could not set %s TLS protocol version '%s'", which_p, name_p);
  korssl::logErrorQueue(KORCLIENT_LOG_ERROR, name_p);
  return false;
}

/* Protocol options and limits: the old masks switch protocols off; the version limits set the
 * lowest and highest version (1.0: switch off what lies outside them). */
bool applyProtocols(korssl::SSL *ssl_p, const _korClient_session_props_t *props_p, const char *name_p)
{
  bool v10 = korssl::isVariant10();
  // The list of wanted protocols wins over the list of excluded ones, which counts only when the
  // first is 0. Wanted TLS 1.2 and 1.3 (8 | 16 = 24) switches off bits 1, 2 and 4, as far as
  // _KORCLIENT_SSL_PROTOCOL_ALL includes them.
  uint32_t off = props_p->sslProtocolMask != 0 ? (~props_p->sslProtocolMask & _KORCLIENT_SSL_PROTOCOL_ALL)
                                               : props_p->sslExcludedProtocolMask;
  uint32_t minBit = props_p->tlsMinVersion;
  if (minBit == 0 && props_p->sslProtocolMask != 0) {
    /* The application named the protocols it takes: the lowest of them is the minimum. */
    minBit = props_p->sslProtocolMask & (~props_p->sslProtocolMask + 1);
  }
  uint32_t maxBit = props_p->tlsMaxVersion;
  if (v10) {
    for (uint32_t bit = 1; bit <= _KORCLIENT_SSL_PROTOCOL_TLSV1_3; bit <<= 1) {
      // The 1.0 library has no version limits, so each protocol beyond them joins the switched-off
      // set. With a minimum of 8 and no maximum, bits 1, 2 and 4 are added. A limit that is not a
      // single known bit has wire version 0 and is ignored.
      if ((wireVersionOf(minBit) != 0 && bit < minBit) || (wireVersionOf(maxBit) != 0 && bit > maxBit)) {
        off |= bit;
      }
    }
  }
  if (off != 0) {
    uint64_t options = offOptionsOf(off);
    // Setting options went through the control call in 1.0 and became a function of its own in
    // 1.1.0, so the newer library needs the separate helper.
    if (v10) {
      korssl::SSL_ctrl(ssl_p, korssl::kCtrlOptions, (long)options, nullptr);
    } else {
      korssl::setOptions(ssl_p, options);
    }
  }
  if (v10) {
    return true;
  }
  // Both limits are tried even if the first fails, so the log shows both problems; the earlier
  // result is joined after the second call for that reason. An unset minimum leaves the context's
  // TLS 1.2 in place.
  bool ok = setVersionLimit(ssl_p, korssl::kCtrlSetMinProtoVersion, wireVersionOf(minBit), "minimum", name_p);
  return setVersionLimit(ssl_p, korssl::kCtrlSetMaxProtoVersion, wireVersionOf(maxBit), "maximum", name_p) && ok;
}

korClient_returnCode_t applyCiphers(korssl::SSL *ssl_p, const _korClient_session_props_t *props_p, const char *name_p)
{
  bool psk = props_p->authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK;
  if (isSet(props_p->sslCipherList_p)) {
    if (korssl::SSL_set_cipher_list(ssl_p, props_p->sslCipherList_p) != 1) {
      ErrorText e;
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Could not load SSL cipher list due to '%s' for session '%s'", e.reason_p, name_p);
    }
    return KORCLIENT_OK;
  }
  // The suites in the default list authenticate with RSA certificates, so a pre-shared key session
  // needs a different default. "PSK" is OpenSSL's keyword for the suites that use such a key.
  const char *list_p = psk ? "PSK" : _korClient_default_sslCipherList_g;
  if (korssl::SSL_set_cipher_list(ssl_p, list_p) != 1) {
    ErrorText e;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Could not load default TLSv1.2 cipher list >>%s<< due to '%s' for session '%s'",
                                list_p, e.reason_p, name_p);
  }
  return KORCLIENT_OK;
}

/* The client certificate, its key and its chain given in memory. */
korClient_returnCode_t applyInMemoryCertificate(_korClient_ssl_t *rec_p, const _korClient_session_props_t *props_p,
                                                const char *name_p)
{
  korssl::SSL *ssl_p = rec_p->ssl_p;
  const _korClient_ssl_clientCertAndPkey_t *cp_p = &props_p->sslClientCertAndPkey;
  // A missing array counts as an empty chain whatever the stored number says, so the loops below
  // do not dereference it.
  uint32_t numChain = props_p->sslChainCerts_a != nullptr ? props_p->numChainCerts : 0;
  // The 1.0 library has no call that takes the certificate, key and chain together, so they are
  // set one by one on the SSL object and nothing is kept in the record.
  if (korssl::isVariant10()) {
    if (korssl::SSL_use_certificate_ASN1(ssl_p, cp_p->cert.data_p, (int)cp_p->cert.size) != 1) {
      ErrorText e("");
      return certAndKeyFailure("Session '%s' failed to load certificate: %s", name_p, e.quoted);
    }
    if (korssl::SSL_use_PrivateKey_ASN1(cp_p->pkeyType, ssl_p, cp_p->pkey.data_p, (long)cp_p->pkey.size) != 1) {
      ErrorText e("");
      return certAndKeyFailure("Session '%s' failed to load private key: %s", name_p, e.quoted);
    }
    for (uint32_t i = 0; i < numChain; i++) {
      const unsigned char *p = props_p->sslChainCerts_a[i].data_p;
      korssl::X509 *x_p = korssl::d2i_X509(nullptr, &p, (long)props_p->sslChainCerts_a[i].size);
      if (x_p == nullptr) {
        ErrorText e("");
        return certAndKeyFailure("Session '%s' failed to load certificate from in memory chain array  %u/%u: %s",
                                 name_p, (unsigned)i, (unsigned)numChain, e.quoted);
      }
      // With 0 as the third argument the SSL object takes over the certificate on success. It must
      // then not be freed here; only the failure path still owns it and releases it.
      if (korssl::SSL_ctrl(ssl_p, korssl::kCtrlChainCert, 0, x_p) != 1) {
        ErrorText e("");
        korssl::X509_free(x_p);
        return certAndKeyFailure("Session '%s' failed to store certificate from in memory chain array  %u/%u: %s",
                                 name_p, (unsigned)i, (unsigned)numChain, e.quoted);
      }
    }
    // Failing to build the chain is logged and tolerated, because the certificate and the key are
    // already set by now.
    if (korssl::SSL_ctrl(ssl_p, korssl::kCtrlBuildCertChain, 0, nullptr) != 1) {
      ErrorText e("");
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Session '%s' could not build the in memory certificate chain: %s",
                         name_p, e.quoted);
    }
    return KORCLIENT_OK;
  }
  // The stack, and below it the certificate and the key, are stored in the record as soon as they
  // exist. The error returns in this function can then leave without freeing them:
  // _korClient_ssl_ConnectionCreate calls freeInMemoryObjects on failure.
  rec_p->stack_to_free = korssl::OPENSSL_sk_new_reserve(nullptr, (int)numChain);
  if (rec_p->stack_to_free == nullptr) {
    ErrorText e("");
    return certAndKeyFailure("Session '%s' failed to allocate memory for in memory cert chain array size %u: %s",
                             name_p, (unsigned)numChain, e.quoted);
  }
  for (uint32_t i = 0; i < numChain; i++) {
    const unsigned char *p = props_p->sslChainCerts_a[i].data_p;
    korssl::X509 *x_p = korssl::d2i_X509(nullptr, &p, (long)props_p->sslChainCerts_a[i].size);
    if (x_p == nullptr) {
      ErrorText e("");
      return certAndKeyFailure("Session '%s' failed to load certificate from in memory chain array  %u/%u: %s", name_p,
                               (unsigned)i, (unsigned)numChain, e.quoted);
    }
    // The push returns the new number of entries, so 0 or less is a failure. Until it succeeds the
    // certificate belongs to this loop; afterwards it goes with the stack.
    if (korssl::OPENSSL_sk_push(rec_p->stack_to_free, x_p) <= 0) {
      ErrorText e("");
      korssl::X509_free(x_p);
      return certAndKeyFailure("Session '%s' failed to store certificate from in memory chain array  %u/%u: %s", name_p,
                               (unsigned)i, (unsigned)numChain, e.quoted);
    }
  }
  const unsigned char *p = cp_p->cert.data_p;
  rec_p->cert_to_free = korssl::d2i_X509(nullptr, &p, (long)cp_p->cert.size);
  if (rec_p->cert_to_free == nullptr) {
    ErrorText e("");
    return certAndKeyFailure("Session '%s' failed to load certificate: %s", name_p, e.quoted);
  }
  // The pointer is used again for the key because d2i_X509 has moved it on. The type is passed
  // along, as the bytes are parsed as a key of that algorithm.
  p = cp_p->pkey.data_p;
  rec_p->pkey_to_free = korssl::d2i_PrivateKey(cp_p->pkeyType, nullptr, &p, (long)cp_p->pkey.size);
  if (rec_p->pkey_to_free == nullptr) {
    ErrorText e("");
    return certAndKeyFailure("Session '%s' failed to load private key: %s", name_p, e.quoted);
  }
  // OpenSSL takes its own references to all three, so the record's references have to be released
  // separately. The final 0 forbids replacing a pair that is already set; the context loads no
  // files for a client with in-memory bytes, so there is none.
  if (korssl::SSL_use_cert_and_key(ssl_p, rec_p->cert_to_free, rec_p->pkey_to_free, rec_p->stack_to_free, 0) != 1) {
    ErrorText e("");
    return certAndKeyFailure("Session '%s' failed in SSL_use_cert_and_key: %s", name_p, e.quoted);
  }
  return KORCLIENT_OK;
}

/* Frees what a connection object holds besides itself. */
void freeInMemoryObjects(_korClient_ssl_t *rec_p)
{
  if (rec_p->stack_to_free != nullptr) {
    if (korssl::isVariant10()) {
      /* never made by the 1.0 interface */
    } else {
      // Frees the stack together with the certificates in it. The library calls the free function
      // itself, so it gets the raw symbol behind the wrapper, cast to the callback type.
      korssl::OPENSSL_sk_pop_free(rec_p->stack_to_free, (korssl::FreeCb)korssl::X509_free.sym_p);
    }
    // Each pointer is cleared after its release, so calling this again for the same record does
    // nothing.
    rec_p->stack_to_free = nullptr;
  }
  if (rec_p->cert_to_free != nullptr) {
    korssl::X509_free(rec_p->cert_to_free);
    rec_p->cert_to_free = nullptr;
  }
  if (rec_p->pkey_to_free != nullptr) {
    korssl::EVP_PKEY_free(rec_p->pkey_to_free);
    rec_p->pkey_to_free = nullptr;
  }
}

} // namespace

// Makes the SSL object for a record whose session_p and clientSide are already filled in, and
// applies the session's settings to it. Later steps run only while ok holds. If anything fails
// after SSL_new, the object and the in-memory certificate objects are freed and rec_p->ssl_p is
// null again, so the caller has nothing to undo.
extern "C" korClient_returnCode_t _korClient_ssl_ConnectionCreate(korssl::SSL_CTX *ctx_p, _korClient_ssl_t *rec_p)
{
  if (ctx_p == nullptr || rec_p == nullptr || propsOf(rec_p->session_p) == nullptr) {
    return _KORCLIENT_FAIL_NULL("Null SSL context '%p' or connection '%p'", (void *)ctx_p, (void *)rec_p);
  }
  struct _korClient_session *session_p = rec_p->session_p;
  const _korClient_session_props_t *props_p = propsOf(session_p);
  const char *name_p = sessionName(session_p);
  PeerHost host(session_p);
  bool client = rec_p->clientSide;
  // This has to come before SSL_new, since the expected host is set on the context and copied into
  // the connection object when that is made. It applies to clients that validate both the
  // certificate and its host.
  if (client && props_p->sslValidateCertificate && props_p->sslValidateCertificateHost && host.kind != HostKind::NONE &&
      requireHost(ctx_p, host, name_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  rec_p->ssl_p = korssl::SSL_new(ctx_p);
  if (rec_p->ssl_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                "Could not create SSL connection, for session '%s'", name_p);
    korssl::logErrorQueue(KORCLIENT_LOG_INFO, name_p);
    return KORCLIENT_FAIL;
  }
  korssl::SSL *ssl_p = rec_p->ssl_p;
  bool ok = true;
  /* A connection that will drop TLS after login reads record by record: the plain bytes that
   * follow the peer's close notice must stay in the socket, not in OpenSSL's buffer. */
  korssl::SSL_set_read_ahead(ssl_p, props_p->sslConnectionDowngradeRequested ? 0 : 1);
  korssl::SSL_set_info_callback(ssl_p, _korClient_ssl_infoCallback);
  // SNI carries DNS names, not addresses, so IP literals are left out. A failure to set it is
  // logged and the connection goes on without it.
  if (client && host.kind == HostKind::NAME) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Hostname for SNI: %s", host.text_p);
    if (korssl::SSL_ctrl(ssl_p, korssl::kCtrlSetTlsextHostname, korssl::kTlsextNametypeHostName, host.text_p) != 1) {
      ErrorText e;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Could not send hostname '%s' for SNI for session '%s': %s", host.text_p,
                         name_p, e.reason_p);
    }
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Omitting SNI because hostname not found.");
  }
  // The callbacks find the session through this pointer, and without it the verify callback
  // rejects every certificate, so a failure here ends the set-up. The record must stay at its
  // address for as long as the SSL object is in use.
  if (korssl::SSL_set_ex_data(ssl_p, _korClient_globalInfo_g.ssl.myDataIndex, rec_p) != 1) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                "Could not set application data into SSL for session '%s'", name_p);
    ok = false;
  }
  if (ok) {
    if (props_p->sslValidateCertificate) {
      // One more than the session allows, so that OpenSSL goes far enough for
      // _korClient_ssl_verify_callback to see a chain that is too long and store the error under
      // the session's name. The exact limit is enforced there.
      korssl::SSL_set_verify_depth(ssl_p, props_p->sslMaxChainDepth + 1);
      korssl::SSL_set_verify(ssl_p, korssl::kVerifyPeer, _korClient_ssl_verify_callback);
    } else {
      korssl::SSL_set_verify(ssl_p, korssl::kVerifyNone, nullptr);
    }
    // The result is kept aside and joined at the end of this block, so the remaining settings are
    // still tried and their problems logged; the object is not handed out if a limit was refused.
    bool limitsOk = applyProtocols(ssl_p, props_p, name_p);
    if (client && props_p->authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK) {
      // Pre-shared keys work differently by version: this callback supplies identity and key up to
      // TLS 1.2, the session callback below serves TLS 1.3. Which one matters depends on the
      // version negotiated, so both are set when the library has both.
      korssl::SSL_set_psk_client_callback(ssl_p, _korClient_set_psk_client_callback);
      if (!korssl::isVariant10()) {
        korssl::SSL_set_psk_use_session_callback(ssl_p, _korClient_psk_use_session_callback);
        // TLS 1.3 offers this single suite because the session callback builds its session for
        // exactly that one; a key tied to another suite's digest could not be used with it.
        if (korssl::SSL_set_ciphersuites(ssl_p, kTls13PskSuite) != 1) {
          ErrorText e;
          _korClient_logAndStoreSubCodeAndErrorString(
            KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
            "Could not load default TLSv1.3 cipher list >>%s<< due to '%s' for session '%s'", kTls13PskSuite,
            e.reason_p, name_p);
          ok = false;
        }
      }
    }
    ok = ok && applyCiphers(ssl_p, props_p, name_p) == KORCLIENT_OK;
    // A non-zero key type is the sign that the session brought its certificate and key as bytes.
    // Otherwise the context already holds whatever came from files.
    if (ok && props_p->sslClientCertAndPkey.pkeyType != 0) {
      ok = applyInMemoryCertificate(rec_p, props_p, name_p) == KORCLIENT_OK;
    }
    if (ok && _KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_DEBUG)) {
      // The list ends at the first null name; 500 is merely an upper bound.
      for (int i = 0; i < 500; i++) {
        const char *cipher_p = korssl::SSL_get_cipher_list(ssl_p, i);
        if (cipher_p == nullptr) {
          break;
        }
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "SSL cipher '%s' priority %d for session '%s', connection '%s'",
                           cipher_p, i, name_p, textOr(rec_p->name_p));
      }
    }
    ok = ok && limitsOk;
  }
  if (!ok) {
    // The record's own references go first, then the SSL object with those it holds. The order is
    // free, because each side counts its references separately.
    freeInMemoryObjects(rec_p);
    korssl::SSL_free(rec_p->ssl_p);
    rec_p->ssl_p = nullptr;
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

namespace korssl {
// Releases what _korClient_ssl_ConnectionCreate made for a record, but not the record itself.
// Pointers are cleared on the way, so a record that was never set up or has already been released
// passes through unharmed.
void freeConnectionObjects(_korClient_ssl_t *rec_p)
{
  freeInMemoryObjects(rec_p);
  if (rec_p->ssl_p != nullptr) {
    SSL_free(rec_p->ssl_p);
    rec_p->ssl_p = nullptr;
  }
}
} // namespace korssl

/* ==== callbacks ==== */

namespace {

// Picks out the subcodes stored by the verify callback. The info callback asks this before it
// stores an error of its own, so that the precise cause is not overwritten by a general one.
bool isVerificationSubCode(korClient_subCode_t subCode)
{
  return subCode == KORCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE || subCode == KORCLIENT_SUBCODE_UNTRUSTED_COMMONNAME ||
         subCode == KORCLIENT_SUBCODE_CERTIFICATE_DATE_INVALID;
}

/* The peer certificate's common name against the session's list of trusted names. */
int checkCommonName(korssl::X509 *cert_p, const _korClient_ssl_t *rec_p, const _korClient_session_props_t *props_p)
{
  const char *name_p = sessionName(rec_p->session_p);
  char cn[512];
  cn[0] = '\0';
  int cnLen = korssl::X509_NAME_get_text_by_NID(korssl::X509_get_subject_name(cert_p), korssl::kNidCommonName, cn,
                                                (int)sizeof(cn));
  // A negative length means that the certificate has no common name. The text is then made empty,
  // the loop below is skipped, and the peer is refused.
  if (cnLen < 0) {
    cn[0] = '\0';
    cnLen = 0;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "_korClient_ssl_verify_callback, peer common name '%s', trusted list '%s', session '%s'", cn,
                     props_p->sslCommonNameList_p, name_p);
  size_t len = strlen(cn);
  const char *next_p = props_p->sslCommonNameList_p;
  while (next_p != nullptr && len > 0) {
    const char *begin_p = next_p;
    const char *end_p = nullptr;
    // The helper sets the bounds of one field and moves next_p on to the rest of the list; a
    // non-zero result ends the search.
    if (_korClient_getFieldFromList(&begin_p, &end_p, &next_p, ',') != 0) {
      break;
    }
    // Names are compared whole and without regard to case. With the common name "db1", an entry
    // "DB1" matches, while "db10" fails on its length of 4 against 3. Wildcards get no special
    // treatment.
    if ((size_t)(end_p - begin_p) == len && strncasecmp(begin_p, cn, len) == 0) {
      return 1;
    }
  }
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_UNTRUSTED_COMMONNAME, KORCLIENT_LOG_WARNING,
                                              "Session '%s': The peer common name '%s' is not trusted.", name_p, cn);
  return 0;
}

/* The session's pre-shared key decoded into key_p (room bytes); its length, or 0 with the
 * reason logged. */
size_t decodePsk(const _korClient_ssl_t *rec_p, unsigned char *key_p, size_t room, const char *undecodable_p,
                 const korssl::SSL *ssl_p)
{
  const _korClient_session_props_t *props_p = propsOf(rec_p->session_p);
  // A missing session or an unset key is turned into -1, the same as text that is not base64, so
  // the caller's message covers these cases together.
  long n =
    props_p != nullptr && isSet(props_p->sslClientPsk_p) ? b64DecodeInto(props_p->sslClientPsk_p, key_p, room) : -1;
  if (n == -2) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "SSL callback, PSK longer than the room of %u bytes, state  '%s'",
                       (unsigned)room, stateOf(ssl_p));
    return 0;
  }
  // Besides -1 this catches a decoded length of 0, so the callers can take 0 as the one sign of
  // failure.
  if (n <= 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s, state  '%s'", undecodable_p, stateOf(ssl_p));
    return 0;
  }
  return (size_t)n;
}

} // namespace

extern "C" {

// Called by OpenSSL while it checks the peer's chain, with its own verdict in preverifyOk and
// depth 0 for the peer's certificate. Returning 0 stops the handshake, 1 accepts this step. The
// function adds the session's depth limit and list of common names, may forgive a date error, and
// stores the reason for a refusal where the info callback will leave it alone.
int _korClient_ssl_verify_callback(int preverifyOk, korssl::X509_STORE_CTX *store_p)
{
  korssl::X509 *cert_p = korssl::X509_STORE_CTX_get_current_cert(store_p);
  // Without a certificate nothing can be vouched for. The error set here is not one of the two
  // date errors, so the step is refused further down even when dates are not checked.
  if (cert_p == nullptr) {
    korssl::X509_STORE_CTX_set_error(store_p, korssl::kX509ErrApplicationVerification);
    preverifyOk = 0;
  }
  const korssl::SSL *ssl_p =
    (const korssl::SSL *)korssl::X509_STORE_CTX_get_ex_data(store_p, korssl::SSL_get_ex_data_X509_STORE_CTX_idx());
  _korClient_ssl_t *rec_p = recordOf(ssl_p);
  const _korClient_session_props_t *props_p = rec_p != nullptr ? propsOf(rec_p->session_p) : nullptr;
  if (props_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "SSL callback, missing data, state  '%s'", stateOf(ssl_p));
    return 0;
  }
  const char *name_p = sessionName(rec_p->session_p);
  int depth = korssl::X509_STORE_CTX_get_error_depth(store_p);
  // Overwriting the error matters: with an expired certificate beyond the limit, the date error
  // could otherwise be forgiven below and the long chain accepted. A limit of 2 allows depths 0, 1
  // and 2.
  if (depth > props_p->sslMaxChainDepth) {
    korssl::X509_STORE_CTX_set_error(store_p, korssl::kX509ErrCertChainTooLong);
    preverifyOk = 0;
  }
  if (!preverifyOk) {
    int err = korssl::X509_STORE_CTX_get_error(store_p);
    const char *text_p = textOr(korssl::X509_verify_cert_error_string(err));
    // Errors other than the two about dates end the handshake at once. The date errors go on to
    // the session's setting below.
    if (err != korssl::kX509ErrCertNotYetValid && err != korssl::kX509ErrCertHasExpired) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE, KORCLIENT_LOG_WARNING,
                                                  "Session '%s': The peer certificate is not trusted, rc='%s'", name_p,
                                                  text_p);
      return 0;
    }
    if (props_p->sslValidateCertificateDate) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_CERTIFICATE_DATE_INVALID, KORCLIENT_LOG_WARNING,
                                                  "Session '%s': The peer certificate has the invalid date, rc='%s'",
                                                  name_p, text_p);
      return 0;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "_korClient_ssl_verify_callback: ignore invalid certificate date for session %s", name_p);
    /* The date is forgiven; the rest of the checks still hold. */
  }
  // The common name is checked for the peer's own certificate, not for its issuers. This also runs
  // after a date was forgiven, so an expired certificate still has to carry a trusted name.
  // Without a list the step is skipped.
  if (depth == 0 && cert_p != nullptr && props_p->sslCommonNameList_p != nullptr) {
    return checkCommonName(cert_p, rec_p, props_p);
  }
  return 1;
}

// OpenSSL reports state changes, alerts and the end of handshake calls here, and where is a set of
// flags telling which. The branches go from exit to close notice to completed handshake, each one
// returning; what is left is logged as a plain state change.
void _korClient_ssl_infoCallback(const korssl::SSL *ssl_p, int where, int ret)
{
  _korClient_ssl_t *rec_p = recordOf(ssl_p);
  if (rec_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "SSL callback, missing data, state '%s' (where 0x%x, ret %d)",
                       stateOf(ssl_p), (unsigned)where, ret);
    return;
  }
  const char *name_p = sessionName(rec_p->session_p);
  const char *conn_p = textOr(rec_p->name_p);
  // This branch is reached when a handshake call returns, including ordinary returns that wait for
  // more data. An empty error queue therefore means there is nothing to report.
  if ((where & korssl::kCbExit) != 0) {
    const char *side_p = (where & korssl::kStConnect)  ? "SSL_connect"
                         : (where & korssl::kStAccept) ? "SSL_accept"
                                                       : "undefined";
    korClient_errorInfo_pt last_p = korClient_getLastErrorInfo();
    // The verify callback has run inside the same handshake call and stored why the peer was
    // refused. OpenSSL's general error for the same event would hide that, so the stored one
    // stays.
    if (last_p != nullptr && isVerificationSubCode(last_p->subCode)) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "ErrorInfo (not overwriting): '%s' in '%s' for session '%s' connection '%s'", last_p->errorStr,
                         side_p, name_p, conn_p);
      return;
    }
    // This takes the error off the queue, so later code cannot read it there any more. infoCbError
    // records that it has been stored already.
    unsigned long e = korssl::ERR_get_error();
    if (e != 0) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, rec_p->transportFailLogLevel,
                                                  "SSL error: '%s'(0x%08lx) in %s for session '%s', connection '%s",
                                                  korssl::reasonOf(e), e, side_p, name_p, conn_p);
      rec_p->infoCbError = true;
    }
    return;
  }
  // For alerts ret holds the level in the high byte and the description in the low one, hence the
  // mask: a warning-level close notice arrives as 0x100. It is the normal end of a connection and
  // is logged as information.
  if ((where & korssl::kCbAlert) != 0 && (where & korssl::kCbRead) != 0 && (ret & 0xff) == korssl::kAdCloseNotify) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       rec_p->clientSide
                         ? "Received a peer SSL shutdown, session '%s', %s"
                         : "Received a peer SSL shutdown and sent close notify as well, session '%s', %s",
                       name_p, textOr(korssl::SSL_alert_desc_string_long(ret)));
    return;
  }
  if ((where & korssl::kCbHandshakeDone) != 0) {
    const korssl::SSL_CIPHER *cipher_p = korssl::SSL_get_current_cipher(ssl_p);
    // Set beforehand because the call that fills it is skipped when no cipher is known, and the
    // log line prints it in either case.
    int algBits = 0;
    int bits = cipher_p != nullptr ? korssl::SSL_CIPHER_get_bits(cipher_p, &algBits) : 0;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "Selected SSL cipher '%s', version '%s', bits %d, algorithm bits %d for session '%s'",
                       cipher_p != nullptr ? textOr(korssl::SSL_CIPHER_get_name(cipher_p)) : "",
                       textOr(korssl::SSL_get_version(ssl_p)), bits, algBits, name_p);
    return;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "SSL state '%s' (where 0x%x, ret %d) for session '%s', connection '%s'",
                     stateOf(ssl_p), (unsigned)where, ret, name_p, conn_p);
}

// Supplies identity and key for a handshake up to TLS 1.2 by writing into OpenSSL's buffers. The
// return value is the key length in bytes; 0 means no key and makes the handshake fail, and each
// problem here ends that way. The server's hint is logged and has no influence on the choice.
unsigned int _korClient_set_psk_client_callback(korssl::SSL *ssl_p, const char *hint_p, char *identity_p,
                                                unsigned int maxIdentityLen, unsigned char *psk_p,
                                                unsigned int maxPskLen)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_set_psk_client_callback called.");
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "PSK hint provided: '%s'", textOr(hint_p, "(null)"));
  _korClient_ssl_t *rec_p = recordOf(ssl_p);
  if (rec_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "SSL TLSv1.2 psk callback, missing data, state  '%s'", stateOf(ssl_p));
    return 0;
  }
  const char *id_p = rec_p->sslClientPskIdentity_p;
  if (id_p == nullptr) {
    return 0;
  }
  size_t idLen = strlen(id_p);
  // An identity as long as the room is refused as well, since the terminator needs one byte: with
  // room for 128, the longest that passes has 127 characters.
  if (idLen >= maxIdentityLen) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "SSL callback, identity too long, state  '%s'", stateOf(ssl_p));
    return 0;
  }
  size_t keyLen =
    decodePsk(rec_p, psk_p, maxPskLen, "SSL callback, cannot decode PSK: invalid b64encoded string", ssl_p);
  if (keyLen == 0) {
    return 0;
  }
  // The identity is copied once the key has been decoded, terminator included, so the identity
  // buffer is not filled for a handshake that gets no key.
  memcpy(identity_p, id_p, idLen + 1);
  return (unsigned int)keyLen;
}

// Supplies the pre-shared key for TLS 1.3, where it travels as a session built by hand and offered
// for resumption. Returning 1 passes the new session to OpenSSL, which then owns it; 0 ends the
// handshake. The outputs are cleared first, so an early return leaves no stray pointers behind.
int _korClient_psk_use_session_callback(korssl::SSL *ssl_p, const korssl::EVP_MD *md_p, const unsigned char **id_pp,
                                        size_t *idLen_p, korssl::SSL_SESSION **session_pp)
{
  *id_pp = nullptr;
  *idLen_p = 0;
  *session_pp = nullptr;
  const korssl::SSL_CIPHER *cipher_p = korssl::SSL_CIPHER_find(ssl_p, kTls13PskSuiteId);
  // OpenSSL passes a digest when the cipher suite is already settled, as after a retry request,
  // and null before that. A session made for a suite with another digest could not be used, so a
  // mismatch ends here.
  if (cipher_p == nullptr || (md_p != nullptr && md_p != korssl::SSL_CIPHER_get_handshake_digest(cipher_p))) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                       "_korClient_psk_use_session_callback failed to find suitable cipher for PSK. cipher: %p md:%p",
                       (const void *)cipher_p, (const void *)md_p);
    return 0;
  }
  _korClient_ssl_t *rec_p = recordOf(ssl_p);
  if (rec_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "SSL TLSv1.3 psk callback, missing data, state  '%s'", stateOf(ssl_p));
    return 0;
  }
  if (rec_p->sslClientPskIdentity_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "_korClient_psk_use_session_callback no PSK identity.");
    return 0;
  }
  unsigned char key[kMaxPskBytes];
  size_t keyLen =
    decodePsk(rec_p, key, sizeof(key), "SSL TLSv1.3 callback, cannot decode PSK: invalid b64encoded string", ssl_p);
  if (keyLen == 0) {
    return 0;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_psk_use_session_callback pskLenInt (after base64 decode): %d",
                     (int)keyLen);
  korssl::SSL_SESSION *session_p = korssl::SSL_SESSION_new();
  // The session needs the key, the suite and the version before it can serve as a TLS 1.3 key. The
  // chain of tests stops at the first step that fails, and a session that was made by then is
  // freed below.
  bool ok = session_p != nullptr && korssl::SSL_SESSION_set1_master_key(session_p, key, keyLen) == 1 &&
            korssl::SSL_SESSION_set_cipher(session_p, cipher_p) == 1 &&
            korssl::SSL_SESSION_set_protocol_version(session_p, korssl::kTls1_3Version) == 1;
  // The session holds its own copy of the key by now. Wiping comes before the result is tested, so
  // the stack copy is cleared whether the set-up worked or not.
  wipe(key, sizeof(key));
  if (!ok) {
    if (session_p != nullptr) {
      korssl::SSL_SESSION_free(session_p);
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "SSL TLSv1.3 callback, cannot set up SSL_SESSION, state  '%s'",
                       stateOf(ssl_p));
    return 0;
  }
  *session_pp = session_p;
  *id_pp = (const unsigned char *)rec_p->sslClientPskIdentity_p;
  *idLen_p = strlen(rec_p->sslClientPskIdentity_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "PSK Identity: %s identity_len: %llu", rec_p->sslClientPskIdentity_p,
                     (unsigned long long)*idLen_p);
  return 1;
}

// Hands the key file's pass phrase to OpenSSL while loadCertAndKeyFiles reads the key. The result
// is the length without the terminator, and 0 when there is no pass phrase or no room.
int _korClient_ssl_pem_passwd_cb(char *buf_p, int size, int rwflag, void *password_p)
{
  (void)rwflag;
  if (password_p == nullptr || buf_p == nullptr || size <= 0) {
    return 0;
  }
  size_t len = strlen((const char *)password_p);
  // One byte is kept for the terminator: with a size of 1024 at most 1023 characters are copied,
  // and a longer pass phrase is cut there.
  if (len > (size_t)size - 1) {
    len = (size_t)size - 1;
  }
  memcpy(buf_p, password_p, len);
  buf_p[len] = '\0';
  return (int)len;
}

// OpenSSL calls this with one finished line of key material at a time, without a line end. A
// failed write is logged and does not disturb the connection, since the callback has no way to
// report it.
void _korclient_ssl_keylog_callback(const korssl::SSL *ssl_p, const char *line_p)
{
  (void)ssl_p;
  const char *file_p = _korClient_globalInfo_g.ssl.sslKeylogFile_a;
  if (_korClient_appedLine(line_p, file_p) != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Unsuccessful write to master secret file %s", file_p);
  }
}

/* ==== the settings check ==== */

korClient_returnCode_t _korClient_ssl_verifyClientCertificateConfig(struct _korClient_session *session_p)
{
  const _korClient_session_props_t *props_p = propsOf(session_p);
  if (props_p == nullptr) {
    return _KORCLIENT_FAIL_NULL("Null session or session properties");
  }
  const char *name_p = sessionName(session_p);
  if (props_p->authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK) {
    // The pre-shared key scheme uses no certificate files, so its check ends here and the trust
    // store settings below are not looked at. The key is not decoded yet; that happens in the
    // callbacks.
    if (isSet(props_p->sslClientPsk_p)) {
      return KORCLIENT_OK;
    }
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, KORCLIENT_LOG_WARNING,
                                "Session '%s' has unspecified property '%s'", name_p, "SESSION_SSL_CLIENT_PSK");
  }
  korClient_returnCode_t rc = KORCLIENT_OK;
  if (props_p->authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE) {
    if (props_p->sslClientCertAndPkey.pkeyType == 0) {
      struct {
        const char *property_p;
        const char *file_p;
      } files[] = {{"SESSION_SSL_CLIENT_CERTIFICATE_FILE", props_p->sslClientCertFile_p},
                   {"SESSION_SSL_CLIENT_PRIVATE_KEY_FILE", props_p->sslClientKeyFile_p}};
      // Both files are examined even if the first is already wrong, so that both problems get
      // reported. The return follows after the block.
      for (const auto &f : files) {
        if (!isSet(f.file_p)) {
          rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, KORCLIENT_LOG_WARNING,
                                    "Session '%s' has unspecified property '%s'", name_p, f.property_p);
        } else if (!_korClient_access(f.file_p)) {
          rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, KORCLIENT_LOG_WARNING,
                                    "Session '%s' cannot access '%s' : '%s'", name_p, f.property_p, f.file_p);
        }
      }
    } else if (isSet(props_p->sslClientCertFile_p)) {
      rc =
        _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                             "Cannot specify client certificate bytes when property '%s' has been set for session '%s'",
                             "SESSION_SSL_CLIENT_CERTIFICATE_FILE", name_p);
    }
    if (rc != KORCLIENT_OK) {
      return rc;
    }
  }
  // The same rule for trusted certificates: either bytes or a directory. Without this check
  // loadTrust would take the bytes and pass over the directory silently.
  if (props_p->numTrustedCerts > 0 && isSet(props_p->sslTrustStore_p)) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
      "Cannot specify ssl Trust Store bytes[certificates='%u'] when property '%s' has been set for session '%s'",
      (unsigned)props_p->numTrustedCerts, "SESSION_SSL_TRUST_STORE_DIR", name_p);
  }
  if (isSet(props_p->sslTrustStore_p)) {
    const char *dir_p = props_p->sslTrustStore_p;
    // The prefix is stripped as in loadTrust, since the access test needs the bare path:
    // "hashed:/etc/certs" is tested as "/etc/certs".
    if (strncmp(dir_p, kHashedPrefix, sizeof(kHashedPrefix) - 1) == 0) {
      dir_p += sizeof(kHashedPrefix) - 1;
    }
    if (!_korClient_access(dir_p)) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, KORCLIENT_LOG_WARNING,
                                  "Session '%s' cannot access '%s' : '%s'", name_p, "SESSION_SSL_TRUST_STORE_DIR",
                                  dir_p);
    }
  } else if (props_p->numTrustedCerts == 0 && props_p->sslValidateCertificate) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, KORCLIENT_LOG_WARNING,
                                "Session '%s' failed to load trust store: unspecified property '%s'", name_p,
                                "SESSION_SSL_TRUST_STORE_DIR");
  }
  return KORCLIENT_OK;
}

/* ==== byte records ==== */

_korClient_ssl_ASN1Data_t *_korClient_ssl_ASN1Data_init(_korClient_ssl_ASN1Data_t *data_p, unsigned char *bytes_p,
                                                        size_t size)
{
  // Stores the pointer as it is and copies nothing, so the bytes have to outlive the record. A
  // record filled this way must not go to _korClient_ssl_ASN1Data_cleanupCopy, which frees the
  // bytes, unless they came from malloc and are meant to be given up.
  if (data_p != nullptr) {
    data_p->data_p = bytes_p;
    data_p->size = size;
  }
  return data_p;
}

// Orders records for comparison: null before anything else, then the shorter before the longer,
// then byte by byte. A record of 3 bytes thus sorts before one of 4 whatever they contain. Two
// nulls are equal.
int _korClient_ssl_ASN1Data_cmp(const _korClient_ssl_ASN1Data_t *a_p, const _korClient_ssl_ASN1Data_t *b_p)
{
  if (a_p == nullptr || b_p == nullptr) {
    return a_p == nullptr ? (b_p == nullptr ? 0 : -1) : 1;
  }
  if (a_p->size != b_p->size) {
    return a_p->size < b_p->size ? -1 : 1;
  }
  // Two empty records are equal and may carry null pointers, which must not be passed to memcmp.
  if (a_p->size == 0) {
    return 0;
  }
  return memcmp(a_p->data_p, b_p->data_p, a_p->size);
}

korClient_returnCode_t _korClient_ssl_ASN1Data_deepCopy(_korClient_ssl_ASN1Data_t *dest_p,
                                                        const _korClient_ssl_ASN1Data_t *src_p)
{
  if (dest_p == nullptr || src_p == nullptr) {
    return _KORCLIENT_FAIL_NULL("Null certificate or key data '%p' or '%p'", (void *)dest_p, (const void *)src_p);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_ssl_ASN1Data_deepCopy copying %llu bytes from '%p'",
                     (unsigned long long)src_p->size, (const void *)src_p->data_p);
  // The old content of the destination is overwritten, not freed, so a record that owns bytes has
  // to be cleaned up first. Clearing it now also leaves a valid empty record if the allocation
  // fails.
  dest_p->data_p = nullptr;
  dest_p->size = 0;
  // A source with no bytes, or with a size but a null pointer, gives an empty copy and counts as
  // success.
  if (src_p->size == 0 || src_p->data_p == nullptr) {
    return KORCLIENT_OK;
  }
  dest_p->data_p = (unsigned char *)malloc(src_p->size);
  if (dest_p->data_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for certificate or key data");
  }
  memcpy(dest_p->data_p, src_p->data_p, src_p->size);
  dest_p->size = src_p->size;
  return KORCLIENT_OK;
}

// Counterpart of the deep copy: frees the bytes and empties the record, so a second call returns
// at once. With clearMem the bytes are zeroed first, which is meant for private keys.
void _korClient_ssl_ASN1Data_cleanupCopy(_korClient_ssl_ASN1Data_t *data_p, bool clearMem)
{
  if (data_p == nullptr || data_p->data_p == nullptr) {
    return;
  }
  if (clearMem) {
    wipe(data_p->data_p, data_p->size);
  }
  free(data_p->data_p);
  data_p->data_p = nullptr;
  data_p->size = 0;
}

// Fills the record with the caller's pointers without copying them, so it borrows both blocks. The
// deep copy below makes a version that owns its bytes.
_korClient_ssl_clientCertAndPkey_t *_korClient_ssl_clientCertAndPkey_init(_korClient_ssl_clientCertAndPkey_t *rec_p,
                                                                          int pkeyType, unsigned char *cert_p,
                                                                          size_t certSize, unsigned char *pkey_p,
                                                                          size_t pkeySize)
{
  if (rec_p != nullptr) {
    rec_p->pkeyType = pkeyType;
    _korClient_ssl_ASN1Data_init(&rec_p->cert, cert_p, certSize);
    _korClient_ssl_ASN1Data_init(&rec_p->pkey, pkey_p, pkeySize);
  }
  return rec_p;
}

korClient_returnCode_t _korClient_ssl_clientCertAndPkey_deepCopy(_korClient_ssl_clientCertAndPkey_t *dest_p,
                                                                 const _korClient_ssl_clientCertAndPkey_t *src_p)
{
  if (dest_p == nullptr || src_p == nullptr) {
    return _KORCLIENT_FAIL_NULL("Null client certificate and key '%p' or '%p'", (void *)dest_p, (const void *)src_p);
  }
  // As with the single records, earlier content is overwritten without being freed. A source with
  // key type 0 has no pair, and the zeroed destination is then already the right result.
  memset(dest_p, 0, sizeof(*dest_p));
  if (src_p->pkeyType == 0) {
    return KORCLIENT_OK;
  }
  if (_korClient_ssl_ASN1Data_deepCopy(&dest_p->cert, &src_p->cert) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (_korClient_ssl_ASN1Data_deepCopy(&dest_p->pkey, &src_p->pkey) != KORCLIENT_OK) {
    // The certificate copied a moment ago is released again, so a failed copy leaves no memory
    // behind. It is public data and needs no wiping.
    _korClient_ssl_ASN1Data_cleanupCopy(&dest_p->cert, false);
    return KORCLIENT_FAIL;
  }
  // The type is set last. Since a non-zero type announces an in-memory pair to the rest of the
  // code, a copy that failed halfway still reads as having none.
  dest_p->pkeyType = src_p->pkeyType;
  return KORCLIENT_OK;
}

void _korClient_ssl_clientCertAndPkey_cleanupCopy(_korClient_ssl_clientCertAndPkey_t *rec_p)
{
  if (rec_p == nullptr) {
    return;
  }
  // The certificate is public and is simply freed, while the private key is zeroed first. This is
  // for records made by the deep copy, which own their bytes.
  _korClient_ssl_ASN1Data_cleanupCopy(&rec_p->cert, false);
  _korClient_ssl_ASN1Data_cleanupCopy(&rec_p->pkey, true);
  rec_p->pkeyType = 0;
}

} /* extern "C" */
