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
