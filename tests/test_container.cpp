/*
 * Maps and streams as containers: over caller memory, over received bytes and over message
 * parts; reading, finding and iterating; finalising and closing; nested writing; growth of
 * message parts while sub-containers are open; field deletion; copy on modify. Expected bytes
 * are worked out by hand from the encoding rules.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "_korClientContainer.h"
#include "msg_test_util.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Each test gets a fresh fixture, so lib_ is constructed before SetUp and destroyed after the test
// body. The ASSERT in SetUp stops a test whose library start failed, so no body runs against a
// library that is not ready.
class Container : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  LibraryScope lib_;
};

// Turns the public handle into its internal record, for tests that check write pointers, offsets
// or the copyOnModify mark. Adds can move the pointers inside the record, so tests read them again
// after each change.
_korClient_container_pt rec(korClient_opaqueContainer_pt h)
{
  return _korClient_container_resolve(h);
}

Bytes encodingOf(korClient_opaqueContainer_pt c)
{
  // korClient_container_getContainerPtr does more than read: it writes the length bytes into the
  // header and gives unused room back to the parent. Calling this helper therefore finalises the
  // container. The bytes are copied out, so a result taken before a change can still be compared
  // after it.
  void *p = nullptr;
  korClient_uint32_t size = 0;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getContainerPtr(c, &p, &size));
  return p == nullptr ? Bytes() : Bytes((uint8_t *)p, (uint8_t *)p + size);
}

Bytes partBytes(const OwnedMsg &m, uint32_t part)
{
  // Reads the part's raw buffer without finalising anything, so a container in the part must be
  // closed first for its length bytes to be present. An empty part returns before buf_p is used.
  const korClient_bufInfo_t &b = m.rec()->bufInfo_a[part];
  return b.bufSize == 0 ? Bytes() : Bytes((uint8_t *)b.buf_p, (uint8_t *)b.buf_p + b.bufSize);
}

/* An empty container in a message part, kept as the message's open container of that part. */
korClient_opaqueContainer_pt createInPart(OwnedMsg &m, uint32_t part, uint32_t size,
                                          korClient_containerType_t kind = KORCLIENT_CONTAINER_MAP)
{
  // The internal create call fills in only the local c, so the helper stores it in the message
  // field that belongs to the part. Closing the container through its handle clears that field
  // again, which the tests check with binaryAttachContainer_p and userPropertyMap_p.
  _korClient_container_pt c = nullptr;
  EXPECT_EQ(KORCLIENT_OK, _korClient_msg_createContainer(m.rec(), (korClient_bufInfo_index_t)part, &c, size, kind));
  if (c == nullptr) return nullptr;
  if (part == KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART) m.rec()->binaryAttachContainer_p = c;
  if (part == KORCLIENT_BUFINFO_USER_PROPERTY_PART) m.rec()->userPropertyMap_p = c;
  if (part == _KORCLIENT_BUFINFO_HDR_MAP_PART) m.rec()->hdrMap_p = c;
  return c->opaqueContainer_p;
}

/* Opens what a message part holds. */
korClient_opaqueContainer_pt openPart(OwnedMsg &m, uint32_t part)
{
  // The returned handle may be a map or a stream, because value.map is used for either kind. The
  // caller owns the open container and, before changing it, stores its record in the message by
  // hand.
  korClient_field_t f;
  EXPECT_EQ(KORCLIENT_OK, _korClient_msg_getField(m.rec(), (korClient_bufInfo_index_t)part, &f, sizeof f));
  return f.value.map;
}

/* The names of a map's fields, read from its start with getNextField. */
std::vector<std::string> namesOf(korClient_opaqueContainer_pt m)
{
  std::vector<std::string> names;
  // The rewind makes the result independent of earlier reads, but the read position is left at the
  // end of the map. A caller that cares about the position must set it again afterwards.
  korClient_container_rewind(m);
  korClient_field_t f;
  const char *name = nullptr;
  korClient_returnCode_t rc;
  while ((rc = korClient_container_getNextField(m, &f, sizeof f, &name)) == KORCLIENT_OK) {
    names.push_back(name != nullptr ? name : "<none>");
    // Reading a map or stream field opens it and counts one more use of its handle, so that use is
    // given back here. A handle the test already holds on the same sub-container stays valid,
    // because only this one use is released.
    if (f.type == KORCLIENT_MAP || f.type == KORCLIENT_STREAM) korClient_container_closeMapStream(&f.value.map);
  }
  // The loop stops on any code other than OK. Requiring EOS tells a normal end from a malformed
  // field, which would give FAIL.
  EXPECT_EQ(KORCLIENT_EOS, rc);
  return names;
}

int8_t int8Of(korClient_opaqueContainer_pt m, const char *name)
{
  // The start value -99 is what a failed read returns, so it also shows up in the caller's
  // comparison. A find by name moves the map's read position onto the found field, which some
  // tests use on purpose.
  korClient_int8_t v = -99;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getInt8(m, &v, name)) << name;
  return v;
}

/* The map { "s": stream [ true ], "x": int8 5 }, worked out by hand. */
const Bytes kNested = {
  0x2B, 0x00, 0x00, 0x00, 0x18, // map, 24 bytes
  0x1C, 0x04, 's',  0x00,       // key "s"
  0x2F, 0x00, 0x00, 0x00, 0x08, // stream, 8 bytes
  0x04, 0x03, 0x01,             //   true
  0x1C, 0x04, 'x',  0x00,       // key "x"
  0x08, 0x03, 0x05,             // int8 5
};

/* ---- free-standing containers ---- */

TEST_F(Container, CallerMemoryNeverGrows)
{
  // The header takes 5 bytes and a null field named "a" takes 6: 4 for the key and 2 for the
  // value. After the first add 11 of 16 bytes are used, and the 5 that remain are one too few for
  // the second.
  char mem[16];
  korClient_opaqueContainer_pt m = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, sizeof mem));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addNull(m, "a"));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_addNull(m, "a"));
  EXPECT_EQ(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, lastSubCode());
  EXPECT_EQ("Unable to add more structured data to container memory", lastErrorText());
  const Bytes expected = {0x2B, 0x00, 0x00, 0x00, 0x0B, 0x1C, 0x04, 'a', 0x00, 0x00, 0x02};
  EXPECT_EQ(expected, encodingOf(m));
  // The refused add must leave the map as it was: the first "a" is still found, and the encoding
  // above still gives 11 bytes (0x0B).
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getNull(m, "a"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));
  EXPECT_EQ(nullptr, m);

  // Exactly six bytes left: one 32-bit integer fits a stream, a second does not.
  char mem11[11];
  korClient_opaqueContainer_pt s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&s, mem11, sizeof mem11));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_addInt32(s, 1, nullptr));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_addInt32(s, 2, nullptr));
  korClient_container_closeMapStream(&s);

  // Memory smaller than a header is refused, not overrun.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_createMap(&m, mem, 4));
  // The earlier close set m to null, and the refused create must not put a handle there.
  EXPECT_EQ(nullptr, m);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_createMap(&m, nullptr, 16));
  EXPECT_EQ("Null memory pointer in korClient_container_createContainer", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_createStream(nullptr, mem, 16));
  EXPECT_EQ("Null map_p pointer in korClient_container_createContainer", lastErrorText());
}

