/*
 * Messages and data blocks in memory: size classes, reference counts, duplicate, reset,
 * extract, copying into a part, the pool ceiling, trimming, statistics and restarts.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "msg_test_util.h"

namespace {

// The tests here drive the message and data block pool through its calls and judge the result by
// the pool's own statistics. They mostly compare with a value read just before a step, because
// blocks can already be waiting in the pool when a test starts. The fixture holds the library open
// for a test, and SetUp stops the test if opening it failed. Tests that move the memory ceiling
// set it to 1073741824 again before they end. The restart test stays outside the fixture because
// it has to initialise and clean up the library itself, with different options.
class MsgPool : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  // As a member this outlives the locals of a test body, so an OwnedMsg declared there is
  // destroyed while this object still exists.
  LibraryScope lib_;
};

// Gives the usable size the library reports for a block, which can be larger than the size asked
// for. If the call fails, the expectation is recorded and the test goes on.
uint32_t blockSize(korClient_opaqueDatablock_pt db)
{
  void *p = nullptr;
  korClient_uint32_t size = 0;
  EXPECT_EQ(KORCLIENT_OK, korClient_datablock_getDataPtr(db, &p, &size));
  return size;
}

TEST_F(MsgPool, BlockRequestsTakeTheirSizeClass)
{
  // Class limits are inclusive: 10240 still fits class 0, while 10241 moves to class 1 and gets
  // 32768 bytes. A request of 0 gets a full class 0 block. 1048577 is over the largest class, so
  // it is counted under index 5 and gets exactly the size asked for.
  struct Case {
    uint32_t request;
    uint32_t cls;
    uint32_t dbSize;
  } cases[] = {
    {0, 0, 10240},        {10240, 0, 10240},     {10241, 1, 32768},     {65536, 2, 65536},
    {262145, 4, 1048576}, {1048576, 4, 1048576}, {1048577, 5, 1048577},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    uint64_t inUse = poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, c.cls);
    // Read before the allocation, so that for an exact size the total after the free must come
    // back to this very value.
    uint64_t total = poolStat(KORCLIENT_MSG_STATS_TOTAL_MEMORY);
    korClient_opaqueDatablock_pt db = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_datablock_alloc(&db, c.request));
    EXPECT_EQ(c.dbSize, blockSize(db));
    EXPECT_EQ(inUse + 1, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, c.cls));
    void *p = nullptr;
    korClient_uint32_t size = 0;
    korClient_datablock_getDataPtr(db, &p, &size);
    memset(p, 0xA5, size);            // the whole usable size is really there
    EXPECT_EQ(0u, (uintptr_t)p % 64); // copies into the data store whole cache lines
    // Read while the block is in use: the allocation may itself have taken a block from the free
    // list, so a count read earlier could be one too high for the comparison below. Index 5 has no
    // free list and the statistic refuses it, hence the 0, which is not compared.
    uint64_t freeBefore = c.cls < 5 ? poolStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, c.cls) : 0;
    ASSERT_EQ(KORCLIENT_OK, korClient_datablock_free(&db));
    EXPECT_EQ(nullptr, db);
    EXPECT_EQ(inUse, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, c.cls));
    if (c.cls < 5) {
      EXPECT_EQ(freeBefore + 1, poolStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, c.cls)); // pooled
    } else {
      EXPECT_EQ(total, poolStat(KORCLIENT_MSG_STATS_TOTAL_MEMORY)); // exact sizes go back at once
    }
  }
}

TEST_F(MsgPool, BlockTooLargeForThirtyTwoBitsFails)
{
  // Both sizes lie so close to the 32-bit limit that adding to them can wrap: 0xFFFFFFF0 plus 16
  // is 0 in 32 bits, and a tiny block would then pass for a huge one.
  for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF0u}) {
    // Starts as a non-null value, so the null seen afterwards proves that the failed call cleared
    // the output.
    korClient_opaqueDatablock_pt db = (korClient_opaqueDatablock_pt)&size;
    EXPECT_EQ(KORCLIENT_FAIL, korClient_datablock_alloc(&db, size));
    EXPECT_EQ(nullptr, db);
    EXPECT_EQ(KORCLIENT_SUBCODE_OUT_OF_MEMORY, lastSubCode());
    EXPECT_NE(std::string::npos, lastErrorText().find("Unable to allocate memory for dataBlock of size"));
  }
}

TEST_F(MsgPool, BlockReferencesAreCountedAndAFreedBlockStaysFreed)
{
  korClient_opaqueDatablock_pt db = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_datablock_alloc(&db, 100));
  // The duplicate call adds a reference without returning a handle, and a free sets the caller's
  // variable to null. The second reference therefore needs its own copy of the pointer.
  korClient_opaqueDatablock_pt second = db;
  ASSERT_EQ(KORCLIENT_OK, korClient_datablock_dup(db));
  // Statistics count blocks, not references: this block counts once here although it has two
  // references. Only the second free below may lower the number.
  uint64_t inUse = poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0);
  ASSERT_EQ(KORCLIENT_OK, korClient_datablock_free(&db));
  EXPECT_EQ(inUse, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0)); // one reference left
  EXPECT_EQ(10240u, blockSize(second));
  // Keeps the address after the free has cleared the other variable, for the calls on a freed
  // block below.
  korClient_opaqueDatablock_pt stale = second;
  ASSERT_EQ(KORCLIENT_OK, korClient_datablock_free(&second));
  EXPECT_EQ(inUse - 1, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0));

  // The block now waits in the pool: neither a second free nor a dup may touch it.
  uint64_t freeBlocks = poolStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 0);
  // A separate copy, so that a refused free can be shown to leave the caller's pointer as it was.
  korClient_opaqueDatablock_pt again = stale;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_datablock_free(&again));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
  EXPECT_EQ("Datablock pointer in korClient_datablock_free already free", lastErrorText());
  EXPECT_EQ(stale, again);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_datablock_dup(stale));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
  // If the second free had gone through, the block would be in the free list twice and two later
  // allocations could receive the same memory. Unchanged counts on both sides rule that out.
  EXPECT_EQ(freeBlocks, poolStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 0));
  EXPECT_EQ(inUse - 1, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0));
}

TEST_F(MsgPool, NullArgumentsOfBlockCallsFail)
{
  korClient_opaqueDatablock_pt none = nullptr;
  void *p;
  korClient_uint32_t size;
  // The calls run while the array is being filled, in the order written, so the error kept at the
  // end is that of the last entry. The earlier texts are overwritten by then.
  struct Case {
    korClient_returnCode_t rc;
    const char *text;
  } cases[] = {
    {korClient_datablock_alloc(nullptr, 10), "Null reference to datab_p pointer in korClient_datablock_alloc"},
    {korClient_datablock_free(nullptr), "Null reference to datab_p pointer in korClient_datablock_free"},
    {korClient_datablock_free(&none), "Bad datablock pointer '(nil)' in korClient_datablock_free"},
    {korClient_datablock_dup(nullptr), "Bad datablock pointer '(nil)' in korClient_datablock_dup"},
    {korClient_datablock_getDataPtr(nullptr, &p, &size),
     "Bad datablock pointer '(nil)' in korClient_datablock_getDataPtr"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KORCLIENT_FAIL, c.rc) << c.text;
  }
  // each call stored its own text; check the last and the general form of the others
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, lastSubCode());
  EXPECT_EQ(cases[4].text, lastErrorText());
  // Repeated because its own error text was overwritten by the later calls in the table.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_datablock_free(&none));
  EXPECT_EQ(cases[2].text, lastErrorText());
}

TEST_F(MsgPool, DuplicateSharesBlocksAndEachBlockIsFreedOnce)
{
  // Read before the source exists, so the final comparison covers the blocks of both messages.
  uint64_t inUse0 = poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0);
  uint64_t msgs = poolStat(KORCLIENT_MSG_STATS_ALLOC_MSGS);
  uint64_t dups = poolStat(KORCLIENT_MSG_STATS_MSG_DUPS);
  korClient_opaqueMsg_pt src = nullptr, dup = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_alloc(&src));
  std::string attachment(1000, 'x');
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(src, attachment.data(), (uint32_t)attachment.size()));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(src, "user", 4));
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(_korClient_msg_resolve(src), KORCLIENT_BUFINFO_USER_PROPERTY_PART,
                                                    "props", 5, 0));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setPriority(src, 7));
  // Attachment, user data and properties each hold a block of their own, even for 4 or 5 bytes.
  // The priority takes none.
  EXPECT_EQ(inUse0 + 3, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0));

  ASSERT_EQ(KORCLIENT_OK, korClient_msg_dup(src, &dup));
  EXPECT_EQ(dups + 1, poolStat(KORCLIENT_MSG_STATS_MSG_DUPS));
  EXPECT_EQ(msgs + 2, poolStat(KORCLIENT_MSG_STATS_ALLOC_MSGS));
  EXPECT_EQ(inUse0 + 3, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0)); // nothing copied
  _korClient_msg_pt s = _korClient_msg_resolve(src), d = _korClient_msg_resolve(dup);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(dup, d->opaqueMsg_p);
  // These are the three parts filled above. A count of 2 means one reference for the source and
  // one for the duplicate, on the very same block.
  for (uint32_t i : {0u, 3u, 7u}) {
    EXPECT_EQ(s->bufDatab_p[i], d->bufDatab_p[i]) << i;
    EXPECT_EQ(2, s->bufDatab_p[i]->dbRefCount.load()) << i;
  }
  // The source is marked read-only as well as the duplicate, since a write in place from either
  // side would show in the other.
  const uint32_t ro = _KORCLIENT_MSG_IFLAG_RO_ATTACHMENT | _KORCLIENT_MSG_IFLAG_RO_USER_PROPS;
  EXPECT_EQ(ro, s->internalFlags & ro);
  EXPECT_EQ(ro, d->internalFlags & ro);
  korClient_int32_t prio = 0;
  korClient_msg_getPriority(dup, &prio);
  EXPECT_EQ(7, prio);

  // Changing the duplicate's user data gives it a block of its own.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(dup, "other", 5));
  void *p = nullptr;
  korClient_uint32_t size = 0;
  // Had the new bytes been written into the shared block, the source would now read "other".
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserDataPtr(src, &p, &size));
  EXPECT_EQ("user", std::string((char *)p, size));

  // Freeing the source leaves the duplicate's shared bytes intact.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_free(&src));
  EXPECT_EQ(nullptr, src);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentPtr(dup, &p, &size));
  EXPECT_EQ(attachment, std::string((char *)p, size));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_free(&dup));
  // By now four blocks have been in use: three from the source and one made for the duplicate's
  // changed user data. Being back at the start value shows that none is still held.
  EXPECT_EQ(inUse0, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0));
  EXPECT_EQ(msgs, poolStat(KORCLIENT_MSG_STATS_ALLOC_MSGS));
}

TEST_F(MsgPool, OwnedDuplicateCopiesWhatTheApplicationOwns)
{
  OwnedMsg m;
  // Writable arrays, because the test overwrites them after the copy. The pointer setters leave
  // the message referring to this memory instead of a block of the library.
  char topic[] = "orders/new";
  char user[] = "abcdef";
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), topic));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserDataPtr(m.h(), user, 6));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setXml(m.h(), "<x/>", 4)); // already the library's
  _korClient_msg_pt copy = nullptr;
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_dupOwned(m.rec(), &copy));
  // Changing the application's memory exposes a copy that still points to it: it would read Z's.
  // The last byte is spared so the string stays terminated.
  memset(topic, 'Z', sizeof(topic) - 1);
  memset(user, 'Z', sizeof(user) - 1);
  // The size is the 10 characters of the topic without its terminator, yet the terminator must be
  // copied too, or the string comparison below would run past the end.
  EXPECT_EQ(10u, copy->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART].bufSize);
  EXPECT_STREQ("orders/new", (const char *)copy->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART].buf_p); // NUL kept
  EXPECT_EQ("abcdef", std::string((char *)copy->bufInfo_a[KORCLIENT_BUFINFO_USER_DATA_PART].buf_p, 6));
  // The XML was copied into a library block when it was set, so the owned duplicate can share that
  // block and need not copy it again.
  EXPECT_EQ(m.rec()->bufDatab_p[KORCLIENT_BUFINFO_XML_PART], copy->bufDatab_p[KORCLIENT_BUFINFO_XML_PART]);
  _korClient_msg_free(copy);
}

TEST_F(MsgPool, ResetEmptiesTheMessageAndKeepsItsHandle)
{
  // Taken before the message exists, so equality after the reset means the emptied message holds
  // no class 0 block, although its record and handle live on.
  uint64_t inUse = poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0);
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(m.h(), "abc", 3));
  korClient_destination_t dest = {KORCLIENT_TOPIC_DESTINATION, "a/b"};
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDestination(m.h(), &dest, sizeof(dest)));
  korClient_msg_setPriority(m.h(), 9);
  korClient_msg_setTimeToLive(m.h(), 1000);
  korClient_msg_setDeliveryMode(m.h(), KORCLIENT_DELIVERY_MODE_PERSISTENT);
  _korClient_msg_setTopicSequenceNumber(m.h(), 42);
  // Written straight into the record so the reset has an id to clear. Otherwise the NOT_FOUND for
  // the id below would hold with or without the reset.
  m.rec()->rgmid.suid = 1;

  ASSERT_EQ(KORCLIENT_OK, korClient_msg_reset(m.h()));
  EXPECT_EQ(m.rec()->opaqueMsg_p, m.h()); // the handle still resolves
  EXPECT_EQ(inUse, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0));
  // The outputs start at values other than the expected ones, for example 0 where -1 is expected,
  // so a getter that returns OK without storing anything is noticed.
  korClient_int32_t prio = 0;
  korClient_int64_t ttl = 1, seq = 1;
  korClient_uint32_t mode = 1;
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_getPriority(m.h(), &prio));
  EXPECT_EQ(-1, prio);
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_getTimeToLive(m.h(), &ttl));
  EXPECT_EQ(0, ttl);
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_getDeliveryMode(m.h(), &mode));
  EXPECT_EQ(0u, mode);
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getTopicSequenceNumber(m.h(), &seq));
  // An exact comparison, not a mask: the changed flag must be set and all other internal flags
  // must be gone.
  EXPECT_EQ(_KORCLIENT_MSG_IFLAG_CHANGED, m.rec()->internalFlags);
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getDestination(m.h(), &dest, sizeof(dest)));
  korClient_replicationGroupMessageId_t id;
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getReplicationGroupMessageId(m.h(), &id, sizeof(id)));
  for (uint32_t i = 0; i < _KORCLIENT_BUFINFO_NUM_PARTS; i++) {
    EXPECT_EQ(0u, m.rec()->bufInfo_a[i].bufSize);
    EXPECT_EQ(nullptr, m.rec()->bufDatab_p[i]);
  }
}

TEST_F(MsgPool, CopyIntoAPartReusesItsOwnBlockOnlyWhenUnsharedAndLargeEnough)
{
  OwnedMsg m;
  std::vector<char> big(10240, 'b');
  std::vector<char> small(100, 's');
  _korClient_msg_pt r = m.rec();
  const uint32_t part = KORCLIENT_BUFINFO_USER_DATA_PART;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(m.h(), small.data(), 100));
  // Remembered to tell reuse from replacement: the same address after the next copy means that the
  // block was written in place.
  _korClient_datab_pt first = r->bufDatab_p[part];
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(m.h(), small.data(), 100));
  EXPECT_EQ(first, r->bufDatab_p[part]); // reused in place
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(m.h(), big.data(), 10240));
  EXPECT_NE(first, r->bufDatab_p[part]); // 10240 does not fit strictly below 10240
  EXPECT_EQ(1, r->bufDatab_p[part]->dbRefCount.load());

  // A shared block is never written in place.
  _korClient_msg_pt dup = nullptr;
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_dup(r, &dup));
  // The duplicate has raised this block's count to 2, so the 100 bytes below must go to another
  // block although they would fit here.
  _korClient_datab_pt shared = r->bufDatab_p[part];
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(m.h(), small.data(), 100));
  EXPECT_NE(shared, r->bufDatab_p[part]);
  EXPECT_EQ(std::string(big.data(), 10240),
            std::string((char *)dup->bufInfo_a[part].buf_p, dup->bufInfo_a[part].bufSize));
  _korClient_msg_free(dup);

  // Bytes taken from the part itself, moved behind a header that no longer fits: copied right.
  std::vector<char> pattern(10238);
  // A repeating alphabet makes a copy that is shifted by a few bytes differ from the pattern,
  // which a single fill character would hide.
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (char)('a' + i % 26);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(m.h(), pattern.data(), (uint32_t)pattern.size()));
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(r, part, r->bufInfo_a[part].buf_p, (uint32_t)pattern.size(), 5));
  EXPECT_EQ(pattern.size() + 5, r->bufInfo_a[part].bufSize);
  EXPECT_EQ(0, memcmp((char *)r->bufInfo_a[part].buf_p + 5, pattern.data(), pattern.size()));
  // Source and target overlap here: bytes 5 to 104 move to 0 to 99 in the same block. This needs a
  // copy that allows overlap, as memmove does.
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(r, part, (char *)r->bufInfo_a[part].buf_p + 5, 100, 0));
  EXPECT_EQ(0, memcmp(r->bufInfo_a[part].buf_p, pattern.data(), 100)); // in place, overlapping

  EXPECT_EQ(KORCLIENT_FAIL, _korClient_msg_setBufinfo(r, part, nullptr, 4, 0));
  EXPECT_EQ("Null buf_p pointer with non-zero size in korClient_msg_setBufinfo", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_msg_setBufinfo(r, 13, "x", 1, 0));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
}

TEST_F(MsgPool, PartBlockAllocationRefusesAPartThatOwnsOne)
{
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_dbAlloc(m.rec(), 9, 500));
  // The part's size becomes that of the whole block, not the 500 asked for.
  EXPECT_EQ(10240u, m.rec()->bufInfo_a[9].bufSize);
  EXPECT_EQ(m.rec()->bufDatab_p[9]->dbData_p, m.rec()->bufInfo_a[9].buf_p);
  // A part that already has a block is refused, not given a new one, since replacing the pointer
  // would lose the reference it holds.
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_msg_dbAlloc(m.rec(), 9, 500));
  EXPECT_EQ(KORCLIENT_SUBCODE_DBLOCK_ALREADY_EXISTS, lastSubCode());
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_msg_dbAlloc(m.rec(), 13, 500));
  EXPECT_EQ("Invalid bufInfo part in _korClient_msg_dbAlloc", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_msg_setBufinfoPtr(m.rec(), 13, nullptr, 0));
  EXPECT_EQ(KORCLIENT_SUBCODE_INTERNAL_ERROR, lastSubCode());
}

TEST_F(MsgPool, ExtractHandsTheBlockOverAndEmptiesThePart)
{
  OwnedMsg m;
  // Junk in both outputs shows that a NOT_FOUND clears them, so a caller never goes on with old
  // pointers.
  korClient_opaqueDatablock_pt db = (korClient_opaqueDatablock_pt)1;
  korClient_bufInfo_t bi = {(void *)1, 7};
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_extractDatablock(m.h(), KORCLIENT_BUFINFO_USER_DATA_PART, &db, &bi));
  EXPECT_EQ(nullptr, db);
  EXPECT_EQ(nullptr, bi.buf_p);
  EXPECT_EQ(0u, bi.bufSize);

  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(m.h(), "payload", 7));
  uint64_t inUse = poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0);
  // The message's reference passes to the caller: the block stays in use, no bytes are copied, and
  // the caller now has to free it.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_extractDatablock(m.h(), KORCLIENT_BUFINFO_USER_DATA_PART, &db, &bi));
  ASSERT_NE(nullptr, db);
  EXPECT_EQ(7u, bi.bufSize);
  void *p;
  korClient_uint32_t size;
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getUserDataPtr(m.h(), &p, &size));
  korClient_msg_free(m.addr());
  // The returned pointer leads into the block, not into the message, so it stays readable until
  // the block itself is freed.
  EXPECT_EQ("payload", std::string((char *)bi.buf_p, bi.bufSize)); // the caller's reference keeps it
  EXPECT_EQ(inUse, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0));
  ASSERT_EQ(KORCLIENT_OK, korClient_datablock_free(&db));
  EXPECT_EQ(inUse - 1, poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 0));

  // A fresh message, because the first one has been freed. Each case below has one bad argument,
  // so the error can only come from that one.
  OwnedMsg n;
  struct Case {
    korClient_bufInfo_index_t index;
    korClient_opaqueDatablock_pt *db_p;
    korClient_bufInfo_pt bi_p;
    korClient_subCode_t sub;
    const char *text;
  } cases[] = {
    {(korClient_bufInfo_index_t)13, &db, &bi, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "Invalid bufInfo part in korClient_msg_extractDatablock"},
    {KORCLIENT_BUFINFO_USER_DATA_PART, nullptr, &bi, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null datablock pointer in korClient_msg_extractDatablock"},
    {KORCLIENT_BUFINFO_USER_DATA_PART, &db, nullptr, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null bufInfo_p pointer in korClient_msg_extractDatablock"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_extractDatablock(n.h(), c.index, c.db_p, c.bi_p));
    EXPECT_EQ(c.sub, lastSubCode());
    EXPECT_EQ(c.text, lastErrorText());
  }
}

TEST_F(MsgPool, CeilingTestIsStrict)
{
  korClient_opaqueDatablock_pt db = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_datablock_alloc(&db, 10));
  // Includes the block still in use. With the ceiling set to exactly this total, the free below
  // meets the boundary: pooling needs a total strictly below the ceiling.
  uint64_t total = poolStat(KORCLIENT_MSG_STATS_TOTAL_MEMORY);
  uint64_t pooled = poolStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 0);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setMaxPoolMem(total));
  ASSERT_EQ(KORCLIENT_OK, korClient_datablock_free(&db)); // at the ceiling: to the heap
  EXPECT_EQ(pooled, poolStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 0));
  EXPECT_GT(total, poolStat(KORCLIENT_MSG_STATS_TOTAL_MEMORY));
  EXPECT_LE(total - poolStat(KORCLIENT_MSG_STATS_TOTAL_MEMORY), 10240u + 64u); // just that block

  // A ceiling of 4 GiB keeps its value (cut to 32 bits it would be 0 and pool nothing).
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setMaxPoolMem(1ull << 32));
  ASSERT_EQ(KORCLIENT_OK, korClient_datablock_alloc(&db, 10));
  ASSERT_EQ(KORCLIENT_OK, korClient_datablock_free(&db));
  EXPECT_EQ(pooled + 1, poolStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 0));
  korClient_msg_setMaxPoolMem(1073741824);
}

TEST_F(MsgPool, ZeroCeilingEmptiesEveryFreeListAndLeavesMemoryInUse)
{
  korClient_opaqueDatablock_pt keep = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_datablock_alloc(&keep, 300000)); // class 4, in use
  // These fall into classes 0, 2 and 4, so lists at both ends and in the middle have something to
  // give up.
  for (uint32_t size : {5000u, 40000u, 1000000u}) {
    korClient_opaqueDatablock_pt db = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_datablock_alloc(&db, size));
    korClient_datablock_free(&db);
  }
  korClient_opaqueMsg_pt h = nullptr;
  korClient_msg_alloc(&h);
  korClient_msg_free(&h);
  // Without these two checks the zeros below could come from lists that were empty from the start.
  ASSERT_GT(poolStat(KORCLIENT_MSG_STATS_FREE_MSGS), 0u);
  ASSERT_GT(poolStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 4), 0u);

  LogCapture log;
  // The trim message is only looked for at this level, which is why the filter is opened just
  // around the call.
  korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_INFO);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setMaxPoolMem(0));
  korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_NOTICE);
  for (uint32_t cls = 0; cls < 5; cls++) EXPECT_EQ(0u, poolStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, cls)) << cls;
  EXPECT_EQ(0u, poolStat(KORCLIENT_MSG_STATS_FREE_MSGS));
  EXPECT_EQ(0u, poolStat(KORCLIENT_MSG_STATS_FREE_CONTAINERS));
  EXPECT_TRUE(log.contains("korClient_msg_setMaxPoolMem after freeing memory, new max size = 0"));
  // Trimming takes only waiting blocks. One in use keeps its memory even though the total then
  // stays above a ceiling of 0.
  EXPECT_EQ(1048576u, blockSize(keep));
  // released above the ceiling, the block goes back to the heap
  uint64_t total = poolStat(KORCLIENT_MSG_STATS_TOTAL_MEMORY);
  korClient_datablock_free(&keep);
  // Allows for more than the data: the total must fall by at least 1048576 bytes, and anything
  // kept along with the block may go too.
  EXPECT_LT(poolStat(KORCLIENT_MSG_STATS_TOTAL_MEMORY), total - 1048576u + 1);
  EXPECT_EQ(0u, poolStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 4));
  korClient_msg_setMaxPoolMem(1073741824);
}

TEST_F(MsgPool, StatisticIndexesAreChecked)
{
  // The type is a plain int so that -1 and 12, which lie outside the valid types, can be tried.
  // Free blocks have indexes up to 4 and blocks in use up to 5, because exact sizes are counted
  // but not pooled.
  struct Case {
    int type;
    uint32_t index;
    korClient_returnCode_t rc;
  } cases[] = {
    {KORCLIENT_MSG_STATS_TOTAL_MEMORY, 0, KORCLIENT_OK},
    {KORCLIENT_MSG_STATS_MSG_ALLOCS, 1, KORCLIENT_FAIL},
    {KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 4, KORCLIENT_OK},
    {KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 5, KORCLIENT_FAIL},
    {KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 5, KORCLIENT_OK},
    {KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 6, KORCLIENT_FAIL},
    {12, 0, KORCLIENT_FAIL},
    {-1, 0, KORCLIENT_FAIL},
  };
  for (const Case &c : cases) {
    korClient_uint64_t v;
    EXPECT_EQ(c.rc, korClient_msg_getStat((korClient_msg_stats_t)c.type, c.index, &v)) << c.type << "/" << c.index;
    if (c.rc == KORCLIENT_FAIL) {
      EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
    }
  }
  // Both the pointer and the index are bad here, and the text shows that the pointer is checked
  // first.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 5, nullptr));
  EXPECT_EQ("Null statValue_p in korClient_msg_getStat", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL,
            korClient_msg_getStat(KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS, 5, (korClient_uint64_t *)&cases));
  EXPECT_EQ("Index of 5 out of range of max index value of 4 for statistic type 10 in korClient_msg_getStat",
            lastErrorText());

  // The snapshot agrees with the single statistics.
  korClient_opaqueDatablock_pt exact = nullptr;
  // Larger than the largest class, so index 5 is not zero and the comparison means something. No
  // pool call that changes the counts may come between this and the checks.
  korClient_datablock_alloc(&exact, 2000000);
  korClient_msg_poolStats_pt s = korClient_msg_getMsgPoolStats();
  EXPECT_EQ(poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, 5), s->numAllocDataB[5]);
  EXPECT_EQ(poolStat(KORCLIENT_MSG_STATS_ALLOC_MSGS), s->numAllocMsg);
  EXPECT_EQ(poolStat(KORCLIENT_MSG_STATS_TOTAL_MEMORY), s->totMemory);
  korClient_datablock_free(&exact);
}

TEST_F(MsgPool, MessageHandlesAreChecked)
{
  korClient_opaqueMsg_pt stale = staleMsgHandle();
  korClient_opaqueMsg_pt h = stale;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_free(&h));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, lastSubCode());
  // The text holds the handle's value, which differs between runs, so only the parts before and
  // after it are compared.
  EXPECT_EQ(0u, lastErrorText().find("Bad msg_p pointer '"));
  EXPECT_NE(std::string::npos, lastErrorText().find("' in korClient_msg_free"));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_free(nullptr));
  EXPECT_EQ("Null reference to msg_p pointer in korClient_msg_free", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_alloc(nullptr));
  EXPECT_EQ("Null reference to msg_p pointer in korClient_msg_alloc", lastErrorText());
  korClient_opaqueMsg_pt out = (korClient_opaqueMsg_pt)1;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_dup(stale, &out));
  EXPECT_NE(std::string::npos, lastErrorText().find("' in korClient_msg_dup"));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_reset(stale));
  EXPECT_NE(std::string::npos, lastErrorText().find("' in korClient_msg_reset"));
  EXPECT_EQ(KORCLIENT_FAIL, __korClient_msg_setDropThisMessage(stale, 2));
  EXPECT_NE(std::string::npos, lastErrorText().find("' in __korClient_msg_setDropThisMessage"));
  OwnedMsg m;
  EXPECT_EQ(KORCLIENT_OK, __korClient_msg_setDropThisMessage(m.h(), 2));
  EXPECT_EQ(2, m.rec()->dropCount);
}

/* A block pooled under small quanta must never come back as a block of larger ones. */
TEST(MsgPoolRestart, BlocksPooledUnderOtherQuantaAreNotHandedOut)
{
  // Options are name and value pairs closed by a null pointer. This one makes class 0 blocks 1024
  // bytes instead of the 10240 seen with default settings.
  const char *small[] = {"GLOBAL_DBQUANTA_SIZE_0", "1024", nullptr};
  ASSERT_EQ(KORCLIENT_OK, korClient_initialize(KORCLIENT_LOG_NOTICE, small));
  std::vector<korClient_opaqueDatablock_pt> old(4);
  for (auto &db : old) {
    ASSERT_EQ(KORCLIENT_OK, korClient_datablock_alloc(&db, 1000));
    EXPECT_EQ(1024u, blockSize(db));
  }
  korClient_datablock_free(&old[0]); // one waits in the pool over the restart
  // Cleanup must succeed with three blocks still held by the caller. Those stay valid and are
  // freed later.
  ASSERT_EQ(KORCLIENT_OK, korClient_cleanup());
  ASSERT_EQ(KORCLIENT_OK, korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr));
  // These 1024-byte blocks come back when class 0 means 10240 bytes. Filed by class number alone,
  // one of them would be handed out for the 10000 bytes asked for below.
  for (size_t i = 1; i < old.size(); i++) korClient_datablock_free(&old[i]); // released after the restart
  for (int i = 0; i < 8; i++) {
    korClient_opaqueDatablock_pt db = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_datablock_alloc(&db, 10000));
    // Stops the test before the write below if a small block does turn up.
    ASSERT_EQ(10240u, blockSize(db));
    void *p;
    korClient_uint32_t size;
    korClient_datablock_getDataPtr(db, &p, &size);
    // Touches every byte the library claims is there, so a block smaller than its reported size
    // would be overrun and could be noticed.
    memset(p, 1, size);
    korClient_datablock_free(&db);
  }
  EXPECT_EQ(KORCLIENT_OK, korClient_cleanup());
}

} // namespace
