/*
 * korClientSSLBinding.cpp: OpenSSL bound at run time: the four symbol tables (crypto and TLS
 * library, 1.1 and 1.0 interface), the one-time binding and initialisation of the process, and
 * the 1.0 interface's thread callbacks.
 *
 * OpenSSL that is already linked into the process (its SSL_free resolves in the global scope)
 * is bound from the process itself and no file is opened. Otherwise the crypto library and
 * then the TLS library are opened from their candidate lists and bound row by row. A binding
 * that fails anywhere leaves every variable NULL again, so that no later call can go through
 * half a binding, and the next TLS open tries again (keeping the libraries already opened).
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientSSLLib.h"
#include "_korClientSession.h"

namespace korssl {

// Each function in the list becomes one variable whose sym_p starts as NULL and is filled by
// bindTable. A table row takes the address of korssl::name.sym_p, so a function must stand in this
// list before it can stand in a table.
#define _KORCLIENT_SSL_DEFINE(name, result, params) _KORCLIENT_SSL_HIDDEN Fn<result params> name = {};
_KORCLIENT_SSL_FUNCTIONS(_KORCLIENT_SSL_DEFINE)
#undef _KORCLIENT_SSL_DEFINE

bool isVariant10()
{
  // The answer means something only once bindFunctions has chosen the variant, which it does
  // before it binds the first row.
  return _korClient_globalInfo_g.ssl.openSslVariant == _KORCLIENT_OPENSSL_VARIANT_10;
}

/* OpenSSL 3 takes and returns the options as uint64_t, 1.1 as unsigned long: the same on
 * 64-bit Linux, not on 32-bit x86. */
void setOptions(SSL *ssl_p, uint64_t options)
{
  // openSslMajor is set in initialize, after binding. Both option functions have rows in the 1.1
  // table only, so under the 1.0 interface their variables stay NULL and neither setOptions nor
  // setCtxOptions may be called.
  if (_korClient_globalInfo_g.ssl.openSslMajor >= 3) {
    SSL_set_options(ssl_p, options);
  } else {
    // The raw symbol is cast to the 1.1 signature because calling it through the 64-bit one would
    // pass an argument of the wrong width wherever unsigned long has 32 bits.
    reinterpret_cast<unsigned long (*)(SSL *, unsigned long)>(SSL_set_options.sym_p)(ssl_p, (unsigned long)options);
  }
}

// Same choice of signature as in setOptions, for a whole context instead of one connection.
void setCtxOptions(SSL_CTX *ctx_p, uint64_t options)
{
  if (_korClient_globalInfo_g.ssl.openSslMajor >= 3) {
    SSL_CTX_set_options(ctx_p, options);
  } else {
    reinterpret_cast<unsigned long (*)(SSL_CTX *, unsigned long)>(SSL_CTX_set_options.sym_p)(ctx_p,
                                                                                             (unsigned long)options);
  }
}

} // namespace korssl

/* ==== the tables ==== */

#define ROW(name)                                                                                                      \
  {                                                                                                                    \
#name, &korssl::name.sym_p, false                                                                                  \
  }
// A missing optional symbol does not fail the binding: its variable is simply left NULL, so code
// that uses it has to test it first.
#define OPTIONAL_ROW(name)                                                                                             \
  {                                                                                                                    \
#name, &korssl::name.sym_p, true                                                                                   \
  }

/* Runs of rows the 1.1 and 1.0 tables of one library share, in the order both bind them. */
#define _KORCLIENT_SSL_SHARED_SSL_ROWS_1                                                                               \
  ROW(SSL_CTX_ctrl), ROW(SSL_CTX_free), ROW(SSL_free), ROW(SSL_alert_type_string_long),                                \
    ROW(SSL_alert_desc_string_long), ROW(SSL_new), ROW(SSL_set_read_ahead), ROW(SSL_set_info_callback),                \
    ROW(SSL_get_error), ROW(SSL_set_fd), ROW(SSL_connect), ROW(SSL_accept), ROW(SSL_write), ROW(SSL_shutdown),         \
    ROW(SSL_set_cipher_list)