// In caller memory the length bytes in the header stay zero while fields are added, and closing
// alone does not fill them in. Only asking for the container's pointer does. Code that hands the
// memory on must make that call before the close.
TEST_F(Container, LengthBytesAreWrittenWhenFinalised)
{
  char mem[32];
  korClient_opaqueContainer_pt m = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, sizeof mem));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint8(m, 9, "k"));
  korClient_container_closeMapStream(&m);
  EXPECT_EQ(Bytes({0x2B, 0, 0, 0, 0}), Bytes(mem, mem + 5)); // closed without finalising

  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, sizeof mem));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint8(m, 9, "k"));
  size_t size = 0;
  // The size is already right before the header is finalised: 5 bytes of header, 4 of key and 3 of
  // value give 12. The later call must report the same number and return the caller's own memory,
  // not a copy.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getSize(m, &size));
  void *p = nullptr;
  korClient_uint32_t finalSize = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getContainerPtr(m, &p, &finalSize));
  EXPECT_EQ((void *)mem, p);
  EXPECT_EQ(12u, size);
  EXPECT_EQ(size, (size_t)finalSize);
  korClient_container_closeMapStream(&m);
  EXPECT_EQ(Bytes({0x2B, 0, 0, 0, 12, 0x1C, 0x04, 'k', 0, 0x0C, 0x03, 9}), Bytes(mem, mem + 12));
}

/* ---- nested writing ---- */

TEST_F(Container, NestedStreamInCallerMemory)
{
  // The memory is exactly as long as kNested: 5 for the map header, 4 for key "s", 8 for the
  // stream, 4 for key "x" and 3 for its value make 24. One byte lost anywhere would make the last
  // add fail.
  char mem[24];
  korClient_opaqueContainer_pt m = nullptr, s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, sizeof mem));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubStream(m, &s, "s"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(s, 1, nullptr));
  // While the child is open it owns all the room: its parent cannot add in caller memory.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_addInt8(m, 5, "x"));
  EXPECT_EQ(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, lastSubCode());
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&s));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 5, "x"));
  EXPECT_EQ(kNested, encodingOf(m));
  korClient_container_closeMapStream(&m);
}

// The same fields as in caller memory, but in a message part the parent may add while its child is
// open. The field goes behind the child's data, so the result must equal kNested byte for byte.
TEST_F(Container, ParentFieldAddedWhileChildOpenLandsAfterTheChild)
{
  OwnedMsg msg;
  korClient_opaqueContainer_pt m = createInPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, 16);
  korClient_opaqueContainer_pt s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubStream(m, &s, "s"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(s, 1, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 5, "x"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&s));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));
  EXPECT_EQ(nullptr, msg.rec()->binaryAttachContainer_p);
  // No test code asked for the container's pointer here, yet the length bytes are in place.
  // Closing the container of a message part finalises it and sets the part's size to the data, 24
  // bytes, unlike a close in caller memory.
  EXPECT_EQ(kNested, partBytes(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART));
  EXPECT_NE(0u, msg.rec()->internalFlags & _KORCLIENT_MSG_IFLAG_CHANGED);
}

TEST_F(Container, ParentWritesWhileAChildIsOpenKeepThePartSmall)
{
  // A child open for writing owns all the room: without giving back what it does not use, each
  // parent write after opening a child would quadruple the part.
  OwnedMsg msg;
  korClient_opaqueContainer_pt m = createInPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, 64);
  const uint32_t initial = msg.rec()->bufInfo_a[0].bufSize;
  for (int i = 0; i < 10; i++) {
    korClient_opaqueContainer_pt s = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubStream(m, &s, "s"));
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(s, 1, nullptr));
    // This add takes back the room the open stream does not use. The next line then lengthens the
    // stream although "x" already lies behind it, so the 7 bytes of "x" have to move up by 3.
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, (int8_t)i, "x"));
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(s, 0, nullptr));
    ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&s));
  }
  // One fourfold growth stays within this bound and a second would reach sixteen times the first
  // size. Ten rounds of open, parent write and close may therefore cause at most one such step.
  EXPECT_LE(msg.rec()->bufInfo_a[0].bufSize, 4 * initial);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));
  Bytes expected = {0x2B, 0x00, 0x00, 0x00, 0xE1}; // 5 + 10 * 22 bytes
  for (int i = 0; i < 10; i++) {
    // One round gives 22 bytes: 4 for key "s", 11 (0x0B) for a stream with two booleans of 3 bytes
    // each, 4 for key "x" and 3 for the value. Only the last byte differs between rounds. Ten
    // rounds and the header make 225, which is 0xE1.
    const uint8_t field[] = {0x1C, 0x04, 's',  0x00, 0x2F, 0x00, 0x00, 0x00, 0x0B, 0x04, 0x03,
                             0x01, 0x04, 0x03, 0x00, 0x1C, 0x04, 'x',  0x00, 0x08, 0x03, (uint8_t)i};
    for (uint8_t b : field) expected.push_back(b);
  }
  EXPECT_EQ(expected, partBytes(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART));
}

TEST_F(Container, ClosingAGrandchildInCallerMemoryLeavesItsParentsRoom)
{
  char mem[64];
  korClient_opaqueContainer_pt m = nullptr, a = nullptr, b = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, sizeof mem));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubMap(m, &a, "a"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubStream(a, &b, "b"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(b, 1, nullptr));
  // The room travels back one level at a time: "b" returns it to "a", and the close of "a" returns
  // it to the map. If a close cut the parent's room down to the data written so far, the next add
  // would fail, since caller memory cannot grow.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&b));
  // The buffer still has room: the parents can go on writing.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addNull(a, "n"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&a));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addNull(m, "z"));
  const Bytes expected = {
    0x2B, 0x00, 0x00, 0x00, 0x26, // map, 38 bytes
    0x1C, 0x04, 'a',  0x00,       // key "a"
    0x2B, 0x00, 0x00, 0x00, 0x17, // map, 23 bytes
    0x1C, 0x04, 'b',  0x00,       //   key "b"
    0x2F, 0x00, 0x00, 0x00, 0x08, //   stream, 8 bytes
    0x04, 0x03, 0x01,             //     true
    0x1C, 0x04, 'n',  0x00,       //   key "n"
    0x00, 0x02,                   //   null
    0x1C, 0x04, 'z',  0x00,       // key "z"
    0x00, 0x02,                   // null
  };
  EXPECT_EQ(expected, encodingOf(m));
  korClient_container_closeMapStream(&m);
}

