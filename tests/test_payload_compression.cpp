/*
 * Payload compression of a message's binary attachment: zlib streams that zlib itself reads
 * back, the content encoding "ce" set with them and only with them, payloads that do not
 * shrink left alone, and decompression that survives corrupt, cut-short, padded and exploding
 * payloads with the message as it was received.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "_korClientMsg.h"
#include "_korClientZip.h"
#include "context_test_util.h"
#include "korclient/korClientMsg.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

namespace {

std::string compressible(size_t n)
{
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += "sensor " + std::to_string(i % 50) + " reads 21.5C; ";
  s.resize(n);
  return s;
}
std::string randomBytes(size_t n)
{
  std::mt19937 r(7);
  std::string s(n, '\0');
  for (char &c : s) c = (char)r();
  return s;
}
std::string zlibCompress(const std::string &s)
{
  uLongf n = compressBound((uLong)s.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2((Bytef *)out.data(), &n, (const Bytef *)s.data(), (uLong)s.size(), 9), Z_OK);
  out.resize(n);
  return out;
}
std::string zlibUncompress(const std::string &s, size_t expected)
{
  uLongf n = (uLongf)expected;
  std::string out(expected, '\0');
  EXPECT_EQ(uncompress((Bytef *)out.data(), &n, (const Bytef *)s.data(), (uLong)s.size()), Z_OK);
  out.resize(n);
  return out;
}

class PayloadCompression : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(lib_.rc(), KORCLIENT_OK); }
  void TearDown() override
  {
    for (korClient_opaqueMsg_pt &h : made_) korClient_msg_free(&h);
  }
  korClient_opaqueMsg_pt message(const std::string &attachment, const char *encoding = nullptr)
  {
    korClient_opaqueMsg_pt h = nullptr;
    EXPECT_EQ(korClient_msg_alloc(&h), KORCLIENT_OK);
    if (!attachment.empty()) {
      EXPECT_EQ(korClient_msg_setBinaryAttachment(h, attachment.data(), (korClient_uint32_t)attachment.size()),
                KORCLIENT_OK);
    }
    if (encoding != nullptr) {
      EXPECT_EQ(korClient_msg_setHttpContentEncoding(h, encoding), KORCLIENT_OK);
    }
    made_.push_back(h);
    return h;
  }
  static _korClient_msg_pt rec(korClient_opaqueMsg_pt h) { return _korClient_msg_resolve(h); }
  static std::string attachment(korClient_opaqueMsg_pt h)
  {
    void *p = nullptr;
    korClient_uint32_t n = 0;
    if (korClient_msg_getBinaryAttachmentPtr(h, &p, &n) != KORCLIENT_OK) return "";
    return std::string((const char *)p, n);
  }
  static std::string encoding(korClient_opaqueMsg_pt h)
  {
    const char *e = nullptr;
    korClient_returnCode_t rc = korClient_msg_getHttpContentEncoding(h, &e);
    return rc == KORCLIENT_OK ? std::string(e) : "<absent>";
  }

  CtxLibrary lib_;
  std::vector<korClient_opaqueMsg_pt> made_;
};

TEST_F(PayloadCompression, ACompressiblePayloadBecomesAZlibStreamMarkedDeflate)
{
  struct Case {
    const char *before; /* "ce" before, or none */
    const char *after;
  } cases[] = {{nullptr, "deflate"}, {"", "deflate"}, {"gzip", "gzip, deflate"}, {"br, gzip", "br, gzip, deflate"}};
  const std::string plain = compressible(10000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.before != nullptr ? c.before : "no ce");
    korClient_opaqueMsg_pt h = message(plain, c.before);
    ASSERT_EQ(_korClient_payloadCompression(rec(h), 6), KORCLIENT_OK);
    std::string wire = attachment(h);
    EXPECT_LT(wire.size(), plain.size() / 4);
    EXPECT_EQ(zlibUncompress(wire, plain.size()), plain);
    EXPECT_EQ(encoding(h), c.after);
    EXPECT_EQ(rec(h)->binAttachmentType & 0x40, 0x40);
    /* and back */
    ASSERT_EQ(_korClient_payloadDecompression(rec(h), 1u << 20), KORCLIENT_OK);
    EXPECT_EQ(attachment(h), plain);
  }
}

