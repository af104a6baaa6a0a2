/*
 * korClientEventProc.cpp: a context's event loop: the descriptor table with the lists threaded
 * through it, registration and unregistration of descriptors, and one pass of the loop; and
 * the inter-thread commands: posting (one helper per kind), the queue and its pipe, the
 * executor's opcode table, and the wait of a confirmed command's sender.
 *
 * The loop runs on the context thread (or the application thread standing in for it);
 * _korClient_invalidateFdEvent and the posting of commands are called from other threads.
 */
#include <errno.h>
#include <linux/futex.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientFlow.h"
#include "_korClientLog.h"
#include "_korClientOS.h"
#include "_korClientSession.h"

namespace {

constexpr uint32_t kInitialArraySize = 16;
constexpr uint32_t kDefaultEventThreshold = 50;

inline int statusOf(const _korClient_callbackInfo_t *e_p)
{
  return __atomic_load_n(&e_p->status, __ATOMIC_RELAXED);
}
inline void setStatusBits(_korClient_callbackInfo_t *e_p, int bits)
{
  __atomic_fetch_or(&e_p->status, bits, __ATOMIC_RELAXED);
}
inline void clearStatusBits(_korClient_callbackInfo_t *e_p, int bits)
{
  __atomic_fetch_and(&e_p->status, ~bits, __ATOMIC_RELAXED);
}
inline korClient_fdEvent_t eventsOf(const _korClient_callbackInfo_t *e_p)
{
  return __atomic_load_n(&e_p->events, __ATOMIC_RELAXED);
}
inline void setEvents(_korClient_callbackInfo_t *e_p, korClient_fdEvent_t events)
{
  __atomic_store_n(&e_p->events, events, __ATOMIC_RELAXED);
}

inline _korClient_listArrayElts_eltIndex_t indexOf(_korClient_fdEventProcInfo_t *info_p,
                                                   const _korClient_callbackInfo_t *e_p)
{
  return (_korClient_listArrayElts_eltIndex_t)(e_p - info_p->callbackArray_p);
}

/* The element whose node is `node_p`. */
inline _korClient_callbackInfo_t *entryOfIndex(_korClient_fdEventProcInfo_t *info_p,
                                               _korClient_listArrayElts_eltIndex_t index)
{
  return &info_p->callbackArray_p[index];
}

constexpr korClient_fdEvent_t kWatchBits = KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE;

/* The first entry of one of the table's lists, taken off it and without the status bit that
 * marks it as on that list; NULL when the list is empty. */
_korClient_callbackInfo_t *popEntry(_korClient_fdEventProcInfo_t *info_p, _korClient_listArrayElts_t *list_p,
                                    int onListBit)
{
  _korClient_listArrayElts_eltIndex_t index = _korClient_listArrayElts_pop_front(list_p);
  if (index == -1) {
    return NULL;
  }
  _korClient_callbackInfo_t *e_p = entryOfIndex(info_p, index);
  clearStatusBits(e_p, onListBit);
  return e_p;
}

/* The line of a call that shows the context's sessions and descriptor functions. */
#define LOG_CALLED(level, name, context_p)                                                                             \
  _KORCLIENT_LOG_SDK(level, name " is called in context %u, sessionCount=%d, regFdFunc_p=%p, unregFdFunc_p=%p",        \
                     (context_p)->contextNum, (context_p)->sessionCount, (void *)(context_p)->regFdFunc_p,             \
                     (void *)(context_p)->unregFdFunc_p)

} // namespace

/* ==== list threaded through an array ==== */

extern "C" korClient_returnCode_t _korClient_listArrayElts_init(_korClient_listArrayElts_t *list_p, void *firstNode_p,
                                                                size_t sizeofElt, size_t numElts, uint32_t contextNum,
                                                                const char *name_p)
{
  list_p->listRoot.next = -1;
  list_p->listRoot.prev = -1;
  list_p->contextNum = contextNum;
  list_p->name_p = name_p;
  if (numElts == 0 || sizeofElt == 0 || (uint64_t)numElts * (uint64_t)sizeofElt > 0xffffffffull ||
      numElts > 0x7fffffffu) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                       "Context %u; %s: Invalid numElts %u in list '%p' with sizeofElt %u; firstNode '%p'", contextNum,
                       name_p, (unsigned)numElts, (void *)list_p, (unsigned)sizeofElt, firstNode_p);
    list_p->firstNode = NULL;
    list_p->sizeofElt = 0;
    list_p->numElts = 0;
    return KORCLIENT_FAIL;
  }
  list_p->firstNode = (_korClient_listArrayElts_node_t *)firstNode_p;
  list_p->sizeofElt = (uint32_t)sizeofElt;
  list_p->numElts = (uint32_t)numElts;
  return KORCLIENT_OK;
}

extern "C" _korClient_listArrayElts_node_t *_korClient_listArrayElts_getNodePtr(
  _korClient_listArrayElts_t *list_p, _korClient_listArrayElts_eltIndex_t index)
{
  if (index == -1) {
    return &list_p->listRoot;
  }
  if (index < 0 || (uint32_t)index >= list_p->numElts) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                       "Context %u, %s: Invalid index %u in list '%p' with %u elts; firstNode '%p'; firstIndex %u; "
                       "lastIndex %u; sizeofElt %u",
                       list_p->contextNum, list_p->name_p, (unsigned)index, (void *)list_p, list_p->numElts,
                       (void *)list_p->firstNode, (unsigned)list_p->listRoot.next, (unsigned)list_p->listRoot.prev,
                       list_p->sizeofElt);
    return &list_p->listRoot;
  }
  return (_korClient_listArrayElts_node_t *)((char *)list_p->firstNode + (size_t)index * list_p->sizeofElt);
}

extern "C" void _korClient_listArrayElts_hook(_korClient_listArrayElts_t *list_p,
                                              _korClient_listArrayElts_eltIndex_t index,
                                              _korClient_listArrayElts_eltIndex_t prevIndex,
                                              _korClient_listArrayElts_eltIndex_t nextIndex)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Context %u %s _korClient_listArrayElts_hook: Insert index %u between %u, %u",
                     list_p->contextNum, list_p->name_p, (unsigned)index, (unsigned)prevIndex, (unsigned)nextIndex);
  _korClient_listArrayElts_node_t *node_p = _korClient_listArrayElts_getNodePtr(list_p, index);
  node_p->prev = prevIndex;
  node_p->next = nextIndex;
  _korClient_listArrayElts_getNodePtr(list_p, prevIndex)->next = index;
  _korClient_listArrayElts_getNodePtr(list_p, nextIndex)->prev = index;
}

extern "C" void _korClient_listArrayElts_unhook(_korClient_listArrayElts_t *list_p,
                                                _korClient_listArrayElts_eltIndex_t index)
{
  _korClient_listArrayElts_node_t *node_p = _korClient_listArrayElts_getNodePtr(list_p, index);
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_DEBUG, "Context %u %s _korClient_listArrayElts_unhook: Remove index %u between %u, %u",
    list_p->contextNum, list_p->name_p, (unsigned)index, (unsigned)node_p->prev, (unsigned)node_p->next);
  _korClient_listArrayElts_getNodePtr(list_p, node_p->prev)->next = node_p->next;
  _korClient_listArrayElts_getNodePtr(list_p, node_p->next)->prev = node_p->prev;
  node_p->next = -1;
  node_p->prev = -1;
}

extern "C" void _korClient_listArrayElts_push_front(_korClient_listArrayElts_t *list_p,
                                                    _korClient_listArrayElts_eltIndex_t index)
{
  _korClient_listArrayElts_hook(list_p, index, -1, list_p->listRoot.next);
}

extern "C" void _korClient_listArrayElts_push_back(_korClient_listArrayElts_t *list_p,
                                                   _korClient_listArrayElts_eltIndex_t index)
{
  _korClient_listArrayElts_hook(list_p, index, list_p->listRoot.prev, -1);
}

extern "C" _korClient_listArrayElts_eltIndex_t _korClient_listArrayElts_pop_front(_korClient_listArrayElts_t *list_p)
{
  _korClient_listArrayElts_eltIndex_t index = list_p->listRoot.next;
  if (index != -1) {
    _korClient_listArrayElts_unhook(list_p, index);
  }
  return index;
}

extern "C" void _korClient_listArrayElts_erase(_korClient_listArrayElts_t *list_p,
                                               _korClient_listArrayElts_eltIndex_t index)
{
  _korClient_listArrayElts_unhook(list_p, index);
}

extern "C" bool _korClient_listArrayElts_empty(const _korClient_listArrayElts_t *list_p)
{
  return list_p->listRoot.next == -1;
}

extern "C" korClient_returnCode_t _korClient_listArrayElts_spliceAll(_korClient_listArrayElts_t *to_p,
                                                                     _korClient_listArrayElts_t *from_p)
{
  if (to_p->firstNode != from_p->firstNode) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                       "Context %u: Cannot splice elements between %s and %s because they have different node arrays "
                       "of '%p' and '%p'",
                       to_p->contextNum, from_p->name_p, to_p->name_p, (void *)from_p->firstNode,
                       (void *)to_p->firstNode);
    return KORCLIENT_FAIL;
  }
  _korClient_listArrayElts_eltIndex_t first = from_p->listRoot.next;
  _korClient_listArrayElts_eltIndex_t last = from_p->listRoot.prev;
  if (first == -1) {
    return KORCLIENT_OK;
  }
  _korClient_listArrayElts_eltIndex_t toFirst = to_p->listRoot.next;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "_korClient_listArrayElts_splice: Context %u From %s (...%u, %u, ..., %u, %u, ...) splice (%u, "
                     "..., %u) between %s (...%u, %u...)",
                     to_p->contextNum, from_p->name_p, (unsigned)-1, (unsigned)first, (unsigned)last, (unsigned)-1,
                     (unsigned)first, (unsigned)last, to_p->name_p, (unsigned)-1, (unsigned)toFirst);
  _korClient_listArrayElts_getNodePtr(to_p, first)->prev = -1;
  _korClient_listArrayElts_getNodePtr(to_p, last)->next = toFirst;
  _korClient_listArrayElts_getNodePtr(to_p, toFirst)->prev = last;
  to_p->listRoot.next = first;
  from_p->listRoot.next = -1;
  from_p->listRoot.prev = -1;
  return KORCLIENT_OK;
}

extern "C" void _korClient_listArrayElts_reallocUpdate(_korClient_listArrayElts_t *list_p, void *firstNode_p,
                                                       size_t numElts)
{
  list_p->firstNode = (_korClient_listArrayElts_node_t *)firstNode_p;
  list_p->numElts = (uint32_t)numElts;
}

extern "C" _korClient_listArrayElts_iterator_t _korClient_listArrayElts_createIterator(
  _korClient_listArrayElts_t *list_p)
{
  _korClient_listArrayElts_iterator_t it = {list_p, -1};
  return it;
}

extern "C" _korClient_listArrayElts_iterator_t _korClient_listArrayElts_begin(_korClient_listArrayElts_t *list_p)
{
  _korClient_listArrayElts_iterator_t it = {list_p, list_p->listRoot.next};
  return it;
}

extern "C" _korClient_listArrayElts_iterator_t _korClient_listArrayElts_end(_korClient_listArrayElts_t *list_p)
{
  _korClient_listArrayElts_iterator_t it = {list_p, -1};
  return it;
}

extern "C" void _korClient_listArrayElts_iterator_incr(_korClient_listArrayElts_iterator_t *iter_p)
{
  if (iter_p->index != -1) {
    iter_p->index = _korClient_listArrayElts_getNodePtr(iter_p->list_p, iter_p->index)->next;
  }
}

/* ==== the descriptor table ==== */

