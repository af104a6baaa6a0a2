/*
 * The intrusive doubly linked list.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "_korClientList.h"

namespace {

// Exercises an intrusive doubly linked list: the link sits inside the caller's record, and the
// tests own all the memory. Most tests change a list by pushing, inserting, removing or moving,
// then pass it to ids(), which walks it and returns the ids for comparison with an expected
// sequence. The last test does the same against a deque that receives the same operations.
struct Item {
  int id;
  _korClient_listLink_t link; /* not first, so that the entry arithmetic is exercised */
  int pad;
};

/* The ids in order, checking every link both ways and the count on the way. */
std::vector<int> ids(const _korClient_list_t &list)
{
  std::vector<int> out;
  // Trails the walk by one link. It is null at the head, whose back link must be null, and after
  // the loop it is the last link seen, or still null for an empty list, so the tail can be checked
  // against it.
  const _korClient_listLink_t *prev_p = nullptr;
  for (const _korClient_listLink_t *l_p = _korClient_list_first(&list); l_p != nullptr; l_p = l_p->next_p) {
    EXPECT_EQ(l_p->prev_p, prev_p);
    out.push_back(_KORCLIENT_LIST_ENTRY(l_p, Item, link)->id);
    prev_p = l_p;
  }
  EXPECT_EQ(_korClient_list_last(&list), prev_p);
  EXPECT_EQ(_korClient_list_count(&list), out.size());
  EXPECT_EQ(_korClient_list_isEmpty(&list), out.empty());
  return out;
}

TEST(List, ZeroedMemoryIsAnEmptyListOfUnlinkedRecords)
{
  struct Owner {
    int before;
    _korClient_list_t items;
  } *owner_p = (Owner *)calloc(1, sizeof(Owner));
  Item *item_p = (Item *)calloc(1, sizeof(Item));
  EXPECT_TRUE(_korClient_list_isEmpty(&owner_p->items));
  EXPECT_EQ(_korClient_list_popHead(&owner_p->items), nullptr);
  EXPECT_FALSE(_korClient_list_isLinked(&owner_p->items, &item_p->link));
  // The first link is null here, and the entry macro has to pass null through. Since link is not
  // at offset 0, plain subtraction would turn null into a bogus record pointer.
  EXPECT_EQ(_KORCLIENT_LIST_ENTRY(_korClient_list_first(&owner_p->items), Item, link), nullptr);
  int visited = 0;
  for (Item *i_p : _KORCLIENT_LIST_ITEMS(&owner_p->items, Item, link)) {
    (void)i_p;
    visited++;
  }
  EXPECT_EQ(visited, 0);
  free(item_p);
  free(owner_p);
}

TEST(List, InsertsAndRemovesAtEveryPlace)
{
  Item items[6];
  for (int i = 0; i < 6; i++) items[i] = {i, {}, 0};
  _korClient_list_t list = {};
  // The calls build 1, then 0 1, then 0 1 3, then 0 1 2 3. A null position appends 4, and
  // inserting before the current head puts 5 in front.
  _korClient_list_pushTail(&list, &items[1].link);
  _korClient_list_pushHead(&list, &items[0].link);
  _korClient_list_pushTail(&list, &items[3].link);
  _korClient_list_insertBefore(&list, &items[3].link, &items[2].link);
  _korClient_list_insertBefore(&list, nullptr, &items[4].link);
  _korClient_list_insertBefore(&list, &items[0].link, &items[5].link);
  EXPECT_EQ(ids(list), (std::vector<int>{5, 0, 1, 2, 3, 4}));
  for (Item &i : items) EXPECT_TRUE(_korClient_list_isLinked(&list, &i.link));

  _korClient_list_remove(&list, &items[5].link); /* head */
  _korClient_list_remove(&list, &items[4].link); /* tail */
  _korClient_list_remove(&list, &items[2].link); /* middle */
  EXPECT_EQ(ids(list), (std::vector<int>{0, 1, 3}));
  // Null neighbours alone do not prove a record unlinked, since the only record of a list has them
  // too; this is why the list is passed as well.
  EXPECT_FALSE(_korClient_list_isLinked(&list, &items[2].link));
  EXPECT_EQ(items[2].link.next_p, nullptr);
  EXPECT_EQ(items[2].link.prev_p, nullptr);

  EXPECT_EQ(_korClient_list_popHead(&list), &items[0].link);
  _korClient_list_remove(&list, &items[3].link);
  _korClient_list_remove(&list, &items[1].link); /* the only one */
  EXPECT_EQ(ids(list), std::vector<int>{});
  /* An emptied list takes records again. */
  _korClient_list_pushHead(&list, &items[1].link);
  EXPECT_EQ(ids(list), std::vector<int>{1});
}