// A user property part begins with 4 reserved bytes ahead of the map. The map's own length, 5 + 4
// + 3 = 12, does not count them, while the part's size does and is 16.
TEST_F(Container, MapPartsKeepTheirReservedBytes)
{
  OwnedMsg msg;
  korClient_opaqueContainer_pt m = createInPart(msg, KORCLIENT_BUFINFO_USER_PROPERTY_PART, 8);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 5, "x"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));
  const Bytes part = partBytes(msg, KORCLIENT_BUFINFO_USER_PROPERTY_PART);
  const Bytes map = {0x2B, 0x00, 0x00, 0x00, 0x0C, 0x1C, 0x04, 'x', 0x00, 0x08, 0x03, 0x05};
  ASSERT_EQ(map.size() + 4, part.size());
  EXPECT_EQ(map, Bytes(part.begin() + 4, part.end()));
  EXPECT_EQ(nullptr, msg.rec()->userPropertyMap_p);

  // Two requests are refused: a stream in a part that takes only maps, and any container in a part
  // that holds none. The second names the index and gives an out of range subcode.
  _korClient_container_pt c = nullptr;
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_msg_createContainer(msg.rec(), KORCLIENT_BUFINFO_USER_PROPERTY_PART, &c, 32,
                                                           KORCLIENT_CONTAINER_STREAM));
  EXPECT_EQ("attempt to create a STREAM in USER_PROPERTY data in korClient_msg_createContainer", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_msg_createContainer(msg.rec(), KORCLIENT_BUFINFO_USER_DATA_PART, &c, 32,
                                                           KORCLIENT_CONTAINER_MAP));
  EXPECT_EQ("Bad bufInfoIndex = 3 in korClient_msg_createContainer", lastErrorText());
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
}

TEST_F(Container, CreatingOverCallerMemoryTakesABlockOfItsOwn)
{
  OwnedMsg msg;
  char appData[64];
  memset(appData, 'A', sizeof appData);
  // The part now refers to the caller's array, which would be large enough for the small map built
  // next. Creating a container there must still take a new block, because the application's memory
  // is not the library's to write.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentPtr(msg.h(), appData, sizeof appData));
  korClient_opaqueContainer_pt m = createInPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, 16);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 5, "x"));
  korClient_container_closeMapStream(&m);
  // Both checks are needed: the array still holds 64 times 'A', and the part no longer points to
  // it.
  EXPECT_EQ(std::string(64, 'A'), std::string(appData, sizeof appData));
  EXPECT_NE((void *)appData, msg.rec()->bufInfo_a[0].buf_p);
}

/* ---- growth of message parts ---- */

/* Adds fields until exactly `leave` bytes of the container's room remain; in a map the fields
 * are named "f" (a key of 4 bytes). */
void fillTo(korClient_opaqueContainer_pt c, size_t leave)
{
  // Each filling array starts with 0x5A and goes on with zeros, so a test that reads the fields
  // back notices when data was shifted by even one byte.
  static const uint8_t pattern[256] = {0x5A};
  const char *name = rec(c)->type == KORCLIENT_CONTAINER_MAP ? "f" : nullptr;
  const size_t key = name != nullptr ? 4 : 0;
  for (;;) {
    // The write pointers are read anew in each round because every add moves them. The container
    // passed in must be the one that holds the room, otherwise the amount left would be measured
    // wrongly.
    _korClient_container_pt r = rec(c);
    size_t left = (size_t)(r->maxWrPtr - r->curWrPtr);
    ASSERT_GE(left, leave);
    size_t fill = left - leave;
    if (fill == 0) return;
    ASSERT_GE(fill, key + 2);
    // A field of up to 255 bytes needs one length byte, so an array of n bytes takes n + 2 plus
    // the key. Taking 200 bytes at a time uses key + 202 and leaves at least 56, which is always
    // enough for another field.
    if (fill > key + 257) {
      ASSERT_EQ(KORCLIENT_OK, korClient_container_addByteArray(c, pattern, 200, name));
    } else if (fill > key + 255) {
      // A fill of key + 256 or key + 257 is just too long for a field with one length byte. A null
      // takes key + 2 and brings the rest into range: with no key, 257 becomes 255, and one array
      // of 253 bytes then ends exactly at the target.
      ASSERT_EQ(KORCLIENT_OK, korClient_container_addNull(c, name));
    } else {
      // Here the fill is at most key + 255, so one array of fill - key - 2 bytes uses up exactly
      // what is left. The smallest fill, key + 2, gives an array of length zero.
      ASSERT_EQ(KORCLIENT_OK, korClient_container_addByteArray(c, pattern, (uint32_t)(fill - key - 2), name));
    }
  }
}

/* Bytes between the end of a tree's data and the end of its room. */
size_t roomLeft(korClient_opaqueContainer_pt c)
{
  _korClient_container_pt r = rec(c);
  while (r->parent_p != nullptr) r = r->parent_p;
  return (size_t)(r->maxWrPtr - r->curWrPtr);
}

TEST_F(Container, AnAddThatEndsAtTheEndOfTheRoomNeedsNoGrowth)
{
  OwnedMsg msg;
  korClient_opaqueContainer_pt t =
    createInPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, 64, KORCLIENT_CONTAINER_STREAM);
  // The counter is read after the part was created, so only a re-allocation caused by the adds
  // that follow can change it. The buffer address is kept for the same reason.
  const uint64_t reallocs = poolStat(KORCLIENT_MSG_STATS_MSG_REALLOCS);
  void *buf = msg.rec()->bufInfo_a[0].buf_p;
  fillTo(t, 0);
  EXPECT_EQ(reallocs, poolStat(KORCLIENT_MSG_STATS_MSG_REALLOCS));
  EXPECT_EQ(buf, msg.rec()->bufInfo_a[0].buf_p);
  // One more field re-allocates the part to at least four times its room.
  const uint32_t room = (uint32_t)(rec(t)->maxWrPtr - rec(t)->startPtr);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addNull(t, nullptr));
  EXPECT_EQ(reallocs + 1, poolStat(KORCLIENT_MSG_STATS_MSG_REALLOCS));
  EXPECT_GE((uint32_t)(rec(t)->maxWrPtr - rec(t)->startPtr), 4 * room);
  korClient_container_closeMapStream(&t);
}