namespace {

korClient_returnCode_t initLists(_korClient_context_pt context_p)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  void *first_p = &info_p->callbackArray_p[0].listNode;
  size_t sz = sizeof(_korClient_callbackInfo_t);
  if (_korClient_listArrayElts_init(&info_p->freeCallbackList, first_p, sz, info_p->arraySize, context_p->contextNum,
                                    "Free Callback List") != KORCLIENT_OK ||
      _korClient_listArrayElts_init(&info_p->mustReadFdList, first_p, sz, info_p->arraySize, context_p->contextNum,
                                    "Must Read FD List") != KORCLIENT_OK ||
      _korClient_listArrayElts_init(&info_p->gcCallbackList, first_p, sz, info_p->arraySize, context_p->contextNum,
                                    "GC Callback List") != KORCLIENT_OK ||
      _korClient_listArrayElts_init(&info_p->mustReadServeList, first_p, sz, info_p->arraySize, context_p->contextNum,
                                    "Must Read Serve List") != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Failed to initialize list for %d context fd events",
                       (int)info_p->arraySize);
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

void reallocLists(_korClient_fdEventProcInfo_t *info_p, uint32_t numElts)
{
  void *first_p = &info_p->callbackArray_p[0].listNode;
  _korClient_listArrayElts_reallocUpdate(&info_p->freeCallbackList, first_p, numElts);
  _korClient_listArrayElts_reallocUpdate(&info_p->mustReadFdList, first_p, numElts);
  _korClient_listArrayElts_reallocUpdate(&info_p->gcCallbackList, first_p, numElts);
  _korClient_listArrayElts_reallocUpdate(&info_p->mustReadServeList, first_p, numElts);
}

} // namespace

/* Doubles the table and the result array. The table keeps working at its old size on failure. */
extern "C" korClient_returnCode_t _korClient_growCallbackArraySize(_korClient_context_pt context_p, int fd)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  uint32_t oldSize = info_p->arraySize;
  uint32_t newSize = oldSize * 2;
  _korClient_callbackInfo_t *table_p = NULL;
  struct epoll_event *ev_p = NULL;
  long curIndex = info_p->curCallbackInfo_p != NULL ? (long)(info_p->curCallbackInfo_p - info_p->callbackArray_p) : -1;
  if (oldSize > 0x3fffffffu) {
    goto fail;
  }
  table_p =
    (_korClient_callbackInfo_t *)realloc(info_p->callbackArray_p, (size_t)newSize * sizeof(_korClient_callbackInfo_t));
  if (table_p == NULL) {
    goto fail;
  }
  info_p->callbackArray_p = table_p;
  if (curIndex >= 0) {
    info_p->curCallbackInfo_p = &table_p[curIndex];
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Context %u relocating curCallbackInfo_p at index %lu; entries used %u",
                       context_p->contextNum, (unsigned long)curIndex, info_p->entriesUsed);
  }
  memset((void *)&table_p[oldSize], 0, (size_t)(newSize - oldSize) * sizeof(_korClient_callbackInfo_t));
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Context %u fd callback array grown from %u entries to %u entries",
                     context_p->contextNum, oldSize, newSize);
  /* The table may have moved: the lists follow it at once, still over the old size. */
  reallocLists(info_p, oldSize);
  ev_p = (struct epoll_event *)realloc(info_p->epollEvents_p, (size_t)newSize * sizeof(struct epoll_event));
  if (ev_p == NULL) {
    goto fail;
  }
  info_p->epollEvents_p = ev_p;
  memset((void *)&ev_p[oldSize], 0, (size_t)(newSize - oldSize) * sizeof(struct epoll_event));
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Context %u fd event array grown from %u entries to %u entries",
                     context_p->contextNum, oldSize, newSize);
  info_p->arraySize = newSize;
  reallocLists(info_p, newSize);
  return KORCLIENT_OK;

fail:
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for %u additional fd event processing entries in context %u", oldSize,
                       context_p->contextNum);
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_WARNING,
                              "Context %u event array (size %d) full when register requested for fd %d",
                              context_p->contextNum, (int)oldSize, fd);
}

namespace {

/* Applies an entry's READ/WRITE bits to its epoll registration (add or modify). */
int epollApply(_korClient_fdEventProcInfo_t *info_p, _korClient_callbackInfo_t *e_p, int op)
{
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  korClient_fdEvent_t events = eventsOf(e_p);
  if (events & KORCLIENT_FD_EVENT_READ) {
    ev.events |= EPOLLIN;
  }
  if (events & KORCLIENT_FD_EVENT_WRITE) {
    ev.events |= EPOLLOUT;
  }
  ev.data.u32 = (uint32_t)indexOf(info_p, e_p);
  return epoll_ctl(info_p->epollFd, op, e_p->fd, &ev);
}

} // namespace

extern "C" void _korClient_initEventProcInfo(_korClient_fdEventProcInfo_t *eventProcInfo_p)
{
  memset(eventProcInfo_p, 0, sizeof(*eventProcInfo_p));
  eventProcInfo_p->eventThreshold = kDefaultEventThreshold;
  eventProcInfo_p->epollFd = -1;
  eventProcInfo_p->readFd = -1;
  eventProcInfo_p->writeFd = -1;
  eventProcInfo_p->freeCallbackList.listRoot.next = eventProcInfo_p->freeCallbackList.listRoot.prev = -1;
  eventProcInfo_p->mustReadFdList.listRoot.next = eventProcInfo_p->mustReadFdList.listRoot.prev = -1;
  eventProcInfo_p->gcCallbackList.listRoot.next = eventProcInfo_p->gcCallbackList.listRoot.prev = -1;
  eventProcInfo_p->mustReadServeList.listRoot.next = eventProcInfo_p->mustReadServeList.listRoot.prev = -1;
}

extern "C" korClient_returnCode_t _korClient_createEventProcInfo(_korClient_context_pt context_p)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "_korClient_createEventProcInfo is called in context %u, regFdFunc_p=%p, unregFdFunc_p=%p",
                     context_p->contextNum, (void *)context_p->regFdFunc_p, (void *)context_p->unregFdFunc_p);
  info_p->arraySize = kInitialArraySize;
  info_p->epollEvents_p = (struct epoll_event *)calloc(kInitialArraySize, sizeof(struct epoll_event));
  if (info_p->epollEvents_p == NULL) {
    goto noMemory;
  }
  info_p->epollFd = epoll_create(3);
  if (info_p->epollFd < 0) {
    info_p->epollFd = -1;
    return _KORCLIENT_FAIL_SOCKET(errno, "Could not create epoll control fd, error = %s");
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Created event control fd %d in context %u", info_p->epollFd,
                     context_p->contextNum);
  info_p->callbackArray_p = (_korClient_callbackInfo_t *)calloc(kInitialArraySize, sizeof(_korClient_callbackInfo_t));
  if (info_p->callbackArray_p == NULL) {
    goto noMemory;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Allocated %d context fd events", (int)kInitialArraySize);
  if (initLists(context_p) != KORCLIENT_OK) {
    goto noMemory;
  }
  if (_korClient_createInternalCmdPipe(context_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (context_p->regFdFunc_p != NULL) {
    return context_p->regFdFunc_p(context_p->fdFuncData_p, info_p->readFd, KORCLIENT_FD_EVENT_READ,
                                  _korClient_InterThreadCmdPipe_cb, (void *)"_korClient_InterThreadCmdPipe_cb");
  }
  {
    _korClient_callbackInfo_t *e_p = &info_p->callbackArray_p[0];
    e_p->fd = info_p->readFd;
    setEvents(e_p, KORCLIENT_FD_EVENT_READ);
    e_p->callback_p = _korClient_InterThreadCmdPipe_cb;
    e_p->user_p = (void *)"_korClient_InterThreadCmdPipe_cb";
    e_p->listNode.next = e_p->listNode.prev = -1;
    __atomic_store_n(&e_p->status, _KORCLIENT_CALLBACKINFO_IN_USE, __ATOMIC_RELAXED);
    info_p->entriesUsed = 1;
    if (epollApply(info_p, e_p, EPOLL_CTL_ADD) != 0) {
      return _KORCLIENT_FAIL_SOCKET(errno, "Could not set event for command read fd, error = %s");
    }
  }
  return KORCLIENT_OK;

noMemory:
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                              "Could not allocate memory for fd event processing, array size = %d for "
                              "context %u",
                              (int)kInitialArraySize, context_p->contextNum);
}

extern "C" void _korClient_destroyEventProcInfo(_korClient_context_pt context_p)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  LOG_CALLED(KORCLIENT_LOG_DEBUG, "_korClient_destroyEventProcInfo", context_p);
  info_p->freeCallbackList.listRoot.next = info_p->freeCallbackList.listRoot.prev = -1;
  info_p->mustReadFdList.listRoot.next = info_p->mustReadFdList.listRoot.prev = -1;
  info_p->gcCallbackList.listRoot.next = info_p->gcCallbackList.listRoot.prev = -1;
  info_p->mustReadServeList.listRoot.next = info_p->mustReadServeList.listRoot.prev = -1;
  free(info_p->callbackArray_p);
  info_p->callbackArray_p = NULL;
  info_p->curCallbackInfo_p = NULL;
  info_p->entriesUsed = 0;
  info_p->arraySize = 0;
  int *fds[] = {&info_p->readFd, &info_p->writeFd, &info_p->epollFd};
  for (int *fd_p : fds) {
    if (*fd_p != -1) {
      close(*fd_p);
      *fd_p = -1;
    }
  }
  free(info_p->epollEvents_p);
  info_p->epollEvents_p = NULL;
  /* The records the context kept go back to the process-wide list. */
  if (context_p->cmdHeldHead != NULL) {
    _korClient_lifoPushChain(&_korClient_globalInfo_g.freeCmdList, &context_p->cmdHeldHead->entry,
                             &context_p->cmdHeldTail->entry);
    context_p->cmdHeldHead = context_p->cmdHeldTail = NULL;
    context_p->cmdHeldCount = 0;
  }
  _korClient_eventProcCommands_t *first_p = context_p->cmdFreeHead;
  if (first_p != NULL) {
    _korClient_eventProcCommands_t *last_p = first_p;
    while (last_p->entry.next_p != NULL) {
      last_p = (_korClient_eventProcCommands_t *)last_p->entry.next_p;
    }
    _korClient_lifoPushChain(&_korClient_globalInfo_g.freeCmdList, &first_p->entry, &last_p->entry);
    context_p->cmdFreeHead = NULL;
    context_p->cmdFreeCount = 0;
  }
}

extern "C" _korClient_callbackInfo_t *_korClient_callbackInfo_find(_korClient_context_pt context_p, int fd)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  for (uint32_t i = 1; i < info_p->entriesUsed; i++) {
    _korClient_callbackInfo_t *e_p = &info_p->callbackArray_p[i];
    if ((statusOf(e_p) & _KORCLIENT_CALLBACKINFO_IN_USE) && e_p->fd == fd) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_callbackInfo_find(): found index %lu (fd=%u)",
                         (unsigned long)i, (unsigned)fd);
      return e_p;
    }
  }
  return NULL;
}

extern "C" _korClient_callbackInfo_t *_korClient_callbackInfo_allocate(_korClient_context_pt context_p, int fd)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  _korClient_callbackInfo_t *e_p = NULL;
  if (!_korClient_listArrayElts_empty(&info_p->freeCallbackList)) {
    e_p = entryOfIndex(info_p, _korClient_listArrayElts_pop_front(&info_p->freeCallbackList));
  } else if (info_p->entriesUsed < info_p->arraySize) {
    e_p = &info_p->callbackArray_p[info_p->entriesUsed++];
  } else if (info_p->entriesUsed == info_p->arraySize) {
    if (_korClient_growCallbackArraySize(context_p, fd) != KORCLIENT_OK) {
      return NULL;
    }
    e_p = &info_p->callbackArray_p[info_p->entriesUsed++];
  } else {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                         "Context %u event array (size %u) has %u entries in use when register "
                         "requested for fd %d",
                         context_p->contextNum, info_p->arraySize, info_p->entriesUsed, fd);
    return NULL;
  }
  e_p->fd = fd;
  setEvents(e_p, 0);
  e_p->callback_p = NULL;
  e_p->user_p = NULL;
  e_p->listNode.next = e_p->listNode.prev = -1;
  __atomic_store_n(&e_p->status, _KORCLIENT_CALLBACKINFO_IN_USE, __ATOMIC_RELAXED);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_callbackInfo_allocate(): allocated index %lx (fd=%u)",
                     (unsigned long)indexOf(info_p, e_p), (unsigned)fd);
  return e_p;
}

