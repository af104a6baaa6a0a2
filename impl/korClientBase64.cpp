/*
 * korClientBase64.cpp: base64 encoding and decoding, and random strings.
 *
 * One encoder serves both alphabets. Its output stops when the buffer is full: that succeeds
 * exactly when every input byte is in the output, a byte counting once the character that holds
 * its last bit is written (so four bytes fit six characters, the last group cut after its second
 * character, but not five).
 */
#include "_korClientBase64.h"

#include <string.h>

#include "_korClientFailure.h"
#include "_korClientOS.h"

namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/* The reverse table of the standard alphabet over the characters '+' to 'z'; -1 elsewhere. */
constexpr char kFirstCode = '+';
constexpr char kLastCode = 'z';
struct ReverseTable {
  int8_t v[kLastCode - kFirstCode + 1];
  constexpr ReverseTable() : v()
  {
    for (int8_t &e : v) e = -1;
    for (int i = 0; i < 64; i++) v[kStandardAlphabet[i] - kFirstCode] = (int8_t)i;
  }
};
constexpr ReverseTable kReverse;

/* Random bytes of one block, and the characters a block contributes to a random string. */
constexpr size_t kRandomBlockSize = 16;
constexpr size_t kRandomCharsPerBlock = 21;

/* The characters of one group of 1 to 3 input bytes, with or without padding to 4. */
size_t encodeGroup(const uint8_t *in_p, size_t n, const char *alphabet_p, bool pad, char out_a[4])
{
  uint32_t v = (uint32_t)in_p[0] << 16;
  if (n > 1) v |= (uint32_t)in_p[1] << 8;
  if (n > 2) v |= in_p[2];
  out_a[0] = alphabet_p[(v >> 18) & 0x3F];
  out_a[1] = alphabet_p[(v >> 12) & 0x3F];
  out_a[2] = n > 1 ? alphabet_p[(v >> 6) & 0x3F] : '=';
  out_a[3] = n > 2 ? alphabet_p[v & 0x3F] : '=';
  return pad ? 4 : n + 1;
}

korClient_returnCode_t encode(const void *in_p, size_t inLen, char *out_p, size_t outLen, const char *alphabet_p,
                              bool pad)
{
  const uint8_t *src_p = static_cast<const uint8_t *>(in_p);
  size_t inDone = 0;  /* input bytes wholly in the output */
  size_t outDone = 0; /* characters written */
  for (size_t i = 0; i < inLen && outDone < outLen; i += 3) {
    size_t n = inLen - i < 3 ? inLen - i : 3;
    char group_a[4];
    size_t chars = encodeGroup(src_p + i, n, alphabet_p, pad, group_a);
    size_t fit = outLen - outDone < chars ? outLen - outDone : chars;
    memcpy(out_p + outDone, group_a, fit);
    outDone += fit;
    /* byte k of the group is complete with character k + 1 */
    inDone += fit >= n + 1 ? n : (fit > 0 ? fit - 1 : 0);
  }
  if (inDone < inLen) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_ERROR,
                                                "B64 encode did not work, input length = %u, final input length = "
                                                "%u, output length = %u, final output length = %u",
                                                (unsigned)inLen, (unsigned)inDone, (unsigned)outLen, (unsigned)outDone);
    return KORCLIENT_FAIL;
  }
  if (outDone < outLen) out_p[outDone] = '\0';
  return KORCLIENT_OK;
}

} /* namespace */

extern "C" size_t _korClient_b64EncodedLen(size_t inLen)
{
  const uint64_t groups = ((uint64_t)inLen + 2) / 3;
  if (groups > SIZE_MAX / 4) return SIZE_MAX;
  return (size_t)(groups * 4);
}

extern "C" korClient_returnCode_t _korClient_b64EncodeNetworkString(const void *in_p, size_t inLen, char *out_p,
                                                                    size_t outLen)
{
  if ((in_p == nullptr && inLen != 0) || (out_p == nullptr && outLen != 0)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, "Null buffer pointer");
  }
  return encode(in_p, inLen, out_p, outLen, kStandardAlphabet, true);
}