// A boolean takes 3 bytes. With exactly 3 left the growth inside the data would fill the part, and
// it re-allocates; with 4 left it moves the later fields in place and leaves one byte. This is
// stricter than an add at the end of the data, which may use the last byte.
TEST_F(Container, GrowthThatWouldFillThePartExactlyReallocates)
{
  for (uint32_t spare : {0u, 1u}) {
    SCOPED_TRACE(spare);
    OwnedMsg msg;
    korClient_opaqueContainer_pt t =
      createInPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, 64, KORCLIENT_CONTAINER_STREAM);
    korClient_opaqueContainer_pt s = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubStream(t, &s, nullptr));
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(s, 1, nullptr));
    void *p = nullptr;
    korClient_uint32_t size = 0;
    // The stream stays open after this call. Without it the stream would still hold the room, and
    // filling the outer stream to an exact remainder would not measure what the test needs.
    ASSERT_EQ(KORCLIENT_OK, korClient_container_getContainerPtr(s, &p, &size)); // gives the room back
    EXPECT_EQ(8u, size);
    fillTo(t, 3 + spare);
    const uint64_t reallocs = poolStat(KORCLIENT_MSG_STATS_MSG_REALLOCS);
    void *buf = msg.rec()->bufInfo_a[0].buf_p;
    // The sub-stream grows by 3 bytes inside the data: in place only if that leaves a byte over.
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(s, 0, nullptr));
    EXPECT_EQ(reallocs + (spare == 0 ? 1 : 0), poolStat(KORCLIENT_MSG_STATS_MSG_REALLOCS));
    // The buffer address must change exactly when the re-allocation counter does. An address that
    // stays the same proves the move happened in place.
    EXPECT_EQ(spare == 0, buf != msg.rec()->bufInfo_a[0].buf_p);
    ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&s));
    // Everything reads back: the stream with both booleans, then the filling fields intact.
    korClient_container_rewind(t);
    korClient_field_t f;
    ASSERT_EQ(KORCLIENT_OK, korClient_container_getNextField(t, &f, sizeof f, nullptr));
    ASSERT_EQ(KORCLIENT_STREAM, f.type);
    // The field length leaves out the 5 byte header, so two booleans of 3 bytes give 6.
    EXPECT_EQ(6u, f.length);
    // The start values are the opposite of what is expected, so a read that stores nothing is
    // noticed.
    korClient_bool_t b1 = 0, b2 = 1;
    EXPECT_EQ(KORCLIENT_OK, korClient_container_getBoolean(f.value.stream, &b1, nullptr));
    EXPECT_EQ(KORCLIENT_OK, korClient_container_getBoolean(f.value.stream, &b2, nullptr));
    EXPECT_EQ(1, b1);
    EXPECT_EQ(0, b2);
    korClient_container_closeMapStream(&f.value.stream);
    korClient_returnCode_t rc;
    while ((rc = korClient_container_getNextField(t, &f, sizeof f, nullptr)) == KORCLIENT_OK) {
      ASSERT_TRUE(f.type == KORCLIENT_BYTEARRAY || f.type == KORCLIENT_NULL);
      for (uint32_t i = 0; f.type == KORCLIENT_BYTEARRAY && i < f.length; i++) {
        ASSERT_EQ(i == 0 ? 0x5A : 0, f.value.bytearray[i]);
      }
    }
    EXPECT_EQ(KORCLIENT_EOS, rc);
    korClient_container_closeMapStream(&t);
  }
}

TEST_F(Container, ASubMapThatGrowsAtTheEndOfTheDataMayFillTheRoom)
{
  // A sub-map open in the attachment map adds a field of 7 bytes ("b": INT8) through its
  // parent's room. At the end of the data the add may end exactly at the end of the room; inside
  // the data (a field of the parent follows the sub-map) that growth re-allocates and one byte
  // less moves the data in place.
  enum Where { kAfterGrandchild, kAfterFinalise, kInside };
  // The added field needs 4 bytes of key and 3 of value, so 7 left is the exact fit and 6 is one
  // too few. For the case inside the data both limits move up by one: 7 re-allocates and 8 does
  // not.
  struct Case {
    Where where;
    size_t leave;
    uint64_t reallocs;
  } cases[] = {
    {kAfterGrandchild, 7, 0}, {kAfterGrandchild, 6, 1}, {kAfterFinalise, 7, 0},
    {kAfterFinalise, 6, 1},   {kInside, 7, 1},          {kInside, 8, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "where " << c.where << ", leave " << c.leave);
    OwnedMsg msg;
    korClient_opaqueContainer_pt m = nullptr, s = nullptr, g = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_createBinaryAttachmentMap(msg.h(), &m, 64));
    ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubMap(m, &s, "s"));
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(s, 1, "a"));
    if (c.where == kAfterGrandchild) {
      // The sub-map's own sub-map holds the room; the sub-map's add takes back what it leaves.
      ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubMap(s, &g, "g"));
      // The room is held by "g" at this moment, so it is "g" that must be filled. The field "b"
      // later goes behind the whole of "g", which makes it the last field of the sub-map but
      // leaves "g" between "a" and "b".
      fillTo(g, c.leave);
    } else if (c.where == kAfterFinalise) {
      fillTo(s, c.leave);
      void *p = nullptr;
      korClient_uint32_t size = 0;
      ASSERT_EQ(KORCLIENT_OK, korClient_container_getContainerPtr(s, &p, &size)); // gives the room back
    } else {
      ASSERT_EQ(KORCLIENT_OK, korClient_container_addNull(m, "n")); // takes the room back, lies after "s"
      fillTo(m, c.leave);
    }
    const uint64_t reallocs = poolStat(KORCLIENT_MSG_STATS_MSG_REALLOCS);
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(s, 2, "b"));
    EXPECT_EQ(reallocs + c.reallocs, poolStat(KORCLIENT_MSG_STATS_MSG_REALLOCS));
    if (c.reallocs == 0) {
      // Without a re-allocation the room shrinks by just the 7 added bytes: an exact fit leaves 0
      // and the in-place move leaves 1. After a re-allocation the amount depends on the new block,
      // so it is not checked.
      EXPECT_EQ(c.leave - 7, roomLeft(m));
    }
    if (g != nullptr) {
      ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&g));
    }
    ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&s));
    // The sub-map reads back with its new field last, and the attachment's fields follow it.
    ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubMap(m, &s, "s"));
    const std::vector<std::string> inner = namesOf(s);
    EXPECT_EQ("a", inner.front());
    EXPECT_EQ("b", inner.back());
    EXPECT_EQ(2, int8Of(s, "b"));
    korClient_container_closeMapStream(&s);
    const std::vector<std::string> outer = namesOf(m);
    EXPECT_EQ("s", outer.front());
    // Only in the inside case did the parent get fields of its own after "s". Their order shows
    // that the move kept them behind the grown sub-map.
    if (c.where == kInside) {
      ASSERT_GE(outer.size(), 3u); // "s", "n" and the filling fields
      EXPECT_EQ("n", outer[1]);
    } else {
      EXPECT_EQ(1u, outer.size());
    }
    korClient_container_closeMapStream(&m);
  }
}

// The map's read position points into its data. When an open sub-map in front of it grows, by a
// new block or by a move in place, that position must shift by the same distance. Otherwise the
// next read would start in the middle of a field or return the wrong one.
TEST_F(Container, ReadPositionStaysOnItsFieldWhenGrowthMovesTheData)
{
  OwnedMsg msg;
  korClient_opaqueContainer_pt m = createInPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, 16);
  korClient_opaqueContainer_pt s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubMap(m, &s, "s"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(s, 1, "i"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&s));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 2, "a"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 3, "b"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));

  // Opened again, the part has no spare room: the first growth re-allocates, the next is in place.
  m = openPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART);
  // openPart only returns the handle, so the record is stored here by hand, as createInPart does
  // for a new container.
  msg.rec()->binaryAttachContainer_p = rec(m);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubMap(m, &s, "s"));
  struct Step {
    const char *name;
    int8_t value;
    uint64_t reallocs;
  } steps[] = {{"j", 4, 1}, {"k", 5, 0}};
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(2, int8Of(m, "a")); // read position on "a"
    const uint64_t before = poolStat(KORCLIENT_MSG_STATS_MSG_REALLOCS);
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(s, st.value, st.name));
    EXPECT_EQ(before + st.reallocs, poolStat(KORCLIENT_MSG_STATS_MSG_REALLOCS));
    korClient_field_t f;
    const char *name = nullptr;
    // With the position still on "a", the next field must be "b" with its value 3, before and
    // after the second move alike.
    ASSERT_EQ(KORCLIENT_OK, korClient_container_getNextField(m, &f, sizeof f, &name));
    EXPECT_STREQ("b", name);
    EXPECT_EQ(3, f.value.int8);
  }
  EXPECT_EQ(std::vector<std::string>({"i", "j", "k"}), namesOf(s));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&s));
  EXPECT_EQ(std::vector<std::string>({"s", "a", "b"}), namesOf(m));
  const Bytes expected = {
    0x2B, 0x00, 0x00, 0x00, 0x31, // map, 49 bytes
    0x1C, 0x04, 's',  0x00,       // key "s"
    0x2B, 0x00, 0x00, 0x00, 0x1A, // map, 26 bytes
    0x1C, 0x04, 'i',  0x00, 0x08, 0x03, 0x01, 0x1C, 0x04, 'j', 0x00, 0x08, 0x03, 0x04,
    0x1C, 0x04, 'k',  0x00, 0x08, 0x03, 0x05, 0x1C, 0x04, 'a', 0x00, 0x08, 0x03, 0x02, // "a": 2
  };
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));
  Bytes part = partBytes(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART);
  // The part started with 35 bytes and gained two fields of 7, which gives 49. The first 42 bytes
  // end with "a", and the last 7 hold "b", which is compared on its own.
  ASSERT_EQ(49u, part.size());
  EXPECT_EQ(expected, Bytes(part.begin(), part.begin() + 42));
  EXPECT_EQ(Bytes({0x1C, 0x04, 'b', 0x00, 0x08, 0x03, 0x03}), Bytes(part.begin() + 42, part.end()));
}