extern "C" _korClient_callbackInfo_t *_korClient_callbackInfo_findOrAllocate(_korClient_context_pt context_p, int fd,
                                                                             bool *newEntry_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_callbackInfo_findOrAllocate(): fd=%u", (unsigned)fd);
  _korClient_callbackInfo_t *e_p = _korClient_callbackInfo_find(context_p, fd);
  if (e_p != NULL) {
    *newEntry_p = false;
    return e_p;
  }
  *newEntry_p = true;
  return _korClient_callbackInfo_allocate(context_p, fd);
}

extern "C" void _korClient_callbackInfo_free(_korClient_context_pt context_p, _korClient_callbackInfo_t *entry_p)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  _korClient_callbackInfo_removeFromMustReadList(entry_p, info_p);
  __atomic_store_n(&entry_p->status, 0, __ATOMIC_RELAXED);
  setEvents(entry_p, 0);
  _korClient_listArrayElts_eltIndex_t index = indexOf(info_p, entry_p);
  if (info_p->curCallbackInfo_p != NULL && info_p->curCallbackInfo_p != entry_p) {
    /* Later events of this pass may still name the entry's index: keep it until the pass is done. */
    _korClient_listArrayElts_push_front(&info_p->gcCallbackList, index);
  } else {
    _korClient_listArrayElts_push_front(&info_p->freeCallbackList, index);
  }
}

extern "C" void _korClient_callbackInfo_gc(_korClient_fdEventProcInfo_t *eventProcInfo_p)
{
  _korClient_listArrayElts_spliceAll(&eventProcInfo_p->freeCallbackList, &eventProcInfo_p->gcCallbackList);
}

extern "C" void _korClient_callbackInfo_putOnMustReadList(_korClient_callbackInfo_t *entry_p,
                                                          _korClient_fdEventProcInfo_t *eventProcInfo_p)
{
  if (statusOf(entry_p) & _KORCLIENT_CALLBACKINFO_MUST_READ) {
    return;
  }
  if (statusOf(entry_p) & _KORCLIENT_CALLBACKINFO_SERVING) {
    /* It is about to be served in this pass; it asks again, so it goes back for the next one. */
    _korClient_listArrayElts_erase(&eventProcInfo_p->mustReadServeList, indexOf(eventProcInfo_p, entry_p));
    clearStatusBits(entry_p, _KORCLIENT_CALLBACKINFO_SERVING);
  }
  setStatusBits(entry_p, _KORCLIENT_CALLBACKINFO_MUST_READ);
  _korClient_listArrayElts_push_back(&eventProcInfo_p->mustReadFdList, indexOf(eventProcInfo_p, entry_p));
}

extern "C" void _korClient_callbackInfo_removeFromMustReadList(_korClient_callbackInfo_t *entry_p,
                                                               _korClient_fdEventProcInfo_t *eventProcInfo_p)
{
  int status = statusOf(entry_p);
  if (status & _KORCLIENT_CALLBACKINFO_MUST_READ) {
    _korClient_listArrayElts_erase(&eventProcInfo_p->mustReadFdList, indexOf(eventProcInfo_p, entry_p));
    clearStatusBits(entry_p, _KORCLIENT_CALLBACKINFO_MUST_READ);
  }
  if (status & _KORCLIENT_CALLBACKINFO_SERVING) {
    _korClient_listArrayElts_erase(&eventProcInfo_p->mustReadServeList, indexOf(eventProcInfo_p, entry_p));
    clearStatusBits(entry_p, _KORCLIENT_CALLBACKINFO_SERVING);
  }
}

extern "C" _korClient_callbackInfo_t *_korClient_callbackInfo_getAndRemoveFirstMustReadEntry(
  _korClient_fdEventProcInfo_t *eventProcInfo_p)
{
  return popEntry(eventProcInfo_p, &eventProcInfo_p->mustReadFdList, _KORCLIENT_CALLBACKINFO_MUST_READ);
}

extern "C" korClient_returnCode_t _korClient_modifyFdEvents(_korClient_context_pt context_p, uint32_t index)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  if (index >= info_p->entriesUsed) {
    return KORCLIENT_FAIL;
  }
  _korClient_callbackInfo_t *e_p = &info_p->callbackArray_p[index];
  int op = (eventsOf(e_p) & kWatchBits) ? EPOLL_CTL_MOD : EPOLL_CTL_DEL;
  if (epollApply(info_p, e_p, op) != 0 &&
      !(op == EPOLL_CTL_MOD && errno == ENOENT && epollApply(info_p, e_p, EPOLL_CTL_ADD) == 0)) {
    return _KORCLIENT_FAIL_SOCKET(errno, "Could not set event for fd event register, error = %s");
  }
  return KORCLIENT_OK;
}

extern "C" bool _korClient_fd_withinOslimits(_korClient_context_pt context_p, int fd)
{
  (void)context_p;
  (void)fd;
  return true;
}

extern "C" void _korClient_invalidateFdEvent(_korClient_context_pt context_p, int fd, korClient_fdEvent_t events)
{
  _korClient_callbackInfo_t *e_p = _korClient_callbackInfo_find(context_p, fd);
  if (e_p == NULL) {
    return;
  }
  korClient_fdEvent_t cur = eventsOf(e_p);
  if ((cur & events) == 0) {
    return;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Removing events 0x%x from fd %d's events of 0x%x in context %u",
                     (unsigned)events, fd, (unsigned)cur, context_p->contextNum);
  __atomic_fetch_and(&e_p->events, ~events, __ATOMIC_RELAXED);
}

extern "C" void _korClient_logEventProcInfo(_korClient_context_pt context_p, korClient_log_level_t logLevel)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  LOG_CALLED(logLevel, "_korClient_logEventProcInfo", context_p);
  for (uint32_t i = 0; i < info_p->entriesUsed; i++) {
    _korClient_callbackInfo_t *e_p = &info_p->callbackArray_p[i];
    if (statusOf(e_p) & _KORCLIENT_CALLBACKINFO_IN_USE) {
      _KORCLIENT_LOG_SDK(logLevel, "callbackinfo[%d]: fd=%d, events=%d, status=%d", (int)i, e_p->fd, (int)eventsOf(e_p),
                         statusOf(e_p));
    }
  }
  _KORCLIENT_LOG_SDK(logLevel, "eventProcInfo: readFd=%d, writeFd=%d", info_p->readFd, info_p->writeFd);
  _KORCLIENT_LOG_SDK(logLevel, "eventProcInfo: epollFd=%d", info_p->epollFd);
}

/* ==== registration ==== */

