/*
 * Lock-free free lists: order, chains pushed with one swap, the generation count that defeats
 * ABA, and many threads at once (the set of entries is conserved).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "_korClientOS.h"

namespace {

struct Item {
  _korClient_lifoEntry_t entry;
  int id;
  int owner; // -1 while on the list
};

TEST(RtLifo, EmptyPopAndLastInFirstOut)
{
  _korClient_lifoHead_t head;
  _korClient_lifoInit(&head);
  EXPECT_EQ(nullptr, _korClient_lifoPop(&head));
  EXPECT_EQ(0u, head.head);
  EXPECT_EQ(0u, head.sequence);
  Item items[3] = {{{nullptr}, 0, -1}, {{nullptr}, 1, -1}, {{nullptr}, 2, -1}};
  for (Item &i : items) {
    _korClient_lifoPush(&head, &i.entry);
  }
  EXPECT_EQ(3u, head.sequence);
  for (int want = 2; want >= 0; want--) {
    Item *got = (Item *)_korClient_lifoPop(&head);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(want, got->id);
  }
  EXPECT_EQ(nullptr, _korClient_lifoPop(&head));
  EXPECT_EQ(6u, head.sequence);

  // A linked chain goes on with one swap, in front of what was there.
  Item x{{&items[1].entry}, 10, -1};
  _korClient_lifoPush(&head, &items[0].entry);
  _korClient_lifoPushChain(&head, &x.entry, &items[1].entry);
  EXPECT_EQ(8u, head.sequence);
  EXPECT_EQ(&x.entry, _korClient_lifoPop(&head));
  EXPECT_EQ(&items[1].entry, _korClient_lifoPop(&head));
  EXPECT_EQ(&items[0].entry, _korClient_lifoPop(&head));
  EXPECT_EQ(nullptr, _korClient_lifoPop(&head));
}

TEST(RtLifo, PopPushPushBetweenReadAndSwapIsDetected)
{
  // A pop that read {A, n} is overtaken by pop A, push B, push A: the head shows A again,
  // but with a generation moved on, so that pop's swap (which expects n) cannot succeed.
  _korClient_lifoHead_t head;
  _korClient_lifoInit(&head);
  Item c{{nullptr}, 3, -1}, b{{nullptr}, 2, -1}, a{{nullptr}, 1, -1};
  _korClient_lifoPush(&head, &c.entry);
  _korClient_lifoPush(&head, &a.entry);
  uintptr_t seenHead = head.head, seenSeq = head.sequence;
  ASSERT_EQ((uintptr_t)&a, seenHead);
  EXPECT_EQ(&a.entry, _korClient_lifoPop(&head));
  _korClient_lifoPush(&head, &b.entry);
  _korClient_lifoPush(&head, &a.entry);
  EXPECT_EQ(seenHead, head.head);
  EXPECT_EQ(seenSeq + 3, head.sequence);
  // The list is A -> B -> C, not A's old successor C.
  EXPECT_EQ(&a.entry, _korClient_lifoPop(&head));
  EXPECT_EQ(&b.entry, _korClient_lifoPop(&head));
  EXPECT_EQ(&c.entry, _korClient_lifoPop(&head));
  EXPECT_EQ(nullptr, _korClient_lifoPop(&head));
}

TEST(RtLifo, ManyThreadsConserveTheEntries)
{
  constexpr int ITEMS = 64;
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 50000;
  std::vector<Item> items(ITEMS);
  _korClient_lifoHead_t head;
  _korClient_lifoInit(&head);
  for (int i = 0; i < ITEMS; i++) {
    items[i].id = i;
    items[i].owner = -1;
    _korClient_lifoPush(&head, &items[i].entry);
  }
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      Item *held[4];
      for (int r = 0; r < ROUNDS; r++) {
        int n = 0;
        for (; n < 1 + r % 4; n++) {
          held[n] = (Item *)_korClient_lifoPop(&head);
          if (held[n] == nullptr) {
            break;
          }
          // No entry is ever handed to two threads at once.
          if (__atomic_exchange_n(&held[n]->owner, t, __ATOMIC_ACQ_REL) != -1) {
            bad = true;
          }
        }
        for (int k = 0; k < n; k++) {
          __atomic_store_n(&held[k]->owner, -1, __ATOMIC_RELEASE);
        }
        if (n >= 2 && r % 2 == 0) {
          // Back as one chain; a stale pop may still read the links, so they are atomic.
          for (int k = 0; k + 1 < n; k++) {
            __atomic_store_n(&held[k]->entry.next_p, &held[k + 1]->entry, __ATOMIC_RELAXED);
          }
          _korClient_lifoPushChain(&head, &held[0]->entry, &held[n - 1]->entry);
        } else {
          for (int k = 0; k < n; k++) {
            _korClient_lifoPush(&head, &held[k]->entry);
          }
        }
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  EXPECT_FALSE(bad.load());
  std::set<int> ids;
  Item *it;
  while ((it = (Item *)_korClient_lifoPop(&head)) != nullptr) {
    EXPECT_TRUE(ids.insert(it->id).second) << "entry " << it->id << " twice on the list";
  }
  EXPECT_EQ((size_t)ITEMS, ids.size());
}

} // namespace
