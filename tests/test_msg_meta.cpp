/*
 * The binary meta block, the header map and the user property map: the block the writer makes
 * for a table of header-field combinations (byte for byte, vectors worked out by hand from the
 * layout), received blocks that are valid, of another layout or malformed, the marks that keep
 * shared and received bytes unchanged, and the accessors' arguments and results.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "_korClientContainer.h"
#include "_korClientSession.h"
#include "meta_test_util.h"

namespace {

// Base of every test below. lib_ is constructed before SetUp and destroyed after the locals of a
// test body, so the messages a test owns are released while the library is still up. A failed
// ASSERT in SetUp makes gtest skip the body, so no test runs on a library that did not start.
class MsgMeta : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  LibraryScope lib_;
};

// Indexes into a message's bufInfo_a. They are the parts the comments below call 8 (the fixed
// block), 10 (the header map) and 7 (the user property map), which follow one another in that
// order in a written element.
constexpr uint32_t kMeta = _KORCLIENT_BUFINFO_BINARY_META_PART;
constexpr uint32_t kHdr = _KORCLIENT_BUFINFO_HDR_MAP_PART;
constexpr uint32_t kProps = KORCLIENT_BUFINFO_USER_PROPERTY_PART;

/* Runs the writer as a send would. */
korClient_returnCode_t writeMeta(korClient_opaqueMsg_pt h)
{
  // The writer takes the message record and not the handle, so the handle is resolved first.
  return _korClient_createBinaryMeta(_korClient_msg_resolve(h));
}

/* A user property map holding the one field "b" = true. */
void userPropB(korClient_opaqueMsg_pt h)
{
  // The map is closed before the helper returns, so the callers hold no reference to it when they
  // run the writer. A failing ASSERT here leaves only this helper, not the test that called it.
  korClient_opaqueContainer_pt map = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createUserPropertyMap(h, &map, 100));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(map, 1, "b"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
}

/* The standard head of a block (its lengths are not read by the reader). */
const std::string kHead = "01 00 00 00 00 2F 00 00 00 00 18 04 80 00 2B 00 00 00 00";
/* "h" -> {"mi": "a"} and "p" -> {"b": true}, as the writer makes them. */
const std::string kHdrMi = "1C 04 68 00 2B 00 00 00 0E 1C 05 6D 69 00 1C 04 61 00";
// The lengths count their own headers: the map is 5 header bytes + 4 for the name "b" + 3 for the
// boolean = 12 = 0x0C. With the 4 bytes of the name "p" in front, the entry takes 16 bytes. The
// "h" entry above takes 4 + 14 = 18 in the same way.
const std::string kPropsB = "1C 04 70 00 2B 00 00 00 0C 1C 04 62 00 04 03 01";

/* ---- the writer ---- */

TEST_F(MsgMeta, WriterMakesTheBlockOfEachCombination)
{
  // With H and P the sizes of the "h" and "p" entries, the block's 24-bit length and the 2F
  // stream's length are both 14 + H + P (5 stream header, 4 byte array, 5 map header), and the 2B
  // map's length is 5 + H + P. For the message id "a", H = 18 and P = 0, which gives 0x20, 0x20
  // and 0x17. The two value bytes of the 18 04 array are the attachment type and the flags, where
  // 0x80 marks a reply.
  struct Case {
    const char *what;
    std::function<void(korClient_opaqueMsg_pt)> build;
    // Expected bytes of the three parts one after the other. Empty means that the writer makes no
    // block at all, as for a message with a plain attachment type, no reply flag and no maps.
    std::string element; /* parts 8, 10 and 7 */
  } cases[] = {
    {"nothing to carry", [](korClient_opaqueMsg_pt) {}, ""},
    {"reply, raw attachment", [](korClient_opaqueMsg_pt h) { korClient_msg_setAsReplyMsg(h, 1); },
     "01 00 00 00 0E 2F 00 00 00 0E 18 04 80 80 2B 00 00 00 05"},
    {"application message id a",
     [](korClient_opaqueMsg_pt h) { ASSERT_EQ(KORCLIENT_OK, korClient_msg_setApplicationMessageId(h, "a")); },
     "01 00 00 00 20 2F 00 00 00 20 18 04 80 00 2B 00 00 00 17 " + kHdrMi},
    {"map attachment",
     [](korClient_opaqueMsg_pt h) {
       // An empty map is enough: creating it sets the attachment type, and the type byte goes out
       // as 0A instead of the raw 80. No "h" or "p" entry follows, so the lengths stay at their
       // minimum of 0E and 05.
       korClient_opaqueContainer_pt map = nullptr;
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_createBinaryAttachmentMap(h, &map, 0));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
     },
     "01 00 00 00 0E 2F 00 00 00 0E 18 04 0A 00 2B 00 00 00 05"},
    {"compressed attachment, correlation id, message type and a user property",
     [](korClient_opaqueMsg_pt h) {
       // The header map holds two entries in the order they were set: 5 + (5 + 4) + (5 + 5) = 24 =
       // 0x18. With its 4-byte name H is 28, and P is 16, so the block length is 14 + 44 = 58 =
       // 0x3A and the map length 5 + 44 = 49 = 0x31.
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_setCorrelationId(h, "x"));
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_setApplicationMsgType(h, "yz"));
       userPropB(h);
       // The type is stored straight into the record, so no compressed payload is needed. The byte
       // written is C0, which is 0x40 together with the 0x80 of the raw cases.
       _korClient_msg_resolve(h)->binAttachmentType = 0x40;
     },
     "01 00 00 00 3A 2F 00 00 00 3A 18 04 C0 00 2B 00 00 00 31 "
     "1C 04 68 00 2B 00 00 00 18 1C 05 63 69 00 1C 04 78 00 1C 05 6D 74 00 1C 05 79 7A 00 " +
       kPropsB},
    {"sequence number 1",
     [](korClient_opaqueMsg_pt h) { ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSequenceNumber(h, 1)); },
     "01 00 00 00 26 2F 00 00 00 26 18 04 80 00 2B 00 00 00 1D "
     "1C 04 68 00 2B 00 00 00 14 1C 05 73 6E 00 08 0A 00 00 00 00 00 00 00 01"},
    {"expiration written at send",
     [](korClient_opaqueMsg_pt h) {
       // Uses the internal call that puts the record's expiration into the header map. The value
       // has eight different bytes, so a wrong byte order would show in the expected 01 02 .. 08.
       _korClient_msg_pt m = _korClient_msg_resolve(h);
       m->expirationTime = 0x0102030405060708LL;
       ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setMessageExpiration(m));
     },
     "01 00 00 00 26 2F 00 00 00 26 18 04 80 00 2B 00 00 00 1D "
     "1C 04 68 00 2B 00 00 00 14 1C 05 65 78 00 08 0A 01 02 03 04 05 06 07 08"},
    {"reply-to topic r/t",
     [](korClient_opaqueMsg_pt h) {
       // The value is 20 07 00 72 2F 74 00: type, length, one byte for the kind of destination (00
       // for a topic), then the name with its terminating zero. That is 2 + 1 + 4 = 7 bytes for a
       // name of three characters.
       korClient_destination_t d = {KORCLIENT_TOPIC_DESTINATION, "r/t"};
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_setReplyTo(h, &d, sizeof(d)));
     },
     "01 00 00 00 23 2F 00 00 00 23 18 04 80 00 2B 00 00 00 1A "
     "1C 04 68 00 2B 00 00 00 11 1C 05 72 74 00 20 07 00 72 2F 74 00"},
    {"reply with a user property only",
     [](korClient_opaqueMsg_pt h) {
       // Without a header map the "p" entry follows the fixed 19 bytes directly: 14 + 16 = 30 =
       // 0x1E. The reply flag makes the second value byte 80.
       korClient_msg_setAsReplyMsg(h, 1);
       userPropB(h);
     },
     "01 00 00 00 1E 2F 00 00 00 1E 18 04 80 80 2B 00 00 00 15 " + kPropsB},
    {"sender id set twice keeps one entry",
     [](korClient_opaqueMsg_pt h) {
       // The second value is longer than the first, so the entry cannot simply be overwritten in
       // place. The map length 5 + 5 + 5 = 15 = 0x0F leaves room for "yz" only, so a leftover "x"
       // entry would change both the bytes and the lengths.
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(h, "x"));
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(h, "yz"));
     },
     "01 00 00 00 21 2F 00 00 00 21 18 04 80 00 2B 00 00 00 18 "
     "1C 04 68 00 2B 00 00 00 0F 1C 05 73 69 00 1C 05 79 7A 00"},
    {"HTTP content type t",
     [](korClient_opaqueMsg_pt h) { ASSERT_EQ(KORCLIENT_OK, korClient_msg_setHttpContentType(h, "t")); },
     "01 00 00 00 20 2F 00 00 00 20 18 04 80 00 2B 00 00 00 17 "
     "1C 04 68 00 2B 00 00 00 0E 1C 05 63 74 00 1C 04 74 00"},
  };
  // Each case gets a message of its own, so no flag, type or map of one case reaches the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    OwnedMsg msg;
    c.build(msg.h());
    ASSERT_EQ(KORCLIENT_OK, writeMeta(msg.h()));
    // The expected text goes through hexBytes and back through hexOf, so that spacing and letter
    // case do not matter and a mismatch prints as readable hex.
    EXPECT_EQ(hexOf(hexBytes(c.element)), hexOf(metaElement(msg.h())));
    /* a second send of the unchanged message writes the same block */
    ASSERT_EQ(KORCLIENT_OK, writeMeta(msg.h()));
    EXPECT_EQ(hexOf(hexBytes(c.element)), hexOf(metaElement(msg.h())));
  }
}