/* ---- deletion ---- */

TEST_F(Container, DeleteRemovesEveryFieldOfTheName)
{
  char mem[64];
  korClient_opaqueContainer_pt m = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, sizeof mem));
  // The name to delete stands first, in the middle and last, with other fields between. The values
  // 1 to 5 show which fields survive: "a" with 2 and "b" with 4, so 5 + 7 + 7 = 19 bytes (0x13).
  const char *names[] = {"d", "a", "d", "b", "d"};
  for (int i = 0; i < 5; i++) ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, (int8_t)(i + 1), names[i]));
  const Bytes before = encodingOf(m);
  // Deleting a name that does not occur is not an error: the call returns OK and leaves the bytes
  // alone.
  EXPECT_EQ(KORCLIENT_OK, korClient_container_deleteField(m, "zz"));
  EXPECT_EQ(before, encodingOf(m));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_deleteField(m, "d"));
  const Bytes expected = {0x2B, 0x00, 0x00, 0x00, 0x13, 0x1C, 0x04, 'a',  0x00, 0x08,
                          0x03, 0x02, 0x1C, 0x04, 'b',  0x00, 0x08, 0x03, 0x04};
  EXPECT_EQ(expected, encodingOf(m));

  korClient_opaqueContainer_pt s = nullptr;
  char smem[16];
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&s, smem, sizeof smem));
  struct Case {
    korClient_opaqueContainer_pt c;
    const char *name;
    korClient_subCode_t subCode;
    std::string text;
  } cases[] = {
    {m, "", KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null or Empty Name pointer in korClient_container_deleteField"},
    {m, nullptr, KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null or Empty Name pointer in korClient_container_deleteField"},
    {s, "a", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "korClient_container_deleteField called on a Stream"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KORCLIENT_FAIL, korClient_container_deleteField(c.c, c.name));
    EXPECT_EQ(c.subCode, lastSubCode());
    EXPECT_EQ(c.text, lastErrorText());
  }
  // Closing sets s to null, so the old handle value is kept in a second variable. It must be
  // refused after the close, and the error text must show that same value.
  korClient_opaqueContainer_pt stale = s;
  korClient_container_closeMapStream(&s);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_deleteField(stale, "a"));
  char text[128];
  snprintf(text, sizeof text, "Bad Container '%p' in korClient_container_deleteField", stale);
  EXPECT_EQ(std::string(text), lastErrorText());
  korClient_container_closeMapStream(&m);
}

/* { "x": 1, "p": { "q": { "i": 7 }, "j": 8 }, "y": 3 } built in caller memory. */
korClient_opaqueContainer_pt buildNested(char *mem, size_t size)
{
  // Each sub-map is closed before its parent writes again, because in caller memory an open child
  // holds all the room. The outer map is returned open, so the test that receives it has to close
  // it, and mem must live at least as long.
  korClient_opaqueContainer_pt m = nullptr, p = nullptr, q = nullptr;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, size));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 1, "x"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_openSubMap(m, &p, "p"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_openSubMap(p, &q, "q"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_addInt8(q, 7, "i"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&q));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_addInt8(p, 8, "j"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&p));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 3, "y"));
  return m;
}

TEST_F(Container, DeletingBeforeOpenSubMapsMovesThemWithTheirData)
{
  char mem[96];
  korClient_opaqueContainer_pt m = buildNested(mem, sizeof mem);
  korClient_opaqueContainer_pt p = nullptr, q = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubMap(m, &p, "p"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubMap(p, &q, "q"));
  // Removing "x" shifts everything behind it down by 7 bytes, while "p" and "q" are open on that
  // data. Their records must shift too, at both depths, or the reads below through the old handles
  // would look 7 bytes too far.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_deleteField(m, "x"));
  EXPECT_EQ(7, int8Of(q, "i"));
  EXPECT_EQ(8, int8Of(p, "j"));
  EXPECT_EQ(std::vector<std::string>({"q", "j"}), namesOf(p));
  EXPECT_EQ(std::vector<std::string>({"p", "y"}), namesOf(m));
  const Bytes expected = {
    0x2B, 0x00, 0x00, 0x00, 0x2C,                         // map, 44 bytes
    0x1C, 0x04, 'p',  0x00, 0x2B, 0x00, 0x00, 0x00, 0x1C, // "p": map, 28 bytes
    0x1C, 0x04, 'q',  0x00, 0x2B, 0x00, 0x00, 0x00, 0x0C, //   "q": map, 12 bytes
    0x1C, 0x04, 'i',  0x00, 0x08, 0x03, 0x07,             //     "i": 7
    0x1C, 0x04, 'j',  0x00, 0x08, 0x03, 0x08,             //   "j": 8
    0x1C, 0x04, 'y',  0x00, 0x08, 0x03, 0x03,             // "y": 3
  };
  EXPECT_EQ(expected, encodingOf(m));
  // Closing the outer map also closes "p" and "q", which the test leaves open.
  korClient_container_closeMapStream(&m);
}

TEST_F(Container, DeletingTheFieldOfAnOpenSubMapClosesIt)
{
  char mem[96];
  korClient_opaqueContainer_pt m = buildNested(mem, sizeof mem);
  korClient_opaqueContainer_pt p = nullptr, q = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubMap(m, &p, "p"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubMap(p, &q, "q"));
  // The data of "p" disappears, and "q" lies inside it, so both handles must become invalid
  // together. The variables still hold the old values, and the size calls below must refuse them.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_deleteField(m, "p"));
  size_t size = 0;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getSize(p, &size));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getSize(q, &size));
  EXPECT_EQ(std::vector<std::string>({"x", "y"}), namesOf(m));
  korClient_container_closeMapStream(&m);
}