extern "C" korClient_returnCode_t _korClient_eventProc_registerFd(_korClient_context_pt context_p, int fd,
                                                                  korClient_fdEvent_t events,
                                                                  korClient_context_fdCallbackFunc_t callback_p,
                                                                  void *user_p)
{
  if (context_p->regFdFunc_p != NULL) {
    return context_p->regFdFunc_p(context_p->fdFuncData_p, fd, events, callback_p, user_p);
  }
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
  bool isNew = false;
  _korClient_callbackInfo_t *e_p = _korClient_callbackInfo_findOrAllocate(context_p, fd, &isNew);
  if (e_p == NULL) {
    /* The failure is already stored; the registration did not happen, so it is not reported as done. */
    return KORCLIENT_FAIL;
  }
  korClient_fdEvent_t oldEvents = eventsOf(e_p);
  korClient_context_fdCallbackFunc_t oldCallback_p = e_p->callback_p;
  void *oldUser_p = e_p->user_p;
  int oldStatus = statusOf(e_p);
  bool mustRead = (events & KORCLIENT_FD_EVENT_RESUMEREAD) != 0;
  if (mustRead) {
    _korClient_callbackInfo_putOnMustReadList(e_p, info_p);
    events = (events & ~KORCLIENT_FD_EVENT_RESUMEREAD) | KORCLIENT_FD_EVENT_READ;
  }
  e_p->callback_p = callback_p;
  e_p->user_p = user_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Register events %u, fd %d events now %u, status %u in context %u",
                     (unsigned)events, fd, (unsigned)oldEvents, (unsigned)oldStatus, context_p->contextNum);
  setEvents(e_p, (oldEvents | events) & kWatchBits);

  int rc = epollApply(info_p, e_p, isNew ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
  if (rc != 0 && !isNew && errno == ENOENT) {
    /* The descriptor was closed without being unregistered and its number is in use again: the
     * entry is stale, so it starts afresh with the events asked for now. */
    setEvents(e_p, events & kWatchBits);
    rc = epollApply(info_p, e_p, EPOLL_CTL_ADD);
  } else if (rc != 0 && isNew && errno == EEXIST) {
    rc = epollApply(info_p, e_p, EPOLL_CTL_MOD);
  }
  if (rc != 0) {
    int err = errno;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Could not set event for fd['%d'] event register.", fd);
    _KORCLIENT_FAIL_SOCKET(err, "Could not set event for fd event register, error = %s");
    /* Undo the change: a table entry must never claim events that epoll does not watch. */
    if (isNew) {
      _korClient_callbackInfo_free(context_p, e_p);
    } else {
      if (mustRead && !(oldStatus & _KORCLIENT_CALLBACKINFO_MUST_READ)) {
        _korClient_callbackInfo_removeFromMustReadList(e_p, info_p);
      }
      setEvents(e_p, oldEvents);
      e_p->callback_p = oldCallback_p;
      e_p->user_p = oldUser_p;
    }
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_eventProc_unregisterFd(_korClient_context_pt context_p, int fd,
                                                                    korClient_fdEvent_t events,
                                                                    korClient_context_fdCallbackFunc_t callback_p,
                                                                    void *user_p)
{
  if (context_p->unregFdFunc_p != NULL) {
    return context_p->unregFdFunc_p(context_p->fdFuncData_p, fd, events);
  }
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
  _korClient_callbackInfo_t *e_p = _korClient_callbackInfo_find(context_p, fd);
  if (e_p == NULL) {
    return KORCLIENT_OK;
  }
  korClient_fdEvent_t left = eventsOf(e_p) & ~events & kWatchBits;
  setEvents(e_p, left);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Unregister events %u, fd %d events now %u in context %u", (unsigned)events,
                     fd, (unsigned)left, context_p->contextNum);
  if (callback_p != NULL) {
    e_p->callback_p = callback_p;
  }
  if (user_p != NULL) {
    e_p->user_p = user_p;
  }
  korClient_returnCode_t result = KORCLIENT_OK;
  int rc = epollApply(info_p, e_p, left != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_DEL);
  /* A descriptor closed before its unregistration is already gone from epoll. */
  if (rc != 0 && !(left == 0 && (errno == ENOENT || errno == EBADF))) {
    int err = errno;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Could not set event for fd['%d'] event unregister.", fd);
    _KORCLIENT_FAIL_SOCKET(err, "Could not set event for fd event unregister, error = %s");
    result = KORCLIENT_FAIL;
  }
  if (events & KORCLIENT_FD_EVENT_READ) {
    _korClient_callbackInfo_removeFromMustReadList(e_p, info_p);
  }
  if (left == 0) {
    _korClient_callbackInfo_free(context_p, e_p);
  }
  return result;
}

/* ==== one loop pass ==== */

namespace {

/* Calls an entry's callback; FAIL (stored) for a NULL callback. */
korClient_returnCode_t invokeFdCallback(_korClient_context_pt context_p, _korClient_callbackInfo_t *e_p,
                                        korClient_fdEvent_t events)
{
  korClient_context_fdCallbackFunc_t cb_p = e_p->callback_p;
  int fd = e_p->fd;
  void *user_p = e_p->user_p;
  context_p->eventProcInfo.eventCount++;
  if (cb_p == NULL) {
    return _KORCLIENT_FAIL_IN("korClient_context_processEventsWait", KORCLIENT_SUBCODE_INTERNAL_ERROR,
                              KORCLIENT_LOG_ERROR, "Null callback pointer for fd %d in context %u", fd,
                              context_p->contextNum);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Invoking context %u fd callback '%p', fd %d, events %u, user data '%p'",
                     context_p->contextNum, (void *)cb_p, fd, (unsigned)events, user_p);
  cb_p(context_p->opaqueContext_p, fd, events, user_p);
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_callbackInfo_processEvents(_korClient_context_pt context_p, int numEvents)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  for (int i = 0; i < numEvents; i++) {
    /* A callback may have grown the arrays: read them again for every event. */
    struct epoll_event ev = info_p->epollEvents_p[i];
    uint32_t index = ev.data.u32;
    if (index >= info_p->arraySize) {
      _KORCLIENT_FAIL_IN("korClient_context_processEventsWait", KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                         "Out of range event index %u (array size %u) in context %u", index, info_p->arraySize,
                         context_p->contextNum);
      info_p->curCallbackInfo_p = NULL;
      _korClient_callbackInfo_gc(info_p);
      return KORCLIENT_FAIL;
    }
    _korClient_callbackInfo_t *e_p = &info_p->callbackArray_p[index];
    info_p->curCallbackInfo_p = e_p;
    if (!(statusOf(e_p) & _KORCLIENT_CALLBACKINFO_IN_USE)) {
      continue;
    }
    korClient_fdEvent_t registered = eventsOf(e_p);
    korClient_fdEvent_t events = 0;
    if (ev.events & EPOLLIN) {
      events |= KORCLIENT_FD_EVENT_READ;
    }
    if (ev.events & EPOLLOUT) {
      events |= KORCLIENT_FD_EVENT_WRITE;
    }
    if (ev.events & (EPOLLERR | EPOLLHUP)) {
      events |= registered;
    }
    if (statusOf(e_p) & _KORCLIENT_CALLBACKINFO_MUST_READ) {
      _korClient_callbackInfo_removeFromMustReadList(e_p, info_p);
      events |= KORCLIENT_FD_EVENT_READ;
    }
    events &= registered;
    if (events == 0) {
      continue;
    }
    if (invokeFdCallback(context_p, e_p, events) != KORCLIENT_OK) {
      info_p->curCallbackInfo_p = NULL;
      _korClient_callbackInfo_gc(info_p);
      return KORCLIENT_FAIL;
    }
    if (context_p->destroyDeferred) {
      break;
    }
  }
  info_p->curCallbackInfo_p = NULL;
  _korClient_callbackInfo_gc(info_p);
  return KORCLIENT_OK;
}

namespace {

/* The next entry this pass serves, taken off the serve list and no longer marked serving; NULL
 * when the list is empty. */
inline _korClient_callbackInfo_t *takeToServe(_korClient_fdEventProcInfo_t *info_p)
{
  return popEntry(info_p, &info_p->mustReadServeList, _KORCLIENT_CALLBACKINFO_SERVING);
}

/* Serves the entries that were on the must-read list when this step began. Entries that their
 * callbacks put back on the list wait for the next pass (whose wait is then zero), so a layer
 * that keeps asking cannot keep the loop from epoll, the command queue and the timers. */
korClient_returnCode_t serveMustReadList(_korClient_context_pt context_p)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  if (_korClient_listArrayElts_empty(&info_p->mustReadFdList)) {
    return KORCLIENT_OK;
  }
  for (_korClient_listArrayElts_eltIndex_t i = info_p->mustReadFdList.listRoot.next; i != -1;
       i = _korClient_listArrayElts_getNodePtr(&info_p->mustReadFdList, i)->next) {
    _korClient_callbackInfo_t *e_p = entryOfIndex(info_p, i);
    clearStatusBits(e_p, _KORCLIENT_CALLBACKINFO_MUST_READ);
    setStatusBits(e_p, _KORCLIENT_CALLBACKINFO_SERVING);
  }
  _korClient_listArrayElts_spliceAll(&info_p->mustReadServeList, &info_p->mustReadFdList);
  while (_korClient_callbackInfo_t *e_p = takeToServe(info_p)) {
    if (!(statusOf(e_p) & _KORCLIENT_CALLBACKINFO_IN_USE)) {
      continue;
    }
    if (invokeFdCallback(context_p, e_p, KORCLIENT_FD_EVENT_READ) != KORCLIENT_OK) {
      /* What is left goes back to the must-read list for the next pass. */
      while (_korClient_callbackInfo_t *r_p = takeToServe(info_p)) {
        _korClient_callbackInfo_putOnMustReadList(r_p, info_p);
      }
      return KORCLIENT_FAIL;
    }
    if (context_p->destroyDeferred) {
      break;
    }
  }
  return KORCLIENT_OK;
}

bool cmdQueueNonEmpty(_korClient_context_pt context_p)
{
  return __atomic_load_n(&context_p->cmdListHead, __ATOMIC_RELAXED) != NULL;
}

/* Drains the queue from a pass of the context's own loop (defined with the pipe below). */
korClient_returnCode_t drainInPass(_korClient_context_pt context_p);
/* Before a wait that may sleep: runs the queue, or when it is empty takes back the promise to
 * look at it that let posts skip their wake-up bytes; true when it ran commands. */
bool lookBeforeSleep(_korClient_context_pt context_p);

} // namespace

extern "C" korClient_returnCode_t _korClient_context_processEventsInternal(_korClient_context_pt context_p, bool wait)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  int timeoutMs = (wait && _korClient_listArrayElts_empty(&info_p->mustReadFdList)) ? context_p->selectTimeVal : 0;
  if (timeoutMs != 0 && __atomic_load_n(&context_p->cmdLookAgain, __ATOMIC_RELAXED) && lookBeforeSleep(context_p)) {
    if (context_p->destroyDeferred) {
      return KORCLIENT_OK;
    }
    timeoutMs = 0; /* more may have come without a byte */
  }
  int n = epoll_wait(info_p->epollFd, info_p->epollEvents_p, (int)info_p->arraySize, timeoutMs);
  if (n < 0) {
    if (errno != EINTR) {
      char err_a[_KORCLIENT_STRERROR_SIZE];
      _korClient_strError(errno, err_a, sizeof(err_a));
      _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, err_a);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Could not process events for context %u, error = %s",
                         context_p->contextNum, err_a);
      return KORCLIENT_FAIL;
    }
    n = 0;
  }
  _korClient_callbackInfo_gc(info_p);

  if (n == 0 && _korClient_listArrayElts_empty(&info_p->mustReadFdList)) {
    if (info_p->hadFdEventLastTime) {
      info_p->hadFdEventLastTime = false;
      info_p->eventThreshold = kDefaultEventThreshold;
    }
    /* A wake-up byte can be lost (a write that failed); the queue is looked at on every pass. */
    if (cmdQueueNonEmpty(context_p)) {
      drainInPass(context_p);
      if (context_p->destroyDeferred) {
        return KORCLIENT_OK;
      }
    }
    if (_korClient_processTimers(context_p, &info_p->eventThreshold, &info_p->eventCount) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    return wait ? KORCLIENT_OK : KORCLIENT_NOEVENT;
  }

  if (!info_p->hadFdEventLastTime) {
    info_p->hadFdEventLastTime = true;
    info_p->eventThreshold = kDefaultEventThreshold;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Scanning callbackInfo setFds = %d", n);
  if (_korClient_callbackInfo_processEvents(context_p, n) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (context_p->destroyDeferred) {
    return KORCLIENT_OK;
  }
  if (serveMustReadList(context_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (context_p->destroyDeferred) {
    return KORCLIENT_OK;
  }
  if (cmdQueueNonEmpty(context_p)) {
    drainInPass(context_p);
    if (context_p->destroyDeferred) {
      return KORCLIENT_OK;
    }
  }
  if (info_p->eventCount > info_p->eventThreshold) {
    if (_korClient_processTimers(context_p, &info_p->eventThreshold, &info_p->eventCount) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_context_processEventsWait(korClient_opaqueContext_pt opaqueContext,
                                                                      korClient_bool_t wait)
{
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, opaqueContext);
  if (context_p == NULL) {
    return KORCLIENT_FAIL;
  }
  if (context_p->regFdFunc_p != NULL) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                "korClient_context_processEvents cannot be called as an external FD "
                                "event registration function has been configured for context %d",
                                (int)context_p->contextNum);
  }
  if (_korClient_context_enterLoop(context_p, "korClient_context_processEventsWait") != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  korClient_returnCode_t rc = _korClient_context_processEventsInternal(context_p, wait != 0);
  return _korClient_context_leaveLoop(context_p, rc);
}

extern "C" korClient_returnCode_t korClient_context_processEvents(korClient_opaqueContext_pt opaqueContext)
{
  return korClient_context_processEventsWait(opaqueContext, 1);
}

/* ==== inter-thread commands ==== */

namespace {

using CmdHead = _korClient_EventProcCommon_t;

/* A command member seen through its head (the head is each member's first field). */
template <typename Member>
inline Member *memberOf(CmdHead *head_p)
{
  return reinterpret_cast<Member *>(head_p);
}

/* ---- what each opcode does when it runs ---- */

korClient_returnCode_t runNothing(_korClient_context_pt, CmdHead *, void *)
{
  return KORCLIENT_OK;
}

korClient_returnCode_t runSessionFunc(_korClient_context_pt, CmdHead *head_p, void *session_p)
{
  return memberOf<_korClient_eventProcCmdSessionFunc_t>(head_p)->sessionFunc_p((_korClient_session *)session_p);
}

korClient_returnCode_t runContextFunc(_korClient_context_pt, CmdHead *head_p, void *)
{
  _korClient_eventProcCmdContextFunc_t *c_p = memberOf<_korClient_eventProcCmdContextFunc_t>(head_p);
  return c_p->contextFunc_p(c_p->context_p);
}

korClient_returnCode_t runFdReg(_korClient_context_pt context_p, CmdHead *head_p, void *)
{
  _korClient_eventProcCmdFd_t *c_p = memberOf<_korClient_eventProcCmdFd_t>(head_p);
  return _korClient_eventProc_registerFd(context_p, c_p->fd, c_p->events, c_p->callback_p, c_p->user_p);
}

korClient_returnCode_t runFdUnreg(_korClient_context_pt context_p, CmdHead *head_p, void *)
{
  _korClient_eventProcCmdFd_t *c_p = memberOf<_korClient_eventProcCmdFd_t>(head_p);
  return _korClient_eventProc_unregisterFd(context_p, c_p->fd, c_p->events, c_p->callback_p, c_p->user_p);
}

korClient_returnCode_t runSessionFail(_korClient_context_pt, CmdHead *head_p, void *session_p)
{
  return _korClient_doSessionFailCmdForGeneration(
    (_korClient_session *)session_p, memberOf<_korClient_eventProcCmdSessionFail_t>(head_p)->connGeneration);
}

korClient_returnCode_t runSessionEventCallback(_korClient_context_pt, CmdHead *head_p, void *session_p)
{
  _korClient_eventProcCmdSessionEventCallback_t *c_p = memberOf<_korClient_eventProcCmdSessionEventCallback_t>(head_p);
  _korClient_session_invokeEventCallback((_korClient_session *)session_p, c_p->callbackFunc_p, &c_p->eventInfo,
                                         c_p->user_p);
  return KORCLIENT_OK;
}

korClient_returnCode_t runFlowFunc(_korClient_context_pt, CmdHead *head_p, void *flow_p)
{
  return memberOf<_korClient_eventProcCmdFlowFunc_t>(head_p)->flowFunc_p((struct _korClient_flowFsm *)flow_p);
}

korClient_returnCode_t runCacheSessionFunc(_korClient_context_pt, CmdHead *head_p, void *)
{
  _korClient_eventProcCmdCacheSessionFunc_t *c_p = memberOf<_korClient_eventProcCmdCacheSessionFunc_t>(head_p);
  return c_p->cacheSessionFunc_p(c_p->user_p);
}

korClient_returnCode_t runTransactedSessionFunc(_korClient_context_pt, CmdHead *head_p, void *ts_p)
{
  return memberOf<_korClient_eventProcCmdTransactedSessionFunc_t>(head_p)->transactedSessionFunc_p(
    (struct _korClient_transactedSession *)ts_p);
}

korClient_returnCode_t runFlowDestroy(_korClient_context_pt, CmdHead *head_p, void *)
{
  return _korClient_doFlowDestroy(memberOf<_korClient_eventProcCmdFlowDestroyFunc_t>(head_p)->flow_p);
}

korClient_returnCode_t runGenericFunc(_korClient_context_pt, CmdHead *head_p, void *)
{
  _korClient_eventProcCmdGenericFunc_t *c_p = memberOf<_korClient_eventProcCmdGenericFunc_t>(head_p);
  return c_p->genericFunc_p(c_p->arg_p);
}

/* The sender's last error becomes the executing thread's, before anything else happens. */
void takeSessionFailError(CmdHead *head_p)
{
  _korClient_error_storeErrorInfo(&memberOf<_korClient_eventProcCmdSessionFail_t>(head_p)->lastError);
}

void takeSessionEventError(CmdHead *head_p)
{
  _korClient_error_storeErrorInfo(&memberOf<_korClient_eventProcCmdSessionEventCallback_t>(head_p)->lastError);
}

/* The command's own copy of the event text goes, whether the session was still there or not. */
void freeSessionEventText(CmdHead *head_p)
{
  korClient_session_eventCallbackInfo_t *info_p =
    &memberOf<_korClient_eventProcCmdSessionEventCallback_t>(head_p)->eventInfo;
  if (info_p->sessionEvent != KORCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT) {
    free((void *)info_p->info_p);
    info_p->info_p = NULL;
  }
}

/*
 * One row per opcode. A command whose member names a handle (handleType set) has it at
 * handleOffset: it is resolved when the command runs, and a handle that no longer resolves
 * skips run_p with an INFO line and the result KORCLIENT_OK. before_p runs first and after_p
 * last, whatever the handle.
 */
struct OpcodeRow {
  const char *name;  /* as log lines write it */
  size_t memberSize; /* of the union member the opcode uses: what a queued record copies */
  _korClient_ptrType_t handleType;
  size_t handleOffset;
  const char *objectWord; /* names the object in the stale-handle line */
  void (*before_p)(CmdHead *head_p);
  korClient_returnCode_t (*run_p)(_korClient_context_pt context_p, CmdHead *head_p, void *object_p);
  void (*after_p)(CmdHead *head_p);
};

#define KOR_NO_HANDLE _UNUSED_PTR_TYPE, 0, nullptr
#define KOR_HANDLE(type, member, field, word) type, offsetof(member, field), word

const OpcodeRow kOpcodes[] = {
  {"WAKEUP", sizeof(_korClient_eventProcCmdWakeup_t), KOR_NO_HANDLE, nullptr, runNothing, nullptr},
  {"SESSION_FUNC", sizeof(_korClient_eventProcCmdSessionFunc_t),
   KOR_HANDLE(_SESSION_PTR_TYPE, _korClient_eventProcCmdSessionFunc_t, session_p, "session"), nullptr, runSessionFunc,
   nullptr},
  {"CONTEXT_FUNC", sizeof(_korClient_eventProcCmdContextFunc_t), KOR_NO_HANDLE, nullptr, runContextFunc, nullptr},
  {"FD_EVENT_REG", sizeof(_korClient_eventProcCmdFd_t), KOR_NO_HANDLE, nullptr, runFdReg, nullptr},
  {"FD_EVENT_UNREG", sizeof(_korClient_eventProcCmdFd_t), KOR_NO_HANDLE, nullptr, runFdUnreg, nullptr},
  {"SESSION_FAIL", sizeof(_korClient_eventProcCmdSessionFail_t),
   KOR_HANDLE(_SESSION_PTR_TYPE, _korClient_eventProcCmdSessionFail_t, session_p, "session"), takeSessionFailError,
   runSessionFail, nullptr},
  {"SESSION_EVENTCALLBACK", sizeof(_korClient_eventProcCmdSessionEventCallback_t),
   KOR_HANDLE(_SESSION_PTR_TYPE, _korClient_eventProcCmdSessionEventCallback_t, session_p, "session"),
   takeSessionEventError, runSessionEventCallback, freeSessionEventText},
  {"FLOW_FUNC", sizeof(_korClient_eventProcCmdFlowFunc_t),
   KOR_HANDLE(_FLOW_PTR_TYPE, _korClient_eventProcCmdFlowFunc_t, flow_p, "flow"), nullptr, runFlowFunc, nullptr},
  {"CACHESESSION_FUNC", sizeof(_korClient_eventProcCmdCacheSessionFunc_t), KOR_NO_HANDLE, nullptr, runCacheSessionFunc,
   nullptr},
  {"TRANSACTEDSESSION_FUNC", sizeof(_korClient_eventProcCmdTransactedSessionFunc_t),
   KOR_HANDLE(_TRANSACTION_PTR_TYPE, _korClient_eventProcCmdTransactedSessionFunc_t, transactedSession_p,
              "transacted session"),
   nullptr, runTransactedSessionFunc, nullptr},
  {"FLOWDESTROY_FUNC", sizeof(_korClient_eventProcCmdFlowDestroyFunc_t), KOR_NO_HANDLE, nullptr, runFlowDestroy,
   nullptr},
  {"GENERIC_FUNC", sizeof(_korClient_eventProcCmdGenericFunc_t), KOR_NO_HANDLE, nullptr, runGenericFunc, nullptr},
};
static_assert(sizeof(kOpcodes) / sizeof(kOpcodes[0]) == _KORCLIENT_EVENTPROC_MAX_OPCODE + 1, "one row per opcode");

#undef KOR_NO_HANDLE
#undef KOR_HANDLE

/* What a queued record copies of the sender's command: the member its opcode uses, or for an
 * opcode outside the table what the sender said, within the union (the executor refuses it). */
inline size_t copySizeOf(uint8_t opcode, size_t cmdSize)
{
  if (opcode <= _KORCLIENT_EVENTPROC_MAX_OPCODE) {
    return kOpcodes[opcode].memberSize;
  }
  size_t most = sizeof(((_korClient_eventProcCommands_t *)nullptr)->u);
  return cmdSize < sizeof(CmdHead) ? sizeof(CmdHead) : (cmdSize > most ? most : cmdSize);
}

/* ---- records ---- */

/* Records start on a cache line: the link, the size and the members the posts use most fill
 * one line, which is all that moves between a poster and the thread that runs the command. */
constexpr size_t kCmdAlign = 64;
constexpr size_t kCmdAllocSize = (sizeof(_korClient_eventProcCommands_t) + kCmdAlign - 1) / kCmdAlign * kCmdAlign;

_korClient_eventProcCommands_pt allocCmd(void)
{
  _korClient_eventProcCommands_pt rec_p =
    (_korClient_eventProcCommands_pt)_korClient_lifoPop(&_korClient_globalInfo_g.freeCmdList);
  if (rec_p == NULL) {
    rec_p = (_korClient_eventProcCommands_pt)aligned_alloc(kCmdAlign, kCmdAllocSize);
  }
  return rec_p;
}

/* A record's link is also read by a concurrent pop of the free list that lost its race (its
 * compare-and-swap then fails), so the link is always written and read atomically. */
inline void setNext(_korClient_eventProcCommands_pt rec_p, _korClient_eventProcCommands_pt next_p)
{
  __atomic_store_n(&rec_p->entry.next_p, next_p != NULL ? &next_p->entry : (_korClient_lifoEntry_pt)NULL,
                   __ATOMIC_RELAXED);
}
inline _korClient_eventProcCommands_pt nextOf(_korClient_eventProcCommands_pt rec_p)
{
  return (_korClient_eventProcCommands_pt)__atomic_load_n(&rec_p->entry.next_p, __ATOMIC_RELAXED);
}

/* A context keeps up to this many run records for its next posts, so that a post and its run
 * take a record and give it back under the context mutex they take anyway, without a swap on
 * the process-wide list. */
constexpr uint32_t kContextCmdCacheSize = 4096;

/* A record from the context's cache, or NULL; the context mutex is held. */
inline _korClient_eventProcCommands_pt takeCachedCmd(_korClient_context_pt context_p)
{
  _korClient_eventProcCommands_pt rec_p = context_p->cmdFreeHead;
  if (rec_p != NULL) {
    context_p->cmdFreeHead = nextOf(rec_p);
    context_p->cmdFreeCount--;
  }
  return rec_p;
}

/* Gives a chain of run records (first to last, n of them) back in one step: to the context's
 * cache while it has room for them, else to the process-wide list with one swap; the context
 * mutex is held. */
void keepRunCmds(_korClient_context_pt context_p, _korClient_eventProcCommands_pt first_p,
                 _korClient_eventProcCommands_pt last_p, uint32_t n)
{
  if (context_p->cmdFreeCount + n > kContextCmdCacheSize) {
    _korClient_lifoPushChain(&_korClient_globalInfo_g.freeCmdList, &first_p->entry, &last_p->entry);
    return;
  }
  setNext(last_p, context_p->cmdFreeHead);
  context_p->cmdFreeHead = first_p;
  context_p->cmdFreeCount += n;
}

/* ---- a sender's wait for its own confirmed command ----
 *
 * The waiter's state word is the one thing the executor touches after the result: it swaps
 * done in (release) and, when the sender sleeps on the word, wakes it with the kernel's futex.
 * So a completion wakes exactly its own sender, outside every lock, and costs no system call
 * when the sender has not gone to sleep yet. A wake that reaches the word after its sender has
 * returned (its frame reused) is harmless: futex sleepers test their word on every wake-up.
 */

constexpr uint32_t kWaitTimedOut = 0xffffffffu;

inline uint32_t waiterState(const _korClient_cmdWaiter_t *w_p)
{
  return __atomic_load_n(&w_p->state, __ATOMIC_ACQUIRE);
}

inline bool swapState(_korClient_cmdWaiter_t *w_p, uint32_t from, uint32_t to)
{
  return __atomic_compare_exchange_n(&w_p->state, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void wakeWord(uint32_t *word_p)
{
  syscall(SYS_futex, word_p, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

/* The waiter's state once it is done or nudged, or kWaitTimedOut at the deadline (monotonic
 * microseconds; 0: none). */
uint32_t waitWhilePending(_korClient_cmdWaiter_t *w_p, uint64_t deadlineUs)
{
  struct timespec ts;
  ts.tv_sec = (time_t)(deadlineUs / 1000000u);
  ts.tv_nsec = (long)((deadlineUs % 1000000u) * 1000u);
  for (;;) {
    uint32_t s = waiterState(w_p);
    if (s == _KORCLIENT_CMDWAITER_DONE || s == _KORCLIENT_CMDWAITER_NUDGED) {
      return s;
    }
    if (s == _KORCLIENT_CMDWAITER_PENDING && !swapState(w_p, s, _KORCLIENT_CMDWAITER_SLEEPING)) {
      continue;
    }
    /* An absolute deadline on the monotonic clock (the bitset wait's clock). */
    long r = syscall(SYS_futex, &w_p->state, FUTEX_WAIT_BITSET_PRIVATE, _KORCLIENT_CMDWAITER_SLEEPING,
                     deadlineUs != 0 ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r != 0 && errno == ETIMEDOUT && swapState(w_p, _KORCLIENT_CMDWAITER_SLEEPING, _KORCLIENT_CMDWAITER_PENDING)) {
      return kWaitTimedOut;
    }
  }
}

/* The executor's last touch of a waiter. */
void finishWaiter(_korClient_cmdWaiter_t *w_p)
{
  if (__atomic_exchange_n(&w_p->state, _KORCLIENT_CMDWAITER_DONE, __ATOMIC_ACQ_REL) == _KORCLIENT_CMDWAITER_SLEEPING) {
    wakeWord(&w_p->state);
  }
}

/* Makes the waiters of a queue look again; the context mutex is held, so they are all still
 * waiting (none of these commands has run). */
void nudgeQueue(_korClient_eventProcCommands_pt rec_p)
{
  for (; rec_p != NULL; rec_p = nextOf(rec_p)) {
    _korClient_cmdWaiter_t *w_p = rec_p->u.common.confirmed ? rec_p->u.common.waiter_p : NULL;
    if (w_p == NULL) {
      continue;
    }
    if (swapState(w_p, _KORCLIENT_CMDWAITER_SLEEPING, _KORCLIENT_CMDWAITER_NUDGED)) {
      wakeWord(&w_p->state);
    } else {
      swapState(w_p, _KORCLIENT_CMDWAITER_PENDING, _KORCLIENT_CMDWAITER_NUDGED);
    }
  }
}

/* Completes a confirmed command: its result (and, unless OK, the executing thread's last
 * error) to the sender's waiter, the count lowered under the context mutex, and then, with no
 * lock held, its sender woken. */
void completeConfirmed(_korClient_context_pt context_p, CmdHead *head_p, korClient_returnCode_t rc)
{
  _korClient_cmdWaiter_t *w_p = head_p->confirmed ? head_p->waiter_p : NULL;
  if (w_p == NULL) {
    return;
  }
  head_p->waiter_p = NULL;
  w_p->rc = rc;
  if (rc != KORCLIENT_OK) {
    w_p->errorInfo = *korClient_getLastErrorInfo();
  }
  {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    if (context_p->cmdCount > 0) {
      context_p->cmdCount--;
    } else {
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Command count zero for context %d",
                           (int)context_p->contextNum);
    }
  }
  finishWaiter(w_p);
}

void dumpCmdBytes(const CmdHead *head_p, size_t size)
{
  if (!_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_NOTICE)) {
    return;
  }
  const uint8_t *b_p = (const uint8_t *)head_p;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Bytes in command buffer: %02x %02x %02x %02x %02x %02x %02x %02x", b_p[i],
                       b_p[i + 1], b_p[i + 2], b_p[i + 3], b_p[i + 4], b_p[i + 5], b_p[i + 6], b_p[i + 7]);
  }
  if (i < size) {
    char line_a[64] = "Bytes in command buffer:";
    size_t len = strlen(line_a);
    for (; i < size; i++) {
      len += (size_t)snprintf(line_a + len, sizeof(line_a) - len, " %02x", b_p[i]);
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "%s", line_a);
  }
}

/* Runs one command through its row. */
korClient_returnCode_t executeCmd(_korClient_context_pt context_p, CmdHead *head_p, const char *callerName_p,
                                  size_t cmdSize)
{
  uint8_t opcode = head_p->opcode;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Processing command %s (%u) size %u from %s",
                     _korClient_getInterThreadOpcodeStr(opcode), (unsigned)opcode, (unsigned)cmdSize, callerName_p);
  if (opcode > _KORCLIENT_EVENTPROC_MAX_OPCODE) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                         "Unexpected command of %u (size %u) for context %d", (unsigned)opcode, (unsigned)cmdSize,
                         (int)context_p->contextNum);
    dumpCmdBytes(head_p, copySizeOf(opcode, cmdSize));
    /* Its sender must not wait for ever for a command that never runs. */
    completeConfirmed(context_p, head_p, KORCLIENT_FAIL);
    return KORCLIENT_FAIL;
  }
  const OpcodeRow &row = kOpcodes[opcode];
  if (row.before_p != nullptr) {
    row.before_p(head_p);
  }
  korClient_returnCode_t rc = KORCLIENT_OK;
  void *object_p = nullptr;
  bool stale = false;
  if (row.handleType != _UNUSED_PTR_TYPE) {
    void *handle_p;
    memcpy(&handle_p, (const char *)head_p + row.handleOffset, sizeof(handle_p));
    object_p = _korClient_safePtr_resolve(handle_p, row.handleType);
    if (object_p == nullptr) {
      /* The object went away after the command was posted: nothing to do. */
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "_korClient_executeInterThreadCmd(_KORCLIENT_EVENTPROC_%s) for invalid %s pointer '%p'",
                         row.name, row.objectWord, handle_p);
      stale = true;
    }
  }
  if (!stale) {
    rc = row.run_p(context_p, head_p, object_p);
  }
  if (row.after_p != nullptr) {
    row.after_p(head_p);
  }
  completeConfirmed(context_p, head_p, rc);
  return rc;
}

/* Runs a list of detached records in order, then gives them back with one lock, or, for a
 * drain of the loop, holds them for the loop's next drain to give back. */
void runDetached(_korClient_context_pt context_p, _korClient_eventProcCommands_pt list_p, const char *callerName_p,
                 bool hold = false)
{
  _korClient_eventProcCommands_pt last_p = NULL;
  uint32_t n = 0;
  for (_korClient_eventProcCommands_pt rec_p = list_p; rec_p != NULL; rec_p = nextOf(rec_p)) {
    executeCmd(context_p, &rec_p->u.common, callerName_p, rec_p->size);
    last_p = rec_p;
    n++;
  }
  if (list_p == NULL) {
    return;
  }
  if (hold) {
    if (context_p->cmdHeldHead == NULL) {
      context_p->cmdHeldHead = list_p;
    } else {
      setNext(context_p->cmdHeldTail, list_p);
    }
    context_p->cmdHeldTail = last_p;
    context_p->cmdHeldCount += n;
    return;
  }
  _KORCLIENT_MUTEX_GUARD(&context_p->contextMutex);
  keepRunCmds(context_p, list_p, last_p, n);
}

/* The loop's held records go to the context's cache; the context mutex is held. */
void giveBackHeld(_korClient_context_pt context_p)
{
  if (context_p->cmdHeldHead != NULL) {
    keepRunCmds(context_p, context_p->cmdHeldHead, context_p->cmdHeldTail, context_p->cmdHeldCount);
    context_p->cmdHeldHead = context_p->cmdHeldTail = NULL;
    context_p->cmdHeldCount = 0;
  }
}

/* Takes the whole queue (the context mutex is held). */
_korClient_eventProcCommands_pt detachQueue(_korClient_eventProcCommands_pt *head_pp,
                                            _korClient_eventProcCommands_pt *tail_pp)
{
  _korClient_eventProcCommands_pt list_p = *head_pp;
  __atomic_store_n(head_pp, (_korClient_eventProcCommands_pt)NULL, __ATOMIC_RELAXED);
  *tail_pp = NULL;
  return list_p;
}

/*
 * Wakes the context thread, outside the context mutex. The sender counted the byte under
 * the mutex before; a byte that could not be written is taken off the count again. A write
 * that would block means the read end holds unread bytes, so a wake-up is pending anyway, and
 * every loop pass also looks at the queue: a failed write delays a command but never runs it
 * elsewhere.
 */
void writeWakeByte(_korClient_context_pt context_p, uint8_t opcode, size_t cmdSize)
{
  const char byte = 0;
  ssize_t n;
  int fd = context_p->eventProcInfo.writeFd;
  do {
    n = send(fd, &byte, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == 1) {
    return;
  }
  int err = errno;
  {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    if (context_p->eventProcInfo.wakeBytesPending > 0) {
      context_p->eventProcInfo.wakeBytesPending--;
    }
  }
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
    return;
  }
  if (n >= 0) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                         "Could not write opcode %s (%u), size %u, wrote %d, to event fd %d fpr "
                         "context %u",
                         _korClient_getInterThreadOpcodeStr(opcode), (unsigned)opcode, (unsigned)cmdSize, (int)n, fd,
                         context_p->contextNum);
  } else {
    char err_a[_KORCLIENT_STRERROR_SIZE];
    _korClient_strError(err, err_a, sizeof(err_a));
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_WARNING,
                         "Could not write opcode %s (%u) to event fd %d, error = %s",
                         _korClient_getInterThreadOpcodeStr(opcode), (unsigned)opcode, fd, err_a);
  }
}

