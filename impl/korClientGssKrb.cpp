/*
 * korClientGssKrb.cpp: Kerberos tokens through GSSAPI, bound at run time (see _korClientGssKrb.h):
 * the binding, the client's first token and the check of the router's reply, a listener's
 * service credentials and its acceptance of a peer's token.
 *
 * Every GSSAPI failure is described by two status texts, GSSAPI's own messages for the major and
 * the minor status, at most 255 characters each.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientGssKrb.h"
#include "_korClientSession.h"

namespace {

/* The bound GSSAPI entry points; all NULL until a binding is complete. */
struct GssApi {
  // This symbol is a variable and not a function, so the slot holds its address and the value is
  // read through it at each use.
  gss_OID *hostBasedService_p; /* the address of the library's GSS_C_NT_HOSTBASED_SERVICE */
  // decltype takes the function's type from the GSSAPI header without referring to the function
  // itself, so these declarations need no GSSAPI library at link time.
  decltype(&gss_import_name) importName;
  decltype(&gss_acquire_cred) acquireCred;
  decltype(&gss_init_sec_context) initSecContext;
  decltype(&gss_release_name) releaseName;
  decltype(&gss_release_buffer) releaseBuffer;
  decltype(&gss_release_cred) releaseCred;
  decltype(&gss_delete_sec_context) deleteSecContext;
  decltype(&gss_accept_sec_context) acceptSecContext;
  decltype(&gss_display_name) displayName;
  decltype(&gss_display_status) displayStatus;
};

// Filled under globalInfoMutex. Other code may call through it once _korClient_gssKrb_isBound
// returns true.
GssApi gss_g;

// Room for 255 characters and the terminator.
constexpr size_t kStatusTextSize = 256;
// Ends the loop in statusText even if the library never reports its last message.
constexpr int kMaxStatusMessages = 16;