TEST_F(Container, ReadingGoesOnFromWhereTheDeletedFieldWas)
{
  char mem[64];
  korClient_opaqueContainer_pt m = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, sizeof mem));
  for (const char *n : {"a", "b", "c", "d"}) ASSERT_EQ(KORCLIENT_OK, korClient_container_addNull(m, n));
  korClient_field_t f;
  const char *name = nullptr;
  while (korClient_container_getNextField(m, &f, sizeof f, &name) == KORCLIENT_OK) {
  }
  // The loop above ran to the end, so this puts the position back before the first field. Deleting
  // that first field must not make the next read skip "b".
  ASSERT_EQ(KORCLIENT_OK, korClient_container_rewind(m));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_deleteField(m, "a"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getNextField(m, &f, sizeof f, &name));
  EXPECT_STREQ("b", name);
  // The current field deleted: the next read is the field that followed it.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getNull(m, "c"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_deleteField(m, "c"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getNextField(m, &f, sizeof f, &name));
  EXPECT_STREQ("d", name);
  EXPECT_EQ(KORCLIENT_EOS, korClient_container_getNextField(m, &f, sizeof f, &name));
  korClient_container_closeMapStream(&m);
}

TEST_F(Container, ADeletionInAPartMarksTheMessageChanged)
{
  // The encoding of a message is cached until it changes: a deletion in place is a change too.
  OwnedMsg msg;
  korClient_opaqueContainer_pt m = createInPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, 32);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 1, "a"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 2, "b"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));
  m = openPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART);
  msg.rec()->binaryAttachContainer_p = rec(m);
  // Building the map already marked the message as changed. The mark is cleared here so that only
  // the deletion can set it again.
  msg.rec()->internalFlags &= ~_KORCLIENT_MSG_IFLAG_CHANGED;
  void *before = msg.rec()->bufInfo_a[0].buf_p;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_deleteField(m, "a"));
  EXPECT_EQ(before, msg.rec()->bufInfo_a[0].buf_p); // in place
  EXPECT_NE(0u, msg.rec()->internalFlags & _KORCLIENT_MSG_IFLAG_CHANGED);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));
  EXPECT_EQ(Bytes({0x2B, 0x00, 0x00, 0x00, 0x0C, 0x1C, 0x04, 'b', 0x00, 0x08, 0x03, 0x02}),
            partBytes(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART));
}

/* ---- copy on modify ---- */

TEST_F(Container, ChangesToADuplicatedMessageCopyItsPart)
{
  OwnedMsg msg;
  korClient_opaqueContainer_pt m = createInPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, 32);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 1, "a"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 2, "b"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));
  // The bytes are kept as the common starting point: both messages must hold them after the
  // duplication, and each may depart from them only by its own change.
  const Bytes original = partBytes(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART);
  OwnedMsg dup;
  // The message dup already held is freed first, because korClient_msg_dup stores its new handle
  // in the same place and the old one would be lost.
  korClient_msg_free(dup.addr());
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_dup(msg.h(), dup.addr()));

  m = openPart(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART);
  msg.rec()->binaryAttachContainer_p = rec(m);
  // The part is shared with the duplicate, so the container is marked to copy before its first
  // change. The add below then works on a block of its own, and the duplicate keeps the original
  // bytes.
  EXPECT_TRUE(rec(m)->copyOnModify);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, 3, "c"));
  EXPECT_EQ(std::vector<std::string>({"a", "b", "c"}), namesOf(m));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));
  EXPECT_EQ(original, partBytes(dup, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART));
  const Bytes changed = partBytes(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART);
  EXPECT_EQ(original.size() + 7, changed.size());

  korClient_opaqueContainer_pt d = openPart(dup, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART);
  dup.rec()->binaryAttachContainer_p = rec(d);
  // Now the change goes the other way: the duplicate drops "a", and the first message must keep
  // its three fields.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_deleteField(d, "a"));
  EXPECT_EQ(std::vector<std::string>({"b"}), namesOf(d));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&d));
  EXPECT_EQ(Bytes({0x2B, 0x00, 0x00, 0x00, 0x0C, 0x1C, 0x04, 'b', 0x00, 0x08, 0x03, 0x02}),
            partBytes(dup, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART));
  EXPECT_EQ(changed, partBytes(msg, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART));
}

/* ---- sub-containers read in place ---- */

TEST_F(Container, ReadingASubMapTwiceSharesOneHandle)
{
  char mem[96];
  korClient_opaqueContainer_pt m = buildNested(mem, sizeof mem);
  korClient_opaqueContainer_pt p1 = nullptr, p2 = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubMap(m, &p1, "p"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubMap(m, &p2, "p"));
  // The second read returns the handle that is already open and counts one more use. Two reads
  // therefore need two closes before the handle becomes invalid.
  EXPECT_EQ(p1, p2);
  // Closing sets the caller's variable to null, so this copy is what shows whether the sub-map is
  // still open after the first close and gone after the second.
  korClient_opaqueContainer_pt keep = p1;
  size_t size = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&p1));
  EXPECT_EQ(nullptr, p1);
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getSize(keep, &size));
  EXPECT_EQ(28u, size);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&p2));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getSize(keep, &size));

  korClient_field_t f;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubMap(m, &p1, "p"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getField(m, &f, sizeof f, "p"));
  EXPECT_EQ(KORCLIENT_MAP, f.type);
  EXPECT_EQ(p1, f.value.map);
  // getSize counted 28 bytes with the header, while a field's length is 23 without it.
  EXPECT_EQ(23u, f.length);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m)); // closes p1 whatever its count
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getSize(p1, &size));
}

/* ---- opening received bytes ---- */

TEST_F(Container, OpeningReceivedBytesChecksKindAndSize)
{
  uint8_t stream[] = {0x2F, 0x00, 0x00, 0x00, 0x07, 0x00, 0x02};
  korClient_opaqueContainer_pt c = nullptr;
  // The number of containers in use is compared after the refused open, to show that a wrong kind
  // does not leave one allocated.
  const uint64_t inUse = poolStat(KORCLIENT_MSG_STATS_ALLOC_CONTAINERS);
  // The stored error is reset first, so the OK subcode below proves that a wrong kind or size
  // records no error of its own.
  korClient_resetLastErrorInfo();
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_openMapFromPtr(&c, stream, sizeof stream));
  EXPECT_EQ(nullptr, c);
  EXPECT_EQ(inUse, poolStat(KORCLIENT_MSG_STATS_ALLOC_CONTAINERS));
  // The given size must equal the stored length of 7 exactly. One byte more is refused just like
  // one byte less.
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_openStreamFromPtr(&c, stream, sizeof stream + 1));
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_openStreamFromPtr(&c, stream, sizeof stream - 1));
  EXPECT_EQ(KORCLIENT_SUBCODE_OK, lastSubCode()); // no text for a wrong kind or size
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openStreamFromPtr(&c, stream, sizeof stream));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getNull(c, nullptr));
  korClient_container_closeMapStream(&c);
  // Reading and closing must leave received bytes as they were.
  EXPECT_EQ(Bytes({0x2F, 0x00, 0x00, 0x00, 0x07, 0x00, 0x02}), Bytes(stream, stream + sizeof stream));

  // A header cut short is never read beyond the buffer.
  uint8_t *shortBuf = new uint8_t[3]{0x2B, 0x00, 0x00};
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_openMapFromPtr(&c, shortBuf, 3));
  delete[] shortBuf;

  uint8_t notSd[] = {0x05, 0x00, 0x00, 0x00, 0x05};
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_openMapFromPtr(&c, notSd, sizeof notSd));
  char text[128];
  snprintf(text, sizeof text, "No structured data at '%p' in _korClient_container_getFieldFromPtr",
           (void *)(notSd + 1));
  EXPECT_EQ(std::string(text), lastErrorText());
  EXPECT_EQ(KORCLIENT_SUBCODE_NO_STRUCTURED_DATA, lastSubCode());

  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_openMapFromPtr(nullptr, stream, sizeof stream));
  EXPECT_EQ("Null map_p pointer in korClient_container_openMapFromPtr", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_openStreamFromPtr(&c, nullptr, 7));
  EXPECT_EQ("Null buf_p pointer in korClient_container_openStreamFromPtr", lastErrorText());
}