/*
 * Reads up to `want` wake-up bytes from the pipe, or with untilEmpty every byte there is;
 * returns how many it read. A byte still on its way stops the reading early. A read failure is
 * logged and stored and ends the reading: the bytes only wake the loop, so a failure must never
 * keep the queue from running.
 */
uint32_t readWakeBytes(_korClient_context_pt context_p, uint32_t want, bool untilEmpty)
{
  int fd = context_p->eventProcInfo.readFd;
  bool udp = context_p->contextProps.interThreadProtocol != _KORCLIENT_INTER_THREAD_PROTOCOL_TCP;
  uint32_t got = 0;
  char buf_a[64];
  while (fd != -1 && (untilEmpty || got < want)) {
    /* A stream must not give up bytes that later counts stand for. */
    size_t room = udp || untilEmpty || want - got > sizeof(buf_a) ? sizeof(buf_a) : want - got;
    ssize_t n = recv(fd, buf_a, room, 0);
    if (n > 0 || (n == 0 && udp)) {
      got += udp ? 1 : (uint32_t)n; /* a datagram (an empty one too) is one byte's worth */
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    if (n == 0) {
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                           "Peer closed socket (receive from), fd %d, cannot read", fd);
    } else {
      char err_a[_KORCLIENT_STRERROR_SIZE];
      _korClient_strError(errno, err_a, sizeof(err_a));
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                           "Could not receive from socket %d, error = %s", fd, err_a);
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Read failed from pipe fd %d due to '%s'", fd,
                       korClient_getLastErrorInfo()->errorStr);
    break;
  }
  return got;
}