// The send path reserves an entry for the sequence number and fills in the number later through a
// pointer into the map. This test pins where that pointer leads after the writer has run, and that
// the application's own number gives way to the generated one.
TEST_F(MsgMeta, SendTimeSequenceNumberSlotAddressesTheValueBytes)
{
  OwnedMsg msg;
  _korClient_msg_pt m = msg.rec();
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSequenceNumber(msg.h(), 99)); /* the application's, replaced */
  korClient_uint64_t *slot = nullptr;
  // The last argument is the number first stored in the entry, as the trailing 01 of the header
  // map below shows.
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_beginSetSequenceNumber(m, &slot, 1));
  // Exactly one of the two marks may be set: the mark of the application's number, set two calls
  // earlier, has to be gone once the number counts as generated.
  EXPECT_EQ(_KORCLIENT_MSG_IFLAG_GEN_SEQ_NUM,
            m->internalFlags & (_KORCLIENT_MSG_IFLAG_GEN_SEQ_NUM | _KORCLIENT_MSG_IFLAG_SEQ_NUM));
  ASSERT_EQ(KORCLIENT_OK, writeMeta(msg.h()));
  Bytes hdr = partOf(msg.h(), kHdr);
  EXPECT_EQ("1c 04 68 00 2b 00 00 00 14 1c 05 73 6e 00 08 0a 00 00 00 00 00 00 00 01", hexOf(hdr));
  /* the send path stores its counter through the slot, big-endian */
  ASSERT_EQ(static_cast<uint8_t *>(m->bufInfo_a[kHdr].buf_p) + 16, reinterpret_cast<uint8_t *>(slot));
  // 258 in big-endian order. It is copied bytewise because the slot points into packed data and
  // need not be aligned for a 64-bit store.
  const uint8_t next[8] = {0, 0, 0, 0, 0, 0, 0x01, 0x02};
  memcpy(slot, next, sizeof(next));
  korClient_int64_t seq = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getSequenceNumber(msg.h(), &seq));
  EXPECT_EQ(0x102, seq);
}

TEST_F(MsgMeta, WriterRefusesMapsBeyondTheBlockLength)
{
  /* 14 + H + P must fit the 24-bit length: 14 + 0xFFFFF1 = 0xFFFFFF fits, one more does not */
  struct Case {
    uint32_t props;
    bool fits;
  } cases[] = {{0xFFFFF1u, true}, {0xFFFFF2u, false}};
  // One buffer of the larger size serves both cases, and the first uses one byte less of it. The
  // bytes are zeros and not a valid map: the writer only needs the length of the part.
  std::vector<uint8_t> big(0xFFFFF2u, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.props);
    OwnedMsg msg;
    _korClient_msg_pt m = msg.rec();
    ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(m, kProps, big.data(), c.props, 0));
    // Clears what earlier calls may have left, so that the subcode checked below comes from this
    // write.
    korClient_resetLastErrorInfo();
    if (c.fits) {
      ASSERT_EQ(KORCLIENT_OK, writeMeta(msg.h()));
      // The same sums as for small maps: 14 + 0xFFFFF1 = 0xFFFFFF twice, and 5 + 0xFFFFF1 =
      // 0xFFFFF6 for the map. Only part 8 is compared, as the user property part is 16 MB of
      // zeros.
      EXPECT_EQ("01 00 ff ff ff 2f 00 ff ff ff 18 04 80 00 2b 00 ff ff f6", hexOf(partOf(msg.h(), kMeta)));
    } else {
      EXPECT_EQ(KORCLIENT_FAIL, writeMeta(msg.h()));
      EXPECT_EQ(KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE, lastSubCode());
      EXPECT_EQ(0u, m->bufInfo_a[kMeta].bufSize); /* part 8 as it was */
    }
  }
}

