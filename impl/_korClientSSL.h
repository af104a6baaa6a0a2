/*
 * _korClientSSL.h: TLS for connections: the TLS layer of a connection's transport chain, TLS
 * contexts and connection objects, certificate verification, and the certificate-and-key byte
 * records the session keeps.
 *
 * OpenSSL is never linked into the library: the first TLS open of the process binds it at run
 * time (korClientSSLBinding.cpp, _korClientSSLLib.h), and every OpenSSL type appears here only
 * as an opaque type of the korssl namespace.
 *
 * The layer ("SSL-client" over client connections, "SSL-Server" over accepted ones) sits above
 * the TCP layer or a proxy and below compression. OpenSSL reads and writes the descriptor of
 * the layers below itself; the layers below serve registrations and control commands. One TLS
 * object is never used by two threads at once: every call into it runs under the connection's
 * sslMutex (reads and events run on the context thread, writes on the sender's).
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SSL_H
#define _KORCLIENT_SSL_H

#include "_korClientOS.h"
#include "_korClientTransport.h"

/* The OpenSSL objects the records hold (opaque; see _korClientSSLLib.h). */
namespace korssl {
struct SSL;
struct SSL_CTX;
struct SSL_SESSION;
struct X509;
struct X509_STORE_CTX;
struct EVP_PKEY;
struct EVP_MD;
struct OPENSSL_STACK;
} // namespace korssl

struct _korClient_session;

/* ==== certificate and key bytes given in memory ==== */

/* DER bytes: the application's own in its records, the session's deep copies in its properties. */
typedef struct _korClient_ssl_ASN1Data {
  unsigned char *data_p;
  size_t size;
} _korClient_ssl_ASN1Data_t;

/* A client certificate and its private key; pkeyType is OpenSSL's key type of the key (for
 * example 6 for RSA), 0 when no certificate is given in memory. */
typedef struct _korClient_ssl_clientCertAndPkey {
  int pkeyType;
  _korClient_ssl_ASN1Data_t cert;
  _korClient_ssl_ASN1Data_t pkey;
} _korClient_ssl_clientCertAndPkey_t;

/* ==== protocol bits ==== */

/* The form of sslProtocolMask, sslExcludedProtocolMask, tlsMinVersion and tlsMaxVersion. */
#define _KORCLIENT_SSL_PROTOCOL_SSLV3 0x01u
#define _KORCLIENT_SSL_PROTOCOL_TLSV1 0x02u
#define _KORCLIENT_SSL_PROTOCOL_TLSV1_1 0x04u
#define _KORCLIENT_SSL_PROTOCOL_TLSV1_2 0x08u
#define _KORCLIENT_SSL_PROTOCOL_TLSV1_3 0x10u
#define _KORCLIENT_SSL_PROTOCOL_ALL 0x1fu

/* "SESSION_OPENSSL_SECURITY_LEVEL" not given: the level the system's OpenSSL configuration sets
 * stays. */
#define _KORCLIENT_SSL_SECURITY_LEVEL_SYSTEM (-1)

/* ==== the TLS layer's state ==== */

typedef enum _korClient_sslState : int {
  SSL_TRANSPORT_OPEN = 0,  /* TLS object made, the layer below opening */
  SSL_CONNECT = 1,         /* handshake under way */
  SSL_DOWNGRADE = 2,       /* shutting TLS down to carry plain text */
  SSL_ESTABLISHED = 3,     /* handshake complete */
  SSL_CLOSED = 4,          /* no TLS object (before open, after close or downgrade) */
  SSL_CMDPIPE_OPEN_RD = 5, /* never entered */
  SSL_CMDPIPE_OPEN_WR = 6, /* never entered */
  SSL_FAILED = 7           /* a read, the handshake or the downgrade failed */
} _korClient_sslState_t;

/* One connection's TLS state (the connection record's ssl, the layer's transData_p). The events
 * the layer above has registered are the layer record's aboveEvents; those this layer needs for
 * itself (the handshake, a read that wants to write, a write that wants to read, the shutdown)
 * its ownEvents (the chain contract of _korClientTransport.h). */