inline const char *sessionName(const struct _korClient_session *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

// Follows shared_p without a check, so callers must have passed checkReady first.
inline const _korClient_session_props_t *propsOf(const struct _korClient_session *session_p)
{
  return &session_p->shared_p->sessionProps;
}

// Resets the slots through the symbol table, so a slot without a row there would not be cleared.
void clearBinding(void)
{
  for (const _korClient_symTable_t &row : _korClient_gssKrb_symTable) {
    *row.routine_p = nullptr;
  }
}

/* Binds every row from the process's global scope; false (nothing bound) when one is missing. */
bool bindFromProcess(void)
{
  for (const _korClient_symTable_t &row : _korClient_gssKrb_symTable) {
    void *sym_p = _korClient_getSymbolFromMain(row.name_p, true);
    if (sym_p == nullptr) {
      clearBinding();
      return false;
    }
    *row.routine_p = sym_p;
  }
  return true;
}

/* GSSAPI's messages for one status value, joined by "; ". */
void statusText(OM_uint32 status, int type, char *out_p, size_t size)
{
  // Counts the characters written so far; it stays below size, so the remaining space never wraps
  // around.
  size_t used = 0;
  out_p[0] = '\0';
  OM_uint32 msgCtx = 0;
  for (int i = 0; i < kMaxStatusMessages; i++) {
    OM_uint32 minor = 0;
    gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_g.displayStatus(&minor, status, type, GSS_C_NO_OID, &msgCtx, &msg);
    if (GSS_ERROR(major)) {
      break;
    }
    // Skips the copy once only the terminator would fit, but the loop still goes on to release the
    // messages it fetches.
    if (msg.value != nullptr && used + 1 < size) {
      // A GSSAPI buffer carries a length and need not be terminated, so the precision limits the
      // read. It has to be an int, hence the clamp to INT_MAX.
      int n = snprintf(out_p + used, size - used, "%s%.*s", used > 0 ? "; " : "",
                       (int)(msg.length < INT_MAX ? msg.length : INT_MAX), (const char *)msg.value);
      // snprintf returns the length it wanted to write. With size 256, used 250 and n 20 the sum
      // 270 does not fit, so used becomes 255 and later messages are not copied.
      used = n > 0 ? (used + (size_t)n < size ? used + (size_t)n : size - 1) : used;
    }
    gss_g.releaseBuffer(&minor, &msg);
    // GSSAPI sets the message context to zero once a status has no further text.
    if (msgCtx == 0) {
      break;
    }
  }
}

// Fetches both texts when constructed, for use in one log or error call. It calls through gss_g,
// so the binding must be complete. The major status is looked up as a GSSAPI code and the minor
// one as a code of the mechanism.
struct StatusTexts {
  char major[kStatusTextSize];
  char minor[kStatusTextSize];
  StatusTexts(OM_uint32 majorStatus, OM_uint32 minorStatus)
  {
    statusText(majorStatus, GSS_C_GSS_CODE, major, sizeof(major));
    statusText(minorStatus, GSS_C_MECH_CODE, minor, sizeof(minor));
  }
};

/* "<service>@<host>" for the first hostLen characters of host_p, in a buffer of hostLen + 258
 * characters (the service name's 256, the at sign and the terminator); NULL when it does not
 * fit (or no memory), with the warning logged and stored. */
char *buildServiceName(struct _korClient_session *session_p, const char *host_p, size_t hostLen)
{
  const char *service_p = propsOf(session_p)->gssKrbServiceName_a;
  // The length is bounded by the field, so a name that fills it without a terminator is still read
  // correctly.
  size_t serviceLen = strnlen(service_p, sizeof(propsOf(session_p)->gssKrbServiceName_a));
  char *name_p = nullptr;
  // Keeps hostLen + 258 within int, because the precision passed to snprintf is an int.
  if (hostLen <= (size_t)INT_MAX - 258) {
    size_t size = hostLen + 258;
    name_p = (char *)malloc(size);
    if (name_p != nullptr) {
      // Service "svc" and host "router1" (7 characters) get a buffer of 265 and give
      // "svc@router1", so n is 11. The caller frees the result.
      int n = snprintf(name_p, size, "%.*s@%.*s", (int)serviceLen, service_p, (int)hostLen, host_p);
      if (n < 0 || (size_t)n >= size) {
        free(name_p);
        name_p = nullptr;
      }
    }
  }
  if (name_p == nullptr) {
    // At most 200 characters of the host are shown, and the precision is needed because host_p may
    // not be terminated at hostLen.
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_WARNING,
                         "Session '%s': Failed to build the service name for host '%.*s'.", sessionName(session_p),
                         (int)(hostLen < 200 ? hostLen : 200), host_p);
  }
  return name_p;
}

/* Releases a token GSSAPI gave us and clears it. */
void releaseToken(gss_buffer_desc *token_p)
{
  // Skips the library call for an empty token, so this also works on a token that was never
  // filled.
  if (token_p->value != nullptr || token_p->length != 0) {
    OM_uint32 minor = 0;
    gss_g.releaseBuffer(&minor, token_p);
  }
  token_p->value = nullptr;
  token_p->length = 0;
}

// Sets the name back to GSS_C_NO_NAME, so a second release does nothing.
void releaseName(gss_name_t *name_p)
{
  if (*name_p != GSS_C_NO_NAME) {
    OM_uint32 minor = 0;
    gss_g.releaseName(&minor, name_p);
  }
  *name_p = GSS_C_NO_NAME;
}

/* Token operations need a complete binding and a session with its shared segment. */
korClient_returnCode_t checkReady(struct _korClient_session *session_p, const char *where_p)
{
  // Checked first because the other token code follows shared_p without looking.
  if (session_p == nullptr || session_p->shared_p == nullptr) {
    return _KORCLIENT_FAIL_NULL_IN(where_p, "Null session");
  }
  if (!_korClient_gssKrb_isBound()) {
    return _KORCLIENT_FAIL_IN(where_p, KORCLIENT_SUBCODE_LIBRARY_NOT_LOADED, KORCLIENT_LOG_WARNING,
                              "GSS Kerberos library not loaded for session '%s'", sessionName(session_p));
  }
  return KORCLIENT_OK;
}

/* The session's Kerberos record once checkReady passes, else NULL (the failure stored). */
_korClient_gssKrb_context_t *readyContext(struct _korClient_session *session_p, const char *where_p)
{
  return checkReady(session_p, where_p) == KORCLIENT_OK ? &session_p->gssKrb : nullptr;
}