// Kept apart from the first run because the 1.1 table binds SSL_CTX_set_security_level between the
// two, a function the 1.0 table does not have.
#define _KORCLIENT_SSL_SHARED_SSL_ROWS_2                                                                               \
  ROW(SSL_ctrl), ROW(SSL_get_cipher_list), ROW(SSL_get_current_cipher), ROW(SSL_CIPHER_get_bits),                      \
    ROW(SSL_CIPHER_get_name), ROW(SSL_get_version), ROW(SSL_CTX_load_verify_locations), ROW(SSL_set_verify)
// Kept apart from the second run because the 1.1 table binds SSL_set_options and
// SSL_CTX_set_options in between.
#define _KORCLIENT_SSL_SHARED_SSL_ROWS_3                                                                               \
  ROW(SSL_get_ex_data_X509_STORE_CTX_idx), ROW(SSL_set_verify_depth), ROW(SSL_CTX_set_default_passwd_cb),              \
    ROW(SSL_CTX_set_default_passwd_cb_userdata), ROW(SSL_CTX_use_PrivateKey_file),                                     \
    ROW(SSL_CTX_use_certificate_chain_file), ROW(SSL_use_certificate_ASN1), ROW(SSL_use_PrivateKey_ASN1),              \
    ROW(SSL_CTX_set_session_id_context), ROW(SSL_set_psk_client_callback), ROW(SSL_read), ROW(SSL_pending),            \
    ROW(SSL_state_string_long), ROW(SSL_CTX_new), ROW(SSL_CTX_get_cert_store)
// Unlike the stack and version functions, which carry different names in the two interfaces, these
// X509 functions are looked up under the same name in both.
#define _KORCLIENT_SSL_SHARED_CRYPTO_ROWS_1                                                                            \
  ROW(X509_get_subject_name), ROW(X509_get_issuer_name), ROW(X509_STORE_CTX_get_ex_data),                              \
    ROW(X509_STORE_CTX_get_error_depth), ROW(X509_STORE_CTX_set_error), ROW(X509_STORE_add_cert), ROW(d2i_X509)

typedef _korClient_symTable_t _korClient_ssl_symTable_t;

