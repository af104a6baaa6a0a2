"""Byte vectors worked by hand from the wire format's tables. Nothing here comes from
running the router's own encoder; the tests check each row in both directions."""


def h(text):
    return bytes.fromhex("".join(text.split()))


# ---- messages the router reads ----

R1_KEEPALIVE_V3 = h("03 8B 00 01 00 00 00 0C 00 00 00 0C")
R2_KEEPALIVE_V2 = h("02 8B 00 02 01 00 00 08")
# login, basic, user "alice", password "pw", texts v d p u a, client name c1, VPN default, keep-alive 3 s
R3_LOGIN = h("03 8C 00 01 00 00 00 1C 00 00 00 6A 06 0A 59 57 78 70 59 32 55 3D 07 06 63 48 63 3D"
             "81 00 00 00 00 4E 00 00 00 00 07 76 00 01 00 00 00 07 64 00 02 00 00 00 07 70 00"
             "03 00 00 00 07 75 00 04 00 00 00 07 61 00 05 00 00 00 08 63 31 00"
             "86 00 00 00 0D 64 65 66 61 75 6C 74 00 17 00 00 00 07 03 E0 18 00 00 00 09 00 00 00 03")
# Kerberos header stream with token "ABCD"; the scheme and marker payload parameters
R4_KRB_STREAM = h("1F 00 00 00 00 0E 60 28 00 08 41 42 43 44")
R4_KRB_SCHEME = h("91 00 00 00 06 02")
R4_KRB_MARKER = h("94 00 00 00 05")
R5_UPDATE = h("03 8C 00 01 00 00 00 0C 00 00 00 1A 81 01 00 00 00 0E 05 00 00 00 08 63 32 00")
R6_SUB_ADD = h("03 8F 00 01 00 00 00 10 00 00 00 1A 23 00 00 01 80 00 00 00 0A 0C 61 2F 62 00")
R7_BARRIER = h("03 8F 00 01 00 00 00 10 00 00 00 25 23 00 00 01 80 00 00 00 15 0C"
               "23 50 32 50 2F 76 3A 72 31 2F 63 31 2F 3E 00")
R8_QSUB_ADD = h("03 8F 00 01 00 00 00 0C 00 00 00 1B 82 00 00 00 0F 04 03 71 31 00 04 61 2F 62 00")
R9_PUBLISH = h("03 8D 00 FF 00 00 00 12 00 00 00 17 98 06 61 2F 62 00 68 65 6C 6C 6F")
R10_PUBLISH_PRIO = h("03 8D 00 FF 00 00 00 15 00 00 00 1A 98 06 61 2F 62 00 03 03 04 68 65 6C 6C 6F")
R11_SUMMARY = h("96 07 13 01 00 22 03")
R12_TRACE_START = h("1F 26 60 36 00 24")
R13_GD_PUBLISH = h("13 8D 00 FF 00 00 00 40 00 00 00 41 98 0E 23 50 32 50 2F 51 55 45 2F 71 31 00"
                   "90 03 01 17 06 00 00 00 10 01 06 00 00 00 20 92 0A 00 00 00 00 00 00 00 00"
                   "91 0A 00 00 00 00 00 00 00 01 2A 09 02 78")
R14_TOO_LARGE = h("03 8D 00 01 00 00 00 27 00 00 00 27 08 1B 00 00 01 90"
                  "44 6F 63 75 6D 65 6E 74 20 49 73 20 54 6F 6F 20 4C 61 72 67 65")

# ---- messages the router writes ----