TEST_F(Container, OpeningAMessagePartChecksItsSize)
{
  OwnedMsg msg;
  korClient_field_t f;
  // The part starts with a 4 byte key "h", followed by an empty map of 5 bytes, so 9 bytes belong
  // together and the tenth is left over. Set with size 10 the part is refused; set with size 9 it
  // opens.
  const uint8_t hdrMap[] = {0x1C, 0x04, 'h', 0x00, 0x2B, 0x00, 0x00, 0x00, 0x05, 0x00};
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(msg.rec(), _KORCLIENT_BUFINFO_HDR_MAP_PART, hdrMap, 10, 0));
  korClient_resetLastErrorInfo();
  EXPECT_EQ(KORCLIENT_NOT_FOUND, _korClient_msg_getField(msg.rec(), (korClient_bufInfo_index_t)10, &f, sizeof f));
  EXPECT_EQ(KORCLIENT_SUBCODE_OK, lastSubCode());
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(msg.rec(), _KORCLIENT_BUFINFO_HDR_MAP_PART, hdrMap, 9, 0));
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_getField(msg.rec(), (korClient_bufInfo_index_t)10, &f, sizeof f));
  EXPECT_EQ(KORCLIENT_MAP, f.type);
  EXPECT_EQ(0u, f.length);
  // The map begins behind the key, and its record must remember those 4 bytes. The field length is
  // 0 because an empty map is nothing but its header.
  EXPECT_EQ(4u, rec(f.value.map)->offset);
  korClient_container_closeMapStream(&f.value.map);

  const uint8_t cut[] = {0x2B, 0x00, 0x00};
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(msg.h(), cut, sizeof cut));
  EXPECT_EQ(KORCLIENT_NOT_FOUND,
            _korClient_msg_getField(msg.rec(), KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, &f, sizeof f));
  EXPECT_EQ("No structured data at bufInfoIndex = 0 in _korClient_msg_getField", lastErrorText());
  EXPECT_EQ(KORCLIENT_SUBCODE_NO_STRUCTURED_DATA, lastSubCode());
  // The part still holds the cut header, which gave NOT_FOUND above. The result is now FAIL with a
  // text about the structure size, so that size is checked before the part's content.
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_msg_getField(msg.rec(), KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, &f, 8));
  char text[160];
  snprintf(text, sizeof text, "Unsupported field structure size (received 8, expected %u) in _korClient_msg_getField",
           (unsigned)sizeof(korClient_field_t));
  EXPECT_EQ(std::string(text), lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_msg_getField(msg.rec(), KORCLIENT_BUFINFO_XML_PART, &f, sizeof f));
  EXPECT_EQ("Bad bufInfoIndex = 4 in _korClient_msg_getField", lastErrorText());
}

/* ---- iteration ---- */

TEST_F(Container, IterationAndFindingByName)
{
  uint8_t map[] = {
    0x2B, 0x00, 0x00, 0x00, 0x18,             // map, 24 bytes
    0x1C, 0x02, 0x08, 0x03, 0x01,             // a key without a name: 1
    0x1C, 0x04, 'a',  0x00, 0x08, 0x03, 0x02, // "a": 2
    0x1C, 0x04, 'a',  0x00, 0x08, 0x03, 0x03, // "a": 3
  };
  korClient_opaqueContainer_pt m = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openMapFromPtr(&m, map, sizeof map));
  korClient_field_t f;
  // The start text must be replaced by null for a key without a name; an untouched variable would
  // still show it.
  const char *name = "unset";
  EXPECT_TRUE(korClient_container_hasNextField(m));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getNextField(m, &f, sizeof f, &name));
  EXPECT_EQ(nullptr, name);
  EXPECT_EQ(1, f.value.int8);
  // The find gives the first "a" and moves the read position onto it. The next read therefore
  // returns the second "a", with value 3.
  EXPECT_EQ(2, int8Of(m, "a")); // the first of two
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getNextField(m, &f, sizeof f, &name));
  EXPECT_EQ(3, f.value.int8);
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_getField(m, &f, sizeof f, "zz"));
  EXPECT_FALSE(korClient_container_hasNextField(m));
  EXPECT_EQ(KORCLIENT_EOS, korClient_container_getNextField(m, &f, sizeof f, &name));
  EXPECT_EQ(KORCLIENT_EOS, korClient_container_getNextField(m, &f, sizeof f, &name));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_rewind(m));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getNextField(m, &f, sizeof f, &name));
  EXPECT_EQ(1, f.value.int8);

  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getField(m, &f, sizeof f, ""));
  EXPECT_EQ("Null or Empty Name pointer in _korClient_container_getFieldAndTypeByName", lastErrorText());
  // A map needs a place for the field name, so null is refused here. The stream tests pass null
  // for the same argument and succeed.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getNextField(m, &f, sizeof f, nullptr));
  EXPECT_EQ("Null name_p in korClient_container_getNextField", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getNextField(m, &f, 8, &name));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getField(m, &f, sizeof f, nullptr));
  EXPECT_EQ("No name pointer in korClient_container_getField", lastErrorText());
  korClient_container_closeMapStream(&m);
  // The close set m to null, and asking a null handle for another field must simply give false.
  EXPECT_FALSE(korClient_container_hasNextField(m));
}