extern "C" {

// Each row without the optional mark is required: one missing symbol makes the whole binding fail.
// Adding a function here therefore also raises the demands on the OpenSSL libraries that can be
// used.
const _korClient_ssl_symTable_t _korClient_ssl_cryptoSymTable[] = {
  ROW(ERR_get_error),
  ROW(ERR_reason_error_string),
  ROW(OpenSSL_version),
  ROW(CRYPTO_malloc),
  ROW(X509_STORE_CTX_get_current_cert),
  ROW(X509_STORE_CTX_get_error),
  ROW(X509_NAME_get_text_by_NID),
  ROW(X509_NAME_oneline),
  ROW(X509_STORE_get0_objects),
  ROW(X509_OBJECT_get_type),
  ROW(X509_OBJECT_get0_X509),
  _KORCLIENT_SSL_SHARED_CRYPTO_ROWS_1,
  ROW(X509_free),
  ROW(d2i_PrivateKey),
  ROW(EVP_PKEY_free),
  ROW(OPENSSL_init_crypto),
  ROW(OPENSSL_sk_num),
  ROW(OPENSSL_sk_value),
  ROW(OPENSSL_sk_push),
  ROW(OPENSSL_sk_new_reserve),
  ROW(OPENSSL_sk_pop_free),
  ROW(X509_print_ex),
  ROW(X509_VERIFY_PARAM_new),
  ROW(X509_VERIFY_PARAM_set_hostflags),
  ROW(X509_VERIFY_PARAM_set1_host),
  ROW(X509_VERIFY_PARAM_set1_ip_asc),
  ROW(X509_VERIFY_PARAM_free),
  ROW(BIO_new_fp),
  ROW(X509_verify_cert_error_string),
  ROW(CRYPTO_get_ex_new_index),
};

// TLS_method is the one row here whose absence is tolerated.
const _korClient_ssl_symTable_t _korClient_ssl_sslSymTable[] = {
  ROW(SSL_get_ex_data),
  ROW(SSL_set_ex_data),
  OPTIONAL_ROW(TLS_method),
  _KORCLIENT_SSL_SHARED_SSL_ROWS_1,
  ROW(SSL_CTX_set_security_level),
  _KORCLIENT_SSL_SHARED_SSL_ROWS_2,
  ROW(SSL_set_options),
  ROW(SSL_CTX_set_options),
  _KORCLIENT_SSL_SHARED_SSL_ROWS_3,
  ROW(SSL_use_cert_and_key),
  ROW(SSL_CTX_set1_param),
  ROW(SSL_CTX_set_keylog_callback),
  ROW(SSL_set_psk_use_session_callback),
  ROW(SSL_SESSION_new),
  ROW(SSL_SESSION_set1_master_key),
  ROW(SSL_SESSION_set_protocol_version),
  ROW(SSL_SESSION_free),
  ROW(SSL_CIPHER_find),
  ROW(SSL_SESSION_set_cipher),
  ROW(SSL_CIPHER_get_handshake_digest),
  ROW(SSL_set_ciphersuites),
};

// The 1.0 interface needs the application to supply its locking, hence CRYPTO_num_locks and the
// two callback setters, which the 1.1 table lacks. Names found in both crypto tables fill the same
// variable, so callers need not care which table was bound.
const _korClient_ssl_symTable_t _korClient_ssl_cryptoSymTable10[] = {
  ROW(ERR_get_error),
  ROW(ERR_reason_error_string),
  ROW(ERR_load_BIO_strings),
  ROW(SSLeay_version),
  ROW(CRYPTO_malloc),
  ROW(CRYPTO_num_locks),
  ROW(CRYPTO_set_id_callback),
  ROW(CRYPTO_set_locking_callback),
  ROW(X509_STORE_CTX_get_current_cert),
  ROW(X509_STORE_CTX_get_error),
  ROW(X509_NAME_get_text_by_NID),
  ROW(X509_NAME_oneline),
  _KORCLIENT_SSL_SHARED_CRYPTO_ROWS_1,
  ROW(d2i_PrivateKey),
  ROW(X509_free),
  ROW(sk_num),
  ROW(sk_value),
  ROW(sk_push),
  ROW(X509_print_ex),
  ROW(X509_VERIFY_PARAM_new),
  ROW(X509_VERIFY_PARAM_set1_host),
  ROW(X509_VERIFY_PARAM_set1_ip_asc),
  ROW(X509_VERIFY_PARAM_set_hostflags),
  ROW(X509_VERIFY_PARAM_free),
  ROW(BIO_new_fp),
  ROW(X509_verify_cert_error_string),
};

// SSL_library_init and SSL_load_error_strings are called by initialize under this variant only.
// SSLv23_method is the optional row here, as TLS_method is in the 1.1 table.
const _korClient_ssl_symTable_t _korClient_ssl_sslSymTable10[] = {
  ROW(SSL_library_init),
  ROW(SSL_load_error_strings),
  ROW(SSL_get_ex_data),
  ROW(SSL_set_ex_data),
  ROW(SSL_get_ex_new_index),
  OPTIONAL_ROW(SSLv23_method),
  _KORCLIENT_SSL_SHARED_SSL_ROWS_1,
  _KORCLIENT_SSL_SHARED_SSL_ROWS_2,
  _KORCLIENT_SSL_SHARED_SSL_ROWS_3,
  ROW(SSL_CTX_set1_param),
};

} /* extern "C" */

#undef ROW
#undef OPTIONAL_ROW
#undef _KORCLIENT_SSL_SHARED_SSL_ROWS_1
#undef _KORCLIENT_SSL_SHARED_SSL_ROWS_2
#undef _KORCLIENT_SSL_SHARED_SSL_ROWS_3
#undef _KORCLIENT_SSL_SHARED_CRYPTO_ROWS_1