/* The same for the operations on a host name: a missing one stands for the empty name. */
_korClient_gssKrb_context_t *readyContext(struct _korClient_session *session_p, const char *where_p,
                                          const char **host_pp, size_t *hostLen_p)
{
  if (*host_pp == nullptr) {
    *host_pp = "";
    *hostLen_p = 0;
  }
  return readyContext(session_p, where_p);
}

} // namespace

extern "C" {

// Pairs each symbol name with its slot in gss_g; both ways of binding and the clearing go through
// this table. A new entry point needs a member in GssApi, a row here and a matching count.
const _korClient_symTable_t _korClient_gssKrb_symTable[_KORCLIENT_GSSKRB_NUM_SYMBOLS] = {
  {"GSS_C_NT_HOSTBASED_SERVICE", (void **)&gss_g.hostBasedService_p, false},
  {"gss_import_name", (void **)&gss_g.importName, false},
  {"gss_acquire_cred", (void **)&gss_g.acquireCred, false},
  {"gss_init_sec_context", (void **)&gss_g.initSecContext, false},
  {"gss_release_name", (void **)&gss_g.releaseName, false},
  {"gss_release_buffer", (void **)&gss_g.releaseBuffer, false},
  {"gss_release_cred", (void **)&gss_g.releaseCred, false},
  {"gss_delete_sec_context", (void **)&gss_g.deleteSecContext, false},
  {"gss_accept_sec_context", (void **)&gss_g.acceptSecContext, false},
  {"gss_display_name", (void **)&gss_g.displayName, false},
  {"gss_display_status", (void **)&gss_g.displayStatus, false},
};

// The acquire load pairs with the release store made after binding, so a thread that reads true
// also sees the filled slots of gss_g.
bool _korClient_gssKrb_isBound(void)
{
  return _korClient_globalInfo_g.gssKrb.initialized.load(std::memory_order_acquire);
}

// Binds GSSAPI once for the whole process, first from symbols already present and otherwise from
// the configured library. The session is used only for the log text. globalInfoMutex keeps two
// sessions from binding at the same time, and a failure leaves everything unbound for a later
// attempt.
korClient_returnCode_t _korClient_gssKrb_globalInitIfNeeded(struct _korClient_session *session_p)
{
  _korClient_gssKrb_global_t *g_p = &_korClient_globalInfo_g.gssKrb;
  _KORCLIENT_MUTEX_GUARD(&_korClient_globalInfo_g.globalInfoMutex);
  if (g_p->initialized.load()) {
    return KORCLIENT_OK;
  }
  /* GSSAPI already in the process: bind what is there and open nothing. Only a complete set of
   * symbols counts, so that a partial binding can never pass for one. */
  if (_korClient_getSymbolFromMain("gss_init_sec_context", true) != nullptr && bindFromProcess()) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "_gss_init_sec_context defined, assuming symbols do not need to be dynamically loaded");
    g_p->initialized.store(true, std::memory_order_release);
    return KORCLIENT_OK;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Loading GSS Kerberos library '%s due to sesstion '%s'", g_p->gssKrbLibName_a,
                     sessionName(session_p));
  _korClient_libHandle_t handle = nullptr;
  korClient_returnCode_t rc = _korClient_loadSymbolsFromLibrary(
    &handle, g_p->gssKrbLibName_a, _korClient_gssKrb_symTable, _KORCLIENT_GSSKRB_NUM_SYMBOLS);
  if (rc != KORCLIENT_OK) {
    /* Undo the rows bound before the one that was missing: the next session starts again. */
    clearBinding();
    if (handle != nullptr) {
      _korClient_closeSharedLib(handle);
    }
    return rc;
  }
  // The handle is kept because closing the library would leave gss_g pointing at unloaded code.
  g_p->libHandle = handle;
  // Stored last, because from this moment other threads may call through gss_g without the mutex.
  g_p->initialized.store(true, std::memory_order_release);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Dynamically loaded %s", g_p->gssKrbLibName_a);
  return KORCLIENT_OK;
}