typedef struct _korClient_ssl_connection {
  korssl::SSL *ssl_p; /* NULL when there is none */
  _korClient_sslState_t state;
  bool clientSide;    /* "SSL-client"; false for "SSL-Server" */
  bool infoCbError;   /* the handshake information callback stored an error */
  bool mutexInited;   /* sslMutex exists (made by the first open, kept with the connection record) */
  bool readWantWrite; /* a read waits for the descriptor to be writable */
  bool writeWantRead; /* a write waits for the descriptor to be readable */
  bool peerShutdown;  /* the peer's close notice arrived on a connection that awaits its downgrade */
  /* What the layer above registers while the handshake or the downgrade is under way: held
   * back (a WRITE registered below then would wake the loop on every pass) and registered
   * below once the handshake completes or the layer has left the chain. */
  korClient_fdEvent_t heldUpEvents;
  struct _korClient_session *session_p;
  const char *name_p;
  korClient_log_level_t transportFailLogLevel;
  int32_t sslSendBufferSize_m;          /* the session's, 16000 bytes */
  int32_t lastWriteBlockedSize_m;       /* byte count of the last write that wanted to write; 0 otherwise */
  unsigned char *sslSendBuffer_p;       /* writes are gathered here */
  char *sslClientPskIdentity_p;         /* "psk:" user "?" VPN, pre-shared-key clients only */
  korssl::OPENSSL_STACK *stack_to_free; /* the in-memory client chain, certificate and key given */
  korssl::X509 *cert_to_free;           /* to the TLS object, freed at close */
  korssl::EVP_PKEY *pkey_to_free;
  int fd; /* the descriptor attached to the TLS object, -1 before */
  _korClient_mutex_t sslMutex;
} _korClient_ssl_t;

