// Fuzzes the text of a received subscription answer: the input's first two bytes choose the
// response code and the size of the text buffer, the rest is the echoed request, read from an
// allocation of exactly its size. The topic and the text stay terminated inside their buffers
// and the echo is left as it came.

#include "_korClientKwp.h"

#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
  if (!ok) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2) return 0;
  const int32_t code = data[0] == 0 ? 200 : 400 + data[0];
  const size_t textSize = data[1];
  const size_t echoSize = size - 2;
  uint8_t *echo = (uint8_t *)malloc(echoSize != 0 ? echoSize : 1);
  char *text = (char *)malloc(textSize != 0 ? textSize : 1);
  char *topic = (char *)malloc(_KORCLIENT_SMP_TOPIC_BUF_SIZE);
  if (echo == nullptr || text == nullptr || topic == nullptr) {
    free(echo);
    free(text);
    free(topic);
    return 0;
  }
  if (echoSize != 0) memcpy(echo, data + 2, echoSize);
  const korClient_bufInfo_t info = {echoSize != 0 ? echo : nullptr, (korClient_uint32_t)echoSize};
  uint32_t flags = 0, add = 0;
  check(_korClient_extractSMPResponseInfo(code, "response text", &info, topic, &flags, &add, text, textSize) == text);
  check(memchr(topic, '\0', _KORCLIENT_SMP_TOPIC_BUF_SIZE) != nullptr);
  if (textSize != 0) check(memchr(text, '\0', textSize) != nullptr);
  check(flags == 0 || flags == 4);
  check(add <= 1);
  check(echoSize == 0 || memcmp(echo, data + 2, echoSize) == 0);
  free(echo);
  free(text);
  free(topic);
  return 0;
}
