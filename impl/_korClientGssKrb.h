/*
 * _korClientGssKrb.h: Kerberos tokens through GSSAPI (korClientGssKrb.cpp).
 *
 * The library does not link GSSAPI. The first Kerberos session of the process binds eleven
 * symbols: from the process itself when it already has GSSAPI (its gss_init_sec_context and the
 * rest resolve in the global scope), otherwise from the library "GLOBAL_GSS_KRB_LIB" names
 * (default "libgssapi_krb5.so.2") through the optional-library loader. A binding is complete or
 * absent: a partial one is undone (every variable cleared, the library closed), so a later
 * session tries again from the start and no token operation ever calls through a NULL pointer;
 * the token operations refuse to run until the binding is complete. The binding is kept for the
 * life of the process.
 *
 * A client session makes its first token before each connection attempt
 * (_korClient_gssKrb_initSecContext), the login request carries it (_korClient_gssKrb_getToken),
 * and with mutual authentication the router's reply token completes the exchange
 * (_korClient_gssKrb_verifyPeerToken). A listening session acquires its service credentials
 * before it listens and accepts each peer's token; acceptance requires a complete security
 * context (the protocol has one round trip), and the principal it authenticated is kept in the
 * session's record (acceptedName_a) for the session engine to decide whether that peer may log in.
 * Tokens are secrets: they never reach a log line or an error text.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_GSSKRB_H
#define _KORCLIENT_GSSKRB_H

#include <gssapi/gssapi.h>

#include "_korClientOS.h"

struct _korClient_session;

/* Room for a principal's displayed name. */
#define _KORCLIENT_GSSKRB_NAME_SIZE 256

/* A session's Kerberos state (its gssKrb member). */
typedef struct _korClient_gssKrb_context {
  OM_uint32 rc;                /* major status of the last first-token step: 0 complete, 1 continue needed */
  gss_cred_id_t cred_handle;   /* a listening session's accept credentials */
  gss_ctx_id_t context_handle; /* the client's security context while an exchange is under way */
  gss_name_t target_name;      /* the client's imported service name */
  OM_uint32 flags;             /* requested context flags: GSS_C_MUTUAL_FLAG or 0 */
  gss_buffer_desc token;       /* the token to send (owned by GSSAPI) */
  /* The principal the last accepted peer token authenticated ("" when it could not be shown). */
  char acceptedName_a[_KORCLIENT_GSSKRB_NAME_SIZE];
} _korClient_gssKrb_context_t;

extern "C" {

/* The binding table: eleven required rows, in this order. */
#define _KORCLIENT_GSSKRB_NUM_SYMBOLS 11
extern const _korClient_symTable_t _korClient_gssKrb_symTable[_KORCLIENT_GSSKRB_NUM_SYMBOLS];

/* Binds GSSAPI once per process (under globalInfoMutex); OK when bound, else the loader's
 * failure, leaving nothing bound. */
korClient_returnCode_t _korClient_gssKrb_globalInitIfNeeded(struct _korClient_session *session_p);
/* True once every symbol is bound. */
bool _korClient_gssKrb_isBound(void);
/* Clears the session's Kerberos state (no GSSAPI call). */
void _korClient_gssKrb_initSession(struct _korClient_session *session_p);
/* Client: a new security context for "<service>@<host>" and its first token (in the session's
 * token). LOGIN_FAILURE with GSSAPI's status texts on failure. */
korClient_returnCode_t _korClient_gssKrb_initSecContext(struct _korClient_session *session_p, const char *host_p,
                                                        size_t hostLen);
/* The session's current token (not copied); FAIL, nothing stored, when there is none. */
korClient_returnCode_t _korClient_gssKrb_getToken(struct _korClient_session *session_p, const void **token_pp,
                                                  size_t *tokenLen_p);
/* Client: the router's login-response token (NULL or 0 bytes: none). */
korClient_returnCode_t _korClient_gssKrb_verifyPeerToken(struct _korClient_session *session_p, const void *token_p,
                                                         size_t tokenLen);
/* Listener: accept credentials for "<service>@<host>" (replacing any it had). Failures are only
 * logged. */
korClient_returnCode_t _korClient_gssKrb_acquireServiceCreds(struct _korClient_session *session_p, const char *host_p,
                                                             size_t hostLen);
/* Listener: a peer's login token. OK only for a complete context; the reply token stays in the
 * session's token and the authenticated principal in acceptedName_a. */
korClient_returnCode_t _korClient_gssKrb_acceptSecContext(struct _korClient_session *session_p, const void *token_p,
                                                          size_t tokenLen);
/* The principal the session's last accepted token authenticated, "" when none. */
const char *_korClient_gssKrb_getAcceptedName(struct _korClient_session *session_p);
/* Deletes the security context, then releases the target name and the token. A failed delete
 * keeps the context (FAIL). */
korClient_returnCode_t _korClient_gssKrb_cleanUpSecContext(struct _korClient_session *session_p);
/* Session destruction: the clean-up above and the release of a listener's accept credentials. */
korClient_returnCode_t _korClient_gssKrb_cleanUpSession(struct _korClient_session *session_p);

} /* extern "C" */

#endif /* _KORCLIENT_GSSKRB_H */
