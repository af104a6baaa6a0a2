/*
 * The KWP stream parser when memory runs out right after its callback kept a message: the kept
 * message stays the application's, whole and readable, and the parser lets go of it. The
 * library's calls of korClient_msg_alloc are interposed by this executable so that one of them
 * can be made to fail.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>

#include "kwp_test_util.h"
#include "kwp_vectors.h"

using namespace kwpv;

namespace {
std::atomic<bool> g_failNextAlloc{false};
} // namespace

extern "C" korClient_returnCode_t korClient_msg_alloc(korClient_opaqueMsg_pt *opaqueMsg_p)
{
  using AllocFn = korClient_returnCode_t (*)(korClient_opaqueMsg_pt *);
  static const AllocFn real_p = reinterpret_cast<AllocFn>(dlsym(RTLD_NEXT, "korClient_msg_alloc"));
  if (g_failNextAlloc.exchange(false)) {
    *opaqueMsg_p = nullptr;
    return KORCLIENT_FAIL;
  }
  return real_p(opaqueMsg_p);
}

namespace {

TEST(KwpParserNoMemory, AKeptMessageStaysTheApplicationsWhenItsSuccessorCannotBeHad)
{
  LibraryScope lib(KORCLIENT_LOG_EMERGENCY);
  ASSERT_EQ(KORCLIENT_OK, lib.rc());
  TestSession s;
  s.keep = [](size_t) { return true; };
  s.startParser();
  _korClient_datab_pt block_p = s.parser()->rxBlock_p;
  korClient_datablock_dup(block_p); /* watched to the end */
  s.inspect = [](_korClient_kwpParsing_pt) { g_failNextAlloc = true; };

  EXPECT_EQ(KORCLIENT_FAIL, s.feed(cat({kSummaryMsg, kR9Publish})));
  ASSERT_EQ(1u, s.delivered().size());
  korClient_opaqueMsg_pt kept = s.delivered()[0].kept;
  ASSERT_NE(nullptr, kept);
  EXPECT_NE(kept, s.parser()->opaqueRxMsg);

  /* the owner drops the connection: the parser goes, the kept message does not */
  _korClient_cleanUpParse(s.parser());
  void *att = nullptr;
  korClient_uint32_t n = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentPtr(kept, &att, &n));
  EXPECT_EQ("abc", std::string((const char *)att, n));
  /* its bytes in the block stay as they came, the message behind them not moved over them */
  const korClient_bufInfo_t &wire = _korClient_msg_resolve(kept)->bufInfo_a[_KORCLIENT_BUFINFO_KWP_PART];
  EXPECT_EQ(hexRaw(kSummaryMsg.data(), kSummaryMsg.size()), hexRaw(wire.buf_p, wire.bufSize));

  /* the block's count is its real holders: once the kept message is gone, this test alone */
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_free(&s.delivered()[0].kept));
  EXPECT_EQ(1, block_p->dbRefCount.load());
  korClient_opaqueDatablock_pt h = block_p;
  korClient_datablock_free(&h);
  /* the record's own clean-up finds nothing more to do */
  EXPECT_EQ(KORCLIENT_OK, _korClient_cleanUpParse(s.parser()));
}

} // namespace
