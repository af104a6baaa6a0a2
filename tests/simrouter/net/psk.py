"""TLS with pre-shared keys, terminated by the router itself.

Python 3.11's ssl has no server-side pre-shared-key callbacks, and stunnel4's key
file cannot hold the identities the library presents ("psk:<user>?<VPN>": stunnel
splits each line at its first colon). So this layer drives the system's OpenSSL
(libssl.so.3) through ctypes: a server context with the PSK callbacks of TLS 1.2
(cipher list "PSK") and TLS 1.3 (a session made from the key, cipher
TLS_AES_256_GCM_SHA384 unless `psk_tls13_cipher` names another), and one SSL object per connection on two memory BIOs, so
that the layer behaves like the certificate TLS layer: the router sees every
record, can downgrade to plain text at a KWP boundary and keeps the plain bytes
after the client's close_notify."""

import base64
import binascii
import ctypes
import ctypes.util

from .layers import LayerError
from .tls import TlsBase

_SSL_ERROR_WANT_READ = 2
_SSL_ERROR_WANT_WRITE = 3
_SSL_ERROR_ZERO_RETURN = 6
_BIO_CTRL_PENDING = 10
_TLS1_3_VERSION = 0x0304
# TLS 1.3 ties an external key to one hash: the library's is the one of
# TLS_AES_256_GCM_SHA384; other clients (openssl s_client) use TLS_AES_128_GCM_SHA256.
TLS13_CIPHERS = {"TLS_AES_256_GCM_SHA384": b"\x13\x02", "TLS_AES_128_GCM_SHA256": b"\x13\x01"}

_lib = {}
_PSK_SERVER_CB = ctypes.CFUNCTYPE(ctypes.c_uint, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint)
_FIND_SESSION_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                    ctypes.POINTER(ctypes.c_void_p))
_KEYLOG_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


class PskConfigError(Exception):
    pass


def _bind():
    """libssl and libcrypto with the prototypes this layer uses."""
    if _lib:
        return _lib["ssl"], _lib["crypto"]
    ssl = ctypes.CDLL(ctypes.util.find_library("ssl") or "libssl.so.3")
    crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
    vp, ci, sz, cp = ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t, ctypes.c_char_p
    protos = {
        (ssl, "TLS_server_method"): ([], vp), (ssl, "SSL_CTX_new"): ([vp], vp), (ssl, "SSL_CTX_free"): ([vp], None),
        (ssl, "SSL_CTX_set_cipher_list"): ([vp, cp], ci), (ssl, "SSL_CTX_set_ciphersuites"): ([vp, cp], ci),
        (ssl, "SSL_CTX_set_psk_server_callback"): ([vp, _PSK_SERVER_CB], None),
        (ssl, "SSL_CTX_set_psk_find_session_callback"): ([vp, _FIND_SESSION_CB], None),
        (ssl, "SSL_CTX_use_psk_identity_hint"): ([vp, cp], ci),
        (ssl, "SSL_CTX_set_keylog_callback"): ([vp, _KEYLOG_CB], None),
        (ssl, "SSL_new"): ([vp], vp), (ssl, "SSL_free"): ([vp], None), (ssl, "SSL_set_bio"): ([vp, vp, vp], None),
        (ssl, "SSL_set_accept_state"): ([vp], None), (ssl, "SSL_do_handshake"): ([vp], ci),
        (ssl, "SSL_read"): ([vp, vp, ci], ci), (ssl, "SSL_write"): ([vp, vp, ci], ci),
        (ssl, "SSL_get_error"): ([vp, ci], ci), (ssl, "SSL_shutdown"): ([vp], ci),
        (ssl, "SSL_get_version"): ([vp], cp), (ssl, "SSL_get_current_cipher"): ([vp], vp),
        (ssl, "SSL_CIPHER_get_name"): ([vp], cp), (ssl, "SSL_CIPHER_find"): ([vp, cp], vp),
        (ssl, "SSL_SESSION_new"): ([], vp), (ssl, "SSL_SESSION_free"): ([vp], None),
        (ssl, "SSL_SESSION_set1_master_key"): ([vp, cp, sz], ci), (ssl, "SSL_SESSION_set_cipher"): ([vp, vp], ci),
        (ssl, "SSL_SESSION_set_protocol_version"): ([vp, ci], ci),
        (crypto, "BIO_s_mem"): ([], vp), (crypto, "BIO_new"): ([vp], vp),
        (crypto, "BIO_write"): ([vp, cp, ci], ci), (crypto, "BIO_read"): ([vp, vp, ci], ci),
        (crypto, "BIO_ctrl"): ([vp, ci, ctypes.c_long, vp], ctypes.c_long),
        (crypto, "ERR_get_error"): ([], ctypes.c_ulong), (crypto, "ERR_error_string_n"): ([ctypes.c_ulong, vp, sz], None),
        (crypto, "ERR_clear_error"): ([], None),
    }
    for (lib, name), (args, res) in protos.items():
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = res
    _lib["ssl"], _lib["crypto"] = ssl, crypto
    return ssl, crypto