TEST_F(MsgMeta, WriterUpdatesABlockWithoutMapsInACopyWhenShared)
{
  /* received: raw attachment, a reply; the duplicate shares the block */
  const Bytes block = hexBytes("01 00 00 00 0E 2F 00 00 00 0E 18 04 80 80 2B 00 00 00 05");
  // The order matters here: the duplicate is made after the block was received and before anything
  // is written, so both messages refer to the same bytes when the writer has to change the type
  // and flags.
  OwnedMsg msg;
  receiveBlock(msg.h(), block);
  korClient_msg_setAsReplyMsg(msg.h(), 1);
  OwnedMsg dup;
  ASSERT_EQ(KORCLIENT_OK, dupInto(dup, msg.h()));

  /* forwarded as a non-reply with a string attachment: both bytes follow the message */
  korClient_msg_setAsReplyMsg(dup.h(), 0);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentString(dup.h(), "s"));
  ASSERT_EQ(KORCLIENT_OK, writeMeta(dup.h()));
  // Only the two value bytes differ from the received block: 80 80 became 07 00, the type of a
  // string attachment and no reply. The lengths stay, since there are still no maps.
  EXPECT_EQ("01 00 00 00 0e 2f 00 00 00 0e 18 04 07 00 2b 00 00 00 05", hexOf(partOf(dup.h(), kMeta)));
  EXPECT_EQ(hexOf(block), hexOf(partOf(msg.h(), kMeta))); /* the shared bytes are untouched */

  /* a raw attachment set after receiving a map attachment goes out as raw */
  OwnedMsg raw;
  // Type 0A in the received block says map, so the byte has to follow the new attachment or the
  // receiver would take "xyz" for a map.
  receiveBlock(raw.h(), hexBytes("01 00 00 00 0E 2F 00 00 00 0E 18 04 0A 00 2B 00 00 00 05"));
  const char bytes[] = "xyz";
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(raw.h(), bytes, 3));
  ASSERT_EQ(KORCLIENT_OK, writeMeta(raw.h()));
  EXPECT_EQ("01 00 00 00 0e 2f 00 00 00 0e 18 04 80 00 2b 00 00 00 05", hexOf(partOf(raw.h(), kMeta)));

  /* a block of another layout may hold maps never read: it goes out as it came */
  const Bytes other = hexBytes("01 00 00 00 0F 2F 00 00 00 0F 19 00 05 0A 00 2B 00 00 00 05");
  // The byte array here is 19 00 05, with two length bytes, so the type and flags sit one byte
  // later than in the writer's own layout. The reply flag set on the message does not reach the
  // block: it stays 00, and the bytes go out unchanged.
  OwnedMsg odd;
  receiveBlock(odd.h(), other);
  korClient_msg_setAsReplyMsg(odd.h(), 1);
  ASSERT_EQ(KORCLIENT_OK, writeMeta(odd.h()));
  EXPECT_EQ(hexOf(other), hexOf(partOf(odd.h(), kMeta)));
}

/* ---- the reader ---- */

/* A received block: map attachment, a reply, "h" -> {"mi": "a"}, "p" -> {"b": true}. */
const std::string kReceived = "01 00 00 00 30 2F 00 00 00 30 18 04 0A 80 2B 00 00 00 27 " + kHdrMi + " " + kPropsB;

/* Points part 8 at exactly the block's bytes (no block of the pool around them), so that the
 * address sanitizer sees every read beyond them. The bytes must outlive the message. */
void receiveExact(korClient_opaqueMsg_pt h, Bytes &block)
{
  // Sets the part's pointer directly to the caller's vector. Every test declares the vector before
  // its OwnedMsg, so the message is destroyed first and never refers to freed bytes. The read-only
  // mark is what makes later changes go to a copy.
  _korClient_msg_pt m = _korClient_msg_resolve(h);
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfoPtr(m, kMeta, block.data(), (uint32_t)block.size()));
  m->internalFlags |= _KORCLIENT_MSG_IFLAG_RO_BINARY_META;
}

// Returns false both when the message has no user property map and when the map has no such
// boolean field. The map is closed before the result is examined, so the reference is given back
// on the failing path too.
bool userPropBool(korClient_opaqueMsg_pt h, const char *name, korClient_bool_t *v)
{
  korClient_opaqueContainer_pt map = nullptr;
  if (korClient_msg_getUserPropertyMap(h, &map) != KORCLIENT_OK) return false;
  korClient_returnCode_t rc = korClient_container_getBoolean(map, v, name);
  korClient_container_closeMapStream(&map);
  return rc == KORCLIENT_OK;
}

TEST_F(MsgMeta, ReaderLocatesTheMapsOfAReceivedBlock)
{
  // The four-byte lengths in the second block are zero on purpose, because the reader goes by the
  // entries themselves. Its extra entry is "zz" with the integer 5.
  struct Case {
    const char *what;
    std::string block;
  } cases[] = {
    {"standard layout", kReceived},
    /* a byte array with two length bytes, and an entry before "h" that is skipped */
    {"other layout",
     "01 00 00 00 00 2F 00 00 00 00 19 00 05 0A 80 2B 00 00 00 00 1C 05 7A 7A 00 08 03 05 " + kHdrMi + " " + kPropsB},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes block = hexBytes(c.block);
    OwnedMsg msg;
    // Nothing is parsed yet at this point. The first accessor below makes the reader walk the
    // block, and the record fields and flags checked afterwards are results of that walk.
    receiveExact(msg.h(), block);
    const char *mi = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_getApplicationMessageId(msg.h(), &mi));
    EXPECT_STREQ("a", mi);
    EXPECT_TRUE(korClient_msg_isReplyMsg(msg.h()));
    EXPECT_EQ(0x0A, msg.rec()->binAttachmentType);
    korClient_bool_t b = 0;
    ASSERT_TRUE(userPropBool(msg.h(), "b", &b));
    EXPECT_EQ(1, b);
    /* the located parts share the received bytes and are copied before a change */
    const uint32_t ro = _KORCLIENT_MSG_IFLAG_RO_HDR_MAP | _KORCLIENT_MSG_IFLAG_RO_USER_PROPS;
    // Both marks must be set and the local mark must not be: the maps lie inside the received
    // bytes, and a header map marked as local would be changed in place.
    EXPECT_EQ(ro, msg.rec()->internalFlags & ro);
    EXPECT_EQ(0u, msg.rec()->internalFlags & _KORCLIENT_MSG_IFLAG_HDRMAP_LOCAL);
  }
}

