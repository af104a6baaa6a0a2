/*
 * _korClientSSLLib.h: OpenSSL as the TLS modules see it: opaque types, the numbers of its
 * interface that they use, and one bound function variable per OpenSSL function they call.
 *
 * The library never includes OpenSSL's headers and never links OpenSSL: the variables are
 * filled at run time, row by row, from the tables of korClientSSLBinding.cpp, out of the
 * libraries named by "GLOBAL_SSL_LIB" and "GLOBAL_CRYPTO_LIB", or out of the process itself
 * when OpenSSL is already linked into it. Two interfaces are bound: 1.1 (which OpenSSL 3 also
 * offers) and 1.0. Every number below is part of OpenSSL's stable interface (the same in 1.0,
 * 1.1 and 3); the tests check them against the installed headers.
 *
 * A variable is called like the function it holds: korssl::SSL_read(ssl_p, buf_p, n). The
 * variables are not exported from the library.
 *
 * Internal header of the TLS modules (C++ only).
 */
#ifndef _KORCLIENT_SSL_LIB_H
#define _KORCLIENT_SSL_LIB_H

#include <stdint.h>
#include <stdio.h>

#include "_korClientSSL.h"

namespace korssl {

/* ==== opaque types ==== */

struct SSL_METHOD;
// These types are declared and nowhere defined here, so they can be handled only through pointers.
// Taking their size or reaching into a member does not compile, which keeps the code independent
// of layouts that differ between 1.0, 1.1 and 3. SSL, SSL_CTX, X509 and the others the connection
// record needs come from _korClientSSL.h.
struct SSL_CIPHER;
struct X509_STORE;
// One entry of a trust store. It can hold a certificate or a revocation list, so
// X509_OBJECT_get_type has to report kX509LuX509 before the entry counts as a certificate.
struct X509_OBJECT;
struct X509_NAME;
struct X509_VERIFY_PARAM;
struct BIO;
struct OPENSSL_INIT_SETTINGS;

/* ==== numbers ==== */

constexpr int kErrorNone = 0;       /* SSL_ERROR_NONE */
// SSL_get_error looks at the thread's error queue as well as at the return value, so an error left
// over from an earlier call can make a harmless "want read" look like this fatal one. The queue
// therefore has to be empty before the TLS call is made. After this result the TLS object must not
// be used for more reads, writes or a shutdown.
constexpr int kErrorSsl = 1;        /* SSL_ERROR_SSL */
// Not a failure: the same call has to be repeated once the descriptor is readable. A write can get
// it too, because TLS may need a message from the peer first; the connection record keeps that
// case in writeWantRead.
constexpr int kErrorWantRead = 2;   /* SSL_ERROR_WANT_READ */
// The mirror case: the call waits for room in the descriptor. A read can get it when TLS has
// something of its own to send, which is what readWantWrite records.
constexpr int kErrorWantWrite = 3;  /* SSL_ERROR_WANT_WRITE */
// The cause is in errno and the OpenSSL queue may be empty, so a message built from the queue
// alone needs a fallback text. Like kErrorSsl, it ends the use of the TLS object.
constexpr int kErrorSyscall = 5;    /* SSL_ERROR_SYSCALL */
// The peer sent its close notice, so no more decrypted data will come. This closes TLS only; the
// descriptor below may still be open.
constexpr int kErrorZeroReturn = 6; /* SSL_ERROR_ZERO_RETURN */

// In 1.0 SSL_set_options is a macro over SSL_ctrl with this number, so there is no symbol of that
// name to bind. In 1.1 it is a real function.
constexpr int kCtrlOptions = 32;             /* SSL_CTRL_OPTIONS (1.0) */
// Adds the given mode bits to those already set and returns the resulting mask; it does not clear
// bits that are left out.
constexpr int kCtrlMode = 33;                /* SSL_CTRL_MODE */
// The long argument is kTlsextNametypeHostName and the pointer is the server name. OpenSSL keeps
// its own copy and returns 0 for a name that is empty or longer than 255 characters.
constexpr int kCtrlSetTlsextHostname = 55;   /* SSL_CTRL_SET_TLSEXT_HOSTNAME */
// The long argument decides ownership of the certificate: with 0 the TLS object takes over the
// caller's reference, with 1 it adds its own and the caller still has to free the certificate.
constexpr int kCtrlChainCert = 89;           /* SSL_CTRL_CHAIN_CERT */
// The pointer is an array of int NIDs and the long argument is the number of elements, not of
// bytes: a list holding just kNidSecp521r1 is passed with 1, not 4.
constexpr int kCtrlSetGroups = 91;           /* SSL_CTRL_SET_GROUPS */
constexpr int kCtrlBuildCertChain = 105;     /* SSL_CTRL_BUILD_CERT_CHAIN */
// Takes one of the version numbers below; 0 stands for the lowest version the library supports.
// This command and the next belong to the 1.1 interface; with 1.0, versions are ruled out through
// the kOpNo bits instead.
constexpr int kCtrlSetMinProtoVersion = 123; /* SSL_CTRL_SET_MIN_PROTO_VERSION */
// Here 0 stands for the highest version supported. Both commands return 0 when the version is
// refused, so the result has to be checked.
constexpr int kCtrlSetMaxProtoVersion = 124; /* SSL_CTRL_SET_MAX_PROTO_VERSION */

// Lets SSL_write return once a record has gone out, with a count smaller than the one asked for.
// The caller has to go on from that count instead of taking a positive result as "all written".
constexpr long kModeEnablePartialWrite = 0x1;      /* SSL_MODE_ENABLE_PARTIAL_WRITE */
// Lets a write that wanted to wait be retried from another address. The bytes and their order must
// still be the same and the length no smaller; without this bit a changed address alone fails the
// retry.
constexpr long kModeAcceptMovingWriteBuffer = 0x2; /* SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER */
constexpr long kTlsextNametypeHostName = 0;        /* TLSEXT_NAMETYPE_host_name */

// On a client the handshake goes on whatever the certificate check finds.
constexpr int kVerifyNone = 0;  /* SSL_VERIFY_NONE */
// The verify callback has the last word: it returns 1 to go on and 0 to end the handshake. On a
// server this bit alone asks for a client certificate but accepts a client that sends none.
constexpr int kVerifyPeer = 1;  /* SSL_VERIFY_PEER */
constexpr int kFiletypePem = 1; /* SSL_FILETYPE_PEM */

// The `where` argument of the information callback is a set of bits, to be tested with & and not
// with ==. Leaving a client handshake step, for example, arrives as 0x1002, which is kStConnect |
// kCbExit; `ret` is then 0 for a failure and negative for an error or for a step that has to wait.
constexpr int kCbExit = 0x02;          /* SSL_CB_EXIT */
// Together with kCbAlert it gives the direction: 0x4004 is an alert received, while an alert sent
// comes without this bit.
constexpr int kCbRead = 0x04;          /* SSL_CB_READ */
// For alerts `ret` holds the level in its second byte and the description in its lowest. 0x0228,
// for example, is level 2 (fatal) with description 40 (handshake failure).
constexpr int kCbAlert = 0x4000;       /* SSL_CB_ALERT */
constexpr int kCbHandshakeDone = 0x20; /* SSL_CB_HANDSHAKE_DONE */
constexpr int kStConnect = 0x1000;     /* SSL_ST_CONNECT */
constexpr int kStAccept = 0x2000;      /* SSL_ST_ACCEPT */
// Compared with the low byte of an alert's `ret`: a close notice at warning level is 0x0100, whose
// low byte is 0.
constexpr int kAdCloseNotify = 0;      /* SSL_AD_CLOSE_NOTIFY */

// The 1.1 interface reserves a slot for user data on TLS objects through CRYPTO_get_ex_new_index
// with this class number; 1.0 has SSL_get_ex_new_index for it. Callbacks receive only the OpenSSL
// object, so such a slot is how they can find the data of their connection.
constexpr int kCryptoExIndexSsl = 0; /* CRYPTO_EX_INDEX_SSL */
// One bit of the locking callback's mode, which also says read or write: 5 and 9 both ask to lock.
// The mode is therefore tested with &, and a mode without this bit asks to unlock.
constexpr int kCryptoLock = 1;       /* CRYPTO_LOCK (1.0 locking callback) */
constexpr int kOpensslVersion = 0;   /* OPENSSL_VERSION, SSLEAY_VERSION */

// X509_NAME_get_text_by_NID returns -1 when the name has no such entry, so the result has to be
// checked before the text is used.
constexpr int kNidCommonName = 13; /* NID_commonName */
// OpenSSL's own number for the curve, as kCtrlSetGroups expects it; the group number that TLS
// sends on the wire is a different one.
constexpr int kNidSecp521r1 = 716; /* NID_secp521r1 */
constexpr int kX509LuX509 = 1;     /* X509_LU_X509 */

// These are results of X509_STORE_CTX_get_error. The verify callback runs once for each problem
// found, so a chain with several can bring it in several times with different codes;
// X509_STORE_CTX_get_error_depth tells the certificate, 0 being the peer's own and 1 its issuer.
constexpr int kX509ErrCertNotYetValid = 9;                     /* X509_V_ERR_CERT_NOT_YET_VALID */
constexpr int kX509ErrCertHasExpired = 10;                     /* X509_V_ERR_CERT_HAS_EXPIRED */
constexpr int kX509ErrCertChainTooLong = 22;                   /* X509_V_ERR_CERT_CHAIN_TOO_LONG */
// Left by OpenSSL to applications: a callback that refuses a certificate for a reason of its own
// can store it with X509_STORE_CTX_set_error.
constexpr int kX509ErrApplicationVerification = 50;            /* X509_V_ERR_APPLICATION_VERIFICATION */
// Refuses an asterisk that is only part of a label, such as www*, while one that stands for the
// whole leftmost label still matches. It affects host names, not IP addresses.
constexpr unsigned int kX509CheckFlagNoPartialWildcards = 0x4; /* X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS */

// Each bit switches one version off, and setting options only adds bits. Allowing TLS 1.2 alone
// thus means setting the other four: 0x02000000 | 0x04000000 | 0x10000000 | 0x20000000 =
// 0x36000000.
constexpr uint64_t kOpNoSslv3 = 0x02000000;   /* SSL_OP_NO_SSLv3 */
constexpr uint64_t kOpNoTlsv1 = 0x04000000;   /* SSL_OP_NO_TLSv1 */
// The bits do not follow the order of the versions: 1.1 has a higher bit than 1.2. They cannot be
// had by shifting the _KORCLIENT_SSL_PROTOCOL bits and need a mapping one by one.
constexpr uint64_t kOpNoTlsv1_1 = 0x10000000; /* SSL_OP_NO_TLSv1_1 */
constexpr uint64_t kOpNoTlsv1_2 = 0x08000000; /* SSL_OP_NO_TLSv1_2 */
constexpr uint64_t kOpNoTlsv1_3 = 0x20000000; /* SSL_OP_NO_TLSv1_3 */

// Version numbers as TLS itself writes them. They rise with the version and can be compared,
// unlike the session's protocol masks, which have one bit for each version: TLS 1.2 is 0x08 there
// and 0x0303 here.
constexpr int kSsl3Version = 0x0300;   /* SSL3_VERSION */
constexpr int kTls1Version = 0x0301;   /* TLS1_VERSION */
constexpr int kTls1_1Version = 0x0302; /* TLS1_1_VERSION */
constexpr int kTls1_2Version = 0x0303; /* TLS1_2_VERSION */
// Also the version to give a session made for a TLS 1.3 pre-shared key; OpenSSL needs the key, a
// cipher and this version set on it.
constexpr int kTls1_3Version = 0x0304; /* TLS1_3_VERSION */

/* ==== callback types ==== */

using VerifyCb = int (*)(int, X509_STORE_CTX *);
using InfoCb = void (*)(const SSL *, int, int);
using PasswdCb = int (*)(char *, int, int, void *);
using PskClientCb = unsigned int (*)(SSL *, const char *, char *, unsigned int, unsigned char *, unsigned int);
using PskUseSessionCb = int (*)(SSL *, const EVP_MD *, const unsigned char **, size_t *, SSL_SESSION **);
using KeylogCb = void (*)(const SSL *, const char *);
using IdCb = unsigned long (*)(void);
using LockingCb = void (*)(int, int, const char *, int);
using FreeCb = void (*)(void *);
using ExCb = void *; /* the index callbacks, always NULL */

/* ==== bound functions ==== */

#define _KORCLIENT_SSL_HIDDEN __attribute__((visibility("hidden")))

// Only declared, so that naming Fn with anything but a function type does not compile; the
// specialization below takes a type such as int(SSL *) apart into result and parameters.
template <typename Sig>
struct Fn;

/* A function bound at run time: its address as the loader delivers it, called with the
 * signature of the OpenSSL function. */
template <typename R, typename... A>
struct _KORCLIENT_SSL_HIDDEN Fn<R(A...)> {
  // The only member, so each variable is a single pointer whatever its signature, and one table
  // can fill them all alike. Variables at namespace scope start zeroed, which makes them unbound
  // until the binding stores an address.
  void *sym_p;
  // The cast is not checked by compiler or loader: the signature in the list has to be that of the
  // bound library, or the arguments arrive wrong. Calling an unbound variable jumps to a null
  // address, so functions that not every library offers need bound() first. Arguments convert to
  // the listed types as in an ordinary call.
  R operator()(A... a) const { return reinterpret_cast<R (*)(A...)>(sym_p)(a...); }
  bool bound() const { return sym_p != nullptr; }
};

/* Every OpenSSL function the TLS modules call: name, result, parameters. */
#define _KORCLIENT_SSL_FUNCTIONS(F)                                                                                    \
  /* libssl, both interfaces */                                                                                        \
  F(SSL_get_ex_data, void *, (const SSL *, int))                                                                       \
  F(SSL_set_ex_data, int, (SSL *, int, void *))                                                                        \
  F(TLS_method, const SSL_METHOD *, (void))                                                                            \
  F(SSL_CTX_ctrl, long, (SSL_CTX *, int, long, void *))                                                                \
  F(SSL_CTX_free, void, (SSL_CTX *))                                                                                   \
  F(SSL_free, void, (SSL *))                                                                                           \
  F(SSL_alert_type_string_long, const char *, (int))                                                                   \
  F(SSL_alert_desc_string_long, const char *, (int))                                                                   \
  F(SSL_new, SSL *, (SSL_CTX *))                                                                                       \
  F(SSL_set_read_ahead, void, (SSL *, int))                                                                            \
  F(SSL_set_info_callback, void, (SSL *, InfoCb))                                                                      \
  F(SSL_get_error, int, (const SSL *, int))                                                                            \
  F(SSL_set_fd, int, (SSL *, int))                                                                                     \
  F(SSL_connect, int, (SSL *))                                                                                         \
  F(SSL_accept, int, (SSL *))                                                                                          \
  F(SSL_write, int, (SSL *, const void *, int))                                                                        \
  F(SSL_shutdown, int, (SSL *))                                                                                        \
  F(SSL_set_cipher_list, int, (SSL *, const char *))                                                                   \
  F(SSL_CTX_set_security_level, void, (SSL_CTX *, int))                                                                \
  F(SSL_ctrl, long, (SSL *, int, long, void *))                                                                        \
  F(SSL_get_cipher_list, const char *, (const SSL *, int))                                                             \
  F(SSL_get_current_cipher, const SSL_CIPHER *, (const SSL *))                                                         \
  F(SSL_CIPHER_get_bits, int, (const SSL_CIPHER *, int *))                                                             \
  F(SSL_CIPHER_get_name, const char *, (const SSL_CIPHER *))                                                           \
  F(SSL_get_version, const char *, (const SSL *))                                                                      \
  F(SSL_CTX_load_verify_locations, int, (SSL_CTX *, const char *, const char *))                                       \
  F(SSL_set_verify, void, (SSL *, int, VerifyCb))                                                                      \
  /* uint64_t in OpenSSL 3, unsigned long before: called through setOptions() */                                       \
  F(SSL_set_options, uint64_t, (SSL *, uint64_t))                                                                      \
  F(SSL_CTX_set_options, uint64_t, (SSL_CTX *, uint64_t))                                                              \
  F(SSL_get_ex_data_X509_STORE_CTX_idx, int, (void))                                                                   \
  F(SSL_set_verify_depth, void, (SSL *, int))                                                                          \
  F(SSL_CTX_set_default_passwd_cb, void, (SSL_CTX *, PasswdCb))                                                        \
  F(SSL_CTX_set_default_passwd_cb_userdata, void, (SSL_CTX *, void *))                                                 \
  F(SSL_CTX_use_PrivateKey_file, int, (SSL_CTX *, const char *, int))                                                  \
  F(SSL_CTX_use_certificate_chain_file, int, (SSL_CTX *, const char *))                                                \
  F(SSL_use_certificate_ASN1, int, (SSL *, const unsigned char *, int))                                                \
  F(SSL_use_PrivateKey_ASN1, int, (int, SSL *, const unsigned char *, long))                                           \
  F(SSL_CTX_set_session_id_context, int, (SSL_CTX *, const unsigned char *, unsigned int))                             \
  F(SSL_set_psk_client_callback, void, (SSL *, PskClientCb))                                                           \
  F(SSL_read, int, (SSL *, void *, int))                                                                               \
  F(SSL_pending, int, (const SSL *))                                                                                   \
  F(SSL_state_string_long, const char *, (const SSL *))                                                                \
  F(SSL_CTX_new, SSL_CTX *, (const SSL_METHOD *))                                                                      \
  F(SSL_CTX_get_cert_store, X509_STORE *, (const SSL_CTX *))                                                           \
  F(SSL_use_cert_and_key, int, (SSL *, X509 *, EVP_PKEY *, OPENSSL_STACK *, int))                                      \
  F(SSL_CTX_set1_param, int, (SSL_CTX *, X509_VERIFY_PARAM *))                                                         \
  F(SSL_CTX_set_keylog_callback, void, (SSL_CTX *, KeylogCb))                                                          \
  F(SSL_set_psk_use_session_callback, void, (SSL *, PskUseSessionCb))                                                  \
  F(SSL_SESSION_new, SSL_SESSION *, (void))                                                                            \
  F(SSL_SESSION_set1_master_key, int, (SSL_SESSION *, const unsigned char *, size_t))                                  \
  F(SSL_SESSION_set_protocol_version, int, (SSL_SESSION *, int))                                                       \
  F(SSL_SESSION_free, void, (SSL_SESSION *))                                                                           \
  F(SSL_CIPHER_find, const SSL_CIPHER *, (SSL *, const unsigned char *))                                               \
  F(SSL_SESSION_set_cipher, int, (SSL_SESSION *, const SSL_CIPHER *))                                                  \
  F(SSL_CIPHER_get_handshake_digest, const EVP_MD *, (const SSL_CIPHER *))                                             \
  F(SSL_set_ciphersuites, int, (SSL *, const char *))                                                                  \
  /* libssl, 1.0 only */                                                                                               \
  F(SSL_library_init, int, (void))                                                                                     \
  F(SSL_load_error_strings, void, (void))                                                                              \
  F(SSL_get_ex_new_index, int, (long, void *, ExCb, ExCb, ExCb))                                                       \
  F(SSLv23_method, const SSL_METHOD *, (void))                                                                         \
  /* libcrypto, both interfaces */                                                                                     \
  F(ERR_get_error, unsigned long, (void))                                                                              \
  F(ERR_reason_error_string, const char *, (unsigned long))                                                            \
  F(CRYPTO_malloc, void *, (size_t, const char *, int))                                                                \
  F(X509_STORE_CTX_get_current_cert, X509 *, (const X509_STORE_CTX *))                                                 \
  F(X509_STORE_CTX_get_error, int, (const X509_STORE_CTX *))                                                           \
  F(X509_NAME_get_text_by_NID, int, (const X509_NAME *, int, char *, int))                                             \
  F(X509_NAME_oneline, char *, (const X509_NAME *, char *, int))                                                       \
  F(X509_get_subject_name, X509_NAME *, (const X509 *))                                                                \
  F(X509_get_issuer_name, X509_NAME *, (const X509 *))                                                                 \
  F(X509_STORE_CTX_get_ex_data, void *, (const X509_STORE_CTX *, int))                                                 \
  F(X509_STORE_CTX_get_error_depth, int, (const X509_STORE_CTX *))                                                     \
  F(X509_STORE_CTX_set_error, void, (X509_STORE_CTX *, int))                                                           \
  F(X509_STORE_add_cert, int, (X509_STORE *, X509 *))                                                                  \
  F(d2i_X509, X509 *, (X509 **, const unsigned char **, long))                                                         \
  F(X509_free, void, (X509 *))                                                                                         \
  F(d2i_PrivateKey, EVP_PKEY *, (int, EVP_PKEY **, const unsigned char **, long))                                      \
  F(X509_print_ex, int, (BIO *, X509 *, unsigned long, unsigned long))                                                 \
  F(X509_VERIFY_PARAM_new, X509_VERIFY_PARAM *, (void))                                                                \
  F(X509_VERIFY_PARAM_set_hostflags, void, (X509_VERIFY_PARAM *, unsigned int))                                        \
  F(X509_VERIFY_PARAM_set1_host, int, (X509_VERIFY_PARAM *, const char *, size_t))                                     \
  F(X509_VERIFY_PARAM_set1_ip_asc, int, (X509_VERIFY_PARAM *, const char *))                                           \
  F(X509_VERIFY_PARAM_free, void, (X509_VERIFY_PARAM *))                                                               \
  F(BIO_new_fp, BIO *, (FILE *, int))                                                                                  \
  F(X509_verify_cert_error_string, const char *, (long))                                                               \
  /* libcrypto, 1.1 only */                                                                                            \
  F(OpenSSL_version, const char *, (int))                                                                              \
  F(X509_STORE_get0_objects, OPENSSL_STACK *, (const X509_STORE *))                                                    \
  F(X509_OBJECT_get_type, int, (const X509_OBJECT *))                                                                  \
  F(X509_OBJECT_get0_X509, X509 *, (const X509_OBJECT *))                                                              \
  F(EVP_PKEY_free, void, (EVP_PKEY *))                                                                                 \
  F(OPENSSL_init_crypto, int, (uint64_t, const OPENSSL_INIT_SETTINGS *))                                               \
  F(OPENSSL_sk_num, int, (const OPENSSL_STACK *))                                                                      \
  F(OPENSSL_sk_value, void *, (const OPENSSL_STACK *, int))                                                            \
  F(OPENSSL_sk_push, int, (OPENSSL_STACK *, const void *))                                                             \
  F(OPENSSL_sk_new_reserve, OPENSSL_STACK *, (void *, int))                                                            \
  F(OPENSSL_sk_pop_free, void, (OPENSSL_STACK *, FreeCb))                                                              \
  F(CRYPTO_get_ex_new_index, int, (int, long, void *, ExCb, ExCb, ExCb))                                               \
  /* libcrypto, 1.0 only */                                                                                            \
  F(ERR_load_BIO_strings, void, (void))                                                                                \
  F(SSLeay_version, const char *, (int))                                                                               \
  F(CRYPTO_num_locks, int, (void))                                                                                     \
  F(CRYPTO_set_id_callback, void, (IdCb))                                                                              \
  F(CRYPTO_set_locking_callback, void, (LockingCb))                                                                    \
  F(sk_num, int, (const OPENSSL_STACK *))                                                                              \
  F(sk_value, void *, (const OPENSSL_STACK *, int))                                                                    \
  F(sk_push, int, (OPENSSL_STACK *, const void *))

// The parameter list keeps its parentheses: they hold its commas together as one macro argument
// and then complete the function type. The row for SSL_read becomes extern Fn<int (SSL *, void *,
// int)> SSL_read; each variable still needs exactly one definition in a source file.
#define _KORCLIENT_SSL_DECLARE(name, result, params) extern _KORCLIENT_SSL_HIDDEN Fn<result params> name;
// Declares one variable per row, so a function added to the list is declared without further
// change here. The names sit inside korssl and do not clash with OpenSSL's own symbols when the
// process has it linked in.
_KORCLIENT_SSL_FUNCTIONS(_KORCLIENT_SSL_DECLARE)
#undef _KORCLIENT_SSL_DECLARE

/* ==== helpers over the bound interface ==== */

/* True when the bound interface is 1.0. */
_KORCLIENT_SSL_HIDDEN bool isVariant10();
/* SSL_set_options / SSL_CTX_set_options with the width of the bound library's options. */
_KORCLIENT_SSL_HIDDEN void setOptions(SSL *ssl_p, uint64_t options);
// A TLS object takes over the context's options when SSL_new makes it, so they have to be set
// before that; later changes to the context do not reach existing objects.
_KORCLIENT_SSL_HIDDEN void setCtxOptions(SSL_CTX *ctx_p, uint64_t options);

/* OpenSSL's reason text of an error code ("unknown" when it has none). */
_KORCLIENT_SSL_HIDDEN const char *reasonOf(unsigned long error);
/* Logs (oldest first) and empties the thread's OpenSSL error queue, at most 99 errors:
 * "SSL error: '<reason>' (0x<code>) for session '<name>'". */
_KORCLIENT_SSL_HIDDEN void logErrorQueue(korClient_log_level_t level, const char *sessionName_p);
/* Empties the thread's OpenSSL error queue without a word (errors of earlier calls). */
_KORCLIENT_SSL_HIDDEN void clearErrorQueue();

/* Frees a connection record's TLS object and the in-memory certificate objects given to it. */
_KORCLIENT_SSL_HIDDEN void freeConnectionObjects(_korClient_ssl_t *rec_p);

/* The oldest queued OpenSSL error, taken off the queue, as failure texts quote it. */
struct _KORCLIENT_SSL_HIDDEN ErrorText {
  // ERR_get_error gives 0 for an empty queue, so 0 here means that OpenSSL left no error.
  unsigned long code;
  // Held in the object itself, so the text is usable only as long as the object exists.
  char quoted[300];     /* "'<reason>' (0x<code>)", or "" when the queue was empty */
  // Not owned: it points at OpenSSL's text or at the caller's fallback, which therefore has to
  // outlive this object.
  const char *reason_p; /* the reason, or fallback_p when the queue was empty */
  // Constructing one changes the queue: a second object gets the next error, or the fallback. It
  // belongs on the thread whose call failed, after SSL_get_error, which still needs the queue, and
  // before logErrorQueue() or clearErrorQueue(), which would leave nothing to quote.
  explicit ErrorText(const char *fallback_p = "OpenSSL Error");
};

} // namespace korssl

#endif /* _KORCLIENT_SSL_LIB_H */
