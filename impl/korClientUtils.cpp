// Public string and property utilities: C-style unescaping, the subscription-list parser,
// a base-85 text encoder and the value filter used when properties are written to the log.

#include "_korClientCommonTypes.h"
#include "_korClientOS.h"
#include "_korClientProps.h"
#include "_korClientSession.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

bool isOctal(char c)
{
  return c >= '0' && c <= '7';
}

// The character a one-letter escape stands for, or -1.
int simpleEscape(char c)
{
  switch (c) {
    case '\\':
      return '\\';
    case 'a':
      return 7;
    case 'b':
      return 8;
    case 'f':
      return 12;
    case 'n':
      return 10;
    case 'r':
      return 13;
    case 't':
      return 9;
    case 'v':
      return 11;
    default:
      return -1;
  }
}

} // namespace

extern "C" korClient_returnCode_t korClient_utils_unescapeString(const char *input_p, char *output_p, size_t outSize)
{
  if (input_p == nullptr || output_p == nullptr || outSize == 0) {
    _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Null pointer or zero size in korClient_utils_unescape(), input ptr '%p', output ptr '%p', size %zu",
      (const void *)input_p, (void *)output_p, outSize);
    if (output_p != nullptr && outSize != 0) output_p[0] = '\0';
    return KORCLIENT_FAIL;
  }
  // The output never runs ahead of the input (each step writes at most as many characters as
  // it reads), so output_p may be input_p itself.
  size_t in = 0;
  size_t out = 0;
  auto put = [&](char c) -> bool {
    if (out >= outSize) return false;
    output_p[out++] = c;
    return true;
  };
  // Failures report the input before the output is emptied (it may be the same buffer).
  auto tooSmall = [&]() {
    _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Output buffer of size %zu not large enough for input string '%s' in korClient_utils_unescape()", outSize,
      input_p);
    output_p[0] = '\0';
    return KORCLIENT_FAIL;
  };
  for (;;) {
    char c = input_p[in];
    if (c != '\\') {
      if (!put(c)) return tooSmall();
      if (c == '\0') return KORCLIENT_OK;
      ++in;
      continue;
    }
    char n = input_p[in + 1];
    int value = -1;
    size_t consumed = 2;
    int simple = simpleEscape(n);
    if (simple >= 0) {
      value = simple;
    } else if (n == 'x') {
      // the second digit is read only after a first one: a terminator ends the input
      const int hi = _korClient_hex_to_int(input_p[in + 2]);
      const int lo = hi >= 0 ? _korClient_hex_to_int(input_p[in + 3]) : -1;
      if (lo >= 0) {
        value = hi * 16 + lo;
        consumed = 4;
      }
    } else if (isOctal(n) && isOctal(input_p[in + 2]) && isOctal(input_p[in + 3])) {
      value = ((n - '0') * 64 + (input_p[in + 2] - '0') * 8 + (input_p[in + 3] - '0')) % 256;
      consumed = 4;
    }
    if (value < 0) {
      // Not an escape: the backslash and the character after it stay as they are (at the end
      // of the input that character is the terminator, which ends the copy).
      if (!put('\\')) return tooSmall();
      if (!put(n)) return tooSmall();
      if (n == '\0') return KORCLIENT_OK;
      in += 2;
      continue;
    }
    if (value == 0) {
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Invalid escape sequence (NUL character result) at input index %ld "
                           "for input '%s' in korClient_utils_unescape()",
                           (long)in, input_p);
      output_p[0] = '\0';
      return KORCLIENT_FAIL;
    }
    if (!put((char)value)) return tooSmall();
    in += consumed;
  }
}

namespace {

constexpr korClient_uint32_t kNoFlagsBit = 0x1;    // ";" is an ordinary topic character
constexpr korClient_uint32_t kNoUnescapeBit = 0x2; // topics are passed on as written
constexpr std::string_view kRxAllDto = "RX_ALL_DTO";

// One flag value at text[pos]: a non-negative C integer (decimal, "0x" hexadecimal, leading-"0"
// octal) that fits 32 bits, or the keyword. Returns the characters used, 0 when none fit.
size_t parseFlagValue(std::string_view text, size_t pos, korClient_uint32_t *value_p)
{
  std::string_view t = text.substr(pos);
  if (t.size() >= kRxAllDto.size() && strncasecmp(t.data(), kRxAllDto.data(), kRxAllDto.size()) == 0) {
    *value_p = KORCLIENT_SUBSCRIBE_FLAGS_RX_ALL_DELIVER_TO_ONE;
    return kRxAllDto.size();
  }
  _korClient_number_t num;
  size_t used = _korClient_scanNumber(t.data(), t.size(), _KORCLIENT_NUM_STRICT, &num);
  if (used == 0 || num.overflow || num.magnitude > 0xFFFFFFFFull) return 0; // a flag word is 32 bits wide
  *value_p = (korClient_uint32_t)num.magnitude;
  return used;
}

} // namespace