// Must run before the other session calls: cleanup compares the handles with these GSSAPI null
// values to decide what to release. It releases nothing itself, so using it on a record in use
// would lose what that record holds.
void _korClient_gssKrb_initSession(struct _korClient_session *session_p)
{
  if (session_p == nullptr) {
    return;
  }
  _korClient_gssKrb_context_t *ctx_p = &session_p->gssKrb;
  ctx_p->rc = GSS_S_COMPLETE;
  ctx_p->flags = 0;
  ctx_p->cred_handle = GSS_C_NO_CREDENTIAL;
  ctx_p->context_handle = GSS_C_NO_CONTEXT;
  ctx_p->target_name = GSS_C_NO_NAME;
  ctx_p->token.length = 0;
  ctx_p->token.value = nullptr;
  ctx_p->acceptedName_a[0] = '\0';
}

// Ends the current exchange by deleting the context, the target name and the token. The service
// credentials are kept, so a listener can go on accepting. Repeating the call is harmless, as
// released items are reset to their null values.
korClient_returnCode_t _korClient_gssKrb_cleanUpSecContext(struct _korClient_session *session_p)
{
  if (session_p == nullptr || !_korClient_gssKrb_isBound()) {
    return KORCLIENT_OK; /* nothing can have been made */
  }
  _korClient_gssKrb_context_t *ctx_p = &session_p->gssKrb;
  if (ctx_p->context_handle != GSS_C_NO_CONTEXT) {
    OM_uint32 minor = 0;
    OM_uint32 major = gss_g.deleteSecContext(&minor, &ctx_p->context_handle, GSS_C_NO_BUFFER);
    if (GSS_ERROR(major)) {
      StatusTexts t(major, minor);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_WARNING,
                                  "gss_delete_sec_context error ('%s', '%s'),  session '%s'", t.major, t.minor,
                                  sessionName(session_p));
    }
    ctx_p->context_handle = GSS_C_NO_CONTEXT;
  }
  releaseName(&ctx_p->target_name);
  releaseToken(&ctx_p->token);
  return KORCLIENT_OK;
}

// The full cleanup for the end of a session: the exchange and then the service credentials. The
// credentials are released even if deleting the context failed, while the result reports that
// failure.
korClient_returnCode_t _korClient_gssKrb_cleanUpSession(struct _korClient_session *session_p)
{
  korClient_returnCode_t rc = _korClient_gssKrb_cleanUpSecContext(session_p);
  if (session_p != nullptr && _korClient_gssKrb_isBound() && session_p->gssKrb.cred_handle != GSS_C_NO_CREDENTIAL) {
    OM_uint32 minor = 0;
    gss_g.releaseCred(&minor, &session_p->gssKrb.cred_handle);
    session_p->gssKrb.cred_handle = GSS_C_NO_CREDENTIAL;
  }
  return rc;
}