TEST_F(PayloadCompression, APayloadThatDoesNotShrinkTravelsAsItIsWithoutMark)
{
  for (const std::string &plain : {randomBytes(4096), std::string("x")}) {
    korClient_opaqueMsg_pt h = message(plain);
    const void *before = rec(h)->bufInfo_a[0].buf_p;
    EXPECT_EQ(_korClient_payloadCompression(rec(h), 9), KORCLIENT_FAIL);
    EXPECT_EQ(attachment(h), plain);
    EXPECT_EQ(rec(h)->bufInfo_a[0].buf_p, before);
    EXPECT_EQ(encoding(h), "<absent>");
    EXPECT_EQ(rec(h)->binAttachmentType & 0x40, 0);
  }
  korClient_opaqueMsg_pt empty = message("");
  EXPECT_EQ(_korClient_payloadCompression(rec(empty), 6), KORCLIENT_NOT_FOUND);
  EXPECT_EQ(_korClient_payloadDecompression(rec(empty), 1u << 20), KORCLIENT_NOT_FOUND);
}

TEST_F(PayloadCompression, CompressingADuplicateLeavesTheOriginalsSharedBytesAlone)
{
  const std::string plain = compressible(20000);
  korClient_opaqueMsg_pt h = message(plain);
  korClient_opaqueMsg_pt dup = nullptr;
  ASSERT_EQ(korClient_msg_dup(h, &dup), KORCLIENT_OK);
  made_.push_back(dup);
  ASSERT_EQ(_korClient_payloadCompression(rec(dup), 1), KORCLIENT_OK);
  EXPECT_EQ(attachment(h), plain);
  EXPECT_EQ(encoding(h), "<absent>");
  EXPECT_EQ(zlibUncompress(attachment(dup), plain.size()), plain);
  /* the attachment of the duplicate is its own now: changes to it copy nothing back */
  EXPECT_EQ(rec(dup)->internalFlags & _KORCLIENT_MSG_IFLAG_RO_ATTACHMENT, 0u);
}

TEST_F(PayloadCompression, ABadPayloadFailsAndTheMessageKeepsWhatItReceived)
{
  const std::string plain = compressible(50000);
  const std::string good = zlibCompress(plain);
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  corrupt[2] ^= 0xff;
  struct Case {
    const char *what;
    std::string payload;
    uint64_t ceiling;
    korClient_subCode_t subCode;
  } cases[] = {
    {"corrupt", corrupt, 1u << 20, KORCLIENT_SUBCODE_OUT_OF_RESOURCES},
    {"cut short", good.substr(0, good.size() - 7), 1u << 20, KORCLIENT_SUBCODE_OUT_OF_RESOURCES},
    {"bytes behind the stream", good + "junk", 1u << 20, KORCLIENT_SUBCODE_OUT_OF_RESOURCES},
    {"not zlib at all", "hello, world", 1u << 20, KORCLIENT_SUBCODE_OUT_OF_RESOURCES},
    {"larger than the ceiling", good, plain.size() - 1, KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    korClient_opaqueMsg_pt h = message(c.payload);
    const void *before = rec(h)->bufInfo_a[0].buf_p;
    EXPECT_EQ(_korClient_payloadDecompression(rec(h), c.ceiling), KORCLIENT_FAIL);
    EXPECT_EQ(korClient_getLastErrorInfo()->subCode, c.subCode) << korClient_getLastErrorInfo()->errorStr;
    EXPECT_EQ(attachment(h), c.payload);
    EXPECT_EQ(rec(h)->bufInfo_a[0].buf_p, before);
  }
  /* exactly at the ceiling is still fine */
  korClient_opaqueMsg_pt h = message(good);
  EXPECT_EQ(_korClient_payloadDecompression(rec(h), plain.size()), KORCLIENT_OK);
  EXPECT_EQ(attachment(h), plain);
}

TEST_F(PayloadCompression, AnExplodingPayloadGrowsByDoublingUpToTheCeilingOnly)
{
  /* 8 MB of zeros in a few KB: a thousandfold expansion */
  const std::string plain(8u << 20, '\0');
  const std::string bomb = zlibCompress(plain);
  ASSERT_LT(bomb.size() * 1000, plain.size());
  korClient_opaqueMsg_pt h = message(bomb);
  ASSERT_EQ(_korClient_payloadDecompression(rec(h), 64u << 20), KORCLIENT_OK);
  EXPECT_EQ(attachment(h), plain);
  korClient_opaqueMsg_pt capped = message(bomb);
  EXPECT_EQ(_korClient_payloadDecompression(rec(capped), 1u << 20), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE);
  EXPECT_EQ(attachment(capped), bomb);
}

} // namespace