/* Who drains: another thread (a sender that gives up, an application's loop), a pass of the
 * context's own loop, or that loop before a wait that may sleep. */
enum class Drainer { kOther, kPass, kBeforeSleep };

/*
 * Takes the whole queue and runs it; true when it took commands. The wake-up bytes counted when
 * it is taken are this drain's to read: every sender that queued into what it takes has counted
 * its byte, and a sender that finds the queue empty afterwards counts one of its own. They are
 * read after the context mutex is released, so senders never wait for the read, and an empty
 * pipe costs no receive. A byte not there yet is not this drain's any more: it makes the pipe
 * readable when it arrives (the loop watches it level-triggered), and a drain called because
 * the pipe is readable while no byte is counted reads until the pipe is empty, under the mutex,
 * so that no count is ever left standing for a byte another drain took.
 *
 * A drain of the context's own loop also gives back the records the loop's last drain ran and
 * promises that the loop looks at the queue again before it sleeps (posts into the empty queue
 * then send no byte); before a wait that may sleep, the loop keeps that promise: it drains the
 * queue, or finds it empty and takes the promise back, in one critical section.
 */
bool drainCmdPipe(_korClient_context_pt context_p, const char *callerName_p, bool readable,
                  Drainer drainer = Drainer::kOther)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  _korClient_eventProcCommands_pt list_p;
  uint32_t want;
  {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    if (drainer != Drainer::kOther) {
      giveBackHeld(context_p);
      bool looked = drainer == Drainer::kBeforeSleep && context_p->cmdListHead == NULL;
      __atomic_store_n(&context_p->cmdLookAgain, !looked, __ATOMIC_RELAXED);
      if (looked) {
        return false; /* an empty queue has no bytes counted */
      }
    }
    want = info_p->wakeBytesPending;
    if (readable && want == 0) {
      readWakeBytes(context_p, 0, true);
    }
    info_p->wakeBytesPending = 0;
    list_p = detachQueue(&context_p->cmdListHead, &context_p->cmdListTail);
  }
  if (want > 0) {
    readWakeBytes(context_p, want, false);
  }
  runDetached(context_p, list_p, callerName_p, drainer != Drainer::kOther);
  return list_p != NULL;
}

korClient_returnCode_t drainInPass(_korClient_context_pt context_p)
{
  /* a loop that does not watch the pipe itself (the application's registration functions have
   * it) cannot promise to look again for the application's loop */
  drainCmdPipe(context_p, "korClient_context_processEventsWait", false,
               context_p->regFdFunc_p == NULL ? Drainer::kPass : Drainer::kOther);
  return KORCLIENT_OK;
}

bool lookBeforeSleep(_korClient_context_pt context_p)
{
  return drainCmdPipe(context_p, "korClient_context_processEventsWait", false, Drainer::kBeforeSleep);
}

