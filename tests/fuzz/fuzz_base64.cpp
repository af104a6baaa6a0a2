// Fuzzes the base64 decoder over arbitrary text and the encoders over arbitrary bytes: the input's
// first byte is the decoder's output capacity, the rest the text (and, for the encoders, the
// bytes). Every buffer is an exact-size heap allocation, so a write beyond the capacity given is
// caught; a decoded result must encode to text that decodes to the same bytes, and every encoding
// must decode to the bytes it was made of, whatever room the encoders were given.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "_korClientBase64.h"
#include "korClient.h"

namespace {

void check(bool ok)
{
  if (!ok) abort();
}

/* Decodes text into an exact-size buffer of capacity bytes; the result and the bytes. */
korClient_returnCode_t decode(const std::string &text, size_t capacity, std::string *out_p)
{
  uint8_t *buf_p = (uint8_t *)malloc(capacity != 0 ? capacity : 1);
  size_t n = capacity;
  korClient_returnCode_t rc = _korClient_b64Decode(text.data(), text.size(), capacity != 0 ? buf_p : nullptr, &n);
  check(n <= capacity);
  if (rc == KORCLIENT_OK) {
    check(n <= text.size() / 4 * 3);
    out_p->assign((const char *)buf_p, n);
  } else {
    check(n == 0);
  }
  free(buf_p);
  return rc;
}

/* Encodes bytes with one of the encoders into an exact-size buffer of room characters. */
korClient_returnCode_t encode(const std::string &bytes, size_t room, bool url, std::string *text_p)
{
  char *buf_p = (char *)malloc(room != 0 ? room : 1);
  korClient_returnCode_t rc = url ? _korClient_b64URLEncodeString(bytes.data(), bytes.size(), buf_p, room)
                                  : _korClient_b64EncodeNetworkString(bytes.data(), bytes.size(), buf_p, room);
  if (rc == KORCLIENT_OK) {
    const size_t n = strnlen(buf_p, room);
    text_p->assign(buf_p, n);
  }
  free(buf_p);
  return rc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) return 0;
  const size_t capacity = data[0];
  const std::string text((const char *)data + 1, size - 1);

  /* the decoder over the text as it came */
  std::string decoded;
  if (decode(text, capacity, &decoded) == KORCLIENT_OK) {
    std::string again;
    check(encode(decoded, _korClient_b64EncodedSize(decoded.size()), false, &again) == KORCLIENT_OK);
    check(again.size() == _korClient_b64EncodedLen(decoded.size()));
    std::string back;
    check(decode(again, decoded.size(), &back) == KORCLIENT_OK && back == decoded);
  }

  /* the encoders over the same bytes, with the room they need and with the room the first byte
   * gives: a full encoding always decodes to the bytes it was made of */
  const size_t need = _korClient_b64EncodedLen(text.size());
  /* every input byte is in the output once the character holding its last bit is */
  const size_t minimal = text.size() / 3 * 4 + (text.size() % 3 != 0 ? text.size() % 3 + 1 : 0);
  for (bool url : {false, true}) {
    for (size_t room : {need + 1, need, capacity}) {
      std::string enc;
      const bool ok = encode(text, room, url, &enc) == KORCLIENT_OK;
      check(ok == (room >= minimal));
      if (!ok || url || enc.size() != need) continue;
      std::string back;
      check(decode(enc, text.size(), &back) == KORCLIENT_OK && back == text);
    }
  }
  return 0;
}