/* The attachment type and the flags are the byte array's first and second value bytes, whatever
 * the width of its length: a shorter value leaves them unset, and the byte after the array (the
 * map header's type, which the reader does not look at) is never taken for either. */
TEST_F(MsgMeta, ReaderTakesAttachmentTypeAndFlagsFromTheByteArrayAlone)
{
  // The low bits of the type byte give the width of the length: 18 has one length byte, 19 two and
  // 1A three. The length counts this header, so 19 00 05 leaves 5 - 3 = 2 value bytes, 19 00 04
  // leaves one, and 19 00 03 none, where the type falls back to raw.
  struct Case {
    const char *array;
    int type;
    bool reply;
  } cases[] = {
    {"18 04 0A 80", 0x0A, true},
    {"19 00 05 0A 80", 0x0A, true},
    {"1A 00 00 06 0A 00", 0x0A, false},
    {"19 00 04 0A", 0x0A, false},
    {"19 00 03", _KORCLIENT_BINATTACH_RAW, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.array);
    // AB stands where the map header's type would be. It has the 0x80 bit set, so reading one byte
    // too far would turn the one-value case into a reply, and the empty case would get the type
    // 0xAB.
    Bytes block = hexBytes(std::string("01 00 00 00 00 2F 00 00 00 00 ") + c.array + " AB 00 00 00 00 " + kHdrMi);
    OwnedMsg msg;
    receiveExact(msg.h(), block);
    const char *mi = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_getApplicationMessageId(msg.h(), &mi));
    EXPECT_STREQ("a", mi);
    EXPECT_EQ(c.type, msg.rec()->binAttachmentType);
    EXPECT_EQ(c.reply, korClient_msg_isReplyMsg(msg.h()) != 0);
  }
}

// There are two outcomes. When the fixed part is not recognised, the block is dropped and the
// message counts as one without a block, with no error stored. When the fixed part is sound but an
// entry after it is not, the error is stored and the block stays in place.
TEST_F(MsgMeta, ReaderRefusesMalformedBlocks)
{
  // Cases built on this head get past the fixed part, so what fails is the entry that follows. The
  // numbers in the length errors include the 4 bytes of the entry's name: 4 + 3 = 7, 4 + 0x100 =
  // 260 and 4 + 0x40 = 68. For the cut header it is the 6 bytes that are left.
  const std::string head = kHead + " ";
  struct Case {
    const char *what;
    std::string block;
    korClient_returnCode_t rc; /* of korClient_msg_getApplicationMessageId */
    const char *error;         /* the text stored, "" for none */
    bool dropped;              /* part 8 emptied as not recognised */
  } cases[] = {
    {"block kind byte 1 not 0", "01 01 00 00 00 2F 00 00 00 00 18 04 80 00 2B 00 00 00 00 " + kHdrMi,
     KORCLIENT_NOT_FOUND, "", true},
    {"block kind not 1", "02 00 00 00 00 2F 00 00 00 00 18 04 80 00 2B 00 00 00 00 " + kHdrMi, KORCLIENT_NOT_FOUND, "",
     true},
    {"fixed part cut short", "01 00 00 00 00 2F 00 00 00 00 18", KORCLIENT_NOT_FOUND, "", true},
    {"byte array longer than the block", "01 00 00 00 00 2F 00 00 00 00 1B FF FF FF FF 0A 80 2B 00 00 00 00 " + kHdrMi,
     KORCLIENT_NOT_FOUND, "", true},
    {"byte array shorter than its own header", "01 00 00 00 00 2F 00 00 00 00 1B 00 00 00 03 0A 80 2B 00 00 00 00",
     KORCLIENT_NOT_FOUND, "", true},
    {"header map shorter than a map header", head + "1C 04 68 00 2B 00 00 00 03", KORCLIENT_FAIL,
     "Bad Length '7' in korvane header map", false},
    {"header map beyond the block", head + "1C 04 68 00 2B 00 00 01 00 1C 05 6D 69 00", KORCLIENT_FAIL,
     "Bad Length '260' in korvane header map", false},
    {"header map header cut", head + "1C 04 68 00 2B 00", KORCLIENT_FAIL, "Bad Length '6' in korvane header map",
     false},
    {"user property map beyond the block", head + kHdrMi + " 1C 04 70 00 2B 00 00 00 40", KORCLIENT_FAIL,
     "Bad Length '68' in user property map", false},
    {"entry name not a string", head + "08 03 01", KORCLIENT_FAIL,
     "Invalid type (8) in TLV string in structured data container", false},
    {"entry name beyond the block", head + "1C 09 6D 69 00", KORCLIENT_FAIL, "Bad Length in structured data TLV",
     false},
    {"entry value malformed", head + "1C 05 7A 7A 00 08 05 00 00 00", KORCLIENT_FAIL,
     "Bad length in structured data TLV", false},
    {"entry without value", head + "1C 05 7A 7A 00", KORCLIENT_FAIL, "Bad length in structured data TLV", false},
    {"header map is a stream", head + "1C 04 68 00 2F 00 00 00 05", KORCLIENT_NOT_FOUND,
     "Binary Message Header in invalid format type = (15)", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes block = hexBytes(c.block);
    const Bytes original = block;
    OwnedMsg msg;
    receiveExact(msg.h(), block);
    // Needed for the cases that expect no error text: an error left by the case before would
    // otherwise be read as this one's.
    korClient_resetLastErrorInfo();
    const char *mi = nullptr;
    EXPECT_EQ(c.rc, korClient_msg_getApplicationMessageId(msg.h(), &mi));
    EXPECT_EQ(std::string(c.error), lastErrorText());
    // Compared in both directions: a dropped block must have size 0, and a block refused for a bad
    // entry must still be there.
    EXPECT_EQ(c.dropped, msg.rec()->bufInfo_a[kMeta].bufSize == 0);
    EXPECT_EQ(original, block); /* the received bytes are never written */
    if (c.dropped) {
      /* treated as a message without block: a header setter starts a header map of its own */
      ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(msg.h(), "s"));
      // The local mark shows that the map is the message's own, and not one looked for in the
      // block that was refused.
      EXPECT_NE(0u, msg.rec()->internalFlags & _KORCLIENT_MSG_IFLAG_HDRMAP_LOCAL);
    }
  }
}