W1_KEEPALIVE_RESP = h("03 8B 00 01 00 00 00 14 00 00 00 14 08 08 00 00 00 C8 4F 4B")
W2_LOGIN_STANDARD = h(
    "03 8C 00 01 00 00 00 14 00 00 00 8A 08 08 00 00 00 C8 4F 4B 81 00 00 00 00 76"
    "00 00 00 00 09 31 2E 30 00 01 00 00 00 10 32 30 32 37 2D 30 31 2D 30 31 00"
    "02 00 00 00 0F 73 69 6D 72 6F 75 74 65 72 00 0C 00 00 00 08 72 31 00"
    "0A 00 00 00 0A 76 3A 72 31 00 06 00 00 00 0D 64 65 66 61 75 6C 74 00"
    "09 00 00 00 1C 1B F7 FF FF E0 02 00 00 00 09 00 98 96 80 03 00 00 00 09 04 00 00 00"
    "13 00 00 00 0D 00 04 00 00 00 07 01 04")
W3_LOGIN_MINIMAL = h("03 8C 00 01 00 00 00 14 00 00 00 37 08 08 00 00 00 C8 4F 4B 81 00 00 00 00 23"
                     "0A 00 00 00 0A 76 3A 72 31 00 09 00 00 00 13 1B 40 00 00 20 03 00 00 00 09 04 00 00 00")
W4_LOGIN_401 = h("03 8C 00 01 00 00 00 1E 00 00 00 24 08 12 00 00 01 91"
                 "55 6E 61 75 74 68 6F 72 69 7A 65 64 81 00 00 00 00 06")
W5_NO_LOCAL = h("0F 00 00 00 06 01")
W5_DOWNGRADE_0 = h("15 00 00 00 06 00")
W6_KRB_REPLY = h("1F 0A 60 28 00 08 57 58 59 5A")
W7_UPDATE_200 = h("03 8C 00 01 00 00 00 14 00 00 00 1A 08 08 00 00 00 C8 4F 4B 81 01 00 00 00 06")
W8_SUB_200 = h("03 8F 00 01 00 00 00 18 00 00 00 22 23 00 00 01 08 08 00 00 00 C8 4F 4B"
               "80 00 00 00 0A 0C 61 2F 62 00")
W9_SUB_EXISTS = h("03 8F 00 01 00 00 00 31 00 00 00 3B 23 00 00 01 08 21 00 00 01 90"
                  "53 75 62 73 63 72 69 70 74 69 6F 6E 20 41 6C 72 65 61 64 79 20 45 78 69 73 74 73"
                  "80 00 00 00 0A 0C 61 2F 62 00")
W10_REJECT_403 = h("03 8D 00 01 00 00 00 24 00 00 00 24 08 18 00 00 01 93"
                   "50 75 62 6C 69 73 68 20 41 43 4C 20 44 65 6E 69 65 64")

# ---- structured data, meta blocks and messages that carry them ----

# cache request stream: u32 16, u32 1, "a/b", u32 1000000, i32 1, i32 0, false, false, u32 10
R32_CACHE_STREAM = h("2F 00 00 00 35 0C 06 00 00 00 10 0C 06 00 00 00 01 1C 06 61 2F 62 00 0C 06 00 0F 42 40"
                     "08 06 00 00 00 01 08 06 00 00 00 00 04 03 00 04 03 00 0C 06 00 00 00 0A")
# header map part with "mi" = "a": the name "h", then the map
R33_HDR_MI = h("1C 04 68 00 2B 00 00 00 0E 1C 05 6D 69 00 1C 04 61 00")
# reply-to destination "#P2P/v:r1/c1/_"
R34_DEST = h("20 12 00 23 50 32 50 2F 76 3A 72 31 2F 63 31 2F 5F 00")
# direct publish "a/b", priority 4, attachment "hi", meta block: reply, "ci" = "#KOR7"
R35_PUBLISH_REPLY = h("03 8D 00 FF 00 00 00 1B 00 00 00 46 98 06 61 2F 62 00 96 06 22 02 42 29 03 03 04 68 69"
                      "01 00 00 00 24 2F 00 00 00 24 18 04 80 80 2B 00 00 00 1B"
                      "1C 04 68 00 2B 00 00 00 12 1C 05 63 69 00 1C 08 23 4B 4F 52 37 00")
