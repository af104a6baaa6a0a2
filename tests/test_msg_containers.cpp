/*
 * A message's binary attachment as a map or stream: copied from or pointing at a container,
 * read back as a field, and the containers a message holds open when it is freed, reset or
 * duplicated.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "_korClientContainer.h"
#include "msg_test_util.h"

namespace {

class MsgContainers : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  LibraryScope lib_;
};

/* A finalised map over mem with the fields a=1 and s="text"; returns its encoding. */
std::string makeMap(std::vector<char> &mem, korClient_opaqueContainer_pt *map_p)
{
  EXPECT_EQ(KORCLIENT_OK, korClient_container_createMap(map_p, mem.data(), mem.size()));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_addInt32(*map_p, 1, "a"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_addString(*map_p, "text", "s"));
  void *p = nullptr;
  korClient_uint32_t size = 0;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getContainerPtr(*map_p, &p, &size));
  return std::string((const char *)p, size);
}

std::string attachment(korClient_opaqueMsg_pt m)
{
  void *p = nullptr;
  korClient_uint32_t size = 0;
  if (korClient_msg_getBinaryAttachmentPtr(m, &p, &size) != KORCLIENT_OK) return std::string();
  return std::string((const char *)p, size);
}

TEST_F(MsgContainers, AttachmentCopiesOrPointsAtAContainer)
{
  std::vector<char> mem(256);
  korClient_opaqueContainer_pt map = nullptr;
  const std::string encoded = makeMap(mem, &map);
  OwnedMsg copy, ptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentContainer(copy.h(), map));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentContainerPtr(ptr.h(), map));
  EXPECT_EQ(encoded, attachment(copy.h()));
  EXPECT_EQ(_KORCLIENT_BINATTACH_MAP, copy.rec()->binAttachmentType);
  EXPECT_EQ((void *)mem.data(), ptr.rec()->bufInfo_a[0].buf_p);
  EXPECT_EQ(nullptr, ptr.rec()->bufDatab_p[0]);
  memset(mem.data(), 0, mem.size()); // the copy is the message's own
  EXPECT_EQ(encoded, attachment(copy.h()));
  korClient_container_closeMapStream(&map);

  // a stream, and a handle that is not a container
  korClient_opaqueContainer_pt stream = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&stream, mem.data(), mem.size()));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(stream, 7, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentContainer(copy.h(), stream));
  EXPECT_EQ(_KORCLIENT_BINATTACH_STREAM, copy.rec()->binAttachmentType);
  korClient_container_closeMapStream(&stream);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setBinaryAttachmentContainer(copy.h(), copy.h()));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, lastSubCode());
  EXPECT_NE(std::string::npos, lastErrorText().find("' in korClient_msg_setBinaryAttachmentContainer"));
}

TEST_F(MsgContainers, AttachmentReadsBackAsAMapField)
{
  std::vector<char> mem(256);
  korClient_opaqueContainer_pt map = nullptr;
  makeMap(mem, &map);
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentContainer(m.h(), map));
  korClient_container_closeMapStream(&map);

  korClient_field_t f1, f2;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentField(m.h(), &f1, sizeof(f1)));
  ASSERT_EQ(KORCLIENT_MAP, f1.type);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentField(m.h(), &f2, sizeof(f2)));
  EXPECT_EQ(f1.value.map, f2.value.map); // the open container, one more reference
  korClient_int32_t a = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getInt32(f1.value.map, &a, "a"));
  EXPECT_EQ(1, a);
  korClient_opaqueContainer_pt h = f2.value.map;
  korClient_container_closeMapStream(&h);
  // freeing the message closes the container it still holds open
  korClient_opaqueContainer_pt stale = f1.value.map;
  korClient_msg_free(m.addr());
  EXPECT_EQ(nullptr, _korClient_container_resolve(stale));
  EXPECT_EQ(0u, poolStat(KORCLIENT_MSG_STATS_ALLOC_CONTAINERS));

  // a container inside the attachment cannot become the attachment
  OwnedMsg n;
  korClient_opaqueContainer_pt outer = nullptr, inner = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentString(n.h(), "x"));
  std::vector<char> mem2(256);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&outer, mem2.data(), mem2.size()));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubMap(outer, &inner, "sub"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(inner, 2, "b"));
  korClient_container_closeMapStream(&inner);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentContainer(n.h(), outer));
  korClient_container_closeMapStream(&outer);
  korClient_field_t top, sub;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentField(n.h(), &top, sizeof(top)));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getField(top.value.map, &sub, sizeof(sub), "sub"));
  ASSERT_EQ(KORCLIENT_MAP, sub.type);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setBinaryAttachmentContainer(n.h(), sub.value.map));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_CONFLICT, lastSubCode());
  // the attachment's own container finalises in place
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentContainer(n.h(), top.value.map));
  korClient_container_closeMapStream(&sub.value.map);
  korClient_container_closeMapStream(&top.value.map);
}

TEST_F(MsgContainers, OpenContainersAreClosedByResetAndSharedByDuplicates)
{
  std::vector<char> mem(256);
  korClient_opaqueContainer_pt map = nullptr;
  const std::string encoded = makeMap(mem, &map);
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentContainer(m.h(), map));
  korClient_container_closeMapStream(&map);
  korClient_field_t f;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentField(m.h(), &f, sizeof(f)));

  // A duplicate shares the attachment; the source's open map is now read-only for changes
  // in place, so adding to it leaves the duplicate's bytes alone.
  korClient_opaqueMsg_pt dup = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_dup(m.h(), &dup));
  EXPECT_EQ(nullptr, _korClient_msg_resolve(dup)->binaryAttachContainer_p);
  EXPECT_EQ(m.rec()->bufDatab_p[0], _korClient_msg_resolve(dup)->bufDatab_p[0]);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(f.value.map, 3, "c"));
  EXPECT_EQ(encoded, attachment(dup));
  EXPECT_NE(encoded, attachment(m.h()));
  korClient_msg_free(&dup);

  // reset closes the open map
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_reset(m.h()));
  EXPECT_EQ(nullptr, _korClient_container_resolve(f.value.map));
  EXPECT_EQ(nullptr, m.rec()->binaryAttachContainer_p);
  EXPECT_EQ(0u, poolStat(KORCLIENT_MSG_STATS_ALLOC_CONTAINERS));
}

} // namespace