extern "C" korClient_returnCode_t _korClient_b64URLEncodeString(const void *in_p, size_t inLen, char *out_p,
                                                                size_t outLen)
{
  if ((in_p == nullptr && inLen != 0) || (out_p == nullptr && outLen != 0)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, "Null buffer pointer");
  }
  return encode(in_p, inLen, out_p, outLen, kUrlAlphabet, true);
}

extern "C" korClient_returnCode_t _korClient_b64Decode(const char *in_p, size_t inLen, uint8_t *out_p, size_t *outLen_p)
{
  if (outLen_p == nullptr || (in_p == nullptr && inLen != 0) || (out_p == nullptr && *outLen_p != 0)) {
    if (outLen_p != nullptr) *outLen_p = 0;
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, "Null buffer pointer");
  }
  const size_t capacity = *outLen_p;
  *outLen_p = 0;
  if (inLen == 0) {
    if (capacity != 0) out_p[0] = 0;
    return KORCLIENT_OK;
  }
  if (inLen % 4 != 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_INFO,
                                "Bad input length of %u for b64-encoded string", (unsigned)inLen);
  }
  const size_t padding = in_p[inLen - 1] != '=' ? 0 : (in_p[inLen - 2] != '=' ? 1 : 2);
  const size_t decodedLen = inLen / 4 * 3 - padding;
  if (capacity < decodedLen) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_ERROR,
                                "Output buffer of length %u for b64-decode too small, need %u minimum",
                                (unsigned)capacity, (unsigned)decodedLen);
  }
  const size_t codes = inLen - padding;
  size_t outDone = 0;
  uint32_t acc = 0;
  for (size_t i = 0; i < codes; i++) {
    const char c = in_p[i];
    const int v = c >= kFirstCode && c <= kLastCode ? kReverse.v[c - kFirstCode] : -1;
    if (v < 0) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_ERROR,
                                  "Bad character of 0x%02x for b64-encoded string", (unsigned)(uint8_t)c);
    }
    acc = (acc << 6) | (uint32_t)v;
    if (i % 4 == 3) {
      out_p[outDone++] = (uint8_t)(acc >> 16);
      out_p[outDone++] = (uint8_t)(acc >> 8);
      out_p[outDone++] = (uint8_t)acc;
      acc = 0;
    }
  }
  /* the last group's 2 or 3 characters carry 1 or 2 bytes */
  if (padding == 2) {
    out_p[outDone++] = (uint8_t)(acc >> 4);
  } else if (padding == 1) {
    out_p[outDone++] = (uint8_t)(acc >> 10);
    out_p[outDone++] = (uint8_t)(acc >> 2);
  }
  *outLen_p = outDone;
  if (capacity > outDone) out_p[outDone] = 0;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korclient_generateRandomString(char *dest_p, int size)
{
  if (size <= 0) return KORCLIENT_OK;
  if (dest_p == nullptr) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, "Null destination pointer");
  }
  const size_t chars = (size_t)size - 1;
  size_t pos = 0;
  while (pos < chars) {
    uint8_t block_a[kRandomBlockSize];
    korClient_returnCode_t rc = _korClient_os_get128BitsRandomData(block_a);
    if (rc != KORCLIENT_OK) return rc;
    const size_t want = chars - pos < kRandomCharsPerBlock ? chars - pos : kRandomCharsPerBlock;
    /* just enough bytes of the block for the characters still wanted */
    const size_t bytes = (want * 3 + 3) / 4;
    char text_a[24];
    rc = encode(block_a, bytes, text_a, sizeof(text_a), kUrlAlphabet, false);
    if (rc != KORCLIENT_OK) return rc;
    memcpy(dest_p + pos, text_a, want);
    pos += want;
  }
  dest_p[chars] = '\0';
  return KORCLIENT_OK;
}