extern "C" korClient_returnCode_t korClient_utils_parseSubscriptionList(
  const char *input_p, korClient_utils_parseSubscriptionListCallbackFunc_t callback_p, void *user_p,
  korClient_uint32_t flags, const char *info_p)
{
  if (input_p == nullptr || callback_p == nullptr || info_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Null input, callback or info pointer in korClient_utils_parseSubscriptionList(), input ptr '%p', callback ptr "
      "'%p', info ptr '%p'",
      (const void *)input_p, (void *)callback_p, (const void *)info_p);
  }
  if (input_p[0] == '\0') return KORCLIENT_OK;
  size_t inputLen = strlen(input_p);
  char *copy_p = (char *)malloc(inputLen + 1);
  if (copy_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate %u bytes of memory in korClient_utils_parseSubscriptionList()",
                                (unsigned)(inputLen + 1));
  }
  memcpy(copy_p, input_p, inputLen + 1);
  const std::string_view input(input_p, inputLen);
  korClient_returnCode_t rc = KORCLIENT_OK;
  size_t itemStart = 0;
  while (rc == KORCLIENT_OK && itemStart <= inputLen) {
    size_t comma = input.find(',', itemStart);
    size_t itemEnd = comma == std::string_view::npos ? inputLen : comma;
    if (itemEnd == itemStart) {
      // An empty item: a comma at the start of the rest, or the comma that ends the list.
      size_t offset = itemStart == inputLen ? itemStart - 1 : itemEnd;
      rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Unexpected comma found at offset %lu %s", (unsigned long)offset, info_p);
      break;
    }
    copy_p[itemEnd] = '\0';
    char *topic_p = copy_p + itemStart;
    korClient_subscribeFlags_t topicFlags = 0;

    if ((flags & kNoFlagsBit) == 0) {
      size_t semi = input.substr(0, itemEnd).find(';', itemStart);
      if (semi != std::string_view::npos) {
        if (semi == itemStart || semi == itemEnd - 1) {
          rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                    "Unexpected semicolon found at offset %lu %s", (unsigned long)semi, info_p);
          break;
        }
        copy_p[semi] = '\0';
        const std::string_view item = input.substr(0, itemEnd);
        size_t pos = semi + 1;
        for (;;) {
          while (pos < itemEnd && item[pos] == ' ') ++pos;
          korClient_uint32_t value = 0;
          size_t used = parseFlagValue(item, pos, &value);
          if (used == 0) {
            rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                      "Bad flags value '%.*s' found at offset %lu %s", (int)(itemEnd - pos),
                                      item.data() + pos, (unsigned long)pos, info_p);
            break;
          }
          topicFlags |= value;
          pos += used;
          while (pos < itemEnd && item[pos] == ' ') ++pos;
          if (pos == itemEnd) break;
          if (item[pos] != '|') {
            rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                      "Bad flag separator character '%c' found at offset %lu %s", item[pos],
                                      (unsigned long)pos, info_p);
            break;
          }
          ++pos;
        }
        if (rc != KORCLIENT_OK) break;
      }
    }

    if ((flags & kNoUnescapeBit) == 0) {
      if (korClient_utils_unescapeString(topic_p, topic_p, strlen(topic_p) + 1) != KORCLIENT_OK) {
        rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Bad escape processing found in sub-string starting at offset %lu %s",
                                  (unsigned long)itemStart, info_p);
        break;
      }
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Invoking callback with topic '%s', flags 0x%x from korClient_utils_parseSubscriptionList()",
                       topic_p, (unsigned)topicFlags);
    rc = callback_p(topic_p, topicFlags, user_p);
    if (comma == std::string_view::npos) break;
    itemStart = comma + 1;
  }
  free(copy_p);
  return rc;
}

extern "C" korClient_returnCode_t _korclient_b85Encode(const korClient_uint32_t *input, size_t inputSize, char *output,
                                                       size_t outputSize)
{
  static constexpr char kAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&()+,-.:;<=@[^_{|}~";
  static_assert(sizeof(kAlphabet) == 86, "85 characters");
  if (input == nullptr || output == nullptr) return KORCLIENT_OK;
  for (size_t w = 0; w < inputSize && w * 5 < outputSize; ++w) {
    korClient_uint32_t word = input[w];
    const korClient_uint32_t digits[5] = {word / 52200625u, (word / 614125u) % 85u, (word / 7225u) % 85u,
                                          (word / 85u) % 85u, word % 85u};
    for (size_t j = 0; j < 5 && w * 5 + j < outputSize; ++j) output[w * 5 + j] = kAlphabet[digits[j]];
  }
  return KORCLIENT_OK;
}

namespace {

constexpr size_t kHostDumpRoom = 2048;

} // namespace

extern "C" const char *korClient_utils_dumpProperty(const char *property_p, const char *value_p)
{
  if (property_p == nullptr) return "<NULL Property>";
  // The session table says which of its keys are secrets.
  if (_korClient_session_isSecretProperty(property_p)) return "<hidden>";
  if (value_p == nullptr) return "<Null Value>";
  if (strcasecmp(property_p, "SESSION_HOST") == 0 && strchr(value_p, '@') != nullptr) {
    // A host list may name proxies with user information. The value is masked as a whole,
    // from the first proxy's scheme to the last "@": a password holding the list's own
    // separators ("," or ";") then cannot leave a piece of itself outside the mask. The text
    // lives in the calling thread's buffer until its next call; it is as long as a log line.
    static thread_local char dump[kHostDumpRoom];
    return _korClient_maskHostEntry(value_p, dump, sizeof(dump));
  }
  return value_p;
}
