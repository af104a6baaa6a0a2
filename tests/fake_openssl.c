/* Stand-ins for OpenSSL libraries that this machine does not have, for the tests of the TLS
 * binding: they export chosen sets of OpenSSL's symbol names (the binding only looks names up
 * and calls a few). Built several times, one variant per library:
 *   FAKE_CRYPTO_NONE      a crypto library of neither interface
 *   FAKE_CRYPTO10         the 1.0 crypto interface
 *   FAKE_SSL10            the 1.0 TLS interface
 *   FAKE_SSL11_NO_READ    the 1.1 TLS interface without SSL_read */
#include <stdlib.h>

/* Exports functions under OpenSSL's names so that a by-name lookup succeeds, with almost no
   behaviour behind them. The build's FAKE_ macro picks which blocks are compiled, and so which
   lookups succeed or fail. Most names come from this macro, which declares and then defines a
   function that takes nothing and returns 0, whatever the real signature is. A function whose
   result has to be usable is written out by hand instead. No state is kept between calls, so call
   order does not matter. */
#define STUB(name)                                                                                                     \
  void *name(void);                                                                                                    \
  void *name(void)                                                                                                     \
  {                                                                                                                    \
    return 0;                                                                                                          \
  }

#if defined(FAKE_CRYPTO_NONE)
/* The only name this variant exports. FAKE_CRYPTO10 defines it too, so building with both macros
   would fail on a duplicate definition. */
STUB(ERR_get_error)
#endif

#if defined(FAKE_CRYPTO10)
STUB(ERR_get_error)
STUB(ERR_reason_error_string)
STUB(ERR_load_BIO_strings)
const char *SSLeay_version(int type);
/* Written out because STUB would return a null pointer where a caller expects text. Every type
   gets the same string. */
const char *SSLeay_version(int type)
{
  (void)type;
  /* A string literal: it stays valid while the library is loaded and must not be freed. */
  return "OpenSSL 1.0.2u-fake";
}
/* Hands out real memory, owned by the caller, or null when malloc fails. */
void *CRYPTO_malloc(size_t n, const char *file, int line);
void *CRYPTO_malloc(size_t n, const char *file, int line)
{
  (void)file;
  (void)line;
  return malloc(n);
}
int CRYPTO_num_locks(void);
/* Nonzero, so a caller that sizes a lock table from it gets four entries; STUB would yield 0. */
int CRYPTO_num_locks(void)
{
  return 4;
}
/* The two callback setters drop their argument, so a registered callback is never called from
   here. */
STUB(CRYPTO_set_id_callback)
STUB(CRYPTO_set_locking_callback)
STUB(X509_STORE_CTX_get_current_cert)
STUB(X509_STORE_CTX_get_error)
STUB(X509_NAME_get_text_by_NID)
STUB(X509_NAME_oneline)
STUB(X509_get_subject_name)
STUB(X509_get_issuer_name)
STUB(X509_STORE_CTX_get_ex_data)
STUB(X509_STORE_CTX_get_error_depth)
STUB(X509_STORE_CTX_set_error)
STUB(X509_STORE_add_cert)
STUB(d2i_X509)
STUB(d2i_PrivateKey)
STUB(X509_free)
STUB(sk_num)
STUB(sk_value)
STUB(sk_push)
STUB(X509_print_ex)
STUB(X509_VERIFY_PARAM_new)
STUB(X509_VERIFY_PARAM_set1_host)
STUB(X509_VERIFY_PARAM_set1_ip_asc)
STUB(X509_VERIFY_PARAM_set_hostflags)
STUB(X509_VERIFY_PARAM_free)
STUB(BIO_new_fp)
STUB(X509_verify_cert_error_string)
#endif

#if defined(FAKE_SSL10) || defined(FAKE_SSL11_NO_READ)
/* the rows both interfaces share */
STUB(SSL_get_ex_data)
STUB(SSL_set_ex_data)
STUB(SSL_CTX_ctrl)
STUB(SSL_CTX_free)
STUB(SSL_free)
STUB(SSL_alert_type_string_long)
STUB(SSL_alert_desc_string_long)
STUB(SSL_new)
STUB(SSL_set_read_ahead)
STUB(SSL_set_info_callback)
STUB(SSL_get_error)
STUB(SSL_set_fd)
STUB(SSL_connect)
STUB(SSL_accept)
STUB(SSL_write)
STUB(SSL_shutdown)
STUB(SSL_set_cipher_list)
STUB(SSL_ctrl)
STUB(SSL_get_cipher_list)
STUB(SSL_get_current_cipher)
STUB(SSL_CIPHER_get_bits)
STUB(SSL_CIPHER_get_name)
STUB(SSL_get_version)
STUB(SSL_CTX_load_verify_locations)
STUB(SSL_set_verify)
STUB(SSL_get_ex_data_X509_STORE_CTX_idx)
STUB(SSL_set_verify_depth)
STUB(SSL_CTX_set_default_passwd_cb)
STUB(SSL_CTX_set_default_passwd_cb_userdata)
STUB(SSL_CTX_use_PrivateKey_file)
STUB(SSL_CTX_use_certificate_chain_file)
STUB(SSL_use_certificate_ASN1)
STUB(SSL_use_PrivateKey_ASN1)
STUB(SSL_CTX_set_session_id_context)
STUB(SSL_set_psk_client_callback)
STUB(SSL_pending)
STUB(SSL_state_string_long)
STUB(SSL_CTX_new)
STUB(SSL_CTX_get_cert_store)
STUB(SSL_CTX_set1_param)
#endif

#if defined(FAKE_SSL10)
int SSL_library_init(void);
int SSL_library_init(void)
{
  /* OpenSSL's own function returns 1 as well; STUB would give 0. */
  return 1;
}
/* SSL_read belongs in this block, not among the shared rows: there FAKE_SSL11_NO_READ would export
   it too and no longer lack it. */
STUB(SSL_load_error_strings)
STUB(SSL_get_ex_new_index)
STUB(SSLv23_method)
STUB(SSL_read)
#endif

#if defined(FAKE_SSL11_NO_READ)
STUB(TLS_method)
STUB(SSL_CTX_set_security_level)
STUB(SSL_set_options)
STUB(SSL_CTX_set_options)
STUB(SSL_use_cert_and_key)
STUB(SSL_CTX_set_keylog_callback)
STUB(SSL_set_psk_use_session_callback)
STUB(SSL_SESSION_new)
STUB(SSL_SESSION_set1_master_key)
STUB(SSL_SESSION_set_protocol_version)
STUB(SSL_SESSION_free)
STUB(SSL_CIPHER_find)
STUB(SSL_SESSION_set_cipher)
STUB(SSL_CIPHER_get_handshake_digest)
STUB(SSL_set_ciphersuites)
#endif
