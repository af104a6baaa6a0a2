"""HTTP/1.x as the web front reads and writes it: request heads, response heads,
chunk framing."""

import re

MAX_HEAD = 64 * 1024
COMMON_TAIL = ("Cache-Control: no-cache\r\nContent-Type: application/octet-stream\r\nContent-Length: ")

_REQUEST_LINE = re.compile(rb"^([A-Z]+) (\S+) HTTP/1\.([0-9])$")
_TOKEN = re.compile(rb"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")


class HttpError(Exception):
    """A request the front answers with `status` (and closes)."""

    def __init__(self, status, reason, detail):
        super().__init__(f"{status} {reason}: {detail}")
        self.status = status
        self.reason = reason
        self.detail = detail


def head_end(buf):
    """Offset just past the empty line that ends a head, or -1."""
    i = buf.find(b"\r\n\r\n")
    return -1 if i < 0 else i + 4


def parse_request_head(head):
    """{method, target, minor, headers: [(name, value)], lines} of a request head
    (with its final empty line). Raises HttpError for what cannot be a request."""
    text = bytes(head)
    if not text.endswith(b"\r\n\r\n"):
        raise HttpError(400, "Bad Request", "head without its empty line")
    lines = text[:-4].split(b"\r\n")
    m = _REQUEST_LINE.match(lines[0])
    if m is None:
        raise HttpError(400, "Bad Request", f"request line {lines[0][:80]!r}")
    headers = []
    for ln in lines[1:]:
        name, sep, value = ln.partition(b":")
        if not sep or not _TOKEN.match(name):
            raise HttpError(400, "Bad Request", f"header line {ln[:80]!r}")
        headers.append((name.decode("ascii"), value.strip(b" \t").decode("latin-1")))
    return {"method": m.group(1).decode("ascii"), "target": m.group(2).decode("latin-1"),
            "minor": int(m.group(3)), "headers": headers,
            "lines": [ln.decode("latin-1") for ln in lines]}


def header(req, name, default=None):
    """The value of the first header of that name (case-insensitive)."""
    low = name.lower()
    for n, v in req["headers"]:
        if n.lower() == low:
            return v
    return default


def content_length(req, limit):
    """The request's Content-Length: a decimal number not above `limit`. None when
    the header is absent; HttpError when it is not a number or too large."""
    values = [v for n, v in req["headers"] if n.lower() == "content-length"]
    if not values:
        return None
    if len(set(values)) != 1 or not values[0].isdigit() or len(values[0]) > 19:
        raise HttpError(400, "Bad Request", f"Content-Length {values}")
    n = int(values[0])
    if n > limit:
        raise HttpError(413, "Payload Too Large", f"Content-Length {n} above {limit}")
    return n


def tokens(value):
    """The tokens of a header value separated by commas and spaces."""
    return [t for t in re.split(r"[,\s]+", value or "") if t]


def response_head(status, reason, headers=(), minor=1):
    out = f"HTTP/1.{minor} {status} {reason}\r\n"
    for name, value in headers:
        out += f"{name}: {value}\r\n"
    return (out + "\r\n").encode("latin-1")


def chunk(data):
    """One chunk of a chunked body: hexadecimal size, CR LF, the bytes, CR LF. Empty
    data gives the last chunk."""
    return b"%x\r\n" % len(data) + bytes(data) + b"\r\n"


LAST_CHUNK = b"0\r\n\r\n"
