"""The TLS layer: Python's ssl in server mode on an SSLObject with memory BIOs, so
that the router sees every record: it can stop TLS at a KWP message boundary (the
downgrade after login) and keep the plain bytes that follow the client's
close_notify.

Read-ahead stays off (OpenSSL's default), so after the client's close_notify the
bytes left in the incoming BIO are exactly the plain text that followed it."""

import os
import ssl

from .layers import Layer, LayerError

VERSIONS = {"TLSv1": ssl.TLSVersion.TLSv1, "TLSv1.1": ssl.TLSVersion.TLSv1_1, "TLSv1.2": ssl.TLSVersion.TLSv1_2,
            "TLSv1.3": ssl.TLSVersion.TLSv1_3}
VERIFY = {"none": ssl.CERT_NONE, "optional": ssl.CERT_OPTIONAL, "required": ssl.CERT_REQUIRED}
OPT_KEYS = {"cert", "key", "key_password", "ca", "verify_client", "min_version", "max_version", "ciphers",
            "ciphersuites", "keylog", "downgrade", "downgrade_reply_delay_ms", "psk", "psk_hint",
            "psk_tls13_cipher"}


class TlsConfigError(Exception):
    pass


def _sni(obj, name, _ctx):
    layer = getattr(obj, "simrouter_layer", None)
    if layer is not None:
        layer.sni = name
    return None