namespace {

// Taking the array by reference lets the compiler deduce its length; a plain pointer would not
// compile here, so a wrong count cannot slip in.
template <size_t N>
constexpr size_t rowsOf(const _korClient_ssl_symTable_t (&)[N])
{
  return N;
}

// These counts catch a row lost or added by accident, also through a shared run, which changes two
// tables at once. The first is 11 rows, 7 shared ones and 18 more, giving 36; the second is 3 + 15
// + 1 + 8 + 2 + 15 + 12 = 56. A deliberate change to a table has to change its number too.
static_assert(rowsOf(_korClient_ssl_cryptoSymTable) == 36);
static_assert(rowsOf(_korClient_ssl_sslSymTable) == 56);
static_assert(rowsOf(_korClient_ssl_cryptoSymTable10) == 32);
static_assert(rowsOf(_korClient_ssl_sslSymTable10) == 45);

// Pairs a table with its length, so that tables of different sizes can be walked by the same loop.
struct Table {
  const _korClient_ssl_symTable_t *rows_p;
  size_t size;
};

// The order matters, because bindFunctions picks tables by position: 0 and 1 are crypto and TLS
// for the 1.1 interface, 2 and 3 the same pair for 1.0.
constexpr Table kTables[] = {
  {_korClient_ssl_cryptoSymTable, rowsOf(_korClient_ssl_cryptoSymTable)},
  {_korClient_ssl_sslSymTable, rowsOf(_korClient_ssl_sslSymTable)},
  {_korClient_ssl_cryptoSymTable10, rowsOf(_korClient_ssl_cryptoSymTable10)},
  {_korClient_ssl_sslSymTable10, rowsOf(_korClient_ssl_sslSymTable10)},
};

_korClient_ssl_global_t &sslGlobal()
{
  return _korClient_globalInfo_g.ssl;
}

/* No half binding survives a failure: a later attempt must never mistake a variable left from
 * this one for OpenSSL linked into the process, nor call through a row never bound. */
void unbindAll()
{
  // All four tables are walked, whichever variant was tried, and a variable that appears in two of
  // them is just cleared twice. Library handles, the chosen variant and the lock array are left as
  // they are.
  for (const Table &t : kTables) {
    for (size_t i = 0; i < t.size; i++) {
      *t.rows_p[i].routine_p = nullptr;
    }
  }
}

/* Binds a table from an opened library, or from the process (libHandle NULL). */
bool bindTable(_korClient_libHandle_t libHandle, const Table &t, bool variant10Crypto)
{
  // This flag changes nothing but the logging: the crypto table of an opened 1.0 library is traced
  // row by row, the others are bound silently.
  if (variant10Crypto) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Loading for openssl 1.0 variant. number of syms: %llu",
                       (unsigned long long)t.size);
  }
  for (size_t i = 0; i < t.size; i++) {
    const _korClient_ssl_symTable_t &row = t.rows_p[i];
    if (variant10Crypto) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Loading symbol %s, loop %d", row.name_p, (int)i);
    }
    // The result is stored even when it is NULL, so an optional function that is absent now cannot
    // keep an address from earlier.
    void *sym_p = libHandle != nullptr ? _korClient_getSymbolFromSharedLib(libHandle, row.name_p, row.optional)
                                       : _korClient_getSymbolFromMain(row.name_p, row.optional);
    *row.routine_p = sym_p;
    if (variant10Crypto) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "function pointer: %p", sym_p);
    }
    // Stops at the first missing required symbol. The rows before it stay filled at this point;
    // _korClient_ssl_bindLibrary clears them through unbindAll.
    if (sym_p == nullptr && !row.optional) {
      if (variant10Crypto) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "failed on loop %d", (int)i);
      }
      return false;
    }
  }
  return true;
}

/* The file a library came from, or its candidate list while that is not known yet. */
const char *libText(_korClient_libHandle_t libHandle, const char *list_p)
{
  const char *name_p = _korClient_getSharedLibName(libHandle);
  return name_p != nullptr && name_p[0] != '\0' ? name_p : list_p;
}