def available():
    try:
        _bind()
        return None
    except (OSError, AttributeError) as e:
        return f"the system OpenSSL cannot be used for TLS-PSK: {e}"


def _errors():
    _ssl, crypto = _bind()
    out = []
    while True:
        code = crypto.ERR_get_error()
        if not code:
            return "; ".join(out) or "no OpenSSL error queued"
        buf = ctypes.create_string_buffer(256)
        crypto.ERR_error_string_n(code, buf, 256)
        out.append(buf.value.decode("latin-1"))


def decode_key(text):
    """A pre-shared key as the library takes it: standard base64 text."""
    try:
        key = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError, TypeError):
        raise PskConfigError("a pre-shared key is standard base64 text") from None
    if not key:
        raise PskConfigError("a pre-shared key is not empty")
    return key


class PskContext:
    """One server context for a listener: its identities and keys."""

    def __init__(self, opts):
        ssl, _crypto = _bind()
        keys = opts.get("psk")
        if not isinstance(keys, dict) or not keys:
            raise PskConfigError("'psk' takes an object of identity: base64 key")
        self.keys = {ident.encode("utf-8"): decode_key(k) for ident, k in keys.items()}
        suite = opts.get("psk_tls13_cipher", "TLS_AES_256_GCM_SHA384")
        if suite not in TLS13_CIPHERS:
            raise PskConfigError(f"'psk_tls13_cipher' is one of {sorted(TLS13_CIPHERS)}")
        self.suite = TLS13_CIPHERS[suite]
        self.layers = {}         # SSL pointer -> layer, for the callbacks
        self.ctx = ssl.SSL_CTX_new(ssl.TLS_server_method())
        if not self.ctx:
            raise PskConfigError("SSL_CTX_new failed: " + _errors())
        if ssl.SSL_CTX_set_cipher_list(self.ctx, (opts.get("ciphers") or "PSK").encode()) != 1:
            raise PskConfigError("cipher list refused: " + _errors())
        if opts.get("psk_hint"):
            ssl.SSL_CTX_use_psk_identity_hint(self.ctx, opts["psk_hint"].encode())
        # The callbacks stay referenced as long as the context lives.
        self._cb12 = _PSK_SERVER_CB(self._psk12)
        self._cb13 = _FIND_SESSION_CB(self._psk13)
        ssl.SSL_CTX_set_psk_server_callback(self.ctx, self._cb12)
        ssl.SSL_CTX_set_psk_find_session_callback(self.ctx, self._cb13)
        self.keylog = opts.get("keylog")
        if self.keylog:
            from .tls import open_keylog
            open_keylog(self.keylog)
            self._cbkl = _KEYLOG_CB(self._keylog)
            ssl.SSL_CTX_set_keylog_callback(self.ctx, self._cbkl)

    def _keylog(self, _ssl, line):
        try:
            with open(self.keylog, "ab") as f:
                f.write(line + b"\n")
        except OSError:
            pass

    def _psk12(self, ssl_p, identity, out, room):
        try:
            layer = self.layers.get(ssl_p)
            ident = identity or b""
            key = self.keys.get(ident)
            if layer is not None:
                layer.identity = ident.decode("utf-8", "replace")
            if key is None or len(key) > room:
                return 0
            ctypes.memmove(out, key, len(key))
            return len(key)
        except Exception:
            return 0

    def _psk13(self, ssl_p, ident_p, ident_len, sess_out):
        try:
            ssl, _crypto = _bind()
            ident = ctypes.string_at(ident_p, ident_len)
            layer = self.layers.get(ssl_p)
            if layer is not None:
                layer.identity = ident.decode("utf-8", "replace")
            key = self.keys.get(ident)
            if key is None:
                sess_out[0] = None
                return 1          # no session: the handshake fails as an unknown identity
            cipher = ssl.SSL_CIPHER_find(ssl_p, self.suite)
            sess = ssl.SSL_SESSION_new()
            if not cipher or not sess:
                return 0
            if (ssl.SSL_SESSION_set1_master_key(sess, key, len(key)) != 1
                    or ssl.SSL_SESSION_set_cipher(sess, cipher) != 1
                    or ssl.SSL_SESSION_set_protocol_version(sess, _TLS1_3_VERSION) != 1):
                ssl.SSL_SESSION_free(sess)
                return 0
            sess_out[0] = sess
            return 1
        except Exception:
            return 0