// Starts the client's side of a login: it builds the service name for the host, imports it and
// produces the first token. The token stays in the session, where _korClient_gssKrb_getToken finds
// it. The context, name, flags and status are kept for _korClient_gssKrb_verifyPeerToken.
korClient_returnCode_t _korClient_gssKrb_initSecContext(struct _korClient_session *session_p, const char *host_p,
                                                        size_t hostLen)
{
  _korClient_gssKrb_context_t *ctx_p = readyContext(session_p, "_korClient_gssKrb_initSecContext", &host_p, &hostLen);
  if (ctx_p == nullptr) return KORCLIENT_FAIL;
  const int hostShown = (int)(hostLen < 200 ? hostLen : 200);
  // Ends an earlier exchange first. gss_init_sec_context starts a new context only when the handle
  // is GSS_C_NO_CONTEXT.
  if (_korClient_gssKrb_cleanUpSecContext(session_p) != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Session '%s': _korClient_gssKrb_cleanUpSecContext () '%.*s'.",
                       sessionName(session_p), hostShown, host_p);
    return KORCLIENT_FAIL;
  }
  // Kept in the record because the second call, in _korClient_gssKrb_verifyPeerToken, has to ask
  // for the same flags.
  ctx_p->flags = propsOf(session_p)->gssKrbMutualAuth ? GSS_C_MUTUAL_FLAG : 0;
  char *service_p = buildServiceName(session_p, host_p, hostLen);
  if (service_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_gssKrb_initSecContext: host name '%.*s', service name '%s'",
                     hostShown, host_p, service_p);
  korClient_returnCode_t rc = KORCLIENT_OK;
  OM_uint32 minor = 0;
  gss_buffer_desc nameBuf = {strlen(service_p), service_p};
  OM_uint32 major = gss_g.importName(&minor, &nameBuf, *gss_g.hostBasedService_p, &ctx_p->target_name);
  if (GSS_ERROR(major)) {
    StatusTexts t(major, minor);
    rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_WARNING,
                              "gss_import_name error ('%s', '%s'), on session '%s'", t.major, t.minor,
                              sessionName(session_p));
  } else {
    // The first call has no input token. The default credentials are used, and the token for the
    // peer is written to ctx_p->token.
    major = gss_g.initSecContext(&minor, GSS_C_NO_CREDENTIAL, &ctx_p->context_handle, ctx_p->target_name, GSS_C_NO_OID,
                                 ctx_p->flags, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr,
                                 &ctx_p->token, nullptr, nullptr);
    // Continue-needed is a normal result here: with mutual authentication the context is complete
    // only after the peer's reply. The status is remembered so that the reply can be judged
    // against it.
    if (major == GSS_S_COMPLETE || major == GSS_S_CONTINUE_NEEDED) {
      ctx_p->rc = major;
    } else {
      StatusTexts t(major, minor);
      rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_WARNING,
                                "_gss_init_sec_context error ('%s', '%s'), serviceName '%s', on session '%s'", t.major,
                                t.minor, service_p, sessionName(session_p));
    }
  }
  // Freed at the end because the error text above still uses it.
  free(service_p);
  return rc;
}

// Lends the session's current token without copying it. The pointer is valid only until the token
// is released, which cleanup, verification and acceptance all do. A missing token gives a plain
// FAIL with no error stored and the outputs untouched.
korClient_returnCode_t _korClient_gssKrb_getToken(struct _korClient_session *session_p, const void **token_pp,
                                                  size_t *tokenLen_p)
{
  if (session_p == nullptr || token_pp == nullptr || tokenLen_p == nullptr || session_p->gssKrb.token.length == 0 ||
      session_p->gssKrb.token.value == nullptr) {
    return KORCLIENT_FAIL;
  }
  *token_pp = session_p->gssKrb.token.value;
  *tokenLen_p = session_p->gssKrb.token.length;
  return KORCLIENT_OK;
}

// Finishes the client's exchange with the peer's reply. With mutual authentication the reply must
// complete the context that _korClient_gssKrb_initSecContext began; without it, the first call
// must already have completed. The exchange is cleaned up on each of these paths, so another login
// needs a new first token.
korClient_returnCode_t _korClient_gssKrb_verifyPeerToken(struct _korClient_session *session_p, const void *token_p,
                                                         size_t tokenLen)
{
  _korClient_gssKrb_context_t *ctx_p = readyContext(session_p, "_korClient_gssKrb_verifyPeerToken");
  if (ctx_p == nullptr) return KORCLIENT_FAIL;
  const bool mutual = propsOf(session_p)->gssKrbMutualAuth;
  // No reply is acceptable only when mutual authentication is off; the result is then that of the
  // cleanup.
  if (token_p == nullptr || tokenLen == 0) {
    korClient_returnCode_t rc = _korClient_gssKrb_cleanUpSecContext(session_p);
    if (mutual) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_WARNING,
                                  "empty token rejected by API on session '%s'", sessionName(session_p));
    }
    return rc;
  }
  // The token sent earlier has served its purpose, and its slot receives the output of the call
  // below.
  releaseToken(&ctx_p->token);
  if (ctx_p->rc == GSS_S_CONTINUE_NEEDED && mutual) {
    OM_uint32 minor = 0;
    gss_buffer_desc input = {tokenLen, (void *)token_p};
    OM_uint32 major = gss_g.initSecContext(&minor, GSS_C_NO_CREDENTIAL, &ctx_p->context_handle, ctx_p->target_name,
                                           GSS_C_NO_OID, ctx_p->flags, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                                           &input, nullptr, &ctx_p->token, nullptr, nullptr);
    // Only a complete context counts. A further continue-needed is refused like an error, because
    // no second reply is expected.
    if (major == GSS_S_COMPLETE) {
      _korClient_gssKrb_cleanUpSecContext(session_p);
      return KORCLIENT_OK;
    }
    StatusTexts t(major, minor);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_INFO,
                         "gss_init_sec_context token rejected by API ('%s', '%s'), on session '%s'", t.major, t.minor,
                         sessionName(session_p));
    /* The exchange is over; the next attempt starts a new one. */
    korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
    _korClient_gssKrb_cleanUpSecContext(session_p);
    _korClient_error_storeErrorInfo(&saved);
    return KORCLIENT_FAIL;
  }
  // The context was complete after the first call and no proof from the peer was asked for, so
  // only the cleanup remains.
  if (ctx_p->rc == GSS_S_COMPLETE && !mutual) {
    return _korClient_gssKrb_cleanUpSecContext(session_p);
  }
  // The status and the setting do not match: either complete although mutual authentication is on,
  // or still unfinished although it is off.
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_INFO,
                       "Token rejected by API on session '%s', connection '%s', rc=%d, mutual=%d",
                       sessionName(session_p), _korClient_getNetworkInfoString(session_p), (int)ctx_p->rc, (int)mutual);
  korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  _korClient_gssKrb_cleanUpSecContext(session_p);
  _korClient_error_storeErrorInfo(&saved);
  return KORCLIENT_FAIL;
}