/* The major version in a version text such as "OpenSSL 3.0.19 27 Jan 2026". */
int majorVersionOf(const char *version_p)
{
  if (version_p == nullptr) {
    return 0;
  }
  const char *p = strchr(version_p, ' ');
  // In "OpenSSL 3.0.19 27 Jan 2026" the text after the first space starts with "3.0.19", and atoi
  // stops at the dot, giving 3. A text without a space gives 0, which setOptions treats like any
  // version below 3.
  return p != nullptr ? atoi(p + 1) : 0;
}

// Calls through a bound variable, so the variant must be chosen and its crypto table bound first.
// It never returns NULL, which lets the result go straight into a %s.
const char *versionText()
{
  const char *v_p = korssl::isVariant10() ? korssl::SSLeay_version(korssl::kOpensslVersion)
                                          : korssl::OpenSSL_version(korssl::kOpensslVersion);
  return v_p != nullptr ? v_p : "";
}

void logVersion()
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     korssl::isVariant10() ? "SSL 1.0 variant Using: %s" : "SSL 1.1 variant Using: %s", versionText());
}

/* Steps 3 to 6: the function variables filled from the process or from the libraries. */
bool bindFunctions()
{
  _korClient_ssl_global_t &g = sslGlobal();
  // Finding SSL_free in the process settles that the linked OpenSSL is used: if binding it then
  // fails, the function returns false and does not fall back to opening libraries.
  if (_korClient_getSymbolFromMain("SSL_free", true) != nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_SSL_free defined, assuming symbols do not need to be dynamically loaded");
    if (_korClient_getSymbolFromMain("OpenSSL_version", true) != nullptr) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_OpenSSL_version defined, assuming linked openSSL is 1.1 variant.");
      // The variant is stored before binding because initialize, logVersion and versionText later
      // decide by it which variables they may call.
      g.openSslVariant = _KORCLIENT_OPENSSL_VARIANT_11;
      return bindTable(nullptr, kTables[0], false) && bindTable(nullptr, kTables[1], false);
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_OpenSSL_version is not defined, assuming linked openSSL is 1.0 variant.");
    g.openSslVariant = _KORCLIENT_OPENSSL_VARIANT_10;
    return bindTable(nullptr, kTables[2], false) && bindTable(nullptr, kTables[3], false);
  }

  // A handle from an earlier failed attempt is used again, so a retry opens only what is still
  // missing. If the TLS library could not be opened, for example, the next attempt skips the
  // crypto library and goes straight to the TLS candidates.
  if (g.libCryptoHandle == nullptr) {
    g.libCryptoHandle = openSharedLibFromList(g.cryptoLibName_a);
    if (g.libCryptoHandle == nullptr) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "libCryptoHandle is null. libName: %s", g.cryptoLibName_a);
      return false;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "libCryptoHandle is not null. libName: %s", g.cryptoLibName_a);
  }
  if (g.libSslHandle == nullptr) {
    g.libSslHandle = openSharedLibFromList(g.sslLibName_a);
    if (g.libSslHandle == nullptr) {
      return false;
    }
  }
  // The crypto library alone decides the variant. OpenSSL 1.1 and later export OpenSSL_version and
  // keep SSLeay_version only as a macro, so finding that symbol points to 1.0. A TLS library of
  // the other interface is noticed below as a missing row, such as SSL_library_init, which 1.1 no
  // longer exports.
  if (_korClient_getSymbolFromSharedLib(g.libCryptoHandle, "SSLeay_version", true) != nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Crypto library %s identified as openssl 1.0 variant.",
                       libText(g.libCryptoHandle, g.cryptoLibName_a));
    g.openSslVariant = _KORCLIENT_OPENSSL_VARIANT_10;
  } else if (_korClient_getSymbolFromSharedLib(g.libCryptoHandle, "OpenSSL_version", true) != nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Crypto library %s identified as openssl 1.1 variant.",
                       libText(g.libCryptoHandle, g.cryptoLibName_a));
    g.openSslVariant = _KORCLIENT_OPENSSL_VARIANT_11;
  } else {
    /* the open fails with this reason, not with whatever the thread held before */
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_LIBRARY_NOT_LOADED, KORCLIENT_LOG_WARNING,
                                                "Crypto library %s lacks symbols for either 1.0 or 1.1 variant.",
                                                libText(g.libCryptoHandle, g.cryptoLibName_a));
    return false;
  }
  const char *sslName_p = libText(g.libSslHandle, g.sslLibName_a);
  const char *cryptoName_p = libText(g.libCryptoHandle, g.cryptoLibName_a);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Dynamically loading %s and %s", sslName_p, cryptoName_p);
  bool v10 = g.openSslVariant == _KORCLIENT_OPENSSL_VARIANT_10;
  // With the 1.0 variant this binds tables 2 and 3, otherwise 0 and 1. The TLS table is not tried
  // when the crypto table failed.
  if (!bindTable(g.libCryptoHandle, kTables[v10 ? 2 : 0], v10) ||
      !bindTable(g.libSslHandle, kTables[v10 ? 3 : 1], false)) {
    return false;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Dynamically loaded %s and %s", libText(g.libSslHandle, g.sslLibName_a),
                     libText(g.libCryptoHandle, g.cryptoLibName_a));
  return true;
}