def open_keylog(path):
    """The key log is a secret: create it owner-only, never through a symbolic link,
    and append to it (ssl writes one NSS key-log line per secret)."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    os.close(fd)


def new_layer(sock, ctx, opts):
    """The TLS layer of one accepted socket: certificate TLS, or TLS-PSK."""
    if "psk" in opts:
        from .psk import PskLayer
        return PskLayer(sock, ctx, opts)
    return TlsLayer(sock, ctx, opts)


def make_context(opts):
    """A server context from a listener's `tls` options: an ssl.SSLContext, or the
    pre-shared-key context when `psk` names identities and keys."""
    if not isinstance(opts, dict):
        raise TlsConfigError("'tls' takes an object with 'cert' and 'key'")
    unknown = set(opts) - OPT_KEYS
    if unknown:
        raise TlsConfigError(f"unknown tls option '{sorted(unknown)[0]}'")
    if opts.get("downgrade", "auto") not in ("auto", "refuse"):
        raise TlsConfigError("'downgrade' is auto or refuse")
    if "psk" in opts:
        from .psk import PskConfigError, PskContext, available
        err = available()
        if err is not None:
            raise TlsConfigError(err)
        try:
            return PskContext(opts)
        except PskConfigError as e:
            raise TlsConfigError(str(e)) from None
    if not opts.get("cert") or not opts.get("key"):
        raise TlsConfigError("a TLS listener needs 'tls': {'cert': file, 'key': file} (or 'psk')")
    verify = opts.get("verify_client", "none")
    if verify not in VERIFY:
        raise TlsConfigError("'verify_client' is none, optional or required")
    if verify != "none" and not opts.get("ca"):
        raise TlsConfigError("'verify_client' needs 'ca'")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        ctx.load_cert_chain(opts["cert"], opts["key"], password=opts.get("key_password"))
        if opts.get("ca"):
            ctx.load_verify_locations(cafile=opts["ca"])
        ctx.verify_mode = VERIFY[verify]
        for key, attr in (("min_version", "minimum_version"), ("max_version", "maximum_version")):
            if opts.get(key) is not None:
                if opts[key] not in VERSIONS:
                    raise TlsConfigError(f"'{key}' is one of {sorted(VERSIONS)}")
                setattr(ctx, attr, VERSIONS[opts[key]])
        if opts.get("ciphers"):
            ctx.set_ciphers(opts["ciphers"])
        if opts.get("keylog"):
            open_keylog(opts["keylog"])
            ctx.keylog_filename = opts["keylog"]
    except (OSError, ssl.SSLError, ValueError) as e:
        raise TlsConfigError(f"TLS settings refused: {e}") from None
    ctx.sni_callback = _sni
    return ctx


def subject_text(cert):
    """"CN=alice,O=test" of a decoded certificate, and its common name."""
    if not cert:
        return None, None
    parts = []
    cn = None
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            short = {"commonName": "CN", "organizationName": "O", "organizationalUnitName": "OU",
                     "countryName": "C"}.get(key, key)
            parts.append(f"{short}={value}")
            if key == "commonName":
                cn = value
    return ",".join(parts), cn


class TlsBase(Layer):
    """What both TLS layers share: the handshake and close_notify events, bytes
    written before the handshake, and the downgrade after login.

    A subclass gives `_take` (received bytes into the engine), `_handshake` (True
    once complete), `_read_all` (the application bytes available; sets
    `peer_closed` at the client's close_notify), `_write`, `_shutdown`, `_flush`
    (the engine's output to the socket), `_leftover` (bytes after the close_notify)
    and `_handshake_view`."""

    name = "tls"

    def __init__(self, host, opts):
        self.host = host                   # the socket: writes below this layer, records events
        self.opts = opts
        self.handshaken = False
        self.pending_out = bytearray()     # written before the handshake completed
        self.peer_closed = False           # the client's close_notify arrived
        self.closed = False                # ours went out too
        self.downgrade = None              # (conn, compress) while a downgrade is expected
        self.removal_pending = False       # the socket removes this layer after this delivery

    def _client_closed(self):
        self.peer_closed = True
        self.host.tls_event("close_notify", {"by": "client"})

    def decode(self, data):
        self._take(data)
        if self.peer_closed:
            return b""       # plain text after the close_notify, kept for the layer above
        if not self.handshaken:
            if not self._handshake():
                return b""
            self.handshaken = True
            self._handshake_done()
        out = self._read_all()
        self._flush()
        if out and self.downgrade is not None:
            conn, _ = self.downgrade
            self.downgrade = None
            conn.downgrade_refused(f"{len(out)} bytes of application data over TLS where the close_notify "
                                   "of the downgrade was expected")
        if self.peer_closed:
            if self.downgrade is not None:
                self.removal_pending = True
            else:
                self._close_notify()
        return bytes(out)

    def encode(self, data):
        if not self.handshaken:
            self.pending_out += data
            return b""
        if self.peer_closed or self.closed or not data:
            return b""
        return self._write(bytes(data))

    def _handshake_done(self):
        self.host.tls_event("handshake", self._handshake_view())
        if self.pending_out:
            data, self.pending_out = bytes(self.pending_out), bytearray()
            self.host.write_below(self, self.encode(data))

    def _close_notify(self):
        if self.closed:
            return
        self.closed = True
        self._shutdown()
        self._flush()
        self.host.tls_event("close_notify", {"by": "router"})

    def expect_downgrade(self, conn, compress):
        self.downgrade = (conn, compress)
        self.host.tls_event("downgrade_expected", {"compress": compress})

    def removal_delay_ms(self):
        return int(self.opts.get("downgrade_reply_delay_ms") or 0)

    def finish_downgrade(self):
        """Answer the client's close_notify and give back the plain bytes that
        followed it."""
        self._close_notify()
        return self._leftover()


class TlsLayer(TlsBase):
    """Certificate TLS on Python's ssl."""

    def __init__(self, host, ctx, opts):
        super().__init__(host, opts)
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.obj.simrouter_layer = self
        self.sni = None
        self.peer_cert = None

    def _flush(self):
        data = self.out.read()
        if data:
            self.host.write_below(self, data)

    def _fail(self, e):
        self._flush()
        raise LayerError("tls", "tls", f"{type(e).__name__}: {e}")

    def _take(self, data):
        self.inc.write(data)

    def _handshake(self):
        try:
            self.obj.do_handshake()
        except ssl.SSLWantReadError:
            self._flush()
            return False
        except (ssl.SSLError, OSError) as e:
            self._fail(e)
        self._flush()
        return True

    def _read_all(self):
        out = bytearray()
        while True:
            try:
                chunk = self.obj.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                chunk = b""
            except (ssl.SSLError, OSError) as e:
                self._fail(e)
            if not chunk:
                # An SSLObject reads b"" only when the client's close_notify has arrived.
                self._client_closed()
                break
            out += chunk
        return out

    def _write(self, data):
        try:
            self.obj.write(data)
        except (ssl.SSLError, OSError) as e:
            self._fail(e)
        return self.out.read()

    def _shutdown(self):
        try:
            self.obj.unwrap()
        except (ssl.SSLError, OSError):
            pass

    def _leftover(self):
        return self.inc.read()

    def _handshake_view(self):
        self.peer_cert = self.obj.getpeercert() or None
        subject, cn = subject_text(self.peer_cert)
        cipher = self.obj.cipher()
        return {"version": self.obj.version(), "cipher": cipher[0] if cipher else None, "sni": self.sni,
                "client_cert": subject, "client_cn": cn}

    @property
    def client_cn(self):
        return subject_text(self.peer_cert)[1]
