/*
 * kwp_vectors.h: KWP byte vectors for the wire-format tests: every vector of the simulated
 * router's codec for data messages, keep-alives and generic responses, and messages worked out
 * by hand from the wire format's tables.
 */
#ifndef KWP_VECTORS_H
#define KWP_VECTORS_H

#include <string>

#include "meta_test_util.h"

namespace kwpv {

/* ---- vectors of the simulated router's codec ---- */
inline const Bytes kR1KeepAliveV3 = hexBytes("03 8B 00 01 00 00 00 0C 00 00 00 0C");
inline const Bytes kR2KeepAliveV2 = hexBytes("02 8B 00 02 01 00 00 08");
/* login, basic, user "alice", password "pw", client name c1, VPN default, keep-alive 3 s */
inline const Bytes kR3Login =
  hexBytes("03 8C 00 01 00 00 00 1C 00 00 00 6A 06 0A 59 57 78 70 59 32 55 3D 07 06 63 48 63 3D"
           "81 00 00 00 00 4E 00 00 00 00 07 76 00 01 00 00 00 07 64 00 02 00 00 00 07 70 00"
           "03 00 00 00 07 75 00 04 00 00 00 07 61 00 05 00 00 00 08 63 31 00"
           "86 00 00 00 0D 64 65 66 61 75 6C 74 00 17 00 00 00 07 03 E0 18 00 00 00 09 00 00 00 03");
inline const Bytes kR4KrbStream = hexBytes("1F 00 00 00 00 0E 60 28 00 08 41 42 43 44");
inline const Bytes kR9Publish = hexBytes("03 8D 00 FF 00 00 00 12 00 00 00 17 98 06 61 2F 62 00 68 65 6C 6C 6F");
inline const Bytes kR10PublishPrio =
  hexBytes("03 8D 00 FF 00 00 00 15 00 00 00 1A 98 06 61 2F 62 00 03 03 04 68 65 6C 6C 6F");
inline const Bytes kR11Summary = hexBytes("96 07 13 01 00 22 03");
inline const Bytes kR12TraceStart = hexBytes("1F 26 60 36 00 24");
inline const Bytes kR13GdPublish =
  hexBytes("13 8D 00 FF 00 00 00 40 00 00 00 41 98 0E 23 50 32 50 2F 51 55 45 2F 71 31 00"
           "90 03 01 17 06 00 00 00 10 01 06 00 00 00 20 92 0A 00 00 00 00 00 00 00 00"
           "91 0A 00 00 00 00 00 00 00 01 2A 09 02 78");
inline const Bytes kR14TooLarge = hexBytes("03 8D 00 01 00 00 00 27 00 00 00 27 08 1B 00 00 01 90"
                                           "44 6F 63 75 6D 65 6E 74 20 49 73 20 54 6F 6F 20 4C 61 72 67 65");
/* direct publish "a/b", priority 4, attachment "hi", meta block: reply, "ci" = "#KOR7" */
inline const Bytes kR35PublishReply =
  hexBytes("03 8D 00 FF 00 00 00 1B 00 00 00 46 98 06 61 2F 62 00 96 06 22 02 42 29 03 03 04 68 69"
           "01 00 00 00 24 2F 00 00 00 24 18 04 80 80 2B 00 00 00 1B"
           "1C 04 68 00 2B 00 00 00 12 1C 05 63 69 00 1C 08 23 4B 4F 52 37 00");
/* cache answer to "#P2P/v:r1/c1/_" for "#CRQ5": a stream attachment and a reply meta block */
inline const Bytes kW28CacheAnswer =
  hexBytes("03 90 00 FF 00 00 00 23 00 00 00 9B 98 11 23 50 32 50 2F 76 3A 72 31 2F 63 31 2F 5F 00 96 06 22 4F 42 29"
           "2F 00 00 00 4F 0C 06 00 00 00 11 0C 06 00 00 00 01 0C 06 00 00 00 01 1C 03 00 1C 06 61 2F 62 00"
           "0C 06 00 00 00 00 04 03 00 04 03 00 04 03 00 2F 00 00 00 05 2F 00 00 00 1B 24 16"
           "03 90 00 FF 00 00 00 12 00 00 00 14 98 06 61 2F 62 00 6D 31"
           "01 00 00 00 24 2F 00 00 00 24 18 04 0B 80 2B 00 00 00 1B 1C 04 68 00 2B 00 00 00 12 1C 05 63 69 00"
           "1C 08 23 43 52 51 35 00");
inline const Bytes kW28Embedded = hexBytes("03 90 00 FF 00 00 00 12 00 00 00 14 98 06 61 2F 62 00 6D 31");
inline const Bytes kW1KeepAliveResp = hexBytes("03 8B 00 01 00 00 00 14 00 00 00 14 08 08 00 00 00 C8 4F 4B");
inline const Bytes kW6KrbReply = hexBytes("1F 0A 60 28 00 08 57 58 59 5A");
inline const Bytes kW10Reject403 = hexBytes("03 8D 00 01 00 00 00 24 00 00 00 24 08 18 00 00 01 93"
                                            "50 75 62 6C 69 73 68 20 41 43 4C 20 44 65 6E 69 65 64");

/* ---- control messages of the simulated router's codec ---- */
/* client update, name "c2" */
inline const Bytes kR5Update =
  hexBytes("03 8C 00 01 00 00 00 0C 00 00 00 1A 81 01 00 00 00 0E 05 00 00 00 08 63 32 00");
/* subscription add "a/b", tag 1 */
inline const Bytes kR6SubAdd =
  hexBytes("03 8F 00 01 00 00 00 10 00 00 00 1A 23 00 00 01 80 00 00 00 0A 0C 61 2F 62 00");
/* inbox barrier "#P2P/v:r1/c1/>", tag 1 */
inline const Bytes kR7Barrier =
  hexBytes("03 8F 00 01 00 00 00 10 00 00 00 25 23 00 00 01 80 00 00 00 15 0C 23 50 32 50 2F 76 3A 72"
           "31 2F 63 31 2F 3E 00");
/* queue subscription add, queue "q1", topic "a/b", no tag */
inline const Bytes kR8QSubAdd =
  hexBytes("03 8F 00 01 00 00 00 0C 00 00 00 1B 82 00 00 00 0F 04 03 71 31 00 04 61 2F 62 00");
/* login answer with the standard profile and default identity, VPN "default" */
inline const Bytes kW2LoginStandard =
  hexBytes("03 8C 00 01 00 00 00 14 00 00 00 8A 08 08 00 00 00 C8 4F 4B 81 00 00 00 00 76 00 00 00 00"
           "09 31 2E 30 00 01 00 00 00 10 32 30 32 37 2D 30 31 2D 30 31 00 02 00 00 00 0F 73 69 6D 72"
           "6F 75 74 65 72 00 0C 00 00 00 08 72 31 00 0A 00 00 00 0A 76 3A 72 31 00 06 00 00 00 0D 64"
           "65 66 61 75 6C 74 00 09 00 00 00 1C 1B F7 FF FF E0 02 00 00 00 09 00 98 96 80 03 00 00 00"
           "09 04 00 00 00 13 00 00 00 0D 00 04 00 00 00 07 01 04");
/* login answer, vrid and minimal capabilities only */
inline const Bytes kW3LoginMinimal =
  hexBytes("03 8C 00 01 00 00 00 14 00 00 00 37 08 08 00 00 00 C8 4F 4B 81 00 00 00 00 23 0A 00 00 00"
           "0A 76 3A 72 31 00 09 00 00 00 13 1B 40 00 00 20 03 00 00 00 09 04 00 00 00");
/* login refused, 401 "Unauthorized" */
inline const Bytes kW4Login401 =
  hexBytes("03 8C 00 01 00 00 00 1E 00 00 00 24 08 12 00 00 01 91 55 6E 61 75 74 68 6F 72 69 7A 65 64"
           "81 00 00 00 00 06");
/* no-local grant (parameter) */
inline const Bytes kW5NoLocal = hexBytes("0F 00 00 00 06 01");
/* TLS downgrade 0 (parameter) */
inline const Bytes kW5Downgrade0 = hexBytes("15 00 00 00 06 00");
/* update answer 200 */
inline const Bytes kW7Update200 =
  hexBytes("03 8C 00 01 00 00 00 14 00 00 00 1A 08 08 00 00 00 C8 4F 4B 81 01 00 00 00 06");
/* subscription answer 200 to R6 */
inline const Bytes kW8Sub200 =
  hexBytes("03 8F 00 01 00 00 00 18 00 00 00 22 23 00 00 01 08 08 00 00 00 C8 4F 4B 80 00 00 00 0A 0C"
           "61 2F 62 00");
/* subscription answer 400 "Subscription Already Exists" to R6 */
inline const Bytes kW9SubExists =
  hexBytes("03 8F 00 01 00 00 00 31 00 00 00 3B 23 00 00 01 08 21 00 00 01 90 53 75 62 73 63 72 69 70"
           "74 69 6F 6E 20 41 6C 72 65 61 64 79 20 45 78 69 73 74 73 80 00 00 00 0A 0C 61 2F 62 00");

inline Bytes seq(size_t n, uint8_t first = 0)
{
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(first + i);
  return b;
}

inline Bytes text(const std::string &s)
{
  return Bytes(s.begin(), s.end());
}

/* ---- messages worked out by hand ---- */
/* topic "a/b", XML of 256 bytes and an attachment "abc": the summary of the router's vector */
inline const Bytes kSummaryMsg =
  cat({hexBytes("03 8D 00 FF 00 00 00 19 00 00 01 1C 98 06 61 2F 62 00"), kR11Summary, seq(256), text("abc")});
/* topic "a/b", priority 4 and a transport trace context of 32 bytes */
inline const Bytes kTraceMsg =
  cat({hexBytes("03 8D 00 FF 00 00 00 3B 00 00 00 3B 98 06 61 2F 62 00 03 03 04"), kR12TraceStart, seq(32)});
/* deliver-to-one, DMQ- and eliding-eligible, class of service 2; priority 7, time-to-live 5000,
 * user data AA BB; attachment "hi" and a meta block that marks a reply */
inline const Bytes kFieldsMsg = hexBytes("6B 8D 20 FF 00 00 00 27 00 00 00 3C 98 04 74 00 96 06 22 02 42 13 03 03 07"
                                         "1C 0A 00 00 00 00 00 00 13 88 04 04 AA BB 68 69"
                                         "01 00 00 00 0E 2F 00 00 00 0E 18 04 80 80 2B 00 00 00 05");
/* guaranteed fields: non-persistent, redelivered, flow redelivered, AD time-to-live, publisher
 * message id 7, message id 5, previous id 4, flow id 3, publisher id 4 */
inline const Bytes kGdFieldsMsg =
  hexBytes("13 8D 00 FF 00 00 00 47 00 00 00 47 98 04 74 00 90 03 00 93 02 99 02"
           "94 06 00 00 00 3C 02 0A 00 00 00 00 00 00 00 07 91 0A 00 00 00 00 00 00 00 05"
           "92 0A 00 00 00 00 00 00 00 04 17 06 00 00 00 03 01 06 00 00 00 04");

} /* namespace kwpv */

#endif /* KWP_VECTORS_H */
