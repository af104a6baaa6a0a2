/*
 * Message handles and the reuse of their slots: a handle has 6 bits of generation, so a slot
 * that came straight back to the thread that freed it would give a freed message's handle to a
 * new message after 63 allocate/free cycles. Slots are handed out again only after the others,
 * so a freed handle never resolves again within many more cycles than that, on one thread and
 * when messages move between threads.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "_korClientOS.h"
#include "msg_test_util.h"

namespace {

/* Far more than the 63 generations of one slot, well below the 63 full cycles of a page. */
constexpr int kCycles = 60000;

/* A freed message's handle fails every accessor with the stale-handle failure. */
void expectStale(korClient_opaqueMsg_pt h)
{
  korClient_uint32_t cos = 0;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getClassOfService(h, &cos));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, lastSubCode());
}

/* Allocates and frees n messages on this thread, keeping `live` others in use, and appends the
 * value of every handle it was given. */
void cycle(int n, int live, std::vector<uintptr_t> &given)
{
  std::vector<korClient_opaqueMsg_pt> held(live, nullptr);
  for (auto &h : held) {
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_alloc(&h));
    given.push_back((uintptr_t)h);
  }
  for (int i = 0; i < n; i++) {
    korClient_opaqueMsg_pt m = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_alloc(&m));
    given.push_back((uintptr_t)m);
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setPriority(m, i % 256));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_free(&m));
  }
  for (auto &h : held) ASSERT_EQ(KORCLIENT_OK, korClient_msg_free(&h));
}

/* No handle value was given out twice: a value given again would resolve for the old owner. */
void expectAllDistinct(const std::vector<uintptr_t> &given)
{
  std::unordered_set<uintptr_t> seen;
  for (size_t i = 0; i < given.size(); i++) {
    ASSERT_TRUE(seen.insert(given[i]).second) << "handle " << (void *)given[i] << " given out again at " << i;
  }
}

TEST(MsgHandles, AFreedHandleNeverComesBackOnOneThread)
{
  LibraryScope lib;
  ASSERT_EQ(KORCLIENT_OK, lib.rc());
  korClient_opaqueMsg_pt first = staleMsgHandle();
  std::vector<uintptr_t> given{(uintptr_t)first};
  cycle(kCycles, 10, given);
  expectAllDistinct(given);
  expectStale(first);
}

TEST(MsgHandles, AFreedHandleNeverComesBackAcrossThreads)
{
  LibraryScope lib;
  ASSERT_EQ(KORCLIENT_OK, lib.rc());
  korClient_opaqueMsg_pt first = staleMsgHandle();

  // One thread allocates, another frees: the freeing thread's slots must reach the allocating
  // one without coming back early. Two more threads cycle on their own at the same time.
  std::mutex m;
  std::condition_variable cv;
  std::deque<korClient_opaqueMsg_pt> passed;
  bool done = false;
  std::vector<uintptr_t> produced, own[2];
  std::thread producer([&] {
    for (int i = 0; i < kCycles; i++) {
      korClient_opaqueMsg_pt h = nullptr;
      if (korClient_msg_alloc(&h) != KORCLIENT_OK) {
        ADD_FAILURE() << "allocation " << i << " failed";
        break;
      }
      produced.push_back((uintptr_t)h);
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return passed.size() < 256; });
      passed.push_back(h);
      cv.notify_all();
    }
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  });
  std::thread consumer([&] {
    for (;;) {
      korClient_opaqueMsg_pt h;
      {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return !passed.empty() || done; });
        if (passed.empty()) return;
        h = passed.front();
        passed.pop_front();
        cv.notify_all();
      }
      korClient_uint32_t cos = 1;
      EXPECT_EQ(KORCLIENT_OK, korClient_msg_getClassOfService(h, &cos)); // still its own message
      EXPECT_EQ(KORCLIENT_OK, korClient_msg_free(&h));
    }
  });
  std::thread a([&] { cycle(kCycles, 5, own[0]); });
  std::thread b([&] { cycle(kCycles, 5, own[1]); });
  producer.join();
  consumer.join();
  a.join();
  b.join();

  std::vector<uintptr_t> all{(uintptr_t)first};
  all.insert(all.end(), produced.begin(), produced.end());
  for (auto &v : own) all.insert(all.end(), v.begin(), v.end());
  expectAllDistinct(all);
  expectStale(first);
  EXPECT_EQ(0u, _korClient_getNumAllocatedPtrs());
}

} // namespace
