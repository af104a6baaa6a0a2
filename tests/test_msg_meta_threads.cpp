/*
 * Duplicates that share their header map, user property map and meta block are used on
 * different threads at once: each thread sends (runs the writer on), reads, dumps and changes
 * its own message. Nothing they share may be written without synchronisation, and each ends
 * with the block its own changes make.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "meta_test_util.h"

namespace {

class MsgMetaThreads : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  LibraryScope lib_;
};

constexpr int kThreads = 4;
constexpr int kRounds = 200;

TEST_F(MsgMetaThreads, DuplicatesSentAndChangedOnTheirOwnThreads)
{
  /* an original whose maps grew (so their reserved name bytes are not written yet) */
  OwnedMsg original;
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setApplicationMessageId(original.h(), std::string(i + 1, 'm').c_str()));
  }
  korClient_opaqueContainer_pt props = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createUserPropertyMap(original.h(), &props, 8));
  for (int i = 0; i < 20; i++) {
    char name[8];
    snprintf(name, sizeof(name), "p%d", i);
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(props, i, name));
  }
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&props));
  ASSERT_EQ(KORCLIENT_OK,
            korClient_msg_tracing_setTraceIdByte(original.h(), TRANSPORT_CONTEXT,
                                                 reinterpret_cast<const korClient_uint8_t *>("0123456789abcdef"), 16));

  std::vector<OwnedMsg> dups(kThreads);
  for (OwnedMsg &d : dups) ASSERT_EQ(KORCLIENT_OK, dupInto(d, original.h()));
  /* the map itself, behind the four bytes reserved for its name (which every writer fills in) */
  const Bytes originalProps = partOf(original.h(), KORCLIENT_BUFINFO_USER_PROPERTY_PART);
  ASSERT_GT(originalProps.size(), 4u);

  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      korClient_opaqueMsg_pt h = dups[(size_t)t].h();
      _korClient_msg_pt m = _korClient_msg_resolve(h);
      char text[2048];
      char mine[8];
      snprintf(mine, sizeof(mine), "t%d", t);
      for (int r = 0; r < kRounds; r++) {
        const char *s = nullptr;
        if (korClient_msg_getApplicationMessageId(h, &s) != KORCLIENT_OK) failures[(size_t)t]++;
        if (_korClient_createBinaryMeta(m) != KORCLIENT_OK) failures[(size_t)t]++;
        if (korClient_msg_dump(h, text, sizeof(text)) != KORCLIENT_OK) failures[(size_t)t]++;
        if (r == kRounds / 2) {
          /* one change each, made in a copy of its own */
          if (korClient_msg_setSenderId(h, mine) != KORCLIENT_OK) failures[(size_t)t]++;
          if (korClient_msg_tracing_setSampled(h, TRANSPORT_CONTEXT, 1) != KORCLIENT_OK) failures[(size_t)t]++;
        }
      }
      const char *s = nullptr;
      if (korClient_msg_getSenderId(h, &s) != KORCLIENT_OK || strcmp(s, mine) != 0) failures[(size_t)t]++;
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(0, failures[(size_t)t]) << t;
  /* the original kept its own */
  const char *s = nullptr;
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getSenderId(original.h(), &s));
  const Bytes propsAfter = partOf(original.h(), KORCLIENT_BUFINFO_USER_PROPERTY_PART);
  EXPECT_EQ(Bytes(originalProps.begin() + 4, originalProps.end()), Bytes(propsAfter.begin() + 4, propsAfter.end()));
  korClient_bool_t sampled = 1;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_isSampled(original.h(), TRANSPORT_CONTEXT, &sampled));
  EXPECT_EQ(0, sampled);
}

} /* namespace */