TEST_F(Container, FindingByNameInOrderReturnsTheFirstOfEachName)
{
  // Forty fields f0..f39 holding their number, then second fields "f28" and "f3". A find of the
  // field after the current one is the fast case; a name seen before (also beyond the fields the
  // container lists in its index) must still give its first field.
  std::vector<char> mem(2048);
  korClient_opaqueContainer_pt m = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem.data(), mem.size()));
  auto nameOf = [](int i) {
    char name[16];
    snprintf(name, sizeof name, "f%d", i);
    return std::string(name);
  };
  for (int i = 0; i < 40; i++) ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(m, i, nameOf(i).c_str()));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(m, 1028, "f28"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(m, 1003, "f3"));
  void *p = nullptr;
  korClient_uint32_t size = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getContainerPtr(m, &p, &size));
  // The map was finalised just before, so p and size describe a complete encoding in mem. Opening
  // it again below gives a new container that knows nothing about the fields from having written
  // them.
  korClient_container_closeMapStream(&m);
  auto value = [](korClient_opaqueContainer_pt c, const std::string &name) {
    korClient_int32_t v = -1;
    EXPECT_EQ(KORCLIENT_OK, korClient_container_getInt32(c, &v, name.c_str())) << name;
    return v;
  };
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openMapFromPtr(&m, p, size));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 40; i++) EXPECT_EQ(i, value(m, nameOf(i)));
    // The loop left the position on "f39", and the field right after it is the second "f28",
    // holding 1028. A find that accepted the following field merely because its name fits would
    // return that one, so 28 proves the earlier field wins.
    EXPECT_EQ(28, value(m, "f28"));
    EXPECT_EQ(3, value(m, "f3"));
    EXPECT_EQ(39, value(m, "f39"));
  }
  // Read again out of order and, over a copy in a message part, after a deletion moved the
  // fields: still the first of each name.
  EXPECT_EQ(30, value(m, "f30"));
  EXPECT_EQ(3, value(m, "f3"));
  OwnedMsg msg;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentContainer(msg.h(), m));
  korClient_container_closeMapStream(&m);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentMap(msg.h(), &m));
  for (int i = 0; i < 30; i++) EXPECT_EQ(i, value(m, nameOf(i)));
  // Every field behind "f10" moves down by its 12 bytes: 6 for the key and 6 for the value.
  // Whatever the container noted about field places during the finds above must follow the move.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_deleteField(m, "f10"));
  for (int i = 11; i < 40; i++) EXPECT_EQ(i, value(m, nameOf(i)));
  EXPECT_EQ(28, value(m, "f28"));
  korClient_int32_t v = -1;
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_getInt32(m, &v, "f10"));
  // Both fields of this name must go. If only the first were removed, the next find would succeed
  // with 1028.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_deleteField(m, "f28"));
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_getInt32(m, &v, "f28"));
  EXPECT_EQ(29, value(m, "f29"));
  korClient_container_closeMapStream(&m);
}

TEST_F(Container, AMalformedFieldEndsTheIteration)
{
  // Every header states the true size of the bytes, so opening succeeds and the damage is met only
  // while reading. In the value case, for example, the last field claims 5 bytes and 3 remain; in
  // the stream case a field claims 9 and again 3 remain.
  struct Case {
    const char *what;
    Bytes bytes;
    bool isMap;
    const char *error;
  } cases[] = {
    {"key without a value",
     {0x2B, 0, 0, 0, 0x10, 0x1C, 0x04, 'a', 0, 0x08, 0x03, 0x01, 0x1C, 0x04, 'b', 0},
     true,
     "Invalid entry in structured data map"},
    {"value beyond the map",
     {0x2B, 0, 0, 0, 0x13, 0x1C, 0x04, 'a', 0, 0x08, 0x03, 0x01, 0x1C, 0x04, 'b', 0, 0x19, 0x00, 0x05},
     true,
     "Bad length in structured data TLV"},
    {"key that is not a string",
     {0x2B, 0, 0, 0, 0x0C, 0x18, 0x04, 'a', 0, 0x08, 0x03, 0x01},
     true,
     "Invalid type (24) in TLV string in structured data container"},
    {"stream field beyond the stream",
     {0x2F, 0, 0, 0, 0x08, 0x18, 0x09, 0x01},
     false,
     "Bad Length '9' in structured data TLV"},
    {"one byte left in a stream", {0x2F, 0, 0, 0, 0x06, 0x00}, false, "Invalid entry in structured data map"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The bytes are copied to a heap block of their exact size, so that a memory checker can
    // notice a read beyond the end.
    uint8_t *buf = new uint8_t[c.bytes.size()];
    memcpy(buf, c.bytes.data(), c.bytes.size());
    korClient_opaqueContainer_pt h = nullptr;
    ASSERT_EQ(KORCLIENT_OK, c.isMap ? korClient_container_openMapFromPtr(&h, buf, (uint32_t)c.bytes.size())
                                    : korClient_container_openStreamFromPtr(&h, buf, (uint32_t)c.bytes.size()));
    korClient_field_t f;
    const char *name = nullptr;
    korClient_returnCode_t rc;
    int reads = 0;
    while ((rc = korClient_container_getNextField(h, &f, sizeof f, &name)) == KORCLIENT_OK) reads++;
    EXPECT_EQ(KORCLIENT_FAIL, rc);
    EXPECT_EQ(std::string(c.error), lastErrorText());
    EXPECT_EQ(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, lastSubCode());
    // The error is reported once and then the container counts as read to its end: no next field,
    // and EOS on another try. A loop that ignored the failure would still stop.
    EXPECT_FALSE(korClient_container_hasNextField(h));
    EXPECT_EQ(KORCLIENT_EOS, korClient_container_getNextField(h, &f, sizeof f, &name));
    if (c.isMap) {
      // A find that meets the damage must report it with FAIL. NOT_FOUND would claim that the
      // whole map had been searched.
      EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getNull(h, "b"));
    }
    korClient_container_closeMapStream(&h);
    // The container reads from buf without a copy, so it is closed before the memory is released.
    delete[] buf;
  }
}

/* ---- adding a container ---- */

TEST_F(Container, AddContainerCopiesAFinalisedEncoding)
{
  char a[32], b[64];
  korClient_opaqueContainer_pt src = nullptr, dst = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&src, a, sizeof a));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(src, 5, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&dst, b, sizeof b));
  // Adding finalises the source and then copies its 8 bytes behind the key: 5 + 4 + 8 = 17 (0x11).
  // The source was never finalised by the test, so its length bytes below can only come from this
  // call.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addContainer(dst, src, "s"));
  EXPECT_EQ(
    Bytes({0x2B, 0x00, 0x00, 0x00, 0x11, 0x1C, 0x04, 's', 0x00, 0x2F, 0x00, 0x00, 0x00, 0x08, 0x08, 0x03, 0x05}),
    encodingOf(dst));
  EXPECT_EQ(Bytes({0x2F, 0x00, 0x00, 0x00, 0x08}), Bytes(a, a + 5));     // the source was finalised
  EXPECT_EQ(KORCLIENT_OK, korClient_container_addInt8(src, 6, nullptr)); // and stays open

  // A container of the target's own tree is refused: growing the target could move it.
  korClient_opaqueContainer_pt sub = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubMap(dst, &sub, "n"));
  // The three pairs are a container into itself, a child into its parent and a parent into its
  // child. The subcode names the conflict, not the lack of space that an open child would
  // otherwise cause, so the tree is compared before any room is asked for.
  const std::pair<korClient_opaqueContainer_pt, korClient_opaqueContainer_pt> sameTree[] = {
    {dst, dst}, {dst, sub}, {sub, dst}};
  for (const auto &p : sameTree) {
    EXPECT_EQ(KORCLIENT_FAIL, korClient_container_addContainer(p.first, p.second, "x"));
    EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_CONFLICT, lastSubCode());
  }
  korClient_container_closeMapStream(&sub);
  // The old value is kept because the close clears src. The target must refuse it and name it in
  // the error text.
  korClient_opaqueContainer_pt stale = src;
  korClient_container_closeMapStream(&src);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_addContainer(dst, stale, "x"));
  char text[128];
  snprintf(text, sizeof text, "Bad subcontainer pointer '%p' in korClient_container_addContainer", stale);
  EXPECT_EQ(std::string(text), lastErrorText());
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, lastSubCode());
  korClient_container_closeMapStream(&dst);
}

} // namespace