/* Steps 7 and 8: the library's own initialisation, its locks (1.0) and the data index. */
bool initialize()
{
  _korClient_ssl_global_t &g = sslGlobal();
  if (korssl::isVariant10()) {
    // OpenSSL 1.0 has to be initialised explicitly before use, whereas 1.1 and later do it
    // themselves on first use, so the other branch has no such calls.
    korssl::SSL_library_init();
    korssl::ERR_load_BIO_strings();
    korssl::SSL_load_error_strings();
    logVersion();
    g.openSslMajor = 1;
    int numLocks = korssl::CRYPTO_num_locks();
    // The array is made once per process. If a later step failed on an earlier attempt, the
    // existing array is kept, since the callbacks already given to OpenSSL may still be using it.
    if (numLocks > 0 && g.lockArray_p == nullptr) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Allocating %d crytpo locks for SSL", numLocks);
      _korClient_mutex_t *locks_p =
        (_korClient_mutex_t *)korssl::CRYPTO_malloc((size_t)numLocks * sizeof(_korClient_mutex_t), __FILE__, __LINE__);
      if (locks_p == nullptr) {
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                    "Could not allocate memory for %d SSL locks", numLocks);
        return false;
      }
      for (int i = 0; i < numLocks; i++) {
        if (_korClient_mutexInit(&locks_p[i]) != KORCLIENT_OK) {
          return false; /* the failure is stored; the locks are made again by the next attempt */
        }
      }
      // Published only after every mutex has been initialised, so the lock callback never sees an
      // array that is partly set up.
      g.lockArray_p = locks_p;
      g.numLocks = numLocks;
    }
    // Stands outside the allocation so that a retry that finds the array already there installs
    // the callbacks again. OpenSSL 1.0 does no locking of its own without them.
    if (g.lockArray_p != nullptr) {
      korssl::CRYPTO_set_id_callback(_korClient_ssl_idFunction);
      korssl::CRYPTO_set_locking_callback(_korClient_ssl_lockFunction);
    }
  } else {
    logVersion();
    // OpenSSL 1.1 and later lock internally and need no array from the application.
    g.numLocks = 0;
    g.openSslMajor = majorVersionOf(versionText());
  }
  // Reserves one slot for application data in every SSL object. In 1.1 SSL_get_ex_new_index is
  // only a macro over CRYPTO_get_ex_new_index, so there is no symbol to bind and the general
  // function is called with the SSL class. No new, copy or free callbacks are given, so OpenSSL
  // will not free what is stored in the slot.
  int index = korssl::isVariant10() ? korssl::SSL_get_ex_new_index(0, (void *)"korClient", nullptr, nullptr, nullptr)
                                    : korssl::CRYPTO_get_ex_new_index(korssl::kCryptoExIndexSsl, 0, (void *)"korClient",
                                                                      nullptr, nullptr, nullptr);
  // Zero is a valid index; only a negative value means failure.
  if (index < 0) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                "Could not allocate SSL index");
    return false;
  }
  g.myDataIndex = index;
  return true;
}

} // namespace