# cache answer to "#P2P/v:r1/c1/_" for "#CRQ5": a stream attachment and a reply meta block
W28_CACHE_ANSWER = h(
    "03 90 00 FF 00 00 00 23 00 00 00 9B 98 11 23 50 32 50 2F 76 3A 72 31 2F 63 31 2F 5F 00 96 06 22 4F 42 29"
    "2F 00 00 00 4F 0C 06 00 00 00 11 0C 06 00 00 00 01 0C 06 00 00 00 01 1C 03 00 1C 06 61 2F 62 00"
    "0C 06 00 00 00 00 04 03 00 04 03 00 04 03 00 2F 00 00 00 05 2F 00 00 00 1B 24 16"
    "03 90 00 FF 00 00 00 12 00 00 00 14 98 06 61 2F 62 00 6D 31"
    "01 00 00 00 24 2F 00 00 00 24 18 04 0B 80 2B 00 00 00 1B 1C 04 68 00 2B 00 00 00 12 1C 05 63 69 00"
    "1C 08 23 43 52 51 35 00")
W28_EMBEDDED = h("03 90 00 FF 00 00 00 12 00 00 00 14 98 06 61 2F 62 00 6D 31")
W29_META_REPLY = h("01 00 00 00 0E 2F 00 00 00 0E 18 04 80 80 2B 00 00 00 05")

# Fields: bytes and their typed value. "decode" rows are read forms a writer does not produce.
SDT_ROWS = [
    ("null", h("00 02"), {"null": None}, "both"),
    ("bool true", h("04 03 01"), {"bool": True}, "both"),
    ("bool false", h("04 03 00"), {"bool": False}, "both"),
    ("bool any non-zero byte", h("04 03 07"), {"bool": True}, "decode"),
    ("bool of length 2", h("04 02"), {"bool": False}, "decode"),
    ("int of length 2", h("08 02"), {"i8": 0}, "decode"),
    ("i16", h("08 04 80 00"), {"i16": -32768}, "both"),
    ("i32 -2", h("08 06 FF FF FF FE"), {"i32": -2}, "both"),
    ("i64 -1", h("08 0A FF FF FF FF FF FF FF FF"), {"i64": -1}, "both"),
    ("u8", h("0C 03 FF"), {"u8": 255}, "both"),
    ("u32 4294967294", h("0C 06 FF FF FF FE"), {"u32": 4294967294}, "both"),
    ("u64", h("0C 0A 80 00 00 00 00 00 00 00"), {"u64": 1 << 63}, "both"),
    ("f32", h("10 06 3F 80 00 00"), {"f32": 1.0}, "both"),
    ("f64", h("10 0A 3F F0 00 00 00 00 00 00"), {"f64": 1.0}, "both"),
    ("float of length 2", h("10 02"), {"f32": 0.0}, "decode"),
    ("wchar", h("14 04 00 41"), {"wchar": 65}, "both"),
    ("wchar of length 2", h("14 02"), {"wchar": 0}, "decode"),
    ("empty byte array", h("18 02"), {"bytes": ""}, "both"),
    ("byte array", h("18 05 01 02 03"), {"bytes": "010203"}, "both"),
    ("string without text", h("1C 02"), {"str": None}, "both"),
    ("empty string", h("1C 03 00"), {"str": ""}, "both"),
    ("string", h("1C 06 61 2F 62 00"), {"str": "a/b"}, "both"),
    ("string of 252 characters", h("1C FF" + " 61" * 252 + " 00"), {"str": "a" * 252}, "both"),
    ("string of 254 characters", h("1D 01 02" + " 61" * 254 + " 00"), {"str": "a" * 254}, "both"),
    ("topic destination", R34_DEST, {"dest": {"kind": 0, "name": "#P2P/v:r1/c1/_"}}, "both"),
    ("queue destination", h("20 06 01 71 31 00"), {"dest": {"kind": 1, "name": "q1"}}, "both"),
    ("null destination", h("20 02"), {"dest": None}, "both"),
    ("KWP message", h("24 0E 03 8B 00 01 00 00 00 0C 00 00 00 0C"), {"kwp": "038b00010000000c0000000c"}, "both"),
    ("empty map", h("2B 00 00 00 05"), {"map": {}}, "both"),
    ("empty stream", h("2F 00 00 00 05"), {"stream": []}, "both"),
    ("nested map", h("2B 00 00 00 18 1C 04 61 00 0C 03 01 1C 04 73 00 2F 00 00 00 08 04 03 01"),
     {"map": {"a": {"u8": 1}, "s": {"stream": [{"bool": True}]}}}, "both"),
    ("map key without a name", h("2B 00 00 00 0A 1C 02 0C 03 05"), {"map": [[None, {"u8": 5}]]}, "both"),
    ("map with a repeated key", h("2B 00 00 00 13 1C 04 6B 00 0C 03 01 1C 04 6B 00 0C 03 02"),
     {"map": [["k", {"u8": 1}], ["k", {"u8": 2}]]}, "both"),
    ("map with a 1-byte length is unknown", h("28 05 01 02 03"), {"unknown": "2805010203"}, "both"),
    ("destination with a 3-byte length is unknown", h("22 00 00 05 00"), {"unknown": "2200000500"}, "both"),
    ("cache request stream", R32_CACHE_STREAM,
     {"stream": [{"u32": 16}, {"u32": 1}, {"str": "a/b"}, {"u32": 1000000}, {"i32": 1}, {"i32": 0}, {"bool": False},
                 {"bool": False}, {"u32": 10}]}, "both"),
]