// Acquires the credentials a listener needs before _korClient_gssKrb_acceptSecContext, under the
// service name built for the host. They stay in the session until replaced here or released by
// _korClient_gssKrb_cleanUpSession. GSSAPI failures in this function are logged but not stored as
// the last error.
korClient_returnCode_t _korClient_gssKrb_acquireServiceCreds(struct _korClient_session *session_p, const char *host_p,
                                                             size_t hostLen)
{
  _korClient_gssKrb_context_t *ctx_p =
    readyContext(session_p, "_korClient_gssKrb_acquireServiceCreds", &host_p, &hostLen);
  if (ctx_p == nullptr) return KORCLIENT_FAIL;
  korClient_returnCode_t rc = _korClient_gssKrb_cleanUpSecContext(session_p);
  if (rc != KORCLIENT_OK) {
    return rc;
  }
  char *service_p = buildServiceName(session_p, host_p, hostLen);
  if (service_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_gssKrb_acquireServiceCreds: hostName '%.*s', service name '%s'",
                     (int)(hostLen < 200 ? hostLen : 200), host_p, service_p);
  OM_uint32 minor = 0;
  gss_name_t name = GSS_C_NO_NAME;
  gss_buffer_desc nameBuf = {strlen(service_p) + 1, service_p}; /* the terminator counted */
  OM_uint32 major = gss_g.importName(&minor, &nameBuf, *gss_g.hostBasedService_p, &name);
  if (GSS_ERROR(major)) {
    StatusTexts t(major, minor);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "gss_import_name error ('%s', '%s'), session '%s'", t.major, t.minor,
                       sessionName(session_p));
    free(service_p);
    return KORCLIENT_FAIL;
  }
  /* Credentials acquired before for this session are released, not leaked. */
  if (ctx_p->cred_handle != GSS_C_NO_CREDENTIAL) {
    OM_uint32 releaseMinor = 0;
    gss_g.releaseCred(&releaseMinor, &ctx_p->cred_handle);
    ctx_p->cred_handle = GSS_C_NO_CREDENTIAL;
  }
  // GSS_C_ACCEPT asks for credentials that can accept contexts and not start them.
  major = gss_g.acquireCred(&minor, name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &ctx_p->cred_handle,
                            nullptr, nullptr);
  if (GSS_ERROR(major)) {
    StatusTexts t(major, minor);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "gss_acquire_cred error '(%s', '%s'), session '%s'", t.major, t.minor,
                       sessionName(session_p));
    // Leaves no handle behind that a later cleanup would try to release.
    ctx_p->cred_handle = GSS_C_NO_CREDENTIAL;
    rc = KORCLIENT_FAIL;
  }
  // The name is needed only to acquire the credentials, so it is released on success and on
  // failure.
  releaseName(&name);
  free(service_p);
  return rc;
}