TEST(List, WalkMayTakeOffTheCurrentRecord)
{
  // Records whose id divides evenly by keepEvery are removed, the others stay: 1 removes all
  // seven, 2 keeps 1 3 5, and 3 keeps 1 2 4 5. The head is removed in each round.
  for (int keepEvery : {1, 2, 3}) {
    SCOPED_TRACE(keepEvery);
    _korClient_list_t list = {};
    std::vector<int> kept;
    for (int i = 0; i < 7; i++) {
      Item *i_p = (Item *)calloc(1, sizeof(Item));
      i_p->id = i;
      _korClient_list_pushTail(&list, &i_p->link);
    }
    std::vector<int> visited;
    for (Item *i_p : _KORCLIENT_LIST_ITEMS(&list, Item, link)) {
      visited.push_back(i_p->id);
      if (i_p->id % keepEvery != 0) {
        kept.push_back(i_p->id);
        continue;
      }
      // Unlinking comes first because it still uses the record's link. The walk must already hold
      // the next record by now, or it would step through the overwritten bytes.
      _korClient_list_remove(&list, &i_p->link);
      memset((void *)i_p, 0xdd, sizeof(*i_p)); /* a freed record's link must not be read again */
      free(i_p);
    }
    EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ids(list), kept);
    while (_korClient_listLink_t *link_p = _korClient_list_popHead(&list)) {
      free(_KORCLIENT_LIST_ENTRY(link_p, Item, link));
    }
  }
}

TEST(List, MoveAllAppendsInOrderAndEmptiesTheSource)
{
  Item items[4];
  for (int i = 0; i < 4; i++) items[i] = {i, {}, 0};
  _korClient_list_t a = {}, b = {};
  _korClient_list_moveAll(&a, &b); /* both empty */
  EXPECT_EQ(ids(a), std::vector<int>{});
  _korClient_list_pushTail(&b, &items[0].link);
  _korClient_list_pushTail(&b, &items[1].link);
  _korClient_list_moveAll(&a, &b); /* onto an empty list */
  EXPECT_EQ(ids(a), (std::vector<int>{0, 1}));
  EXPECT_EQ(ids(b), std::vector<int>{});
  _korClient_list_pushTail(&b, &items[2].link);
  _korClient_list_pushTail(&b, &items[3].link);
  _korClient_list_moveAll(&a, &b);
  EXPECT_EQ(ids(a), (std::vector<int>{0, 1, 2, 3}));
  _korClient_list_moveAll(&a, &b); /* from an empty list */
  EXPECT_EQ(ids(a), (std::vector<int>{0, 1, 2, 3}));
  // Item 2 was the head of the second batch, so removing it rewrites the link from item 1, of the
  // first batch, to item 3.
  _korClient_list_remove(&a, &items[2].link); /* links across the join hold */
  EXPECT_EQ(ids(a), (std::vector<int>{0, 1, 3}));
}

/* Random operations against a model: every link, both ways, and the count agree after each. */
TEST(List, RandomOperationsAgreeWithAModel)
{
  constexpr int kItems = 32;
  Item items[kItems];
  for (int i = 0; i < kItems; i++) items[i] = {i, {}, 0};
  _korClient_list_t list = {};
  std::deque<int> model;
  // The fixed seed repeats the same sequence in each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(11);
  for (int step = 0; step < 4000; step++) {
    Item &it = items[rng() % kItems];
    bool linked = _korClient_list_isLinked(&list, &it.link);
    ASSERT_EQ(linked, std::find(model.begin(), model.end(), it.id) != model.end());
    unsigned op = rng() % 4;
    if (linked) {
      _korClient_list_remove(&list, &it.link);
      model.erase(std::find(model.begin(), model.end(), it.id));
    } else if (op == 0) {
      _korClient_list_pushHead(&list, &it.link);
      model.push_front(it.id);
    } else if (op == 1 || model.empty()) {
      _korClient_list_pushTail(&list, &it.link);
      model.push_back(it.id);
    } else {
      // The model is not empty here, since the branch above takes that case, so the modulo never
      // divides by zero. An id is also its index in items, so model[at] leads straight to the
      // record to insert before.
      size_t at = rng() % model.size();
      _korClient_list_insertBefore(&list, &items[model[at]].link, &it.link);
      model.insert(model.begin() + (long)at, it.id);
    }
    ASSERT_EQ(ids(list), std::vector<int>(model.begin(), model.end())) << "step " << step;
  }
}

} // namespace