# Bytes the reader refuses, and the text it gives.
SDT_BAD = [
    ("first length byte above the room", h("18 09 00 00 00 00 00 00"), "Bad Length '9' in structured data TLV"),
    ("2-byte length above the room", h("19 00 09 00 00 00 00 00"), "Bad length in structured data TLV"),
    ("integer of total length 5", h("08 05 00 00 00"), "Bad length in structured data TLV"),
    ("string without its zero", h("1C 04 61 62"), "Bad length in structured data TLV"),
    ("string with a zero inside", h("1C 05 61 00 00"), "Bad length in structured data TLV"),
    ("length bytes past the room", h("1F 00"), "Bad length in structured data TLV"),
    ("total below the header", h("19 00 02"), "Bad length in structured data TLV"),
    ("map total below its header", h("2B 00 00 00 02"), "Bad length in structured data TLV"),
    ("unknown field past the room", h("05 00 05 00"), "Bad length in structured data TLV"),
    ("destination without its zero", h("20 04 00 61"), "Bad length in structured data TLV"),
    ("destination with a kind byte only", h("20 03 00"), "Bad length in structured data TLV"),
    ("map key that is not a string", h("2B 00 00 00 08 0C 03 01"),
     "Invalid type (12) in TLV string in structured data container"),
    ("map key without its zero", h("2B 00 00 00 0A 1C 04 61 62 0C 03 01"),
     "Invalid length in TLV string in structured data container"),
    ("map key past the map", h("2B 00 00 00 08 1C 05 61"), "Bad Length in structured data TLV"),
]

META_STUB = h("01 00 00 00 0E 2F 00 00 00 0E 18 04 80 00 2B 00 00 00 05")
META_MI = h("01 00 00 00 20 2F 00 00 00 20 18 04 80 00 2B 00 00 00 17") + R33_HDR_MI
META_RT = h("01 00 00 00 2E 2F 00 00 00 2E 18 04 80 00 2B 00 00 00 25 1C 04 68 00 2B 00 00 00 1C 1C 05 72 74 00") + R34_DEST
META_SN = h("01 00 00 00 26 2F 00 00 00 26 18 04 80 00 2B 00 00 00 1D"
            "1C 04 68 00 2B 00 00 00 14 1C 05 73 6E 00 08 0A 00 00 00 00 00 00 00 01")
