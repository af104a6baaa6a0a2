/*
 * _korClientList.h: the library's one intrusive doubly linked list.
 *
 * A record that goes on a list embeds a link (_korClient_listLink_t); the list head
 * (_korClient_list_t) holds the first and last links and the count. Nothing is allocated:
 * putting a record on a list or taking it off is a few pointer stores, and a record is found
 * from its link with _KORCLIENT_LIST_ENTRY.
 *
 *   typedef struct waiter { int id; _korClient_listLink_t link; } waiter_t;
 *   _korClient_list_t waiters = {};                  // all zero: an empty list
 *   _korClient_list_pushTail(&waiters, &w_p->link);
 *   for (waiter_t *w_p : _KORCLIENT_LIST_ITEMS(&waiters, waiter_t, link)) {
 *     if (w_p->id == gone) _korClient_list_remove(&waiters, &w_p->link);   // safe for the current record
 *   }
 *   waiter_t *first_p = _KORCLIENT_LIST_ENTRY(_korClient_list_first(&waiters), waiter_t, link);
 *
 * Invariants: the list is NULL-terminated both ways (first_p->prev_p and last_p->next_p are
 * NULL); first_p and last_p are both NULL exactly when count is 0; a link is on at most one list
 * at a time, and a link that is on no list has both pointers NULL (a link taken off is cleared,
 * and a zeroed one starts so). All-zero memory is therefore a valid empty list and a valid
 * unlinked link: records made with calloc or memset need no set-up.
 *
 * The list does no locking: its owner's lock guards it. The count is kept, so it costs nothing
 * to read.
 *
 * Internal header (C++ only), header-only.
 */
#ifndef _KORCLIENT_LIST_H
#define _KORCLIENT_LIST_H

#include <stddef.h>

typedef struct _korClient_listLink {
  struct _korClient_listLink *next_p;
  struct _korClient_listLink *prev_p;
} _korClient_listLink_t;

typedef struct _korClient_list {
  _korClient_listLink_t *first_p;
  _korClient_listLink_t *last_p;
  size_t count;
} _korClient_list_t;

/* The record of type `type` whose member `member` is the link at link_p (NULL stays NULL). */
#define _KORCLIENT_LIST_ENTRY(link_p, type, member) (_korClient_list_entry<type, offsetof(type, member)>(link_p))

template <typename T, size_t kOffset>
static inline T *_korClient_list_entry(const _korClient_listLink_t *link_p)
{
  return link_p != nullptr ? (T *)((char *)link_p - kOffset) : nullptr;
}

static inline void _korClient_list_init(_korClient_list_t *list_p)
{
  list_p->first_p = nullptr;
  list_p->last_p = nullptr;
  list_p->count = 0;
}

static inline bool _korClient_list_isEmpty(const _korClient_list_t *list_p)
{
  return list_p->first_p == nullptr;
}

static inline size_t _korClient_list_count(const _korClient_list_t *list_p)
{
  return list_p->count;
}

static inline _korClient_listLink_t *_korClient_list_first(const _korClient_list_t *list_p)
{
  return list_p->first_p;
}

static inline _korClient_listLink_t *_korClient_list_last(const _korClient_list_t *list_p)
{
  return list_p->last_p;
}

/* The link after link_p, or NULL at the end. */
static inline _korClient_listLink_t *_korClient_list_next(const _korClient_listLink_t *link_p)
{
  return link_p->next_p;
}

/* The link before link_p, or NULL at the start. */
static inline _korClient_listLink_t *_korClient_list_prev(const _korClient_listLink_t *link_p)
{
  return link_p->prev_p;
}

/* True when link_p is on this list, for a link that is on this list or on none. */
static inline bool _korClient_list_isLinked(const _korClient_list_t *list_p, const _korClient_listLink_t *link_p)
{
  return link_p->prev_p != nullptr || list_p->first_p == link_p;
}

/* Puts link_p (on no list) in front of before_p (on this list), or at the tail when before_p
 * is NULL. */
