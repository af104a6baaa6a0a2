/*
 * The message pool under many threads: alloc, duplicate and free at once, messages freed on
 * other threads than the one that made them, one block shared by many, and trimming of the
 * pool while other threads pop from its lists.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msg_test_util.h"

namespace {

class MsgThreads : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(KORCLIENT_OK, lib_.rc());
    msgs_ = poolStat(KORCLIENT_MSG_STATS_ALLOC_MSGS);
    for (uint32_t i = 0; i < 6; i++) blocks_[i] = poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, i);
  }
  /* Everything allocated during the test is back. */
  void expectNothingInUse()
  {
    EXPECT_EQ(msgs_, poolStat(KORCLIENT_MSG_STATS_ALLOC_MSGS));
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(blocks_[i], poolStat(KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS, i)) << i;
  }
  LibraryScope lib_;
  uint64_t msgs_ = 0;
  uint64_t blocks_[6] = {};
};

constexpr int kThreads = 8;

void runThreads(int n, const std::function<void(int)> &body)
{
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) threads.emplace_back(body, i);
  for (auto &t : threads) t.join();
}

TEST_F(MsgThreads, ManyThreadsAllocDuplicateAndFree)
{
  std::atomic<int> failures{0};
  runThreads(kThreads, [&](int id) {
    std::string payload(1024, (char)('a' + id));
    std::string topic = "bench/t" + std::to_string(id);
    for (int i = 0; i < 3000; i++) {
      korClient_opaqueMsg_pt m = nullptr, d = nullptr;
      korClient_destination_t dest = {KORCLIENT_TOPIC_DESTINATION, topic.c_str()};
      if (korClient_msg_alloc(&m) != KORCLIENT_OK ||
          korClient_msg_setBinaryAttachment(m, payload.data(), (uint32_t)payload.size()) != KORCLIENT_OK ||
          korClient_msg_setDestination(m, &dest, sizeof(dest)) != KORCLIENT_OK ||
          korClient_msg_dup(m, &d) != KORCLIENT_OK) {
        failures++;
        continue;
      }
      korClient_msg_free(&m);
      void *p = nullptr;
      korClient_uint32_t size = 0;
      if (korClient_msg_getBinaryAttachmentPtr(d, &p, &size) != KORCLIENT_OK || size != payload.size() ||
          memcmp(p, payload.data(), size) != 0) {
        failures++;
      }
      korClient_msg_free(&d);
    }
  });
  EXPECT_EQ(0, failures.load());
  expectNothingInUse();
}

TEST_F(MsgThreads, MessagesFreedOnOtherThreadsComeBackToThePool)
{
  std::mutex mutex;
  std::deque<korClient_opaqueMsg_pt> queue;
  std::atomic<int> producing{kThreads / 2};
  std::atomic<int> freed{0};
  constexpr int perProducer = 4000;
  runThreads(kThreads, [&](int id) {
    if (id % 2 == 0) {
      for (int i = 0; i < perProducer; i++) {
        korClient_opaqueMsg_pt m = nullptr;
        korClient_msg_alloc(&m);
        korClient_msg_setUserData(m, &i, sizeof(i));
        std::lock_guard<std::mutex> g(mutex);
        queue.push_back(m);
      }
      producing--;
    } else {
      for (;;) {
        korClient_opaqueMsg_pt m = nullptr;
        {
          std::lock_guard<std::mutex> g(mutex);
          if (!queue.empty()) {
            m = queue.front();
            queue.pop_front();
          }
        }
        if (m != nullptr) {
          korClient_msg_free(&m);
          freed++;
        } else if (producing.load() == 0) {
          std::lock_guard<std::mutex> g(mutex);
          if (queue.empty()) break;
        } else {
          std::this_thread::yield();
        }
      }
    }
  });
  EXPECT_EQ(perProducer * kThreads / 2, freed.load());
  expectNothingInUse();
}

TEST_F(MsgThreads, ASharedBlockIsReleasedOnceByItsLastOwner)
{
  for (int round = 0; round < 50; round++) {
    korClient_opaqueMsg_pt m = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_alloc(&m));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(m, "shared", 6));
    std::vector<korClient_opaqueMsg_pt> dups(kThreads);
    for (auto &d : dups) ASSERT_EQ(KORCLIENT_OK, korClient_msg_dup(m, &d));
    korClient_msg_free(&m);
    runThreads(kThreads, [&](int id) { korClient_msg_free(&dups[id]); });
  }
  expectNothingInUse();
}

/* Trimming gives list memory back to the heap while other threads pop from the same lists:
 * no pop may read memory that has gone (the address sanitizer and the thread sanitizer watch). */
TEST_F(MsgThreads, TrimmingWhileOtherThreadsPopIsSafe)
{
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread trimmer([&] {
    while (!stop.load()) {
      korClient_msg_setMaxPoolMem(0);
      korClient_msg_setMaxPoolMem(1073741824);
    }
  });
  runThreads(kThreads, [&](int id) {
    // Batches larger than a thread's cache: half of each batch goes through the shared list.
    // Big blocks have no room in the caches at all.
    std::vector<korClient_opaqueMsg_pt> batch(128);
    for (int round = 0; round < 150; round++) {
      for (auto &m : batch) {
        if (korClient_msg_alloc(&m) != KORCLIENT_OK) failures++;
      }
      for (auto &m : batch) korClient_msg_free(&m);
      korClient_opaqueDatablock_pt db = nullptr;
      if (korClient_datablock_alloc(&db, (round + id) % 2 ? 300000 : 1000000) != KORCLIENT_OK) {
        failures++;
        continue;
      }
      void *p;
      korClient_uint32_t size;
      korClient_datablock_getDataPtr(db, &p, &size);
      memset(p, id, 64);
      korClient_datablock_free(&db);
    }
  });
  stop = true;
  trimmer.join();
  EXPECT_EQ(0, failures.load());
  expectNothingInUse();
}

} // namespace