// Cuts the 53-byte block at every length from 0 to 53 and runs the reader, the dump and the writer
// on each piece. The vector holds exactly n bytes, so under the address sanitizer a read past the
// cut stops the test even if the result looks right.
TEST_F(MsgMeta, ReaderNeverReadsBeyondATruncatedBlock)
{
  const Bytes whole = hexBytes(kReceived);
  for (size_t n = 0; n <= whole.size(); n++) {
    SCOPED_TRACE(n);
    Bytes block(whole.begin(), whole.begin() + (long)n);
    OwnedMsg msg;
    receiveExact(msg.h(), block);
    const char *s = nullptr;
    korClient_returnCode_t rc = korClient_msg_getApplicationMessageId(msg.h(), &s);
    EXPECT_TRUE(rc == KORCLIENT_OK || rc == KORCLIENT_NOT_FOUND || rc == KORCLIENT_FAIL);
    /* whole, or cut right after the header map: a block without user properties */
    EXPECT_EQ(n == whole.size() || n == 19 + 18, rc == KORCLIENT_OK);
    korClient_opaqueContainer_pt map = nullptr;
    // Only the absence of stray reads matters here, so the result is not checked. An opened map is
    // still closed to give its reference back.
    if (korClient_msg_getUserPropertyMap(msg.h(), &map) == KORCLIENT_OK) korClient_container_closeMapStream(&map);
    char text[512];
    EXPECT_EQ(KORCLIENT_OK, korClient_msg_dump(msg.h(), text, sizeof(text)));
    // A block that was refused or dropped must not keep the message from being sent.
    EXPECT_EQ(KORCLIENT_OK, writeMeta(msg.h()));
  }
}

// Changes both maps of a received message, by delete, set and add, and checks that the caller's
// bytes stay the same both before and after the writer has run.
TEST_F(MsgMeta, ChangesToAReceivedHeaderMapCopyIt)
{
  Bytes block = hexBytes(kReceived);
  const Bytes original = block;
  OwnedMsg msg;
  receiveExact(msg.h(), block);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_deleteApplicationMessageId(msg.h()));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(msg.h(), "s"));
  korClient_opaqueContainer_pt map = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserPropertyMap(msg.h(), &map));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(map, 5, "c"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
  EXPECT_EQ(original, block);
  const char *mi = nullptr;
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getApplicationMessageId(msg.h(), &mi));

  // The new maps take 18 bytes for "h" (14 + 4) and 23 for "p" (5 + 7 + 7 + 4), so the lengths
  // become 14 + 41 = 0x37 and 5 + 41 = 0x2E. The type 0A and the reply flag 80 are carried over
  // from the received block.
  ASSERT_EQ(KORCLIENT_OK, writeMeta(msg.h()));
  EXPECT_EQ(hexOf(hexBytes("01 00 00 00 37 2F 00 00 00 37 18 04 0A 80 2B 00 00 00 2E "
                           "1C 04 68 00 2B 00 00 00 0E 1C 05 73 69 00 1C 04 73 00 "
                           "1C 04 70 00 2B 00 00 00 13 1C 04 62 00 04 03 01 1C 04 63 00 08 03 05")),
            hexOf(metaElement(msg.h())));
  EXPECT_EQ(original, block);
}

// The new map is created before any accessor has read the block, so the header map has to be
// located on the way or it would be lost when the block is written anew. The old field "b" goes
// and "c" takes its place; both entries take 16 bytes, which is why the lengths stay at 0x30 and
// 0x27.
TEST_F(MsgMeta, NewUserPropertiesKeepAReceivedHeaderMap)
{
  Bytes block = hexBytes(kReceived);
  OwnedMsg msg;
  receiveExact(msg.h(), block);
  korClient_opaqueContainer_pt map = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createUserPropertyMap(msg.h(), &map, 64));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(map, 5, "c"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
  ASSERT_EQ(KORCLIENT_OK, writeMeta(msg.h()));
  EXPECT_EQ(hexOf(hexBytes("01 00 00 00 30 2F 00 00 00 30 18 04 0A 80 2B 00 00 00 27 " + kHdrMi +
                           " 1C 04 70 00 2B 00 00 00 0C 1C 04 63 00 08 03 05")),
            hexOf(metaElement(msg.h())));
}

TEST_F(MsgMeta, ReceivedEntriesOfTheWrongTypeAreRefused)
{
  /* "mi" as an integer, "ts" as a string, "si" twice */
  Bytes block = hexBytes(kHead + " 1C 04 68 00 2B 00 00 00 28 1C 05 6D 69 00 08 03 01 1C 05 74 73 00 1C 04 61 00"
                                 " 1C 05 73 69 00 1C 04 78 00 1C 05 73 69 00 1C 04 79 00");
  // The map's length adds up to 5 + 8 + 9 + 9 + 9 = 40 = 0x28, so the block itself is well formed
  // and only the values are wrong. That is why the failure comes from the accessor of the field
  // and names it, and why "si" can still be read.
  OwnedMsg msg;
  receiveExact(msg.h(), block);
  const char *s = nullptr;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getApplicationMessageId(msg.h(), &s));
  EXPECT_EQ("Invalid Message Id field in korvane header map", lastErrorText());
  EXPECT_EQ(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, lastSubCode());
  korClient_int64_t ts = 0;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getSenderTimestamp(msg.h(), &ts));
  EXPECT_EQ("Invalid Sender Timestamp field in korvane header map", lastErrorText());
  /* the first "si" is read; a set replaces both */
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getSenderId(msg.h(), &s));
  EXPECT_STREQ("x", s);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(msg.h(), "z"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getSenderId(msg.h(), &s));
  EXPECT_STREQ("z", s);
  ASSERT_EQ(KORCLIENT_OK, writeMeta(msg.h()));
  // Searched in the written bytes, since reading "si" back finds one entry and would not show a
  // second one left behind it.
  const std::string hdr = hexOf(partOf(msg.h(), kHdr));
  EXPECT_EQ(hdr.find("73 69 00 1c 04 78"), std::string::npos);
  EXPECT_EQ(hdr.find("73 69 00 1c 04 79"), std::string::npos);
}

/* ---- accessors ---- */