extern "C" {

// Does the work on the first successful call and merely logs the version on later ones. The
// session is used for nothing but the log text and may be NULL.
korClient_returnCode_t _korClient_ssl_bindLibrary(struct _korClient_session *session_p)
{
  _korClient_globalInfo_t *gi_p = &_korClient_globalInfo_g;
  // Taken before sslInitialized is read, so that two sessions opening TLS at the same time cannot
  // both bind and initialise.
  _KORCLIENT_MUTEX_GUARD(&gi_p->globalInfoMutex);
  _korClient_ssl_global_t &g = gi_p->ssl;
  if (g.sslInitialized) {
    logVersion();
    return KORCLIENT_OK;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Doing global SSL initialization due to session '%s'",
                     session_p != nullptr ? session_p->debugName_a : "");
  // initialize calls through the bound variables, so it must not run after a failed binding; the
  // short circuit sees to that. Once the variables are cleared, sslInitialized is still false and
  // the next call starts from the top.
  if (!bindFunctions() || !initialize()) {
    unbindAll();
    return KORCLIENT_FAIL;
  }
  // Set last, because from here on each call takes the short way out above.
  g.sslInitialized = true;
  return KORCLIENT_OK;
}

// Tries the comma-separated names from left to right and returns the first library that opens, or
// NULL if none does. With "a.so,b.so", b.so is tried only when a.so fails, and only then is a
// failure reported as a complaint. Spaces around a name are not removed.
_korClient_libHandle_t openSharedLibFromList(const char *libNameList_p)
{
  if (libNameList_p == nullptr) {
    return nullptr;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "List of library names to try loading %s", libNameList_p);
  const char *p = libNameList_p;
  for (;;) {
    const char *comma_p = strchr(p, ',');
    size_t len = comma_p != nullptr ? (size_t)(comma_p - p) : strlen(p);
    bool last = comma_p == nullptr;
    char name[256];
    // A name of up to 255 characters fits with its terminator. Longer ones are skipped rather than
    // cut, since a shortened name could open some other file; empty entries are passed over
    // without a log line.
    if (len > 0 && len < sizeof(name)) {
      memcpy(name, p, len);
      name[len] = '\0';
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Attempting to load library %s", name);
      /* Only the last candidate's failure is worth a complaint. */
      _korClient_libHandle_t h_p = _korClient_openSharedLib_complain(name, last);
      if (h_p != nullptr) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Library loaded successfully.");
        return h_p;
      }
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Library loading attempt unsuccessful.");
    } else if (len > 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Library name of %u characters skipped", (unsigned)len);
    }
    if (last) {
      return nullptr;
    }
    // After a trailing comma this points at the terminator, so the next pass sees an empty last
    // entry and returns NULL.
    p = comma_p + 1;
  }
}

// Tells OpenSSL 1.0 which thread is calling. The value has to differ between running threads and
// stay the same within one, which pthread_self provides on Linux, where pthread_t is an unsigned
// long.
unsigned long _korClient_ssl_idFunction(void)
{
  return (unsigned long)pthread_self();
}

// OpenSSL 1.0 calls this both to take and to release lock n; file and line name the calling place
// and are handed on to the mutex functions.
void _korClient_ssl_lockFunction(int mode, int n, const char *file_p, int line)
{
  _korClient_ssl_global_t &g = sslGlobal();
  // Valid numbers run from 0 to numLocks - 1, so with 10 locks 9 is accepted and 10 is refused.
  if (n < 0 || n >= g.numLocks || g.lockArray_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                "SSL lock of type %d not valid for lock count of %d", n, g.numLocks);
    return;
  }
  // Only the lock bit is looked at. Whether OpenSSL asks for reading or writing makes no
  // difference: both take the same exclusive mutex.
  if (mode & korssl::kCryptoLock) {
    _korClient_mutexLockDbg(&g.lockArray_p[n], file_p, line);
  } else {
    _korClient_mutexUnlockDbg(&g.lockArray_p[n], file_p, line);
  }
}

} /* extern "C" */
