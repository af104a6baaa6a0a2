/*
 * Container records under many threads: maps opened on one thread are read and closed on
 * another, so records freed on one thread are taken again on others through the pool's shared
 * free list while other threads pop from it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "msg_test_util.h"

namespace {

class ContainerThreads : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  LibraryScope lib_;
};

/* An encoded map {"n": INT32 n, "sub": {"v": INT32 n}} in mem. */
korClient_uint32_t encodeMap(std::vector<char> &mem, korClient_int32_t n)
{
  korClient_opaqueContainer_pt m = nullptr, sub = nullptr;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem.data(), mem.size()));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_addInt32(m, n, "n"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_openSubMap(m, &sub, "sub"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_addInt32(sub, n, "v"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&sub));
  void *p = nullptr;
  korClient_uint32_t size = 0;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getContainerPtr(m, &p, &size));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&m));
  return size;
}

TEST_F(ContainerThreads, RecordsOpenedOnOneThreadAreClosedOnAnother)
{
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  constexpr int kBatch = 100; // more than a thread keeps for itself: records go through the shared list
  const uint64_t inUse = poolStat(KORCLIENT_MSG_STATS_ALLOC_CONTAINERS);
  std::vector<std::vector<char>> maps(kThreads, std::vector<char>(64));
  std::vector<korClient_uint32_t> sizes(kThreads);
  for (int i = 0; i < kThreads; i++) sizes[i] = encodeMap(maps[i], i);

  // Each thread opens a batch of maps with a sub-map each and hands it to the next thread,
  // which reads them and closes them.
  struct Handed {
    korClient_opaqueContainer_pt map, sub;
    korClient_int32_t n;
  };
  std::vector<std::vector<Handed>> inbox(kThreads);
  std::vector<std::mutex> locks(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; id++) {
    threads.emplace_back([&, id] {
      for (int round = 0; round < kRounds; round++) {
        std::vector<Handed> batch;
        for (int i = 0; i < kBatch; i++) {
          Handed h = {nullptr, nullptr, id};
          if (korClient_container_openMapFromPtr(&h.map, maps[id].data(), sizes[id]) != KORCLIENT_OK ||
              korClient_container_getSubMap(h.map, &h.sub, "sub") != KORCLIENT_OK) {
            failures++;
            continue;
          }
          batch.push_back(h);
        }
        {
          std::lock_guard<std::mutex> g(locks[(id + 1) % kThreads]);
          for (const Handed &h : batch) inbox[(id + 1) % kThreads].push_back(h);
        }
        std::vector<Handed> mine;
        {
          std::lock_guard<std::mutex> g(locks[id]);
          mine.swap(inbox[id]);
        }
        for (Handed &h : mine) {
          korClient_int32_t n = -1, v = -1;
          if (korClient_container_getInt32(h.map, &n, "n") != KORCLIENT_OK ||
              korClient_container_getInt32(h.sub, &v, "v") != KORCLIENT_OK || n != h.n || v != h.n) {
            failures++;
          }
          if (korClient_container_closeMapStream(&h.sub) != KORCLIENT_OK ||
              korClient_container_closeMapStream(&h.map) != KORCLIENT_OK) {
            failures++;
          }
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  // What is left in the inboxes is closed here.
  for (auto &box : inbox) {
    for (Handed &h : box) {
      korClient_container_closeMapStream(&h.sub);
      korClient_container_closeMapStream(&h.map);
    }
  }
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(inUse, poolStat(KORCLIENT_MSG_STATS_ALLOC_CONTAINERS));
}

} // namespace
