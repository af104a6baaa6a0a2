/*
 * korClientList.cpp: lock-free last-in-first-out free lists.
 *
 * The head is {first entry, generation count}, swapped as one double-width word: cmpxchg8b
 * on 32-bit x86, cmpxchg16b on x86-64. Each successful push and pop advances the count, so a
 * pop that read {A, n} and then lost the processor cannot install A's stale successor after
 * others popped A and pushed it back: the head then carries a larger count and the swap fails.
 * On x86-64 the count has 64 bits and cannot come round during one pending pop.
 *
 * A pop may read the link of an entry that another thread has just taken; that read is safe
 * because entries stay valid memory while any list can reach them (their owners free them only
 * at the last cleanup, when no thread uses the lists), and the changed count makes that pop's
 * swap fail.
 */
#include "_korClientOS.h"

namespace {

#if UINTPTR_MAX > 0xffffffffu
typedef unsigned __int128 doubleWord_t;
#else
typedef uint64_t doubleWord_t;
#endif
typedef doubleWord_t __attribute__((may_alias)) doubleWordAlias_t;

static_assert(sizeof(_korClient_lifoHead_t) == sizeof(doubleWord_t), "lifo head must be one double word");
static_assert(alignof(_korClient_lifoHead_t) == sizeof(doubleWord_t), "lifo head must be double-word aligned");

inline doubleWord_t pack(uintptr_t head, uintptr_t sequence)
{
  /* x86 is little-endian: head is the low word, sequence the high word. */
  return ((doubleWord_t)sequence << (8 * sizeof(uintptr_t))) | (doubleWord_t)head;
}

__attribute__((target("cx16"))) inline bool swapHead(_korClient_lifoHead_pt head_p, uintptr_t oldHead, uintptr_t oldSeq,
                                                     uintptr_t newHead, uintptr_t newSeq)
{
  return __sync_bool_compare_and_swap((doubleWordAlias_t *)head_p, pack(oldHead, oldSeq), pack(newHead, newSeq));
}

/* Puts first_p .. last_p (already linked) in front of the list with one swap. */
__attribute__((target("cx16"))) inline void pushChain(_korClient_lifoHead_pt head_p, _korClient_lifoEntry_pt first_p,
                                                      _korClient_lifoEntry_pt last_p)
{
  for (;;) {
    uintptr_t head = __atomic_load_n(&head_p->head, __ATOMIC_ACQUIRE);
    uintptr_t sequence = __atomic_load_n(&head_p->sequence, __ATOMIC_ACQUIRE);
    /* The links must be visible before the entries can be seen in the list; the locked swap
     * below is a full barrier. */
    __atomic_store_n(&last_p->next_p, (_korClient_lifoEntry_pt)head, __ATOMIC_RELAXED);
    if (swapHead(head_p, head, sequence, (uintptr_t)first_p, sequence + 1)) {
      return;
    }
  }
}

} // namespace

extern "C" {

void _korClient_lifoInit(_korClient_lifoHead_pt head_p)
{
  __atomic_store_n(&head_p->head, (uintptr_t)0, __ATOMIC_RELAXED);
  __atomic_store_n(&head_p->sequence, (uintptr_t)0, __ATOMIC_RELEASE);
}

__attribute__((target("cx16"))) _korClient_lifoEntry_pt _korClient_lifoPop(_korClient_lifoHead_pt head_p)
{
  for (;;) {
    /* Two single-word reads; a torn pair only makes the swap fail. */
    uintptr_t head = __atomic_load_n(&head_p->head, __ATOMIC_ACQUIRE);
    uintptr_t sequence = __atomic_load_n(&head_p->sequence, __ATOMIC_ACQUIRE);
    if (head == 0) {
      return nullptr;
    }
    _korClient_lifoEntry_pt first_p = (_korClient_lifoEntry_pt)head;
    uintptr_t next = (uintptr_t)__atomic_load_n(&first_p->next_p, __ATOMIC_RELAXED);
    if (swapHead(head_p, head, sequence, next, sequence + 1)) {
      return first_p;
    }
  }
}

__attribute__((target("cx16"))) void _korClient_lifoPush(_korClient_lifoHead_pt head_p, _korClient_lifoEntry_pt item_p)
{
  pushChain(head_p, item_p, item_p);
}

__attribute__((target("cx16"))) void _korClient_lifoPushChain(_korClient_lifoHead_pt head_p,
                                                              _korClient_lifoEntry_pt first_p,
                                                              _korClient_lifoEntry_pt last_p)
{
  pushChain(head_p, first_p, last_p);
}

} /* extern "C" */