extern "C" {

/* ==== the TLS layer ==== */

extern const _korClient_transport_methods_t _korClient_sslFunctions;       /* "SSL-client" */
extern const _korClient_transport_methods_t _korClient_sslServerFunctions; /* "SSL-Server" */

/* open: prepare the record, make the TLS object and open the layer below with the same
 * arguments.
 * close: sends the close notice (once, without waiting), frees the TLS objects, closes the
 * layer below.
 * writeVector: gathers the vector into records of at most sslSendBufferSize_m bytes. OK with
 * bytes left before the handshake completes, while the descriptor is full, and for the retry of
 * a record that wanted to write, which gathers exactly the bytes of that record again.
 * read: reads decrypted bytes; asks for RESUMEREAD below when OpenSSL may still hold some. The
 * peer's closure and every TLS error fail the read with OpenSSL's reason.
 * tControl: 'SSL\0' 1: the downgrade to plain text (refused unless the session asked for it and
 * the peer confirmed it); other 'SSL\0' numbers fail; every other tag goes to the layer below. */
_KORCLIENT_LAYER_OPERATIONS(ssl, tControl);
_KORCLIENT_LAYER_DATA_OPERATIONS(ssl);
_KORCLIENT_LAYER_STEP(_korClient_ssl_flush);
_KORCLIENT_LAYER_OPEN(_korClient_sslServer_open);
/* The layer's descriptor callback (user data: the layer's record). */
_KORCLIENT_LAYER_CALLBACK(sslFdCallback);

/* One handshake step: OK when complete, KORCLIENT_IN_PROGRESS, or FAIL (error stored). The
 * caller holds the connection's sslMutex. */
korClient_returnCode_t _korClient_ssl_startConnection(_korClient_transport_t *transport_p);
/* Starts or continues the downgrade: KORCLIENT_IN_PROGRESS while the close notices are under
 * way, OK once the layer has left the chain (transport_p is freed then), FAIL (stored) when
 * the shutdown failed: the connection has failed and nothing goes out in the clear. The caller
 * holds the connection's sslMutex. */
korClient_returnCode_t _korClient_ssl_downgrade(_korClient_transport_t *transport_p);
/* Destroys the connection record's mutex when the connection record goes away. */
void _korClient_ssl_destroyConnectionData(_korClient_ssl_t *ssl_p);

/* ==== the binding of OpenSSL ==== */

/* Binds OpenSSL once per process (under globalInfoMutex): out of the process itself when it is
 * already linked in, else out of the libraries of "GLOBAL_CRYPTO_LIB" and "GLOBAL_SSL_LIB".
 * A failure leaves no function bound and is tried again by the next TLS open. */
korClient_returnCode_t _korClient_ssl_bindLibrary(struct _korClient_session *session_p);
/* Opens the first library of a comma-separated list of file names that loads; NULL when none
 * does (the failure of the last one is stored). */
_korClient_libHandle_t openSharedLibFromList(const char *libNameList_p);
/* OpenSSL 1.0 thread callbacks: the calling thread's id; lock or unlock lock number n. */
unsigned long _korClient_ssl_idFunction(void);
void _korClient_ssl_lockFunction(int mode, int n, const char *file_p, int line);

/* ==== contexts and connection objects ==== */

/* Binds OpenSSL when needed and makes a TLS context for the session (client or server); NULL
 * with the reason stored when it cannot, or when a setting of the session cannot be applied.
 * The caller frees it after making the connection object. */
korssl::SSL_CTX *_korClient_ssl_getContext(struct _korClient_session *session_p, bool isServer);
/* Frees a context (NULL does nothing); connection objects made from it keep what they need. */
void _korClient_ssl_freeContext(korssl::SSL_CTX *ctx_p);
/* Makes the connection's TLS object in ssl_p->ssl_p with the session's per-connection settings
 * (server name, host check, protocols, ciphers, pre-shared key, in-memory client certificate).
 * On FAIL (stored) the object is freed and ssl_p->ssl_p is NULL. */
korClient_returnCode_t _korClient_ssl_ConnectionCreate(korssl::SSL_CTX *ctx_p, _korClient_ssl_t *ssl_p);
/* Checks a TLS session's settings at creation (pre-shared key, client certificate and key
 * files, trust store); FAIL (stored at WARNING) after all checks of the failing branch. */
korClient_returnCode_t _korClient_ssl_verifyClientCertificateConfig(struct _korClient_session *session_p);

/* The cipher list used when the session names none (no RC4, no triple DES). */
extern const char _korClient_default_sslCipherList_g[];

/* ==== OpenSSL callbacks ==== */

int _korClient_ssl_verify_callback(int preverifyOk, korssl::X509_STORE_CTX *store_p);
void _korClient_ssl_infoCallback(const korssl::SSL *ssl_p, int where, int ret);
unsigned int _korClient_set_psk_client_callback(korssl::SSL *ssl_p, const char *hint_p, char *identity_p,
                                                unsigned int maxIdentityLen, unsigned char *psk_p,
                                                unsigned int maxPskLen);
int _korClient_psk_use_session_callback(korssl::SSL *ssl_p, const korssl::EVP_MD *md_p, const unsigned char **id_pp,
                                        size_t *idLen_p, korssl::SSL_SESSION **session_pp);
int _korClient_ssl_pem_passwd_cb(char *buf_p, int size, int rwflag, void *password_p);
void _korclient_ssl_keylog_callback(const korssl::SSL *ssl_p, const char *line_p);

/* ==== byte records ==== */

_korClient_ssl_ASN1Data_t *_korClient_ssl_ASN1Data_init(_korClient_ssl_ASN1Data_t *data_p, unsigned char *bytes_p,
                                                        size_t size);
/* -1 when only a is NULL, 1 when only b is, 0 when both are; else the size difference, or for
 * equal sizes the byte comparison. */
int _korClient_ssl_ASN1Data_cmp(const _korClient_ssl_ASN1Data_t *a_p, const _korClient_ssl_ASN1Data_t *b_p);
korClient_returnCode_t _korClient_ssl_ASN1Data_deepCopy(_korClient_ssl_ASN1Data_t *dest_p,
                                                        const _korClient_ssl_ASN1Data_t *src_p);
/* Frees a copy (zeroing it first with clearMem) and clears the record. */
void _korClient_ssl_ASN1Data_cleanupCopy(_korClient_ssl_ASN1Data_t *data_p, bool clearMem);
_korClient_ssl_clientCertAndPkey_t *_korClient_ssl_clientCertAndPkey_init(_korClient_ssl_clientCertAndPkey_t *rec_p,
                                                                          int pkeyType, unsigned char *cert_p,
                                                                          size_t certSize, unsigned char *pkey_p,
                                                                          size_t pkeySize);
korClient_returnCode_t _korClient_ssl_clientCertAndPkey_deepCopy(_korClient_ssl_clientCertAndPkey_t *dest_p,
                                                                 const _korClient_ssl_clientCertAndPkey_t *src_p);
/* Frees the certificate copy, zeroes and frees the key copy, clears the record. */
void _korClient_ssl_clientCertAndPkey_cleanupCopy(_korClient_ssl_clientCertAndPkey_t *rec_p);

} /* extern "C" */

#endif /* _KORCLIENT_SSL_H */