class PskLayer(TlsBase):
    """TLS-PSK on a socket, with the behaviour of the certificate TLS layer."""

    name = "tls-psk"

    def __init__(self, host, pctx, opts):
        super().__init__(host, opts)
        ssl, crypto = _bind()
        self.pctx = pctx
        self.identity = None
        self.ssl = ssl.SSL_new(pctx.ctx)
        self.rbio = crypto.BIO_new(crypto.BIO_s_mem())
        self.wbio = crypto.BIO_new(crypto.BIO_s_mem())
        if not self.ssl or not self.rbio or not self.wbio:
            raise LayerError("tls", "tls", "cannot create the TLS-PSK objects: " + _errors())
        ssl.SSL_set_bio(self.ssl, self.rbio, self.wbio)      # the SSL object owns both BIOs now
        ssl.SSL_set_accept_state(self.ssl)
        pctx.layers[self.ssl] = self

    def free(self):
        if self.ssl:
            ssl, _crypto = _bind()
            self.pctx.layers.pop(self.ssl, None)
            ssl.SSL_free(self.ssl)
            self.ssl = None

    def _drain(self, bio):
        _ssl, crypto = _bind()
        n = crypto.BIO_ctrl(bio, _BIO_CTRL_PENDING, 0, None)
        if n <= 0:
            return b""
        buf = ctypes.create_string_buffer(n)
        got = crypto.BIO_read(bio, buf, n)
        return buf.raw[:max(0, got)]

    def _flush(self):
        data = self._drain(self.wbio) if self.ssl else b""
        if data:
            self.host.write_below(self, data)

    def _fail(self, what):
        detail = f"{what}: {_errors()}"
        self._flush()
        raise LayerError("tls", "tls", detail)

    def _take(self, data):
        if data and self.ssl:
            _ssl, crypto = _bind()
            crypto.BIO_write(self.rbio, bytes(data), len(data))

    def _handshake(self):
        ssl, crypto = _bind()
        if not self.ssl:
            return False
        crypto.ERR_clear_error()
        rc = ssl.SSL_do_handshake(self.ssl)
        self._flush()
        if rc == 1:
            return True
        if ssl.SSL_get_error(self.ssl, rc) in (_SSL_ERROR_WANT_READ, _SSL_ERROR_WANT_WRITE):
            return False
        self._fail(f"TLS-PSK handshake (identity {self.identity!r})")

    def _read_all(self):
        ssl, _crypto = _bind()
        out = bytearray()
        buf = ctypes.create_string_buffer(65536)
        while self.ssl:
            n = ssl.SSL_read(self.ssl, buf, 65536)
            if n > 0:
                out += buf.raw[:n]
                continue
            err = ssl.SSL_get_error(self.ssl, n)
            if err == _SSL_ERROR_ZERO_RETURN:
                self._client_closed()
            elif err not in (_SSL_ERROR_WANT_READ, _SSL_ERROR_WANT_WRITE):
                self._fail("TLS-PSK read")
            break
        return out

    def _write(self, data):
        ssl, _crypto = _bind()
        if not self.ssl:
            return b""
        if ssl.SSL_write(self.ssl, data, len(data)) != len(data):
            self._fail("TLS-PSK write")
        return self._drain(self.wbio)

    def _shutdown(self):
        if self.ssl:
            ssl, _crypto = _bind()
            ssl.SSL_shutdown(self.ssl)

    def _leftover(self):
        rest = self._drain(self.rbio) if self.ssl else b""
        self._flush()
        self.free()
        return rest

    def _handshake_view(self):
        ssl, _crypto = _bind()
        cipher = ssl.SSL_get_current_cipher(self.ssl)
        name = ssl.SSL_CIPHER_get_name(cipher) if cipher else None
        return {"version": (ssl.SSL_get_version(self.ssl) or b"").decode(), "cipher": name.decode() if name else None,
                "psk_identity": self.identity, "sni": None, "client_cert": None, "client_cn": None}

    @property
    def client_cn(self):
        return None

    def identity_parts(self):
        """(user, VPN) of an identity "psk:<user>?<VPN>", else (None, None)."""
        ident = self.identity or ""
        if not ident.startswith("psk:") or "?" not in ident:
            return None, None
        user, _, vpn = ident[4:].partition("?")
        return user, vpn