// Checks a peer's token against the service credentials in one step and records the peer's name.
// Any reply token is left in the session for _korClient_gssKrb_getToken. The context is a local
// one and is deleted before returning, so the session's own context_handle is not touched.
korClient_returnCode_t _korClient_gssKrb_acceptSecContext(struct _korClient_session *session_p, const void *token_p,
                                                          size_t tokenLen)
{
  _korClient_gssKrb_context_t *ctx_p = readyContext(session_p, "_korClient_gssKrb_acceptSecContext");
  if (ctx_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_gssKrb_acceptSecContext: session '%s'", sessionName(session_p));
  releaseToken(&ctx_p->token);
  // Cleared before the check, so a rejected token cannot leave the name of an earlier peer in
  // place.
  ctx_p->acceptedName_a[0] = '\0';
  OM_uint32 minor = 0;
  gss_ctx_id_t local = GSS_C_NO_CONTEXT;
  gss_name_t client = GSS_C_NO_NAME;
  // A missing token is passed on with length 0, whatever tokenLen says, and GSSAPI decides about
  // it.
  gss_buffer_desc input = {token_p != nullptr ? tokenLen : 0, (void *)token_p};
  OM_uint32 major = gss_g.acceptSecContext(&minor, &local, ctx_p->cred_handle, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                           &client, nullptr, &ctx_p->token, nullptr, nullptr, nullptr);
  if (major != GSS_S_COMPLETE) {
    /* An unfinished context (continue needed) is no acceptance either: one round trip is all the
     * login has. */
    StatusTexts t(major, minor);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_INFO,
                         "gss_accept_sec_context error ('%s', '%s'), on session '%s'", t.major, t.minor,
                         sessionName(session_p));
    // Taken before the cleanup and stored again after it, so the caller finds the reason for the
    // rejection.
    korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
    if (local != GSS_C_NO_CONTEXT) {
      OM_uint32 deleteMinor = 0;
      gss_g.deleteSecContext(&deleteMinor, &local, GSS_C_NO_BUFFER);
    }
    releaseName(&client);
    releaseToken(&ctx_p->token);
    _korClient_error_storeErrorInfo(&saved);
    return KORCLIENT_FAIL;
  }
  gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
  OM_uint32 nameMinor = 0;
  // A peer whose name cannot be shown is still accepted; acceptedName_a then stays empty.
  if (client != GSS_C_NO_NAME && !GSS_ERROR(gss_g.displayName(&nameMinor, client, &shown, nullptr)) &&
      shown.value != nullptr) {
    // The name is not necessarily terminated, so the precision bounds it. If the field held 256
    // bytes, a name of 300 characters would be cut to 255.
    snprintf(ctx_p->acceptedName_a, sizeof(ctx_p->acceptedName_a), "%.*s",
             (int)(shown.length < sizeof(ctx_p->acceptedName_a) ? shown.length : sizeof(ctx_p->acceptedName_a) - 1),
             (const char *)shown.value);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "gss_accept_sec_context: Accepted credentials for '%s'",
                       ctx_p->acceptedName_a);
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "gss_accept_sec_context: Accepted credentials - Unable to determine name");
  }
  releaseToken(&shown);
  releaseName(&client);
  // The context served only to check the token, and nothing uses it afterwards.
  major = gss_g.deleteSecContext(&minor, &local, GSS_C_NO_BUFFER);
  if (GSS_ERROR(major)) {
    StatusTexts t(major, minor);
    // The call now reports failure, so the name recorded above is withdrawn.
    ctx_p->acceptedName_a[0] = '\0';
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_WARNING,
                                "gss_delete_sec_context error ('%s', '%s'), on session '%s'", t.major, t.minor,
                                sessionName(session_p));
  }
  return KORCLIENT_OK;
}

// Returns a pointer into the session, not a copy; the next acceptance overwrites it. An empty text
// means that no peer was accepted or that its name could not be determined.
const char *_korClient_gssKrb_getAcceptedName(struct _korClient_session *session_p)
{
  return session_p != nullptr ? session_p->gssKrb.acceptedName_a : "";
}

} /* extern "C" */