static inline void _korClient_list_insertBefore(_korClient_list_t *list_p, _korClient_listLink_t *before_p,
                                                _korClient_listLink_t *link_p)
{
  _korClient_listLink_t *prev_p = before_p != nullptr ? before_p->prev_p : list_p->last_p;
  link_p->next_p = before_p;
  link_p->prev_p = prev_p;
  if (prev_p != nullptr) {
    prev_p->next_p = link_p;
  } else {
    list_p->first_p = link_p;
  }
  if (before_p != nullptr) {
    before_p->prev_p = link_p;
  } else {
    list_p->last_p = link_p;
  }
  list_p->count++;
}

static inline void _korClient_list_pushTail(_korClient_list_t *list_p, _korClient_listLink_t *link_p)
{
  _korClient_list_insertBefore(list_p, nullptr, link_p);
}

static inline void _korClient_list_pushHead(_korClient_list_t *list_p, _korClient_listLink_t *link_p)
{
  _korClient_list_insertBefore(list_p, list_p->first_p, link_p);
}

/* Takes link_p (on this list) off and clears it. */
static inline void _korClient_list_remove(_korClient_list_t *list_p, _korClient_listLink_t *link_p)
{
  if (link_p->prev_p != nullptr) {
    link_p->prev_p->next_p = link_p->next_p;
  } else {
    list_p->first_p = link_p->next_p;
  }
  if (link_p->next_p != nullptr) {
    link_p->next_p->prev_p = link_p->prev_p;
  } else {
    list_p->last_p = link_p->prev_p;
  }
  link_p->next_p = nullptr;
  link_p->prev_p = nullptr;
  list_p->count--;
}

/* Takes the first link off and returns it, or NULL when the list is empty. */
static inline _korClient_listLink_t *_korClient_list_popHead(_korClient_list_t *list_p)
{
  _korClient_listLink_t *link_p = list_p->first_p;
  if (link_p != nullptr) {
    _korClient_list_remove(list_p, link_p);
  }
  return link_p;
}

/* Appends every link of from_p to the tail of to_p, in order, and leaves from_p empty. */
static inline void _korClient_list_moveAll(_korClient_list_t *to_p, _korClient_list_t *from_p)
{
  if (from_p->first_p == nullptr) {
    return;
  }
  if (to_p->last_p != nullptr) {
    to_p->last_p->next_p = from_p->first_p;
    from_p->first_p->prev_p = to_p->last_p;
  } else {
    to_p->first_p = from_p->first_p;
  }
  to_p->last_p = from_p->last_p;
  to_p->count += from_p->count;
  _korClient_list_init(from_p);
}

/*
 * The records of a list, first to last, for a range-for (through _KORCLIENT_LIST_ITEMS). The
 * next link is read before the body runs, so the body may take the current record off (and
 * free it); it must not take off the record after it. A record put on the list during the walk
 * may or may not be visited.
 */
template <typename T, size_t kOffset>
class _korClient_listItems {
public:
  explicit _korClient_listItems(const _korClient_list_t *list_p) : first_p_(list_p->first_p) {}

  class iterator {
  public:
    explicit iterator(_korClient_listLink_t *link_p)
        : cur_p_(link_p), next_p_(link_p != nullptr ? link_p->next_p : nullptr)
    {
    }
    T *operator*() const { return _korClient_list_entry<T, kOffset>(cur_p_); }
    iterator &operator++()
    {
      cur_p_ = next_p_;
      next_p_ = cur_p_ != nullptr ? cur_p_->next_p : nullptr;
      return *this;
    }
    bool operator!=(const iterator &other) const { return cur_p_ != other.cur_p_; }

  private:
    _korClient_listLink_t *cur_p_;
    _korClient_listLink_t *next_p_;
  };

  iterator begin() const { return iterator(first_p_); }
  iterator end() const { return iterator(nullptr); }

private:
  _korClient_listLink_t *first_p_;
};

#define _KORCLIENT_LIST_ITEMS(list_p, type, member) (_korClient_listItems<type, offsetof(type, member)>(list_p))

#endif /* _KORCLIENT_LIST_H */