/* The round's time-out line of a waiting sender. */
void logWaitRoundExpired(_korClient_context_pt context_p, const char *callerName_p)
{
  _korClient_condition_data_t *cond_p = &context_p->cmdCond;
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_TIMEOUT, cond_p->timerExpiryLogLevel,
                       "%s for context %u, timed out waiting for %s", callerName_p, context_p->contextNum,
                       _korClient_condition_nameToString(cond_p->condName));
}

/*
 * Waits until the executor has run the sender's own command. Rounds of the command wait time:
 * without end while the thread that serves the queue is the library's own and runs, or is in
 * the middle of a loop pass; else (also when that thread has ended) the sender forgets that
 * thread, runs the queue itself and then waits for its command, which another thread may
 * have detached and still be running. The sender's count on the command condition is its last
 * access to the context.
 */
korClient_returnCode_t waitForCmd(_korClient_context_pt context_p, _korClient_cmdWaiter_t *waiter_p,
                                  _korClient_threadInfo_t *threadInfo_p, bool ipc, const char *callerName_p)
{
  for (;;) {
    uint32_t s = waitWhilePending(waiter_p, _korClient_condition_calcAbsExpTimeInUs(&context_p->cmdCond));
    if (s == _KORCLIENT_CMDWAITER_DONE) {
      break;
    }
    bool giveUp = false;
    {
      _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
      swapState(waiter_p, _KORCLIENT_CMDWAITER_NUDGED, _KORCLIENT_CMDWAITER_PENDING);
      if (waiterState(waiter_p) == _KORCLIENT_CMDWAITER_DONE) {
        /* done meanwhile: the loop takes it */
      } else if (threadInfo_p->threadId.load() == 0) {
        giveUp = true; /* the serving thread has ended */
      } else if (s == kWaitTimedOut) {
        logWaitRoundExpired(context_p, callerName_p);
        bool ownRunning = threadInfo_p->internalThread && threadInfo_p->threadRunning.load();
        bool inPass = !ipc && context_p->loopDepth.load() > 0;
        giveUp = !ownRunning && !inPass;
      }
      if (giveUp && !threadInfo_p->internalThread) {
        threadInfo_p->threadId.store(0);
      }
    }
    if (giveUp) {
      if (ipc) {
        _korClient_drainInterThreadCmdFromIpcPipe(context_p, callerName_p);
      } else {
        drainCmdPipe(context_p, callerName_p, false);
      }
      while (waitWhilePending(waiter_p, 0) != _KORCLIENT_CMDWAITER_DONE) {
        /* nudged: the command is still being run elsewhere */
        swapState(waiter_p, _KORCLIENT_CMDWAITER_NUDGED, _KORCLIENT_CMDWAITER_PENDING);
      }
      break;
    }
  }
  korClient_returnCode_t rc = waiter_p->rc;
  __atomic_fetch_sub(&context_p->cmdCond.numWaiters, 1, __ATOMIC_RELEASE);
  if (rc != KORCLIENT_OK) {
    _korClient_error_storeErrorInfo(&waiter_p->errorInfo);
  }
  return rc;
}

korClient_returnCode_t sendCmd(_korClient_context_pt context_p, CmdHead *cmd_p, size_t cmdSize, bool delayCmd,
                               const char *callerName_p, bool ipc)
{
  _korClient_threadInfo_t *threadInfo_p = ipc ? &context_p->shmThread : &context_p->contextThread;
  _korClient_threadId_t tid = threadInfo_p->threadId.load();
  bool fromServingThread = tid != 0 && pthread_equal(tid, pthread_self());
  if (tid == 0 || (fromServingThread && !delayCmd)) {
    cmd_p->confirmed = false;
    cmd_p->rc_p = NULL;
    cmd_p->errorInfo_p = NULL;
    cmd_p->waiter_p = NULL;
    return executeCmd(context_p, cmd_p, callerName_p, cmdSize);
  }
  /* A thread cannot wait for itself: a delayed command from the serving thread is unconfirmed. */
  bool confirmed = cmd_p->confirmed && !fromServingThread;
  uint8_t opcode = cmd_p->opcode;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     ipc ? "Sending opcode %s (%u), size %d, %s, to context %u shared memory thread from %s"
                         : "Sending opcode %s (%u), size %d, %s, to context %u thread from %s",
                     _korClient_getInterThreadOpcodeStr(opcode), (unsigned)opcode, (int)cmdSize,
                     confirmed ? "confirmed" : "not confirmed", context_p->contextNum, callerName_p);
  _korClient_cmdWaiter_t waiter; /* set up for a confirmed command only */
  if (confirmed) {
    waiter.rc = KORCLIENT_FAIL;
    waiter.state = _KORCLIENT_CMDWAITER_PENDING;
  }
  size_t copySize = copySizeOf(opcode, cmdSize);

  /* One critical section takes a record, fills it and queues it (nothing in it logs). */
  bool wake;
  _korClient_semaphore_t *sem_p = NULL;
  _KORCLIENT_MUTEX_LOCK(&context_p->contextMutex);
  _korClient_eventProcCommands_pt rec_p = takeCachedCmd(context_p);
  if (rec_p == NULL) {
    _KORCLIENT_MUTEX_UNLOCK(&context_p->contextMutex);
    rec_p = allocCmd();
    if (rec_p == NULL) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_ERROR,
                                  "Unable to allocate size of %u memory", (unsigned)sizeof(*rec_p));
    }
    _KORCLIENT_MUTEX_LOCK(&context_p->contextMutex);
  }
  memcpy((void *)&rec_p->u, (const void *)cmd_p, copySize);
  setNext(rec_p, NULL);
  rec_p->size = cmdSize;
  CmdHead *q_p = &rec_p->u.common;
  q_p->confirmed = confirmed;
  q_p->rc_p = confirmed ? &waiter.rc : NULL;
  q_p->errorInfo_p = confirmed ? &waiter.errorInfo : NULL;
  q_p->waiter_p = confirmed ? &waiter : NULL;
  if (confirmed) {
    context_p->cmdCount++;
    __atomic_fetch_add(&context_p->cmdCond.numWaiters, 1, __ATOMIC_RELEASE);
  }
  _korClient_eventProcCommands_pt *head_pp = ipc ? &context_p->ipcCmdListHead : &context_p->cmdListHead;
  _korClient_eventProcCommands_pt *tail_pp = ipc ? &context_p->ipcCmdListTail : &context_p->cmdListTail;
  bool wasEmpty = *head_pp == NULL;
  if (wasEmpty) {
    __atomic_store_n(head_pp, rec_p, __ATOMIC_RELAXED);
  } else {
    setNext(*tail_pp, rec_p);
  }
  *tail_pp = rec_p;
  /* A non-empty queue already has its wake-up on the way: no drain has taken the queue since
   * the sender that found it empty counted its byte, as a drain detaches under this mutex. An
   * empty one needs none while the serving thread's loop is to look at the queue before it
   * sleeps: it takes that promise back under this mutex. */
  wake = !ipc && wasEmpty && !context_p->cmdLookAgain;
  if (wake) {
    context_p->eventProcInfo.wakeBytesPending++;
  }
  if (ipc && context_p->shmCollection.useSem) {
    sem_p = context_p->shmCollection.theSem_p;
  }
  _KORCLIENT_MUTEX_UNLOCK(&context_p->contextMutex);

  if (wake) {
    writeWakeByte(context_p, opcode, cmdSize);
  } else if (sem_p != NULL) {
    _korClient_binarySemPost(sem_p);
  }
  if (!confirmed) {
    return KORCLIENT_OK;
  }
  return waitForCmd(context_p, &waiter, threadInfo_p, ipc, callerName_p);
}

/* Posts one member of the command union, filled in by a posting helper. */
template <typename Member>
korClient_returnCode_t postMember(_korClient_context_pt context_p, Member &member, uint8_t opcode, unsigned flags,
                                  const char *callerName_p)
{
  member.common.opcode = opcode;
  member.common.confirmed = (flags & _KORCLIENT_CMD_CONFIRMED) != 0;
  return sendCmd(context_p, &member.common, sizeof(member), (flags & _KORCLIENT_CMD_DELAYED) != 0, callerName_p,
                 (flags & _KORCLIENT_CMD_TO_SHM_THREAD) != 0);
}

/* The descriptor commands share one member. */
korClient_returnCode_t postFd(_korClient_context_pt context_p, uint8_t opcode, int fd, korClient_fdEvent_t events,
                              korClient_context_fdCallbackFunc_t callback_p, void *user_p, unsigned flags,
                              const char *callerName_p)
{
  _korClient_eventProcCmdFd_t c{};
  c.fd = fd;
  c.events = events;
  c.callback_p = callback_p;
  c.user_p = user_p;
  return postMember(context_p, c, opcode, flags, callerName_p);
}

/* Two members carry a function and its argument. */
template <typename Member, typename Arg, typename Func>
korClient_returnCode_t postCall(_korClient_context_pt context_p, uint8_t opcode, Arg Member::*argField, Arg arg,
                                Func Member::*funcField, Func func_p, unsigned flags, const char *callerName_p)
{
  Member c{};
  c.*argField = arg;
  c.*funcField = func_p;
  return postMember(context_p, c, opcode, flags, callerName_p);
}

} // namespace

extern "C" const char *_korClient_getInterThreadOpcodeStr(uint8_t opcode)
{
  return opcode <= _KORCLIENT_EVENTPROC_MAX_OPCODE ? kOpcodes[opcode].name : "UNKNOWN";
}

extern "C" korClient_returnCode_t _korClient_sendInterThreadCmd(_korClient_context_pt context_p,
                                                                _korClient_eventProcCommands_pt cmd_p, size_t cmdSize,
                                                                bool delayCmd, const char *callerName_p)
{
  return sendCmd(context_p, &cmd_p->u.common, cmdSize, delayCmd, callerName_p, false);
}

extern "C" korClient_returnCode_t _korClient_sendInterThreadCmdToIpcPipe(_korClient_context_pt context_p,
                                                                         _korClient_eventProcCommands_pt cmd_p,
                                                                         size_t cmdSize, bool delayCmd,
                                                                         const char *callerName_p)
{
  return sendCmd(context_p, &cmd_p->u.common, cmdSize, delayCmd, callerName_p, true);
}

extern "C" korClient_returnCode_t _korClient_executeInterThreadCmd(_korClient_context_pt context_p,
                                                                   _korClient_eventProcCommands_pt cmd_p,
                                                                   const char *callerName_p, size_t cmdSize)
{
  return executeCmd(context_p, &cmd_p->u.common, callerName_p, cmdSize);
}

/* ---- posting helpers ---- */