TEST_F(MsgMeta, AbsentFieldsAreNotFoundWithoutAnError)
{
  OwnedMsg msg;
  korClient_resetLastErrorInfo();
  const char *s = nullptr;
  korClient_int64_t v = -1;
  korClient_destination_t d;
  // The lambdas refer to the locals by reference, so the same list can be run again after the
  // message has changed: first without a header map, then with one whose last entry was deleted.
  const std::vector<std::pair<const char *, std::function<korClient_returnCode_t()>>> gets = {
    {"mi", [&] { return korClient_msg_getApplicationMessageId(msg.h(), &s); }},
    {"ci", [&] { return korClient_msg_getCorrelationId(msg.h(), &s); }},
    {"si", [&] { return korClient_msg_getSenderId(msg.h(), &s); }},
    {"mt", [&] { return korClient_msg_getApplicationMsgType(msg.h(), &s); }},
    {"ts", [&] { return korClient_msg_getSenderTimestamp(msg.h(), &v); }},
    {"sn", [&] { return korClient_msg_getSequenceNumber(msg.h(), &v); }},
    {"rt", [&] { return korClient_msg_getReplyTo(msg.h(), &d, sizeof(d)); }},
    {"ct", [&] { return korClient_msg_getHttpContentType(msg.h(), &s); }},
    {"ce", [&] { return korClient_msg_getHttpContentEncoding(msg.h(), &s); }},
  };
  for (const auto &g : gets) {
    SCOPED_TRACE(g.first);
    EXPECT_EQ(KORCLIENT_NOT_FOUND, g.second());
  }
  /* a header map created empty behaves the same */
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(msg.h(), "x"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_deleteSenderId(msg.h()));
  for (const auto &g : gets) {
    SCOPED_TRACE(g.first);
    EXPECT_EQ(KORCLIENT_NOT_FOUND, g.second());
  }
  // The error info was reset once at the start, so this covers both rounds: an absent field is a
  // normal answer and must not leave an error for the application.
  EXPECT_EQ(KORCLIENT_SUBCODE_OK, lastSubCode());

  // A message that was never given a header map. Deleting from it succeeds, and so does clearing
  // the expiration, which reads back as 0 where the other fields report not found.
  OwnedMsg none;
  const std::vector<std::function<korClient_returnCode_t(korClient_opaqueMsg_pt)>> deletes = {
    korClient_msg_deleteApplicationMessageId,
    korClient_msg_deleteCorrelationId,
    korClient_msg_deleteSenderId,
    korClient_msg_deleteApplicationMsgType,
    korClient_msg_deleteSequenceNumber,
    korClient_msg_deleteSenderTimestamp,
    korClient_msg_deleteReplyTo,
    korClient_msg_deleteHttpContentType,
    korClient_msg_deleteHttpContentEncoding,
  };
  for (const auto &del : deletes) EXPECT_EQ(KORCLIENT_OK, del(none.h()));
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_setExpiration(none.h(), 0));
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_getExpiration(none.h(), &v));
  EXPECT_EQ(0, v);
  EXPECT_EQ(0u, none.rec()->bufInfo_a[kHdr].bufSize); /* nothing was created */
}

TEST_F(MsgMeta, ValuesReadBackAndMarksFollowTheSetters)
{
  OwnedMsg msg;
  _korClient_msg_pt m = msg.rec();
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderTimestamp(msg.h(), -5));
  // The setter takes an unsigned and the getter a signed 64-bit value. With the top bit set the
  // number reads back negative, but with the same bits, as the cast in the check below says.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSequenceNumber(msg.h(), 0x8000000000000001ull));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setHttpContentEncoding(msg.h(), "deflate"));
  korClient_destination_t q = {KORCLIENT_QUEUE_DESTINATION, "q1"};
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setReplyTo(msg.h(), &q, sizeof(q)));
  const uint32_t marks = _KORCLIENT_MSG_IFLAG_SENDER_TS | _KORCLIENT_MSG_IFLAG_SEQ_NUM |
                         _KORCLIENT_MSG_IFLAG_HTTP_CONTENT_ENCODING | _KORCLIENT_MSG_IFLAG_REPLY_TO |
                         _KORCLIENT_MSG_IFLAG_HDRMAP_LOCAL;
  EXPECT_EQ(marks, m->internalFlags & marks);
  korClient_int64_t v = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getSenderTimestamp(msg.h(), &v));
  EXPECT_EQ(-5, v);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getSequenceNumber(msg.h(), &v));
  EXPECT_EQ((korClient_int64_t)0x8000000000000001ull, v);
  const char *s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getHttpContentEncoding(msg.h(), &s));
  EXPECT_STREQ("deflate", s);
  korClient_destination_t d;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getReplyTo(msg.h(), &d, sizeof(d)));
  EXPECT_EQ(KORCLIENT_QUEUE_DESTINATION, d.destType);
  EXPECT_STREQ("q1", d.dest);

  /* generated marks go with the delete too */
  m->internalFlags |= _KORCLIENT_MSG_IFLAG_GEN_SENDER_TS;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_deleteSenderTimestamp(msg.h()));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_deleteHttpContentEncoding(msg.h()));
  EXPECT_EQ(0u, m->internalFlags & (_KORCLIENT_MSG_IFLAG_SENDER_TS | _KORCLIENT_MSG_IFLAG_GEN_SENDER_TS |
                                    _KORCLIENT_MSG_IFLAG_HTTP_CONTENT_ENCODING));
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getSenderTimestamp(msg.h(), &v));

  /* expiration: kept in the record, written to the map only at send, read back from there */
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setExpiration(msg.h(), 1234));
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setMessageExpiration(m));
  EXPECT_NE(0u, m->internalFlags & _KORCLIENT_MSG_IFLAG_EXPIRATION);
  // With the record at 0 the getter has to look in the header map, and 1234 can only have come
  // from there.
  m->expirationTime = 0; /* as on a received message */
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getExpiration(msg.h(), &v));
  EXPECT_EQ(1234, v);
  // Has to remove the map entry as well as the record's value: since the getter falls back to the
  // map, a leftover entry would bring 1234 back.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setExpiration(msg.h(), 0));
  EXPECT_EQ(0u, m->internalFlags & _KORCLIENT_MSG_IFLAG_EXPIRATION);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getExpiration(msg.h(), &v));
  EXPECT_EQ(0, v);
}

// Each bad value must be refused without losing the entry already there, although a set replaces
// the old entry.
TEST_F(MsgMeta, AFailedSetKeepsTheOldValue)
{
  OwnedMsg msg;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setApplicationMessageId(msg.h(), "old"));
  korClient_destination_t t = {KORCLIENT_TOPIC_DESTINATION, "t"};
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setReplyTo(msg.h(), &t, sizeof(t)));

  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setApplicationMessageId(msg.h(), nullptr));
  EXPECT_EQ("Null value pointer in korClient_container_addString", lastErrorText());
  // One character too many: 250 characters and the terminating zero make 251 bytes, over the limit
  // of 250 named in the error text. The longest name that fits has 249 characters.
  const std::string tooLong(250, 'n');
  korClient_destination_t bad[] = {
    {KORCLIENT_TOPIC_DESTINATION, tooLong.c_str()},
    {(korClient_destinationType_t)7, "x"},
    {KORCLIENT_QUEUE_DESTINATION, nullptr},
  };
  const char *texts[] = {"Attempt to add destination field in excess of 250 bytes",
                         "Bad destType value of 7 in korClient_container_addDestination",
                         "Null dest pointer in korClient_container_addDestination"};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setReplyTo(msg.h(), &bad[i], sizeof(bad[i])));
    EXPECT_EQ(texts[i], lastErrorText());
  }
  const char *s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getApplicationMessageId(msg.h(), &s));
  EXPECT_STREQ("old", s);
  korClient_destination_t d;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getReplyTo(msg.h(), &d, sizeof(d)));
  EXPECT_STREQ("t", d.dest);
}