# reply, "ci" = "#KOR7", user property "n" = u32 5
META_H_P = h("01 00 00 00 37 2F 00 00 00 37 18 04 80 80 2B 00 00 00 2E"
             "1C 04 68 00 2B 00 00 00 12 1C 05 63 69 00 1C 08 23 4B 4F 52 37 00"
             "1C 04 70 00 2B 00 00 00 0F 1C 04 6E 00 0C 06 00 00 00 05")
META_MAP_ATTACHMENT = h("01 00 00 00 0E 2F 00 00 00 0E 18 04 0A 00 2B 00 00 00 05")
# ---- transports: login parameters of the authentication schemes ----

# client certificate, TLS-PSK and OAuth 2.0 scheme parameters (flag 0x80, one value byte)
T1_SCHEME_CERT = h("91 00 00 00 06 01")
T1_SCHEME_PSK = h("91 00 00 00 06 05")
T1_SCHEME_OAUTH = h("91 00 00 00 06 0A")
# OAuth header stream: issuer "iss" (element 47, must understand), access token "at" (49),
# identity token "it" (48), each text with its zero and a 2-byte total; 4-byte stream length
T2_OAUTH_STREAM = h("1F 00 00 00 00 1C E0 2F 00 08 69 73 73 00 60 31 00 07 61 74 00 60 30 00 07 69 74 00")
# TLS downgrade requests: plain text, compressed plain text, encrypted compression
T3_DOWNGRADE_0 = h("95 00 00 00 06 00")
T3_DOWNGRADE_1 = h("95 00 00 00 06 01")
T3_DOWNGRADE_2 = h("95 00 00 00 06 02")
# a Kerberos reply token of 300 bytes 00..2B repeated: element total 0x130, stream in the 4-byte form
T4_KRB_REPLY_LONG_HEAD = h("1F 00 00 00 01 36 60 28 01 30")
# downgrade answers 1 and 2 (parameter 21 without the flag)
T5_DOWNGRADE_ANSWER_1 = h("15 00 00 00 06 01")
T5_DOWNGRADE_ANSWER_2 = h("15 00 00 00 06 02")

# ---- transports: raw deflate ----

# R1 as one stored deflate block (not final): header 00, LEN 0C 00, NLEN F3 FF, the 12 bytes
D1_STORED_KEEPALIVE = h("00 0C 00 F3 FF") + R1_KEEPALIVE_V3
# the empty stored block a sync flush ends with
D2_SYNC_FLUSH = h("00 00 00 FF FF")

# ---- web exchanges ----

H1_CREATE = h("03 94 00 01 00 00 00 0C 00 00 00 16 80 0A 00 00 00 00 00 00 00 00")
H2_CREATE_RESP_BODY = h("03 94 00 01 00 00 00 0C 00 00 00 19 81 0D 00 00 00 00 00 00 00 01 02 72 31")
H3_DATA_HEAD = h("03 94 00 01 00 00 00 0C 00 00 00 22 84 0A 00 00 00 00 00 00 00 01")
H4_DATA_TOKEN = h("03 94 00 01 00 00 00 0C 00 00 00 16 85 0A 00 00 00 00 00 00 00 01")
H5_STREAM_TOKEN = h("03 94 00 01 00 00 00 0C 00 00 00 18 86 0C 00 00 00 00 00 00 00 01 00 00")
H6_STREAM_HEAD = h("03 94 00 01 00 00 00 0C FF FF FF FF 84 0A 00 00 00 00 00 00 00 01")
H7_DESTROY_RESP = h("03 94 00 01 00 00 00 0C 00 00 00 16 83 0A 00 00 00 00 00 00 00 01")
H8_WS_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
H8_WS_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
H9_WS_CLIENT_R1 = h("82 8C 01 02 03 04 02 89 03 05 01 02 03 08 01 02 03 08")
H10_WS_ROUTER_HEAD = h("82 14")
H11_WS_CLOSE = h("88 00")