extern "C" korClient_returnCode_t _korClient_postWakeupCmd(_korClient_context_pt context_p, unsigned flags,
                                                           const char *callerName_p)
{
  _korClient_eventProcCmdWakeup_t c{};
  return postMember(context_p, c, _KORCLIENT_EVENTPROC_WAKEUP, flags, callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postSessionFuncCmd(_korClient_context_pt context_p,
                                                                korClient_opaqueSession_pt session_p,
                                                                _korClient_eventProcSessionFunc_t func_p,
                                                                unsigned flags, const char *callerName_p)
{
  return postCall(context_p, _KORCLIENT_EVENTPROC_SESSION_FUNC, &_korClient_eventProcCmdSessionFunc_t::session_p,
                  session_p, &_korClient_eventProcCmdSessionFunc_t::sessionFunc_p, func_p, flags, callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postContextFuncCmd(_korClient_context_pt context_p, void *arg_p,
                                                                _korClient_eventProcContextFunc_t func_p,
                                                                unsigned flags, const char *callerName_p)
{
  return postCall(context_p, _KORCLIENT_EVENTPROC_CONTEXT_FUNC, &_korClient_eventProcCmdContextFunc_t::context_p, arg_p,
                  &_korClient_eventProcCmdContextFunc_t::contextFunc_p, func_p, flags, callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postFdRegCmd(_korClient_context_pt context_p, int fd,
                                                          korClient_fdEvent_t events,
                                                          korClient_context_fdCallbackFunc_t callback_p, void *user_p,
                                                          unsigned flags, const char *callerName_p)
{
  return postFd(context_p, _KORCLIENT_EVENTPROC_FD_EVENT_REG, fd, events, callback_p, user_p, flags, callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postFdUnregCmd(_korClient_context_pt context_p, int fd,
                                                            korClient_fdEvent_t events,
                                                            korClient_context_fdCallbackFunc_t callback_p, void *user_p,
                                                            unsigned flags, const char *callerName_p)
{
  return postFd(context_p, _KORCLIENT_EVENTPROC_FD_EVENT_UNREG, fd, events, callback_p, user_p, flags, callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postSessionFailCmd(_korClient_context_pt context_p,
                                                                korClient_opaqueSession_pt session_p,
                                                                const korClient_errorInfo_t *lastError_p,
                                                                unsigned flags, const char *callerName_p)
{
  return _korClient_postSessionFailCmdForGeneration(context_p, session_p, lastError_p, 0, flags, callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postSessionFailCmdForGeneration(_korClient_context_pt context_p,
                                                                             korClient_opaqueSession_pt session_p,
                                                                             const korClient_errorInfo_t *lastError_p,
                                                                             uint32_t connGeneration, unsigned flags,
                                                                             const char *callerName_p)
{
  _korClient_eventProcCmdSessionFail_t c{};
  c.session_p = session_p;
  c.lastError = lastError_p != NULL ? *lastError_p : *korClient_getLastErrorInfo();
  c.connGeneration = connGeneration;
  return postMember(context_p, c, _KORCLIENT_EVENTPROC_SESSION_FAIL, flags, callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postSessionEventCallbackCmd(
  _korClient_context_pt context_p, korClient_opaqueSession_pt session_p, const korClient_errorInfo_t *lastError_p,
  const korClient_session_eventCallbackInfo_t *eventInfo_p, korClient_session_eventCallbackFunc_t callbackFunc_p,
  void *user_p, unsigned flags, const char *callerName_p)
{
  _korClient_eventProcCmdSessionEventCallback_t c{};
  c.session_p = session_p;
  c.lastError = lastError_p != NULL ? *lastError_p : *korClient_getLastErrorInfo();
  c.eventInfo = *eventInfo_p;
  c.user_p = user_p;
  c.callbackFunc_p = callbackFunc_p;
  bool copied = eventInfo_p->sessionEvent != KORCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT && eventInfo_p->info_p != NULL;
  if (copied) {
    /* The command owns its copy of the text: the executor frees it. */
    c.eventInfo.info_p = strdup(eventInfo_p->info_p);
    if (c.eventInfo.info_p == NULL) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
                                  "Unable to allocate size of %u memory", (unsigned)(strlen(eventInfo_p->info_p) + 1));
    }
  }
  const char *copy_p = c.eventInfo.info_p;
  korClient_returnCode_t rc = postMember(context_p, c, _KORCLIENT_EVENTPROC_SESSION_EVENTCALLBACK, flags, callerName_p);
  if (rc != KORCLIENT_OK && copied && c.eventInfo.info_p == copy_p) {
    /* Neither run nor queued (it always succeeds when it runs): the copy is still ours. */
    free((void *)copy_p);
  }
  return rc;
}

extern "C" korClient_returnCode_t _korClient_postFlowFuncCmd(_korClient_context_pt context_p,
                                                             korClient_opaqueFlow_pt flow_p,
                                                             _korClient_eventProcFlowFunc_t func_p, unsigned flags,
                                                             const char *callerName_p)
{
  return postCall(context_p, _KORCLIENT_EVENTPROC_FLOW_FUNC, &_korClient_eventProcCmdFlowFunc_t::flow_p, flow_p,
                  &_korClient_eventProcCmdFlowFunc_t::flowFunc_p, func_p, flags, callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postCacheSessionFuncCmd(_korClient_context_pt context_p, void *user_p,
                                                                     _korClient_eventProcCacheSessionFunc_t func_p,
                                                                     unsigned flags, const char *callerName_p)
{
  return postCall(context_p, _KORCLIENT_EVENTPROC_CACHESESSION_FUNC, &_korClient_eventProcCmdCacheSessionFunc_t::user_p,
                  user_p, &_korClient_eventProcCmdCacheSessionFunc_t::cacheSessionFunc_p, func_p, flags, callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postTransactedSessionFuncCmd(
  _korClient_context_pt context_p, korClient_opaqueTransactedSession_pt transactedSession_p,
  _korClient_eventProcTransactedSessionFunc_t func_p, unsigned flags, const char *callerName_p)
{
  return postCall(context_p, _KORCLIENT_EVENTPROC_TRANSACTEDSESSION_FUNC,
                  &_korClient_eventProcCmdTransactedSessionFunc_t::transactedSession_p, transactedSession_p,
                  &_korClient_eventProcCmdTransactedSessionFunc_t::transactedSessionFunc_p, func_p, flags,
                  callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postFlowDestroyCmd(_korClient_context_pt context_p,
                                                                struct _korClient_flowFsm *flow_p, unsigned flags,
                                                                const char *callerName_p)
{
  _korClient_eventProcCmdFlowDestroyFunc_t c{};
  c.flow_p = flow_p;
  return postMember(context_p, c, _KORCLIENT_EVENTPROC_FLOWDESTROY_FUNC, flags, callerName_p);
}

extern "C" korClient_returnCode_t _korClient_postGenericFuncCmd(_korClient_context_pt context_p, void *arg_p,
                                                                _korClient_eventProcGenericFunc_t func_p,
                                                                unsigned flags, const char *callerName_p)
{
  return postCall(context_p, _KORCLIENT_EVENTPROC_GENERIC_FUNC, &_korClient_eventProcCmdGenericFunc_t::arg_p, arg_p,
                  &_korClient_eventProcCmdGenericFunc_t::genericFunc_p, func_p, flags, callerName_p);
}

/* ---- the pipe and the queues ---- */

extern "C" korClient_returnCode_t _korClient_drainInterThreadCmdPipe(_korClient_context_pt context_p,
                                                                     const char *callerName_p)
{
  drainCmdPipe(context_p, callerName_p, false);
  return KORCLIENT_OK;
}

extern "C" void _korClient_InterThreadCmdPipe_cb(korClient_opaqueContext_pt opaqueContext, int fd,
                                                 korClient_fdEvent_t events, void *user_p)
{
  (void)events;
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, opaqueContext);
  if (context_p == NULL) {
    return;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Context %u woke up on inter-thread event, fd %d", context_p->contextNum, fd);
  const char *callerName_p = user_p != NULL ? (const char *)user_p : "_korClient_InterThreadCmdPipe_cb";
  if (context_p->regFdFunc_p == NULL) {
    /* Called from a pass of the context's own loop, which looks at the queue again before it
     * sleeps; the application's loop makes no such promise. */
    drainCmdPipe(context_p, callerName_p, true, Drainer::kPass);
    return;
  }
  /* Called from the application's own loop: the caller serves the context while it drains. */
  if (_korClient_context_enterLoop(context_p, "_korClient_InterThreadCmdPipe_cb") != KORCLIENT_OK) {
    return;
  }
  drainCmdPipe(context_p, callerName_p, true);
  _korClient_context_leaveLoop(context_p, KORCLIENT_OK);
}

extern "C" void _korClient_freeInterThreadCmdPipeResource(_korClient_context_pt context_p)
{
  if (context_p->unregFdFunc_p != NULL && context_p->eventProcInfo.readFd != -1) {
    context_p->unregFdFunc_p(context_p->fdFuncData_p, context_p->eventProcInfo.readFd, KORCLIENT_FD_EVENT_READ);
  }
  _korClient_eventProcCommands_pt list_p;
  _korClient_eventProcCommands_pt ipcList_p;
  {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    list_p = detachQueue(&context_p->cmdListHead, &context_p->cmdListTail);
    ipcList_p = detachQueue(&context_p->ipcCmdListHead, &context_p->ipcCmdListTail);
  }
  runDetached(context_p, list_p, "_korClient_freeInterThreadCmdPipeResource");
  runDetached(context_p, ipcList_p, "_korClient_freeInterThreadCmdPipeResource");
}

extern "C" void _korClient_wakeCmdWaiters(_korClient_context_pt context_p)
{
  nudgeQueue(context_p->cmdListHead);
  nudgeQueue(context_p->ipcCmdListHead);
}

extern "C" void _korClient_purgeFdFromCmdList(_korClient_context_pt context_p, int fd)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_purgeFdFromCmdList called for fd %d, head: '%p', tail: '%p'", fd,
                     (void *)context_p->cmdListHead, (void *)context_p->cmdListTail);
  _korClient_eventProcCommands_pt prev_p = NULL;
  _korClient_eventProcCommands_pt rec_p = context_p->cmdListHead;
  while (rec_p != NULL) {
    _korClient_eventProcCommands_pt next_p = nextOf(rec_p);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_purgeFdFromCmdList loop prevPtr:'%p', ptr: '%p', next: '%p'",
                       (void *)prev_p, (void *)rec_p, (void *)next_p);
    uint8_t opcode = rec_p->u.common.opcode;
    if ((opcode == _KORCLIENT_EVENTPROC_FD_EVENT_REG || opcode == _KORCLIENT_EVENTPROC_FD_EVENT_UNREG) &&
        rec_p->u.fdReg.fd == fd) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_purgeFdFromCmdList loop fd match.");
      if (prev_p == NULL) {
        __atomic_store_n(&context_p->cmdListHead, next_p, __ATOMIC_RELAXED);
      } else {
        setNext(prev_p, next_p);
      }
      /* A purged confirmed command never runs: complete it here (the caller holds the context
       * mutex), so its sender is released. */
      CmdHead *head_p = &rec_p->u.common;
      _korClient_cmdWaiter_t *w_p = head_p->confirmed ? head_p->waiter_p : NULL;
      if (w_p != NULL) {
        head_p->waiter_p = NULL;
        w_p->rc = KORCLIENT_OK;
        if (context_p->cmdCount > 0) {
          context_p->cmdCount--;
        }
        finishWaiter(w_p);
      }
      keepRunCmds(context_p, rec_p, rec_p, 1);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "_korClient_purgeFdFromCmdList after remove prevPtr:'%p', ptr: '%p', next: '%p'",
                         (void *)prev_p, (void *)rec_p, (void *)next_p);
    } else {
      prev_p = rec_p;
    }
    rec_p = next_p;
  }
  context_p->cmdListTail = prev_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_purgeFdFromCmdList ending for fd '%d', head: '%p', tail: '%p'",
                     fd, (void *)context_p->cmdListHead, (void *)context_p->cmdListTail);
}

extern "C" bool _korClient_isIpcPipeCmd(struct _korClient_session *session_p, _korClient_eventProcCommands_pt cmd_p)
{
  if (session_p == NULL || cmd_p == NULL || cmd_p->u.common.opcode != _KORCLIENT_EVENTPROC_CACHESESSION_FUNC) {
    return false;
  }
  /* The session's publishing connection runs over shared memory when its chain's layer serves
   * the connection's ring pair. */
  _korClient_context_pt context_p = session_p->context_p;
  const _korClient_transport_t *top_p = session_p->pubData.transport_p;
  return context_p != NULL && context_p->shmThread.threadRunning.load() && top_p != NULL &&
         top_p->transData_p == (const void *)&session_p->pubData.transDataSHM;
}

extern "C" korClient_returnCode_t _korClient_drainInterThreadCmdFromIpcPipe(_korClient_context_pt context_p,
                                                                            const char *callerName_p)
{
  if (__atomic_load_n(&context_p->ipcCmdListHead, __ATOMIC_RELAXED) == NULL) {
    return KORCLIENT_OK;
  }
  _korClient_eventProcCommands_pt list_p;
  {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    list_p = detachQueue(&context_p->ipcCmdListHead, &context_p->ipcCmdListTail);
  }
  runDetached(context_p, list_p, callerName_p);
  return KORCLIENT_OK;
}
