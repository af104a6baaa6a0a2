"""Keep-alive answers. The library counts keep-alives sent since the last byte it
received; any byte resets the count, so the router's answer is what keeps a quiet
session alive."""

from ..codec import framing as F


def handle(router, conn, msg, d, entry):
    how = router.cfg["keepalive"]["answer"]
    if how == "response":
        return [(F.KEEPALIVE_RESP, "keepalive_resp")]
    if how == "keepalive":
        return [(F.KEEPALIVE_V3, "keepalive")]
    return []


def error(router, conn, msg, d, code, text):
    return [(F.generic_response(F.PROTO_KEEPALIVE, code, text), "keepalive_resp")]