TEST_F(MsgMeta, ArgumentsAreCheckedWithTheirTexts)
{
  OwnedMsg msg;
  // The handle of a message already freed. The accessors must recognise it as such instead of
  // using the memory behind it.
  const korClient_opaqueMsg_pt stale = staleMsgHandle();
  char staleText[32];
  // The error texts contain the handle as %p prints it, so the expected part is made with the same
  // format. The "(nil)" in the texts below is how glibc prints a null pointer.
  snprintf(staleText, sizeof(staleText), "%p", stale);
  const std::string p = staleText;
  korClient_destination_t d = {KORCLIENT_TOPIC_DESTINATION, "t"};
  korClient_opaqueContainer_pt c = nullptr;
  korClient_int64_t v = 0;
  const char *s = nullptr;
  // The texts are compared in full, including the function names in them. Some of those differ
  // from the function called: the HTTP getters report the shared helper's name, and the timestamp
  // getter spells its own with a capital S. An application may match on these texts, so a renamed
  // function must keep them.
  struct Case {
    std::function<korClient_returnCode_t()> call;
    korClient_subCode_t subCode;
    std::string text;
  } cases[] = {
    {[&] { return korClient_msg_getSenderId(stale, &s); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Bad msg_p pointer '" + p + "' in korClient_msg_getSenderId"},
    {[&] { return korClient_msg_setSenderId(stale, "x"); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null msg_p pointer '" + p + "' in korClient_msg_setSenderId"},
    {[&] { return korClient_msg_getSenderTimestamp(stale, &v); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Bad msg_p pointer '" + p + "' in korClient_msg_getSenderTimeStamp"},
    {[&] { return korClient_msg_getSenderTimestamp(msg.h(), nullptr); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null timestamp_p pointer in korClient_msg_getSenderTimeStamp"},
    {[&] { return korClient_msg_getApplicationMessageId(msg.h(), nullptr); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null messageId_p pointer in korClient_msg_getApplicationMessageId"},
    {[&] { return korClient_msg_getSequenceNumber(msg.h(), nullptr); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null seqNum_p pointer in korClient_msg_getSequenceNumber"},
    {[&] { return korClient_msg_getReplyTo(msg.h(), &d, 4); }, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "Unsupported destination structure size (received 4, expected " + std::to_string(sizeof(d)) +
       ") in korClient_msg_getReplyTo"},
    {[&] { return korClient_msg_setReplyTo(msg.h(), nullptr, sizeof(d)); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null korClient_destination_t pointer in korClient_msg_setReplyTo"},
    {[&] { return korClient_msg_setExpiration(msg.h(), -1); }, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "Invalid time to live value in korClient_msg_setExpiration"},
    {[&] { return korClient_msg_getHttpContentType(stale, &s); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Bad msg_p pointer '" + p + "' in _korClient_msgHeaderMap_getString"},
    {[&] { return korClient_msg_getHttpContentType(msg.h(), nullptr); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null string pointer in _korClient_msgHeaderMap_getString"},
    {[&] { return korClient_msg_setHttpContentEncoding(msg.h(), nullptr); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null string pointer in _korClient_msgHeaderMap_setString"},
    {[&] { return korClient_msg_deleteHttpContentType(stale); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Bad msg_p pointer '" + p + "' in korClient_msgHeaderMap_deleteString"},
    {[&] { return korClient_msg_getUserPropertyMap(msg.h(), nullptr); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null map_p pointer in korClient_msg_getUserPropertyMap"},
    {[&] { return korClient_msg_createBinaryAttachmentStream(msg.h(), nullptr, 10); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null stream_p pointer in korClient_msg_createBinaryAttachmentStream"},
    {[&] { return korClient_msg_setUserPropertyMap(msg.h(), nullptr); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Bad map pointer '(nil)' in korClient_msg_setUserPropertyMap"},
    {[&] { return korClient_msg_setReplyToSuffix(msg.h(), nullptr, "x"); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Bad session pointer '(nil)' in korClient_msg_setReplyToSuffix"},
    {[&] { return korClient_msg_getBinaryAttachmentMap(msg.h(), &c); }, KORCLIENT_SUBCODE_NO_STRUCTURED_DATA,
     "No structured data at bufInfoIndex = 0 in _korClient_msg_getField"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    korClient_resetLastErrorInfo();
    korClient_returnCode_t rc = k.call();
    // Only success is excluded, as the cases do not all fail with the same code. The subcode and
    // the text are what tell them apart.
    EXPECT_NE(KORCLIENT_OK, rc);
    EXPECT_EQ(k.subCode, lastSubCode());
    EXPECT_EQ(k.text, lastErrorText());
  }
}

// Three messages share the bytes of one write. Two are then changed, each in its own way, and the
// third shows whether a change went through to the shared bytes.
TEST_F(MsgMeta, ADuplicateKeepsItsHeaderMapWhenTheOtherChanges)
{
  OwnedMsg msg;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setApplicationMessageId(msg.h(), "a"));
  userPropB(msg.h());
  ASSERT_EQ(KORCLIENT_OK, writeMeta(msg.h())); /* finalised, as after a send */
  OwnedMsg dup;
  ASSERT_EQ(KORCLIENT_OK, dupInto(dup, msg.h()));
  OwnedMsg keep; /* a third one that shares the same bytes and is never changed */
  ASSERT_EQ(KORCLIENT_OK, dupInto(keep, msg.h()));
  // A copy of the bytes taken before the changes; it is compared with the worked-out vector and
  // with the untouched third message at the end.
  const Bytes before = metaElement(msg.h());

  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setApplicationMessageId(dup.h(), "bb"));
  // Delete and set on the original: its maps may be in place from its own write, but the bytes are
  // now shared, so it has to copy them just as the duplicate does.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_deleteApplicationMessageId(msg.h()));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setApplicationMessageId(msg.h(), "c"));
  korClient_opaqueContainer_pt map = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserPropertyMap(dup.h(), &map));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(map, 1, "z"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
  ASSERT_EQ(KORCLIENT_OK, writeMeta(dup.h()));

  const char *s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getApplicationMessageId(dup.h(), &s));
  EXPECT_STREQ("bb", s);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getApplicationMessageId(msg.h(), &s));
  EXPECT_STREQ("c", s);
  korClient_bool_t z = 0;
  EXPECT_FALSE(userPropBool(msg.h(), "z", &z)); /* only the duplicate got it */
  /* the bytes they shared are as they were */
  EXPECT_EQ(hexOf(cat({hexBytes("01 00 00 00 30 2F 00 00 00 30 18 04 80 00 2B 00 00 00 27"), hexBytes(kHdrMi),
                       hexBytes(kPropsB)})),
            hexOf(before));
  EXPECT_EQ(hexOf(before), hexOf(metaElement(keep.h())));
}

// Follows the handle of a message's user property map: opened twice, closed once, replaced while
// still open, and set from maps that belong to the caller or to the message itself.
TEST_F(MsgMeta, UserPropertyMapHandlesCountReferences)
{
  OwnedMsg msg;
  userPropB(msg.h());
  korClient_opaqueContainer_pt a = nullptr, b = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserPropertyMap(msg.h(), &a));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserPropertyMap(msg.h(), &b));
  EXPECT_EQ(a, b);
  // Both calls give the same handle and each adds a reference, so each needs a close of its own.
  // After the close of b below, the handle held from a is still open with one reference.
  EXPECT_EQ(2, _korClient_container_resolve(a)->refCount);
  korClient_opaqueContainer_pt held = a;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&b));

  /* a new map replaces the old one: its handle is stale */
  korClient_opaqueContainer_pt fresh = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createUserPropertyMap(msg.h(), &fresh, 10));
  // The open reference does not keep the old map alive: after the replacement the handle no longer
  // resolves, so the add fails instead of writing into the new map.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_addInt8(held, 1, "x"));
  korClient_bool_t v = 0;
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_getBoolean(fresh, &v, "b"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&fresh));

  /* setting copies the caller's map, which stays the caller's; the message's own map is kept */
  char mem[64];
  korClient_opaqueContainer_pt own = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&own, mem, sizeof(mem)));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(own, 5, "c"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserPropertyMap(msg.h(), own));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(own, 6, "d")); /* after the copy: not in the message */
  ASSERT_EQ(KORCLIENT_OK, writeMeta(msg.h()));
  // 5 + 4 + 3 = 12 = 0x0C: the map holds only "c". The "d" added to the caller's map after the set
  // would have made it 19 bytes.
  EXPECT_EQ("1c 04 70 00 2b 00 00 00 0c 1c 04 63 00 08 03 05", hexOf(partOf(msg.h(), kProps)));
  korClient_opaqueContainer_pt mine = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserPropertyMap(msg.h(), &mine));
  // Source and destination are the same map here, so replacing the old map before copying from it
  // would lose the fields.
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_setUserPropertyMap(msg.h(), mine));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&mine));

  char smem[16];
  korClient_opaqueContainer_pt stream = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&stream, smem, sizeof(smem)));
  // A stream has no field names, so it cannot serve as a user property map and is refused. The
  // caller still has to close it.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setUserPropertyMap(msg.h(), stream));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&stream));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&own));
}

// An attachment holds a map or a stream, and the getter of the other kind reports not found, both
// while the container is open and after it was closed and has to be recognised from its bytes.
TEST_F(MsgMeta, AttachmentContainersOfOneKind)
{
  OwnedMsg msg;
  korClient_opaqueContainer_pt s = nullptr, m = nullptr, again = nullptr;
  // Created with size 0, yet the add below succeeds, so the size is no upper limit. The type 11 is
  // 0x0B, next to the 0x0A of a map.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createBinaryAttachmentStream(msg.h(), &s, 0));
  EXPECT_EQ(11, msg.rec()->binAttachmentType);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(s, 1, nullptr));
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getBinaryAttachmentMap(msg.h(), &m));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentStream(msg.h(), &again));
  EXPECT_EQ(s, again);
  korClient_container_closeMapStream(&again);
  korClient_container_closeMapStream(&s);
  /* closed: opened again over the part, of the kind it holds */
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getBinaryAttachmentMap(msg.h(), &m));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentStream(msg.h(), &s));
  korClient_int8_t v = 0;
  // The container opened again reads from its first field, so the 1 added before the close comes
  // back. Fields of a stream are read in order, without a name.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getInt8(s, &v, nullptr));
  EXPECT_EQ(1, v);
  korClient_container_closeMapStream(&s);
}

// The reply-to topic is the session's prefix followed by the suffix. A name that gets too long is
// cut to what a destination field takes, where korClient_msg_setReplyTo refuses such a name.
TEST_F(MsgMeta, ReplyToSuffixFollowsTheSessionsPrefix)
{
  // Not a connected session: a zeroed record with only the prefix filled in, registered to get a
  // handle of the session type. Static storage keeps it valid for as long as the handle exists.
  static _korClient_session_t session;
  memset(static_cast<void *>(&session), 0, sizeof(session));
  snprintf(session.p2pReplyTopic, sizeof(session.p2pReplyTopic), "%s", "#P2P/v:r1/_");
  korClient_opaqueSession_pt sh = _korClient_safePtr_alloc(&session, _SESSION_PTR_TYPE);
  ASSERT_NE(nullptr, sh);
  const std::string longSuffix(300, 's');
  struct Case {
    const char *suffix;
    std::string topic;
  } cases[] = {
    {"x", "#P2P/v:r1/_x"},
    {"", "#P2P/v:r1/_"},
    {longSuffix.c_str(), "#P2P/v:r1/_" + std::string(249 - 11, 's')}, /* the longest name a field takes */
  };
  // One message takes the suffixes in turn, so each call also replaces the reply-to of the one
  // before, down from 249 characters or up to them.
  OwnedMsg msg;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.topic.size());
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setReplyToSuffix(msg.h(), sh, c.suffix));
    korClient_destination_t d;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_getReplyTo(msg.h(), &d, sizeof(d)));
    EXPECT_EQ(KORCLIENT_TOPIC_DESTINATION, d.destType);
    EXPECT_EQ(c.topic, d.dest);
  }
  // A null suffix is an error, unlike the empty one above, which gives the bare prefix.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setReplyToSuffix(msg.h(), sh, nullptr));
  EXPECT_EQ("Null suffix pointer in korClient_msg_setReplyToSuffix", lastErrorText());
  // The handle was allocated by the test, so the test frees it; the record behind it is static and
  // is not freed.
  _korClient_safePtr_free(sh);
}

} /* namespace */
