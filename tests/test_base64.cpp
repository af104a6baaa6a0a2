/*
 * Base64 and random strings: the RFC 4648 vectors in both alphabets, outputs that end inside a
 * group or exactly fill their buffer, decoding with padding, bad lengths and characters, and
 * random strings made of blocks.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "_korClientBase64.h"
#include "msg_test_util.h"

namespace {

class Base64 : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  LibraryScope lib_;
};

/* Encodes into a buffer of outLen characters (plus a guard byte 0x7F behind it). */
std::string encode(const std::string &in, size_t outLen, korClient_returnCode_t *rc_p, bool url = false)
{
  std::string out(outLen + 1, '\x7F');
  *rc_p = url ? _korClient_b64URLEncodeString(in.data(), in.size(), &out[0], outLen)
              : _korClient_b64EncodeNetworkString(in.data(), in.size(), &out[0], outLen);
  EXPECT_EQ('\x7F', out[outLen]) << "wrote past its buffer";
  return out.substr(0, outLen);
}

TEST_F(Base64, EncodesTheRfcVectorsInBothAlphabets)
{
  const struct {
    std::string in, standard, url;
  } rows[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg=="},
    {"fo", "Zm8=", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xfe", "+//+", "-__-"},
    {std::string("\x00\x10\x83\x10\x51\x87", 6), "ABCDEFGH", "ABCDEFGH"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.standard);
    EXPECT_EQ(r.standard.size(), _korClient_b64EncodedLen(r.in.size()));
    korClient_returnCode_t rc;
    /* with room for the terminator: the text and a NUL */
    std::string out = encode(r.in, _korClient_b64EncodedSize(r.in.size()), &rc);
    EXPECT_EQ(KORCLIENT_OK, rc);
    EXPECT_EQ(r.standard + std::string(1, '\0'), out);
    out = encode(r.in, _korClient_b64EncodedSize(r.in.size()), &rc, true);
    EXPECT_EQ(r.url + std::string(1, '\0'), out);
  }
}

TEST_F(Base64, AnOutputEndsWhenItsBufferIsFull)
{
  const struct {
    std::string in;
    size_t outLen;
    korClient_returnCode_t rc;
    std::string out; /* what the buffer holds */
  } rows[] = {
    {"a", 4, KORCLIENT_OK, "YQ=="},                   /* exactly full: no terminator */
    {"a", 5, KORCLIENT_OK, std::string("YQ==\0", 5)}, /* room left: terminated */
    {"abcd", 6, KORCLIENT_OK, "YWJjZA"},              /* the last group cut, its byte in */
    {"abcd", 5, KORCLIENT_FAIL, "YWJjZ"},             /* the fourth byte not all in */
    {"abc", 3, KORCLIENT_FAIL, "YWJ"},                /* "c" needs the fourth character */
    {"abc", 0, KORCLIENT_FAIL, ""},                   /* nothing fits */
    {"", 0, KORCLIENT_OK, ""},                        /* nothing to write */
    {"ab", 3, KORCLIENT_OK, "YWI"},                   /* both bytes in before the padding */
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.in + " into " + std::to_string(r.outLen));
    korClient_returnCode_t rc;
    EXPECT_EQ(r.out, encode(r.in, r.outLen, &rc));
    EXPECT_EQ(r.rc, rc);
    if (rc != KORCLIENT_OK) {
      EXPECT_EQ(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, lastSubCode());
      EXPECT_EQ(0u, lastErrorText().find("B64 encode did not work, input length = "));
    }
  }
}

TEST_F(Base64, DecodesPaddedTextAndRefusesWhatIsNotBase64)
{
  const struct {
    std::string in;
    size_t capacity;
    korClient_returnCode_t rc;
    std::string out;
    const char *text;
  } rows[] = {
    {"Zm9vYmFy", 7, KORCLIENT_OK, "foobar", nullptr},
    {"Zm9vYg==", 4, KORCLIENT_OK, "foob", nullptr},
    {"Zm8=", 2, KORCLIENT_OK, "fo", nullptr},                                        /* one "=" gives two bytes */
    {"-__-", 3, KORCLIENT_FAIL, "", "Bad character of 0x2d for b64-encoded string"}, /* not the URL alphabet */
    {"+//+", 3, KORCLIENT_OK, "\xfb\xff\xfe", nullptr},
    {"", 4, KORCLIENT_OK, "", nullptr},
    {"Zm9vY", 8, KORCLIENT_FAIL, "", "Bad input length of 5 for b64-encoded string"},
    {"Zm9vYmFy", 5, KORCLIENT_FAIL, "", "Output buffer of length 5 for b64-decode too small, need 6 minimum"},
    {"Zm=v", 3, KORCLIENT_FAIL, "", "Bad character of 0x3d for b64-encoded string"},
    {"Z===", 3, KORCLIENT_FAIL, "", "Bad character of 0x3d for b64-encoded string"},
    {"Zm9v\n===", 6, KORCLIENT_FAIL, "", "Bad character of 0x0a for b64-encoded string"},
    {std::string("Zm\x80v", 4), 3, KORCLIENT_FAIL, "", "Bad character of 0x80 for b64-encoded string"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.in);
    uint8_t out[16];
    memset(out, 0x7F, sizeof(out));
    size_t len = r.capacity;
    korClient_returnCode_t rc = _korClient_b64Decode(r.in.data(), r.in.size(), out, &len);
    EXPECT_EQ(r.rc, rc);
    if (rc == KORCLIENT_OK) {
      EXPECT_EQ(r.out, std::string((const char *)out, len));
      /* a terminator behind the bytes when there is room, nothing beyond the capacity */
      if (len < r.capacity) {
        EXPECT_EQ(0, out[len]);
      }
      EXPECT_EQ(0x7F, out[r.capacity]);
    } else {
      EXPECT_EQ(0u, len);
      EXPECT_EQ(r.text, lastErrorText());
    }
  }
}

TEST_F(Base64, RandomStringsAreUrlSafeTextOfTheSizeAsked)
{
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int size : {1, 2, 21, 22, 23, 43, 100}) {
    SCOPED_TRACE(size);
    std::string buf(size + 1, '\x7F');
    ASSERT_EQ(KORCLIENT_OK, _korclient_generateRandomString(&buf[0], size));
    EXPECT_EQ('\0', buf[size - 1]);
    EXPECT_EQ('\x7F', buf[size]);
    const std::string text = buf.substr(0, size - 1);
    EXPECT_EQ(std::string::npos, text.find_first_not_of(alphabet));
  }
  char untouched[2] = {'x', 'y'};
  EXPECT_EQ(KORCLIENT_OK, _korclient_generateRandomString(untouched, 0));
  EXPECT_EQ(KORCLIENT_OK, _korclient_generateRandomString(untouched, -3));
  EXPECT_EQ('x', untouched[0]);
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    char b[23];
    ASSERT_EQ(KORCLIENT_OK, _korclient_generateRandomString(b, sizeof(b)));
    seen.insert(b);
  }
  EXPECT_EQ(50u, seen.size());
}

} /* namespace */
