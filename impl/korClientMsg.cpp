/*
 * korClientMsg.cpp: the message object (allocation, duplicate, reset, free, the part
 * operations) and every header-field accessor of a message (destinations, attachment forms,
 * flags, times, ids). Its records and data blocks come from the message pool
 * (korClientMsgPool.cpp).
 */
#include "_korClientMsg.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "_korClient.h"
#include "_korClientBytes.h"
#include "_korClientContainer.h"
#include "_korClientOS.h"
#include "_korClientSession.h"

/* ===================================================================================== */
/* ==== message records                                                              ==== */
/* ===================================================================================== */

namespace {

// A message is a record of numbered parts, each with a pointer and size in bufInfo_a and, where
// the message owns the bytes, a reference-counted block in bufDatab_p. Setters either copy into a
// block or point the part at the caller's memory; duplicates share blocks, and copying into a
// shared part goes to a new block. Public calls resolve an opaque handle to the record before they
// work on it, and the hottest ones first try a fast path that changes nothing when it does not
// apply. Setting a topic name empties the queue parts, and setting a queue name empties the topic.
constexpr uint32_t kNumParts = _KORCLIENT_BUFINFO_NUM_PARTS;

/* A release of a block on this module's own paths: the texts of a count found at or below
 * zero name the line that released it. */
#define releaseBlockHere(t_p, db_p) _korClient_msgPool_releaseBlock((t_p), (db_p), __FILE__, __LINE__)

/* A message record behind its free-list link. Its size is hidden from the compiler, which would
 * inline "rep stos" or "rep movs" (slow to start on some processors): the C library's memset and
 * memcpy use the widest vector stores the processor has. */
constexpr size_t kRecordFrom = sizeof(_korClient_lifoEntry_t);
// zeroRecord and copyRecord both start at this offset. A field put between the link and bufInfo_a
// would break the build here instead of shifting what those two cover.
static_assert(offsetof(_korClient_msg_t, bufInfo_a) == kRecordFrom, "the record's link comes first");

/* Zeroes all of the record but its link. Inline 16-byte stores would take fewer instructions
 * than the C library's call, but three times its stores, which costs more time when threads
 * share a core. */
inline void zeroRecord(_korClient_msg_pt msg_p)
{
  size_t n = sizeof(*msg_p) - kRecordFrom;
  // The empty statement claims to modify n, so the compiler can no longer treat it as a constant.
  // It adds no instruction of its own.
  __asm__("" : "+r"(n));
  memset(reinterpret_cast<char *>(msg_p) + kRecordFrom, 0, n);
}

// Everything behind the link becomes a bitwise copy, including block pointers, container pointers
// and the handle. The caller must then raise the count of each copied block and clear the fields
// that may belong to one record only, as _korClient_msg_dup does.
inline void copyRecord(_korClient_msg_pt to_p, _korClient_msg_pt from_p)
{
  size_t n = sizeof(*to_p) - kRecordFrom;
  __asm__("" : "+r"(n));
  memcpy(reinterpret_cast<char *>(to_p) + kRecordFrom, reinterpret_cast<const char *>(from_p) + kRecordFrom, n);
}

inline void closeContainer(_korClient_container_pt *cont_pp, bool close, bool force, bool makeReadOnly)
{
  // A null pointer means that the container is not open, so there is nothing to close. The result
  // of the close is not passed on.
  if (*cont_pp != nullptr) _korClient_container_closeMapStream(cont_pp, close, force, makeReadOnly);
}

// Kept out of line so that the test in closeAllContainers stays small where it is inlined. Callers
// close the containers before they release the parts' blocks, because an open container can still
// refer to that memory.
__attribute__((noinline)) void closeOpenContainers(_korClient_msg_pt msg_p)
{
  closeContainer(&msg_p->hdrMap_p, true, true, false);
  closeContainer(&msg_p->userPropertyMap_p, true, true, false);
  closeContainer(&msg_p->binaryAttachContainer_p, true, true, false);
}

/* Closes the three open containers of a message (closing and forced). */
inline void closeAllContainers(_korClient_msg_pt msg_p)
{
  if (msg_p->hdrMap_p != nullptr || msg_p->userPropertyMap_p != nullptr || msg_p->binaryAttachContainer_p != nullptr) {
    closeOpenContainers(msg_p);
  }
}

/* Non-zero when a part other than the attachment and the topic owns a block. */
inline uintptr_t otherOwnedBlocks(const _korClient_msg_t *msg_p)
{
  // The OR of all the pointers is zero exactly when each of them is null, so the caller needs one
  // branch for all these parts instead of one for each.
  uintptr_t others = 0;
#pragma GCC unroll 16
  for (uint32_t i = 2; i < kNumParts; i++) others |= (uintptr_t)msg_p->bufDatab_p[i];
  return others;
}

/*
 * Calls fn(i, block) for each part i that owns a block. Most messages own blocks only in the
 * attachment and the topic: the other parts are tested together first, one by one only when
 * one of them owns a block.
 */
template <typename Fn>
inline void forEachOwnedBlock(_korClient_msg_pt msg_p, Fn fn)
{
  _korClient_datab_pt *db_a = msg_p->bufDatab_p;
  uintptr_t others = otherOwnedBlocks(msg_p);
  // The slot is not cleared after fn has run. msgFreeAll can leave the old pointers behind because
  // the record goes back to the pool and msgAlloc zeroes it before its next use.
  if (db_a[0] != nullptr) fn(0, db_a[0]);
  if (db_a[1] != nullptr) fn(1, db_a[1]);
  if (__builtin_expect(others != 0, 0)) {
    for (uint32_t i = 2; i < kNumParts; i++) {
      if (db_a[i] != nullptr) fn(i, db_a[i]);
    }
  }
}

// Gives up this message's reference, which need not free the block: a duplicate that shares it
// keeps it. The block slot and the pointer and size are cleared together, as otherwise the part
// would still point into a block it no longer holds. A part that points at the caller's memory
// just forgets it.
inline void emptyPart(_korClient_msgPoolThread_t *t_p, _korClient_msg_pt msg_p, uint32_t i)
{
  if (msg_p->bufDatab_p[i] != nullptr) {
    releaseBlockHere(t_p, msg_p->bufDatab_p[i]);
    msg_p->bufDatab_p[i] = nullptr;
  }
  msg_p->bufInfo_a[i].buf_p = nullptr;
  msg_p->bufInfo_a[i].bufSize = 0;
}

// Fetches the thread's pool state only when there is a block to release. Parts that are empty or
// point at the caller's memory need two stores and nothing from the pool.
inline void emptyPart(_korClient_msg_pt msg_p, uint32_t i)
{
  if (msg_p->bufDatab_p[i] != nullptr) {
    emptyPart(_korClient_msgPool_putThread(), msg_p, i);
  } else {
    msg_p->bufInfo_a[i].buf_p = nullptr;
    msg_p->bufInfo_a[i].bufSize = 0;
  }
}

/* The body of _korClient_msg_resolveChecked, inlined into the accessors here. */
inline _korClient_msg_pt resolveMsg(korClient_opaqueMsg_pt opaqueMsg_p, const char *func_p)
{
  return _KORCLIENT_RESOLVE_IN(_korClient_msg_t, opaqueMsg_p, func_p);
}

/* The same for an accessor, which logs its call at DEBUG as well. */
inline _korClient_msg_pt accessMsg(korClient_opaqueMsg_pt opaqueMsg_p, const char *func_p)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, func_p);
  if (msg_p != nullptr) _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s(%p)", func_p, (void *)msg_p);
  return msg_p;
}

/* Whether a call may take its fast path: the fast paths log nothing, so DEBUG logging must be
 * off (an accessor logs its call at DEBUG, the handle table every handle it hands out). Tested
 * once per public call. */
inline bool quickPathOn()
{
  return !_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_DEBUG);
}

/* The record of a message handle's entry (resolved with _korClient_safePtr_entry). */
inline _korClient_msg_pt msgOfEntry(_korClient_pointerInfo_pt e_p)
{
  _korClient_msg_pt msg_p = static_cast<_korClient_msg_pt>(__atomic_load_n(&e_p->actualPtr, __ATOMIC_RELAXED));
  // Lets the compiler drop the callers' null tests of this result. It also makes it a hard
  // precondition that no handle of the message type is ever made for a null record.
  if (msg_p == nullptr) __builtin_unreachable(); /* a message's handle is made for its record */
  return msg_p;
}

/* The record behind a message handle when a call may take its fast path: no DEBUG line is due
 * and the handle resolves. NULL sends the call down its full path, which reports what it finds. */
inline _korClient_msg_pt quickMsg(korClient_opaqueMsg_pt opaqueMsg_p)
{
  if (__builtin_expect(!quickPathOn(), 0)) return nullptr;
  // The lookup itself reports nothing, so a bad handle is first reported by the full path, which
  // resolves it again.
  _korClient_pointerInfo_pt e_p = _korClient_safePtr_entry(opaqueMsg_p, _MSG_PTR_TYPE);
  return __builtin_expect(e_p != nullptr, 1) ? msgOfEntry(e_p) : nullptr;
}

/* The body of _korClient_msg_alloc. */
inline korClient_returnCode_t msgAlloc(_korClient_msg_pt *msg_pp)
{
  _korClient_msg_pt msg_p = _korClient_msgPool_takeMsg(_korClient_msgPool_fastThread());
  if (msg_p == nullptr) {
    *msg_pp = nullptr;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
                                "korClient_msg_alloc, unable to allocate memory for korClient_msg");
  }
  /* the link is left to atomic writes: a late pop of a shared list may still read it */
  __atomic_store_n(&msg_p->entry.next_p, nullptr, __ATOMIC_RELAXED);
  zeroRecord(msg_p);
  // -1 stands for "no priority set". The zero left by zeroRecord would be a real priority, since
  // korClient_msg_setPriority accepts -1 to 255.
  msg_p->priority = -1;
  *msg_pp = msg_p;
  return KORCLIENT_OK;
}

/* msgFree of a message with open containers or blocks beyond the attachment and the topic. */
__attribute__((noinline)) korClient_returnCode_t msgFreeAll(_korClient_msg_pt msg_p)
{
  /* what closing its containers may look at: the message has no handle any more */
  msg_p->opaqueMsg_p = nullptr;
  closeAllContainers(msg_p);
  _korClient_msgPoolThread_t *t_p = _korClient_msgPool_putThread();
  forEachOwnedBlock(msg_p, [t_p](uint32_t, _korClient_datab_pt db_p) { releaseBlockHere(t_p, db_p); });
  _korClient_msgPool_giveMsg(t_p, msg_p);
  return KORCLIENT_OK;
}

/* The body of _korClient_msg_free: the common message, without open containers and with blocks
 * in the attachment and the topic at most, in one straight line. */
inline korClient_returnCode_t msgFree(_korClient_msg_pt msg_p)
{
  // The three containers and the blocks of the other parts are tested in one branch.
  // otherOwnedBlocks starts at part 2, so this relies on the attachment and the topic being parts
  // 0 and 1: if another part took one of those numbers, its block would be neither seen here nor
  // released below.
  if (__builtin_expect(((uintptr_t)msg_p->hdrMap_p | (uintptr_t)msg_p->userPropertyMap_p |
                        (uintptr_t)msg_p->binaryAttachContainer_p | otherOwnedBlocks(msg_p)) != 0,
                       0)) {
    return msgFreeAll(msg_p);
  }
  _korClient_msgPoolThread_t *t_p = _korClient_msgPool_putThread();
  _korClient_datab_pt *db_a = msg_p->bufDatab_p;
  if (db_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART] != nullptr) {
    releaseBlockHere(t_p, db_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART]);
  }
  if (db_a[KORCLIENT_BUFINFO_TOPIC_PART] != nullptr) releaseBlockHere(t_p, db_a[KORCLIENT_BUFINFO_TOPIC_PART]);
  _korClient_msgPool_giveMsg(t_p, msg_p);
  return KORCLIENT_OK;
}

/* The body of _korClient_msg_setBufinfo. */
inline korClient_returnCode_t setBufinfo(_korClient_msg_pt msg_p, uint32_t bufIndex, const void *buf_p, uint32_t size,
                                         int offset)
{
  // A null pointer with size 0 is accepted and empties the part further down.
  if (buf_p == nullptr && size != 0) {
    return _KORCLIENT_FAIL_NULL_IN("korClient_msg_setBufinfo", "Null buf_p pointer with non-zero size");
  }
  if (bufIndex >= kNumParts || offset < 0) {
    return _KORCLIENT_FAIL_IN("korClient_msg_setBufinfo", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                              "Invalid bufInfo part");
  }
  // The sum is taken in 64 bits so that it cannot wrap. A size of 4294967295 with offset 5 gives
  // 4294967300 here, which is refused below; in 32 bits it would have become 4.
  uint64_t n64 = (uint64_t)size + (uint64_t)offset;
  _korClient_datab_pt old_p = msg_p->bufDatab_p[bufIndex];
  korClient_bufInfo_t &part = msg_p->bufInfo_a[bufIndex];
  // Set before the outcome is known, because a failed allocation changes the part too: it is left
  // empty.
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  // A count of 1 means that no duplicate shares the block, so writing in place is seen by this
  // message alone. After a dup the count is 2 and the new bytes go to a block of their own, which
  // leaves the duplicate's contents as they were.
  if (old_p != nullptr && size != 0 && old_p->dbRefCount.load(std::memory_order_acquire) == 1 && n64 < old_p->dbSize) {
    /* reuse the part's own block in place (the bytes may come from that block) */
    part.buf_p = old_p->dbData_p;
    // memmove, because source and target may overlap when the caller passes bytes of this same
    // part. The first offset bytes are not written here: the caller fills them afterwards, as
    // korClient_msg_setBinaryAttachmentString does with its five header bytes.
    memmove(old_p->dbData_p + offset, buf_p, size);
    part.bufSize = (uint32_t)n64;
    return KORCLIENT_OK;
  }
  // Size 0 empties the part whatever the offset is, so there is never a block that holds only the
  // reserved front bytes.
  if (size == 0) {
    emptyPart(msg_p, bufIndex);
    return KORCLIENT_OK;
  }
  /* copy into the new block before the old one goes: the bytes may lie in the old block */
  _korClient_msgPoolThread_t *t_p = _korClient_msgPool_fastThread();
  _korClient_datab_pt db_p = nullptr;
  korClient_returnCode_t rc;
  // The pool takes a 32-bit size, so a larger total has to be refused before the cast. It is
  // reported the same way as running out of memory.
  if (n64 > UINT32_MAX) {
    _KORCLIENT_FAIL_IN("korClient_datablock_alloc", KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_WARNING,
                       "Unable to allocate memory for dataBlock of size %d", (int)(uint32_t)n64);
    rc = KORCLIENT_FAIL;
  } else {
    rc = _korClient_msgPool_allocBlock(t_p, &db_p, (uint32_t)n64);
  }
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                       "Unable to allocate buffer of size %u for buffer index %d in _korClient_msg_dbAlloc",
                       (unsigned)n64, (int)bufIndex);
    // On failure the old contents go as well, so a caller that gets an error must expect an empty
    // part and not the previous value.
    emptyPart(msg_p, bufIndex);
    return rc;
  }
  memcpy(db_p->dbData_p + offset, buf_p, size);
  // The old block is released only after the copy, since buf_p may point into it. The new block is
  // entered in the part afterwards, so the old pointer must have been saved in old_p beforehand.
  if (old_p != nullptr) releaseBlockHere(_korClient_msgPool_putThread(), old_p);
  msg_p->bufDatab_p[bufIndex] = db_p;
  part.buf_p = db_p->dbData_p;
  part.bufSize = (uint32_t)n64;
  return KORCLIENT_OK;
}

/* The common case of setBufinfo with offset 0, when it applies: a part that owns no block gets
 * one from the thread's cache. True with the block's data in *data_pp, for the caller to copy
 * the bytes into with copyIntoBlock last; false (nothing changed) otherwise. */
inline bool quickPart(_korClient_msg_pt msg_p, uint32_t bufIndex, const void *buf_p, uint32_t size, uint8_t **data_pp)
{
  // A part with a block needs the reuse or release logic of setBufinfo, and a null pointer or zero
  // size needs its checks, so all three are left to the full path.
  if (__builtin_expect(msg_p->bufDatab_p[bufIndex] != nullptr || buf_p == nullptr || size == 0, 0)) return false;
  _korClient_datab_pt db_p = _korClient_msgPool_cachedBlock(_korClient_msgPool_fastThread(), size);
  if (__builtin_expect(db_p == nullptr, 0)) return false;
  uint8_t *data_p = db_p->dbData_p;
  // The message changes only from here on. The early returns above leave it untouched, which lets
  // the caller fall back to the full path as if nothing had been tried.
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  msg_p->bufDatab_p[bufIndex] = db_p;
  msg_p->bufInfo_a[bufIndex].buf_p = data_p;
  msg_p->bufInfo_a[bufIndex].bufSize = size;
  *data_pp = data_p;
  return true;
}

/* The C library's copy: for a size the compiler knows only a bound of, it would inline
 * "rep movs", which starts slowly. Last in its call, so that nothing waits for it. */
inline void copyIntoBlock(uint8_t *data_p, const void *buf_p, uint32_t size)
{
  // Hides what the compiler knows about the size, so that the copy stays a call of the library's
  // memcpy.
  __asm__("" : "+r"(size));
  memcpy(data_p, buf_p, size);
}

/* quickPart and the copy; false (nothing changed) when the common case does not apply. */
inline bool quickCopy(_korClient_msg_pt msg_p, uint32_t bufIndex, const void *buf_p, uint32_t size)
{
  uint8_t *data_p;
  if (__builtin_expect(!quickPart(msg_p, bufIndex, buf_p, size, &data_p), 0)) return false;
  copyIntoBlock(data_p, buf_p, size);
  return true;
}

/* setBufinfo with offset 0, its common case first. */
inline korClient_returnCode_t copyIntoPart(_korClient_msg_pt msg_p, uint32_t bufIndex, const void *buf_p, uint32_t size)
{
  // The fast path indexes the part arrays without a range check, so bufIndex must already be known
  // to be below kNumParts. setBufinfo checks it only after the fast path has declined.
  if (__builtin_expect(quickCopy(msg_p, bufIndex, buf_p, size), 1)) return KORCLIENT_OK;
  return setBufinfo(msg_p, bufIndex, buf_p, size, 0);
}

/* The body of _korClient_msg_setBufinfoPtr. */
inline korClient_returnCode_t setBufinfoPtr(_korClient_msg_pt msg_p, uint32_t bufIndex, void *buf_p, uint32_t size)
{
  if (bufIndex >= kNumParts) {
    return _KORCLIENT_FAIL_IN("korClient_msg_setBufinfoPtr", KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                              "Bad msg_p index");
  }
  // The part is emptied before the new pointer is stored. buf_p must therefore not lie in the
  // block this part owns, unless someone else holds a reference to that block.
  emptyPart(msg_p, bufIndex);
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  // A null pointer or a zero size leaves the part empty, which is how callers clear a part through
  // this function.
  if (buf_p != nullptr && size != 0) {
    msg_p->bufInfo_a[bufIndex].buf_p = buf_p;
    msg_p->bufInfo_a[bufIndex].bufSize = size;
  }
  return KORCLIENT_OK;
}

/* Gives a record a handle (stored in the record too). */
inline bool attachHandle(_korClient_msg_pt msg_p, korClient_opaqueMsg_pt *opaqueMsg_p, const char *func_p)
{
  // The fast allocation is limited to the case where DEBUG logging is off, because handing out a
  // handle is logged at that level.
  void *h_p = __builtin_expect(quickPathOn(), 1) ? _korClient_safePtr_allocFast(msg_p, _MSG_PTR_TYPE)
                                                 : _korClient_safePtr_alloc(msg_p, _MSG_PTR_TYPE);
  if (h_p == nullptr) {
    _KORCLIENT_FAIL_IN(func_p, KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                       "Could not allocate pointer for new korClient_msg");
    *opaqueMsg_p = nullptr;
    // The record still belongs to the caller after a failure, and the caller must give it back.
    return false;
  }
  // The record remembers its own handle so that _korClient_msg_freeWithHandle, which starts from
  // the record, can release both.
  msg_p->opaqueMsg_p = h_p;
  *opaqueMsg_p = h_p;
  return true;
}

/* The body of korClient_msg_free after its argument check. */
inline korClient_returnCode_t freeWithHandle(korClient_opaqueMsg_pt *opaqueMsg_p)
{
  korClient_opaqueMsg_pt h_p = *opaqueMsg_p;
  // The entry is looked up once and serves both the check and the release. A handle that has no
  // entry, null included, is reported, and the caller's variable keeps its value.
  _korClient_pointerInfo_pt e_p = _korClient_safePtr_entry(h_p, _MSG_PTR_TYPE);
  if (__builtin_expect(e_p == nullptr, 0)) {
    return _KORCLIENT_FAIL_NULL_IN("korClient_msg_free", "Bad msg_p pointer '%p'", h_p);
  }
  _korClient_msg_pt msg_p = msgOfEntry(e_p);
  /* one thread at a time uses a message, so no other can be releasing this handle now */
  if (__builtin_expect(quickPathOn(), 1)) {
    _korClient_safePtr_freeOwnedFast(h_p, e_p);
  } else {
    _korClient_safePtr_freeOwned(h_p);
  }
  *opaqueMsg_p = nullptr;
  // The record goes back to the pool after its handle is gone, so the handle cannot lead to a
  // record that another message may already be using.
  return msgFree(msg_p);
}

} /* namespace */

// Returns a bare record without a handle. korClient_msg_alloc uses the same body and then attaches
// one.
extern "C" korClient_returnCode_t _korClient_msg_alloc(_korClient_msg_pt *msg_pp)
{
  return msgAlloc(msg_pp);
}

// Does not release a handle. It suits records that never got one; for a record that may have one,
// _korClient_msg_freeWithHandle has to be used, or the handle would outlive its record.
extern "C" korClient_returnCode_t _korClient_msg_free(_korClient_msg_pt msg_p)
{
  return msgFree(msg_p);
}

// Makes a second record that shares the blocks of the first by reference count, so no owned
// payload is copied. Parts that point at the caller's memory are copied as plain pointers, and
// both messages then depend on that memory; _korClient_msg_dupOwned is the variant that avoids
// this. The source changes as well: its containers are finalised and read-only flags are set on
// it.
extern "C" korClient_returnCode_t _korClient_msg_dup(_korClient_msg_pt msg_p, _korClient_msg_pt *newMsg_pp)
{
  _korClient_msg_pt new_p;
  korClient_returnCode_t rc = msgAlloc(&new_p);
  if (rc != KORCLIENT_OK) {
    *newMsg_pp = nullptr;
    return rc;
  }
  /* the source's open containers stay open, their encodings final and shared from now on */
  closeContainer(&msg_p->binaryAttachContainer_p, false, false, true);
  closeContainer(&msg_p->hdrMap_p, false, false, true);
  closeContainer(&msg_p->userPropertyMap_p, false, false, true);

  /* everything but the free-list link, which stays NULL */
  copyRecord(new_p, msg_p);
  // An open container belongs to one record only. If the copied pointers stayed, both messages
  // would close the same container.
  new_p->userPropertyMap_p = nullptr;
  new_p->hdrMap_p = nullptr;
  new_p->binaryAttachContainer_p = nullptr;

  forEachOwnedBlock(new_p, [msg_p, new_p](uint32_t i, _korClient_datab_pt db_p) {
    // Relaxed order is enough for taking a further reference: the source message already holds
    // one, so the count cannot fall to zero meanwhile.
    db_p->dbRefCount.fetch_add(1, std::memory_order_relaxed);
    uint32_t ro = 0;
    switch (i) {
      case KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART:
        ro = _KORCLIENT_MSG_IFLAG_RO_ATTACHMENT;
        break;
      case KORCLIENT_BUFINFO_USER_PROPERTY_PART:
        ro = _KORCLIENT_MSG_IFLAG_RO_USER_PROPS;
        break;
      case _KORCLIENT_BUFINFO_BINARY_META_PART:
        ro = _KORCLIENT_MSG_IFLAG_RO_BINARY_META;
        break;
      case _KORCLIENT_BUFINFO_HDR_MAP_PART:
        ro = _KORCLIENT_MSG_IFLAG_RO_HDR_MAP;
        break;
      default:
        break;
    }
    // Parts that can be edited through a container are marked read-only in both messages, since an
    // edit in place would show in the other one. Other parts have no such flag and rely on
    // setBufinfo, which does not write into a block whose count is above 1.
    if (ro != 0) {
      msg_p->internalFlags |= ro;
      new_p->internalFlags |= ro;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_msg_dup('%p', '%p'), readonly(%d)", (void *)msg_p,
                         (void *)new_p, (int)i);
    }
  });
  // The copied value is the source's handle. If it stayed, _korClient_msg_freeWithHandle on the
  // duplicate would free the source instead.
  new_p->opaqueMsg_p = nullptr;
  _korClient_msgPool_countDup();
  *newMsg_pp = new_p;
  return KORCLIENT_OK;
}

// Starts from an ordinary duplicate and then copies each part that only points at memory the
// message does not own. The result no longer depends on the caller's buffers, while blocks the
// source owned stay shared.
extern "C" korClient_returnCode_t _korClient_msg_dupOwned(_korClient_msg_pt msg_p, _korClient_msg_pt *newMsg_pp)
{
  korClient_returnCode_t rc = _korClient_msg_dup(msg_p, newMsg_pp);
  if (rc != KORCLIENT_OK) return rc;
  _korClient_msg_pt new_p = *newMsg_pp;
  for (uint32_t i = 0; i < kNumParts; i++) {
    korClient_bufInfo_t part = new_p->bufInfo_a[i];
    // Skips parts that already hold a reference to a block, and empty ones. Only borrowed bytes
    // are left to copy.
    if (new_p->bufDatab_p[i] != nullptr || part.bufSize == 0 || part.buf_p == nullptr) continue;
    /* destination texts are handed out as C strings: keep their NUL */
    bool text = i == KORCLIENT_BUFINFO_TOPIC_PART || i == KORCLIENT_BUFINFO_QUEUENAME_PART;
    uint32_t n = part.bufSize;
    // One byte more is read than the part's size says, so a borrowed destination text must be
    // NUL-terminated. For the topic "a/b/c" the size is 5 and 6 bytes are copied. The bound keeps
    // n from wrapping to 0.
    if (text && n < UINT32_MAX) n++;
    rc = setBufinfo(new_p, i, part.buf_p, n, 0);
    if (rc != KORCLIENT_OK) {
      // Drops the references taken so far together with the record. The source keeps its blocks,
      // but also the read-only flags the dup has set.
      msgFree(new_p);
      *newMsg_pp = nullptr;
      return rc;
    }
    // setBufinfo has counted the added NUL in the size, so the original length is put back. Part
    // sizes of destination texts leave the NUL out.
    new_p->bufInfo_a[i].bufSize = part.bufSize;
  }
  return KORCLIENT_OK;
}

/* ---- part operations ---- */

extern "C" korClient_returnCode_t _korClient_msg_dbAlloc(_korClient_msg_pt msg_p, uint32_t bufIndex, uint32_t size)
{
  if (bufIndex >= kNumParts) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Invalid bufInfo part");
  }
  // An existing block is not replaced: the caller has to empty the part first. A part that merely
  // points at the caller's memory passes this test and loses that pointer below.
  if (msg_p->bufDatab_p[bufIndex] != nullptr) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_DBLOCK_ALREADY_EXISTS, KORCLIENT_LOG_WARNING,
                           "bufInfo part already contains data block");
  }
  _korClient_datab_pt db_p;
  korClient_returnCode_t rc = _korClient_datablock_alloc(&db_p, size);
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                       "Unable to allocate buffer of size %u for buffer index %d in _korClient_msg_dbAlloc", size,
                       (int)bufIndex);
    return rc;
  }
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  msg_p->bufDatab_p[bufIndex] = db_p;
  msg_p->bufInfo_a[bufIndex].buf_p = db_p->dbData_p;
  // The size is the block's whole capacity, which may exceed the requested size, and no bytes are
  // filled in here. The caller must write its data and set the real length.
  msg_p->bufInfo_a[bufIndex].bufSize = db_p->dbSize;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_setBufinfo(_korClient_msg_pt msg_p, uint32_t bufIndex,
                                                            const void *buf_p, uint32_t size, int offset)
{
  // The index is checked here because copyIntoPart tries its fast path without checking it. A bad
  // index goes to setBufinfo, which reports it.
  if (offset == 0 && bufIndex < kNumParts) return copyIntoPart(msg_p, bufIndex, buf_p, size);
  return setBufinfo(msg_p, bufIndex, buf_p, size, offset);
}

// Has no range check and no result: bufIndex must be below kNumParts.
extern "C" void _korClient_msg_emptyPart(_korClient_msg_pt msg_p, uint32_t bufIndex)
{
  emptyPart(msg_p, bufIndex);
}

extern "C" korClient_returnCode_t _korClient_msg_setBufinfoPtr(_korClient_msg_pt msg_p, uint32_t bufIndex, void *buf_p,
                                                               uint32_t size)
{
  return setBufinfoPtr(msg_p, bufIndex, buf_p, size);
}

// Returns a pointer into the message without copying, so it is good only until the part is changed
// or the message is freed. On KORCLIENT_FAIL the outputs keep their values; on KORCLIENT_NOT_FOUND
// both are cleared.
extern "C" korClient_returnCode_t _korClient_msg_getBufinfoPtr(korClient_opaqueMsg_pt opaqueMsg_p, uint32_t bufIndex,
                                                               void **bufPtr_p, uint32_t *size_p)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msg_getBufinfoPtr");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  if (bufIndex >= kNumParts) {
    return _KORCLIENT_FAIL_IN("korClient_msg_getBufinfoPtr", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING, "Bad bufinfoIndex");
  }
  if (bufPtr_p == nullptr) return _KORCLIENT_FAIL_NULL_IN("korClient_msg_getBufinfoPtr", "Null bufPtr_p pointer");
  if (size_p == nullptr) return _KORCLIENT_FAIL_NULL_IN("korClient_msg_getBufinfoPtr", "Null size_p pointer");
  const korClient_bufInfo_t &part = msg_p->bufInfo_a[bufIndex];
  if (part.bufSize == 0) {
    *bufPtr_p = nullptr;
    *size_p = 0;
    return KORCLIENT_NOT_FOUND;
  }
  *bufPtr_p = part.buf_p;
  *size_p = part.bufSize;
  return KORCLIENT_OK;
}

// Moves the part's block out of the message. The reference count stays the same, because the
// message's reference passes to the caller, who must release it. The part is empty afterwards.
extern "C" korClient_returnCode_t _korClient_msg_extractDatablock(_korClient_msg_pt msg_p, uint32_t bufIndex,
                                                                  _korClient_datab_pt *datab_p,
                                                                  korClient_bufInfo_pt bufInfo_p)
{
  if (bufIndex >= kNumParts) {
    return _KORCLIENT_FAIL_IN("korClient_msg_extractDatablock", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING, "Invalid bufInfo part");
  }
  if (datab_p == nullptr) return _KORCLIENT_FAIL_NULL_IN("korClient_msg_extractDatablock", "Null datablock pointer");
  if (bufInfo_p == nullptr) return _KORCLIENT_FAIL_NULL_IN("korClient_msg_extractDatablock", "Null bufInfo_p pointer");
  _korClient_datab_pt db_p = msg_p->bufDatab_p[bufIndex];
  // A part that points at the caller's memory has bytes but no block, so it too is reported as not
  // found, and it stays in the message unchanged.
  if (db_p == nullptr) {
    *datab_p = nullptr;
    bufInfo_p->buf_p = nullptr;
    bufInfo_p->bufSize = 0;
    return KORCLIENT_NOT_FOUND;
  }
  *datab_p = db_p;
  *bufInfo_p = msg_p->bufInfo_a[bufIndex];
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Extracted dataBlock '%p', buf_p '%p', buf size %u, refCount = %d",
                     (void *)db_p, bufInfo_p->buf_p, bufInfo_p->bufSize,
                     (int)db_p->dbRefCount.load(std::memory_order_relaxed));
  // Cleared without a release, as the reference now belongs to the caller. Releasing here would
  // let the block go while the caller still uses it.
  msg_p->bufDatab_p[bufIndex] = nullptr;
  msg_p->bufInfo_a[bufIndex].buf_p = nullptr;
  msg_p->bufInfo_a[bufIndex].bufSize = 0;
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== public message and data-block calls                                          ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t korClient_msg_alloc(korClient_opaqueMsg_pt *opaqueMsg_p)
{
  if (opaqueMsg_p == nullptr) return _KORCLIENT_FAIL_NULL("Null reference to msg_p pointer");
  _korClient_msg_pt msg_p;
  if (msgAlloc(&msg_p) != KORCLIENT_OK) {
    *opaqueMsg_p = nullptr;
    return KORCLIENT_FAIL;
  }
  if (attachHandle(msg_p, opaqueMsg_p, "korClient_msg_alloc")) return KORCLIENT_OK;
  // The fresh record owns no blocks and no containers, so it can be dropped directly without going
  // through msgFree.
  _korClient_msgPool_dropMsgRecord(msg_p);
  return KORCLIENT_FAIL;
}

extern "C" korClient_returnCode_t korClient_msg_free(korClient_opaqueMsg_pt *opaqueMsg_p)
{
  if (opaqueMsg_p == nullptr) return _KORCLIENT_FAIL_NULL("Null reference to msg_p pointer");
  return freeWithHandle(opaqueMsg_p);
}

extern "C" _korClient_msg_pt _korClient_msg_resolveChecked(korClient_opaqueMsg_pt opaqueMsg_p, const char *where_p)
{
  return resolveMsg(opaqueMsg_p, where_p);
}

extern "C" void _korClient_msg_freeWithHandle(_korClient_msg_pt msg_p)
{
  if (msg_p == nullptr) return;
  // Without a handle only the record has to go. This covers duplicates made by _korClient_msg_dup,
  // whose handle field is cleared.
  if (msg_p->opaqueMsg_p == nullptr) {
    msgFree(msg_p);
    return;
  }
  // freeWithHandle sets its argument to null. The local copy takes that write, so it works on a
  // variable and not on a field of the record being freed.
  korClient_opaqueMsg_pt opaqueMsg_p = msg_p->opaqueMsg_p;
  freeWithHandle(&opaqueMsg_p);
}

extern "C" korClient_returnCode_t korClient_msg_dup(korClient_opaqueMsg_pt opaqueMsg_p,
                                                    korClient_opaqueMsg_pt *newMsg_p)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msg_dup");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  if (newMsg_p == nullptr) return _KORCLIENT_FAIL_NULL("Null newMsg_p pointer");
  *newMsg_p = nullptr;
  _korClient_msg_pt new_p;
  korClient_returnCode_t rc = _korClient_msg_dup(msg_p, &new_p);
  if (rc != KORCLIENT_OK) return rc;
  if (attachHandle(new_p, newMsg_p, "korClient_msg_dup")) return KORCLIENT_OK;
  // The duplicate shares blocks with the source, so it goes through msgFree, which gives those
  // references back. Dropping just the record, as korClient_msg_alloc does, would leave the counts
  // too high.
  msgFree(new_p);
  return KORCLIENT_FAIL;
}

extern "C" korClient_returnCode_t korClient_msg_reset(korClient_opaqueMsg_pt opaqueMsg_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, "korClient_msg_reset");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  // The containers are closed before the parts are emptied, while the memory they work on is still
  // there.
  closeAllContainers(msg_p);
  for (uint32_t i = 0; i < kNumParts; i++) emptyPart(msg_p, i);
  msg_p->binAttachmentType = _KORCLIENT_BINATTACH_RAW;
  // An assignment, not an OR: the read-only flags of shared parts go too, which is right because
  // the parts have just given up those blocks.
  msg_p->internalFlags = _KORCLIENT_MSG_IFLAG_CHANGED;
  msg_p->cacheRequestId = 0;
  msg_p->timeToLive = 0;
  msg_p->expirationTime = 0;
  msg_p->priority = -1;
  // Zero here is enough to make the id absent, since korClient_msg_getReplicationGroupMessageId
  // tests only this half before it reads the other.
  msg_p->rgmid.suid = 0;
  // Clearing the flags also hides the values that depend on them: the message id, the topic
  // sequence number and the delivery count are reported only when their flag is set.
  msg_p->msgInfo.flags = 0;
  msg_p->msgInfo.msgId = 0;
  msg_p->msgInfo.rcvTimestamp = 0;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_extractDatablock(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                 korClient_bufInfo_index_t bufIndex,
                                                                 korClient_opaqueDatablock_pt *opaqueDatab_p,
                                                                 korClient_bufInfo_pt bufInfo_p)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msg_extractDatablock");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _korClient_datab_pt db_p = nullptr;
  // A null opaqueDatab_p is passed on as null so that the inner function reports it, instead of
  // extracting a block that nobody could then release.
  korClient_returnCode_t rc =
    _korClient_msg_extractDatablock(msg_p, (uint32_t)bufIndex, opaqueDatab_p != nullptr ? &db_p : nullptr, bufInfo_p);
  // Written for KORCLIENT_NOT_FOUND as well, where db_p is null. After a failure the caller's
  // variable keeps its old value.
  if (opaqueDatab_p != nullptr && rc != KORCLIENT_FAIL) *opaqueDatab_p = db_p;
  return rc;
}

extern "C" korClient_returnCode_t __korClient_msg_setDropThisMessage(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                     int32_t dropCount)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, "__korClient_msg_setDropThisMessage");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  msg_p->dropCount = dropCount;
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== header fields and flags                                                      ==== */
/* ===================================================================================== */

namespace {

constexpr char kQueuePrefix[] = "#P2P/QUE/"; /* a queue name in topic form */
constexpr char kTempQueuePrefix[] = "#P2P/QTMP/";
constexpr char kTempTopicPrefix[] = "#P2P/TTMP/";
// sizeof counts the terminating NUL, so one is taken off: "#P2P/QUE/" has 9 characters.
constexpr uint32_t kQueuePrefixLen = sizeof(kQueuePrefix) - 1;
// Used for the temporary topic prefix too. Both temporary prefixes have 10 characters, and they
// must stay equally long for this to hold.
constexpr uint32_t kTempPrefixLen = sizeof(kTempQueuePrefix) - 1;
constexpr size_t kMaxDestLen = KORCLIENT_DESTINATION_MAX_NAME_LEN;

/* Room a name and its NUL take at most. */
constexpr uint32_t kDestCopyRoom = (uint32_t)kMaxDestLen + 1u;

/*
 * The length of a destination name when it has at most kMaxDestLen characters, otherwise some
 * value above kMaxDestLen. With SSE2 one pass of 16-byte loads at 16-byte aligned addresses:
 * each load stays inside an aligned block that holds a byte of the name, so it never touches a
 * page the name does not reach; the bytes around the name in that block are read and ignored,
 * as the C library's own string functions do (which is why the sanitizers do not watch it).
 */
#if defined(__SSE2__)
__attribute__((no_sanitize("address", "thread"))) inline size_t destNameLen(const char *name_p)
{
  const __m128i zero = _mm_setzero_si128();
  const uintptr_t off = (uintptr_t)name_p & 15u;
  const __m128i *b_p = reinterpret_cast<const __m128i *>((uintptr_t)name_p - off);
  // The mask has one bit for each byte of the block, set where the byte is zero. Shifting by off
  // throws away the bytes in front of the name, so bit 0 then stands for its first character.
  uint32_t nul = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(b_p), zero)) >> off;
  if (__builtin_expect(nul != 0, 0)) return (size_t)__builtin_ctz(nul);
  // The first block holds 16 - off characters of the name. With off 13 and the name "abc" the
  // three characters fill the block without a NUL, len is 3, and the next block has its NUL at bit
  // 0, giving 3 + 0 = 3.
  size_t len = 16 - off;
#pragma GCC unroll 1
  while (len <= kMaxDestLen) {
    nul = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(++b_p), zero));
    if (nul != 0) return len + (size_t)__builtin_ctz(nul);
    len += 16;
  }
  // Reached only when no NUL was found up to the limit. The value is not the real length, just one
  // above kMaxDestLen, so callers may compare it but not use it as a length.
  return len;
}
#else
inline size_t destNameLen(const char *name_p)
{
  // Gives kMaxDestLen + 1 for any longer name, which meets the same contract as the vector
  // version.
  return strnlen(name_p, kMaxDestLen + 1);
}
#endif

// strncmp stops at the NUL, so a name shorter than the prefix is not read past its end.
inline bool startsWith(const char *s_p, const char *prefix_p, size_t prefixLen)
{
  /* the first byte alone settles most names (every prefix begins with '#') */
  return s_p[0] == prefix_p[0] && strncmp(s_p, prefix_p, prefixLen) == 0;
}

/* Whether a part's bytes begin with the prefix (reads nothing beyond the part). */
inline bool partStartsWith(const korClient_bufInfo_t &part, const char *prefix_p, uint32_t prefixLen)
{
  return part.bufSize >= prefixLen && memcmp(part.buf_p, prefix_p, prefixLen) == 0;
}

// Declares msg_p in the calling function and returns from that function when the handle is bad. It
// therefore works only as a statement of its own, once in a scope, in functions that return a
// korClient_returnCode_t.
#define MSG_ACCESSOR(opaque, name)                                                                                     \
  _korClient_msg_pt msg_p = accessMsg((opaque), name);                                                                 \
  if (msg_p == nullptr) return KORCLIENT_FAIL

/* The bits of the flags word under mask, replaced by bits. */
inline void setFlagBits(_korClient_msg_pt msg_p, uint32_t mask, uint32_t bits)
{
  // bits must lie within mask: anything outside it would switch on an unrelated flag, so the
  // callers check their values first.
  msg_p->msgInfo.flags = (msg_p->msgInfo.flags & ~mask) | bits;
}

inline void setFlag(_korClient_msg_pt msg_p, uint32_t bit, bool on)
{
  if (on) {
    msg_p->msgInfo.flags |= bit;
  } else {
    msg_p->msgInfo.flags &= ~bit;
  }
}

/* A pointing setter of a part: the part points at the caller's bytes. */
korClient_returnCode_t setPartPtr(korClient_opaqueMsg_pt opaqueMsg_p, uint32_t part, void *buf_p, uint32_t size,
                                  const char *func_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, func_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  // Checked before the container is closed, so a refused call leaves the attachment as it was.
  if (buf_p == nullptr && size != 0) return _KORCLIENT_FAIL_NULL_IN(func_p, "Null buf_p pointer with non-zero size");
  // An open container describes the old attachment, so it is closed before the part gets new
  // contents. The type goes back to raw because plain bytes carry no string, map or stream
  // encoding.
  if (part == KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART) {
    closeContainer(&msg_p->binaryAttachContainer_p, true, true, false);
    msg_p->binAttachmentType = _KORCLIENT_BINATTACH_RAW;
  }
  return setBufinfoPtr(msg_p, part, buf_p, size);
}

/* A copying setter of a part. */
__attribute__((noinline)) korClient_returnCode_t setPartCopy(korClient_opaqueMsg_pt opaqueMsg_p, uint32_t part,
                                                             const void *buf_p, uint32_t size, const char *func_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, func_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  // Same order as in setPartPtr: the container that works on the old attachment goes first, then
  // the bytes are replaced.
  if (part == KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART) {
    closeContainer(&msg_p->binaryAttachContainer_p, true, true, false);
    msg_p->binAttachmentType = _KORCLIENT_BINATTACH_RAW;
  }
  return copyIntoPart(msg_p, part, buf_p, size);
}

/* Empties the queue name and its prefix: the message goes to a topic, or nowhere. */
inline void clearQueueParts(_korClient_msg_pt msg_p)
{
  setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_QUEUENAME_PART, nullptr, 0);
  setBufinfoPtr(msg_p, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART, nullptr, 0);
}

/* Stores the prefix that gives the queue name its topic form, or empties it. */
korClient_returnCode_t setQueuePrefix(_korClient_msg_pt msg_p, bool withPrefix)
{
  if (!withPrefix) return setBufinfoPtr(msg_p, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART, nullptr, 0);
  // Stored without a NUL, as the part is meant to stand in front of the queue name and not to be
  // read as a C string. This copy needs a block and is the step that can fail.
  return setBufinfo(msg_p, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART, kQueuePrefix, kQueuePrefixLen, 0);
}

/* Copies a destination text and its NUL into a part; the part's size leaves the NUL out. */
korClient_returnCode_t setPartText(_korClient_msg_pt msg_p, uint32_t part, const char *text_p, size_t len)
{
  // The NUL is copied so that getters can hand the text out as a C string, and then taken off the
  // size. The name "orders" takes 7 bytes of the block and gets the size 6. len must be at most
  // kMaxDestLen, which keeps the cast and the sum in range.
  korClient_returnCode_t rc = copyIntoPart(msg_p, part, text_p, (uint32_t)len + 1);
  if (rc == KORCLIENT_OK) msg_p->bufInfo_a[part].bufSize = (uint32_t)len;
  return rc;
}

// Looks at the first 8 of the 16 bytes, the origin. An id whose origin is all zero counts as not
// set, whatever its second half holds.
bool rgmidOriginSet(const uint8_t *b_p)
{
  for (int i = 0; i < 8; i++) {
    if (b_p[i] != 0) return true;
  }
  return false;
}

korClient_returnCode_t failRgmidSize(size_t size)
{
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                              "Invalid korClient_replicationGroupMessageId_t, received %u bytes, expected %u bytes",
                              (unsigned)size, (unsigned)KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE);
}

} /* namespace */

/* ---- part getters ---- */

/* The getter of a part's pointer and size. */
#define PART_GETTER(Get, part)                                                                                         \
  extern "C" korClient_returnCode_t korClient_msg_##Get(                                                               \
    korClient_opaqueMsg_pt opaqueMsg_p, korClient_opaquePointer_pt bufPtr_p, korClient_uint32_t *size_p)               \
  {                                                                                                                    \
    return _korClient_msg_getBufinfoPtr(opaqueMsg_p, part, bufPtr_p, size_p);                                          \
  }
// These getters add no check of their own. The handle, null outputs and the empty part are all
// dealt with in _korClient_msg_getBufinfoPtr.
PART_GETTER(getBinaryAttachmentPtr, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART)
PART_GETTER(getCorrelationTagPtr, KORCLIENT_BUFINFO_CORRELATION_TAG_PART)
PART_GETTER(getUserDataPtr, KORCLIENT_BUFINFO_USER_DATA_PART)
PART_GETTER(getXmlPtr, KORCLIENT_BUFINFO_XML_PART)
#undef PART_GETTER

extern "C" korClient_returnCode_t korClient_msg_getKWPPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                          korClient_uint8_t **bufPtr_p, korClient_uint32_t *size_p)
{
  return _korClient_msg_getBufinfoPtr(opaqueMsg_p, _KORCLIENT_BUFINFO_KWP_PART, reinterpret_cast<void **>(bufPtr_p),
                                      size_p);
}

/* ---- part setters ---- */

extern "C" korClient_returnCode_t korClient_msg_setUserDataPtr(korClient_opaqueMsg_pt opaqueMsg_p, void *buf_p,
                                                               korClient_uint32_t size)
{
  // The message keeps the pointer and copies nothing, so the buffer must stay valid and unchanged
  // while the message uses it. The same holds for the other setters whose name ends in Ptr.
  return setPartPtr(opaqueMsg_p, KORCLIENT_BUFINFO_USER_DATA_PART, buf_p, size, "korClient_msg_setUserDataPtr");
}

extern "C" korClient_returnCode_t korClient_msg_setXmlPtr(korClient_opaqueMsg_pt opaqueMsg_p, void *buf_p,
                                                          korClient_uint32_t size)
{
  return setPartPtr(opaqueMsg_p, KORCLIENT_BUFINFO_XML_PART, buf_p, size, "korClient_msg_setXmlPtr");
}

extern "C" korClient_returnCode_t korClient_msg_setCorrelationTagPtr(korClient_opaqueMsg_pt opaqueMsg_p, void *buf_p,
                                                                     korClient_uint32_t size)
{
  return setPartPtr(opaqueMsg_p, KORCLIENT_BUFINFO_CORRELATION_TAG_PART, buf_p, size,
                    "korClient_msg_setCorrelationTagPtr");
}

extern "C" korClient_returnCode_t korClient_msg_setBinaryAttachmentPtr(korClient_opaqueMsg_pt opaqueMsg_p, void *buf_p,
                                                                       korClient_uint32_t size)
{
  return setPartPtr(opaqueMsg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, buf_p, size,
                    "korClient_msg_setBinaryAttachmentPtr");
}

extern "C" korClient_returnCode_t korClient_msg_setUserData(korClient_opaqueMsg_pt opaqueMsg_p, const void *buf_p,
                                                            korClient_uint32_t size)
{
  // Copies the bytes, so the caller may reuse or free its buffer as soon as the call returns.
  return setPartCopy(opaqueMsg_p, KORCLIENT_BUFINFO_USER_DATA_PART, buf_p, size, "korClient_msg_setUserData");
}

extern "C" korClient_returnCode_t korClient_msg_setXml(korClient_opaqueMsg_pt opaqueMsg_p, const void *buf_p,
                                                       korClient_uint32_t size)
{
  return setPartCopy(opaqueMsg_p, KORCLIENT_BUFINFO_XML_PART, buf_p, size, "korClient_msg_setXml");
}

extern "C" korClient_returnCode_t korClient_msg_setCorrelationTag(korClient_opaqueMsg_pt opaqueMsg_p, const void *buf_p,
                                                                  korClient_uint32_t size)
{
  return setPartCopy(opaqueMsg_p, KORCLIENT_BUFINFO_CORRELATION_TAG_PART, buf_p, size,
                     "korClient_msg_setCorrelationTag");
}

extern "C" korClient_returnCode_t korClient_msg_setBinaryAttachment(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                    const void *buf_p, korClient_uint32_t size)
{
  /* the common case: no attachment container open, no block in the part yet */
  _korClient_msg_pt msg_p = quickMsg(opaqueMsg_p);
  uint8_t *data_p;
  // The container is tested before quickPart, since quickPart changes the message as soon as it
  // succeeds. When either test fails nothing has changed, and setPartCopy starts from the
  // beginning.
  if (msg_p != nullptr && msg_p->binaryAttachContainer_p == nullptr &&
      quickPart(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, buf_p, size, &data_p)) {
    msg_p->binAttachmentType = _KORCLIENT_BINATTACH_RAW;
    copyIntoBlock(data_p, buf_p, size);
    return KORCLIENT_OK;
  }
  return setPartCopy(opaqueMsg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, buf_p, size,
                     "korClient_msg_setBinaryAttachment");
}

/* ---- the attachment as one string field ---- */

extern "C" korClient_returnCode_t korClient_msg_setBinaryAttachmentString(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          const char *buf_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setBinaryAttachmentString");
  closeContainer(&msg_p->binaryAttachContainer_p, true, true, false);
  if (buf_p == nullptr) return setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, nullptr, 0);
  size_t len = strlen(buf_p);
  // Leaves room for the six extra bytes, so that fieldLen below cannot wrap around.
  if (len > UINT32_MAX - 6u) {
    return _KORCLIENT_FAIL_IN("korClient_datablock_alloc", KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_WARNING,
                              "Unable to allocate memory for dataBlock of size %d", -1);
  }
  uint32_t fieldLen = (uint32_t)len + 6u; /* type byte, four length bytes, text, NUL */
  // Copies the text with its NUL to offset 5 and leaves the header bytes in front free. For "hi"
  // that is 3 bytes at offset 5, which makes a part of 8 bytes.
  korClient_returnCode_t rc = setBufinfo(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, buf_p, (uint32_t)len + 1u, 5);
  if (rc != KORCLIENT_OK) return rc;
  uint8_t *p_p = static_cast<uint8_t *>(msg_p->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].buf_p);
  p_p[0] = _KORCLIENT_TLV_STRING + 3u; /* a string with a four-byte length */
  // The length covers the whole field, header and NUL included. "hi" is stored as the type byte,
  // 00 00 00 08, 'h', 'i' and 00.
  _korClient_storeBe32(p_p + 1, fieldLen);
  msg_p->binAttachmentType = _KORCLIENT_BINATTACH_STRING;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getBinaryAttachmentString(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          const char **bufPtr_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getBinaryAttachmentString");
  if (bufPtr_p == nullptr) return _KORCLIENT_FAIL_NULL("Null buf pointer");
  *bufPtr_p = nullptr;
  const korClient_bufInfo_t &part = msg_p->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART];
  if (part.bufSize == 0) return KORCLIENT_NOT_FOUND;
  _korClient_readCursor c(part.buf_p, part.bufSize);
  const uint8_t type = c.u8();
  // The low bits of the type byte give the width of the length and are masked off for the
  // comparison, so strings with any of the length widths are accepted.
  if ((type & ~_KORCLIENT_TLV_WIDTH_MASK) != _KORCLIENT_TLV_STRING) return KORCLIENT_NOT_FOUND;
  // The width bits hold the number of length bytes less one. With width bits 3 the header has 2 +
  // 3 = 5 bytes, of which beN reads the 4 length bytes.
  const uint32_t hdr = 2u + (type & _KORCLIENT_TLV_WIDTH_MASK); /* the type byte and the length bytes */
  const uint64_t fieldLen = c.beN(hdr - 1u);
  /* the length bytes must lie in the part, and the length must cover the header and lie in
   * the part as well */
  if (c.failed() || fieldLen < hdr || part.bufSize < fieldLen) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                         "Bad Length in structured data TLV");
    return KORCLIENT_NOT_FOUND;
  }
  const uint32_t textRoom = (uint32_t)fieldLen - hdr; /* the text and its NUL */
  const char *text_p = nullptr;
  // A field that ends right after its header has no room even for a NUL. It is accepted and gives
  // KORCLIENT_OK with a null text.
  if (textRoom != 0) {
    const char *t_p = reinterpret_cast<const char *>(c.bytes(textRoom));
    // The text must have its NUL in the last byte and nowhere before, so that the C string handed
    // out covers the whole field. For "hi" textRoom is 3, the third byte is 0 and strnlen gives 2.
    if (t_p[textRoom - 1] != '\0' || strnlen(t_p, textRoom) != textRoom - 1) return KORCLIENT_NOT_FOUND;
    text_p = t_p;
  }
  // Bytes after the string mean that the attachment is more than one string field. The output
  // stays null in that case.
  if (part.bufSize != fieldLen) return KORCLIENT_FAIL;
  *bufPtr_p = text_p;
  return KORCLIENT_OK;
}

/* ---- the attachment as a container ---- */

namespace {

korClient_returnCode_t setAttachmentContainer(korClient_opaqueMsg_pt opaqueMsg_p,
                                              korClient_opaqueContainer_pt opaqueCont_p, bool copy, const char *func_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, func_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _korClient_container_pt cont_p = _KORCLIENT_RESOLVE_AS(_korClient_container_t, opaqueCont_p, "cont_p", func_p);
  if (cont_p == nullptr) return KORCLIENT_FAIL;
  if (cont_p == msg_p->binaryAttachContainer_p) {
    /* the attachment already is this container: finalise it in place */
    return _korClient_container_closeMapStream(&msg_p->binaryAttachContainer_p, false, false, false);
  }
  // Both conditions matter: a container over another part of this message, or one that belongs to
  // another message, may still be used as the source.
  if (cont_p->msg_b == msg_p && cont_p->bufInfoIndex == KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART) {
    /* a map or stream inside the attachment itself: replacing the attachment would free it */
    return _KORCLIENT_FAIL_IN(func_p, KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                              "Container '%p' lies inside the binary attachment", opaqueCont_p);
  }
  closeContainer(&msg_p->binaryAttachContainer_p, true, true, false);
  // The close takes the address of a pointer. It gets a local one, so cont_p remains usable for
  // reading the encoding below.
  _korClient_container_pt fin_p = cont_p;
  korClient_returnCode_t rc = _korClient_container_closeMapStream(&fin_p, false, false, false);
  if (rc != KORCLIENT_OK) return rc;
  // The encoding runs from startPtr to the write position. It is measured after the container has
  // been finalised, because finalising can still change the encoding.
  uint32_t size = (uint32_t)(cont_p->curWrPtr - cont_p->startPtr);
  // The copying form gives the message bytes of its own. The other form points at the container's
  // memory, which must then stay valid and unchanged for as long as the message refers to it.
  rc = copy ? setBufinfo(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, cont_p->startPtr, size, 0)
            : setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, cont_p->startPtr, size);
  if (rc != KORCLIENT_OK) return rc;
  msg_p->binAttachmentType =
    cont_p->type == KORCLIENT_CONTAINER_STREAM ? _KORCLIENT_BINATTACH_STREAM : _KORCLIENT_BINATTACH_MAP;
  return KORCLIENT_OK;
}

} /* namespace */

extern "C" korClient_returnCode_t korClient_msg_setBinaryAttachmentContainer(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             korClient_opaqueContainer_pt opaqueCont_p)
{
  return setAttachmentContainer(opaqueMsg_p, opaqueCont_p, true, "korClient_msg_setBinaryAttachmentContainer");
}

extern "C" korClient_returnCode_t korClient_msg_setBinaryAttachmentContainerPtr(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_opaqueContainer_pt opaqueCont_p)
{
  return setAttachmentContainer(opaqueMsg_p, opaqueCont_p, false, "korClient_msg_setBinaryAttachmentContainerPtr");
}

extern "C" korClient_returnCode_t korClient_msg_getBinaryAttachmentField(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                         korClient_field_t *field_p, size_t fieldSize)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getBinaryAttachmentField");
  _korClient_container_pt open_p = msg_p->binaryAttachContainer_p;
  // Once the attachment is open as a container, later calls get that same container instead of a
  // second one over the same bytes. This branch does not reach _korClient_msg_getField, so it
  // makes the argument checks itself.
  if (open_p != nullptr) {
    if (field_p == nullptr) return _KORCLIENT_FAIL_NULL("Null field_p pointer");
    if (fieldSize != sizeof(korClient_field_t)) {
      return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                             "Invalid field size (received %u, expected %u)", (unsigned)fieldSize,
                             (unsigned)sizeof(korClient_field_t));
    }
    // The handle is given out once more, so one more reference is counted. Without it the first
    // close would end the container for the other holders.
    open_p->refCount++;
    memset(field_p, 0, sizeof(*field_p));
    if (open_p->type == KORCLIENT_CONTAINER_STREAM) {
      field_p->type = KORCLIENT_STREAM;
      field_p->value.stream = open_p->opaqueContainer_p;
    } else {
      field_p->type = KORCLIENT_MAP;
      field_p->value.map = open_p->opaqueContainer_p;
    }
    return KORCLIENT_OK;
  }
  korClient_returnCode_t rc =
    _korClient_msg_getField(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, field_p, fieldSize);
  // Only maps and streams open a container. It is remembered in the message, so that the next call
  // finds it and msgFree or a new attachment closes it.
  if (rc == KORCLIENT_OK && (field_p->type == KORCLIENT_MAP || field_p->type == KORCLIENT_STREAM)) {
    msg_p->binaryAttachContainer_p =
      _korClient_container_resolve(field_p->type == KORCLIENT_MAP ? field_p->value.map : field_p->value.stream);
  }
  return rc;
}

/* ---- destinations ---- */

extern "C" korClient_returnCode_t korClient_msg_setTopicPtr(korClient_opaqueMsg_pt opaqueMsg_p, const char *topic_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setTopicPtr");
  // Null removes the topic alone and leaves the queue parts as they are, unlike a real name.
  if (topic_p == nullptr) return setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, nullptr, 0);
  size_t len = strnlen(topic_p, kMaxDestLen + 1);
  if (len > kMaxDestLen) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Topic length of %d exceeds maximum of %d", (int)strlen(topic_p), (int)kMaxDestLen);
  }
  // The part points at the caller's string. An empty string has length 0, so the part stays empty,
  // and with the queue parts cleared as well the message has no destination.
  setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, const_cast<char *>(topic_p), (uint32_t)len);
  clearQueueParts(msg_p);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_setQueueNamePtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                const char *queueName_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setQueueNamePtr");
  // Null removes the queue name and its prefix but does not touch a topic.
  if (queueName_p == nullptr) {
    clearQueueParts(msg_p);
    setFlag(msg_p, _KORCLIENT_MSG_FLAG_TEMP_DESTINATION, false);
    return KORCLIENT_OK;
  }
  const char *name_p = queueName_p;
  bool temp = false;
  bool prefix = true;
  // A temporary queue name is kept whole, prefix included, so the separate prefix part stays
  // empty. An ordinary queue name is split: "#P2P/QUE/orders" is stored as "orders", with
  // "#P2P/QUE/" in the prefix part. A plain "orders" ends up the same way.
  if (startsWith(queueName_p, kTempQueuePrefix, kTempPrefixLen)) {
    temp = true;
    prefix = false;
  } else if (startsWith(queueName_p, kQueuePrefix, kQueuePrefixLen)) {
    // A prefix with nothing behind it names no queue.
    if (queueName_p[kQueuePrefixLen] == '\0') {
      return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Invalid string pointer (%s)",
                             queueName_p);
    }
    name_p = queueName_p + kQueuePrefixLen;
  }
  /* checked before anything changes, so that a refused name leaves the message as it was */
  size_t len = strnlen(name_p, kMaxDestLen + 1);
  if (len > kMaxDestLen) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Queue name length of %d exceeds maximum of %d", (int)strlen(name_p), (int)kMaxDestLen);
  }
  // Storing the prefix may need a block and can fail, so it comes before the pointing steps, which
  // cannot fail with these part numbers.
  korClient_returnCode_t rc = setQueuePrefix(msg_p, prefix);
  if (rc != KORCLIENT_OK) return rc;
  setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_QUEUENAME_PART, const_cast<char *>(name_p), (uint32_t)len);
  setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, nullptr, 0);
  setFlag(msg_p, _KORCLIENT_MSG_FLAG_TEMP_DESTINATION, temp);
  return KORCLIENT_OK;
}

namespace {

/* The topic setter's common case: a name that does not begin with '#', of 1 to kMaxDestLen
 * characters, copied with its NUL into a fresh block of the thread's cache, into a topic part
 * that owns no block, the queue parts owning none either. False (nothing changed) otherwise:
 * the full path then decides, and reports what it finds. */
inline bool quickTopic(_korClient_msg_pt msg_p, const char *name_p)
{
  // A name with '#' may carry one of the special prefixes, and a part that owns a block would need
  // a release. Both are left to the full path.
  if (__builtin_expect(name_p == nullptr || name_p[0] == '#' ||
                         msg_p->bufDatab_p[KORCLIENT_BUFINFO_TOPIC_PART] != nullptr ||
                         msg_p->bufDatab_p[KORCLIENT_BUFINFO_QUEUENAME_PART] != nullptr ||
                         msg_p->bufDatab_p[_KORCLIENT_BUFINFO_QUEUE_PREFIX_PART] != nullptr,
                       0)) {
    return false;
  }
  /* every name the check lets through lands in the smallest class: the block is chosen before
   * the length is known */
  _korClient_msgPoolThread_t *t_p = _korClient_msgPool_fastThread();
  if (__builtin_expect(t_p == nullptr || _korClient_msgPool_s.dbQuantaSize[0] < kDestCopyRoom, 0)) return false;
  // The block is only looked at here and stays in the cache. If the name turns out to be empty or
  // too long, returning false needs no undoing.
  _korClient_datab_pt db_p = _korClient_msgPool_peekBlock(t_p, 0);
  if (__builtin_expect(db_p == nullptr, 0)) return false;
  /* one pass over the name: its length, the empty name and the one too long */
  size_t len = destNameLen(name_p);
  // One unsigned comparison covers both ends. Length 0 wraps to the largest size_t and is refused,
  // kMaxDestLen gives kMaxDestLen - 1 and passes, and kMaxDestLen + 1 gives kMaxDestLen and is
  // refused.
  if (__builtin_expect(len - 1 >= kMaxDestLen, 0)) return false;
  _korClient_copyShort(db_p->dbData_p, name_p, len + 1);
  // The block leaves the cache only now that the name is accepted. From here on nothing can fail,
  // so the message is never left half changed.
  _korClient_msgPool_takePeekedBlock(t_p, 0, db_p);
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  msg_p->bufDatab_p[KORCLIENT_BUFINFO_TOPIC_PART] = db_p;
  msg_p->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART].buf_p = db_p->dbData_p;
  msg_p->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART].bufSize = (uint32_t)len;
  /* the queue parts own no block: emptying them is two stores each */
  msg_p->bufInfo_a[KORCLIENT_BUFINFO_QUEUENAME_PART] = {};
  msg_p->bufInfo_a[_KORCLIENT_BUFINFO_QUEUE_PREFIX_PART] = {};
  setFlag(msg_p, _KORCLIENT_MSG_FLAG_TEMP_DESTINATION, false);
  return true;
}

/* korClient_msg_setDestination with every check. */
__attribute__((noinline)) korClient_returnCode_t setDestination(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                korClient_destination_t *dest_p, size_t destSize)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setDestination");
  if (dest_p == nullptr)
    return _KORCLIENT_FAIL_NULL_IN("korClient_msg_setDestination", "Null korClient_destination_t pointer");
  if (destSize != sizeof(korClient_destination_t)) {
    return _KORCLIENT_FAIL_IN("korClient_msg_setDestination", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING,
                              "Unsupported destination structure size (received %d, expected %d)", (int)destSize,
                              (int)sizeof(korClient_destination_t));
  }
  const char *name_p = dest_p->dest;
  korClient_destinationType_t type = dest_p->destType;
  // A null destination must come without a name. It clears the topic and the queue parts, and
  // korClient_msg_getDestination then reports that there is none.
  if (type == KORCLIENT_NULL_DESTINATION) {
    if (name_p != nullptr) {
      return _KORCLIENT_FAIL_IN("korClient_msg_setDestination", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                                KORCLIENT_LOG_WARNING, "Non-null dest pointer with KORCLIENT_NULL_DESTINATION type");
    }
    setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, nullptr, 0);
    clearQueueParts(msg_p);
    return KORCLIENT_OK;
  }
  if (name_p == nullptr) return _KORCLIENT_FAIL_NULL_IN("korClient_msg_setDestination", "Null dest pointer");
  if (name_p[0] == '\0')
    return _KORCLIENT_FAIL_IN("korClient_msg_setDestination", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING, "Empty string dest pointer");

  bool isQueue;
  bool withPrefix = false;
  bool rewriteType = false;
  // Tested before the given type is looked at, because this prefix decides by itself. The name
  // keeps its prefix.
  if (startsWith(name_p, kTempQueuePrefix, kTempPrefixLen)) {
    /* a temporary queue whatever the type given */
    rewriteType = type != KORCLIENT_QUEUE_TEMP_DESTINATION;
    type = KORCLIENT_QUEUE_TEMP_DESTINATION;
    isQueue = true;
  } else {
    switch (type) {
      case KORCLIENT_TOPIC_DESTINATION:
      case KORCLIENT_TOPIC_TEMP_DESTINATION:
        isQueue = false;
        break;
      case KORCLIENT_QUEUE_DESTINATION:
        isQueue = true;
        if (startsWith(name_p, kQueuePrefix, kQueuePrefixLen)) {
          if (name_p[kQueuePrefixLen] == '\0') {
            return _KORCLIENT_FAIL_IN("korClient_msg_setDestination", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                                      KORCLIENT_LOG_WARNING, "Invalid string dest pointer (%s)", name_p);
          }
          withPrefix = true;
          // The name is stored without the prefix, which goes into its own part. "#P2P/QUE/orders"
          // gives the name "orders" with withPrefix true.
          name_p += kQueuePrefixLen;
        }
        break;
      case KORCLIENT_QUEUE_TEMP_DESTINATION:
        isQueue = true;
        break;
      default:
        return _KORCLIENT_FAIL_IN("korClient_msg_setDestination", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                                  KORCLIENT_LOG_WARNING, "Unsupported destination type of %d", (int)type);
    }
  }
  /* every check before the first change: a refused name leaves the message as it was */
  size_t len = strnlen(name_p, kMaxDestLen + 1);
  if (len > kMaxDestLen) {
    return _KORCLIENT_FAIL_IN("korClient_msg_setDestination", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING,
                              "Destination string length of %d exceeds maximum of %d for destination type %d",
                              (int)strlen(name_p), (int)kMaxDestLen, (int)type);
  }
  korClient_returnCode_t rc;
  if (!isQueue) {
    // The new text is copied before the queue parts are cleared. The name may come from
    // korClient_msg_getDestination on this same message and then lie in the queue name's block,
    // which the clearing releases.
    rc = setPartText(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, name_p, len);
    if (rc != KORCLIENT_OK) return rc;
    clearQueueParts(msg_p);
    setFlag(msg_p, _KORCLIENT_MSG_FLAG_TEMP_DESTINATION, type == KORCLIENT_TOPIC_TEMP_DESTINATION);
    return KORCLIENT_OK;
  }
  rc = setPartText(msg_p, KORCLIENT_BUFINFO_QUEUENAME_PART, name_p, len);
  if (rc != KORCLIENT_OK) return rc;
  rc = setQueuePrefix(msg_p, withPrefix);
  if (rc != KORCLIENT_OK) return rc;
  // The topic goes last for the same reason: the given name may point into the topic's block and
  // must have been copied by then.
  setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, nullptr, 0);
  setFlag(msg_p, _KORCLIENT_MSG_FLAG_TEMP_DESTINATION, type == KORCLIENT_QUEUE_TEMP_DESTINATION);
  // The caller's structure is corrected only after everything has succeeded, so a refused call
  // leaves it as it was.
  if (rewriteType) dest_p->destType = KORCLIENT_QUEUE_TEMP_DESTINATION;
  return KORCLIENT_OK;
}

} /* namespace */

extern "C" korClient_returnCode_t korClient_msg_setDestination(korClient_opaqueMsg_pt opaqueMsg_p,
                                                               korClient_destination_t *dest_p, size_t destSize)
{
  /* the common case: a plain topic (no '#' prefix) into a topic part that owns no block, with
   * no queue part owning one: the same steps as the full path */
  _korClient_msg_pt msg_p = quickMsg(opaqueMsg_p);
  // The destination structure is checked before quickTopic, because that changes the message once
  // it succeeds. Bad arguments are not reported here; they go on to setDestination, which does so.
  if (msg_p != nullptr && dest_p != nullptr && destSize == sizeof(korClient_destination_t) &&
      dest_p->destType == KORCLIENT_TOPIC_DESTINATION && quickTopic(msg_p, dest_p->dest)) {
    return KORCLIENT_OK;
  }
  return setDestination(opaqueMsg_p, dest_p, destSize);
}

extern "C" korClient_returnCode_t korClient_msg_getDestination(korClient_opaqueMsg_pt opaqueMsg_p,
                                                               korClient_destination_t *dest_p, size_t destSize)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getDestination");
  if (dest_p == nullptr) return _KORCLIENT_FAIL_NULL("Null dest_p pointer");
  if (destSize != sizeof(korClient_destination_t)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Unsupported destination structure size (received %d, expected %d)", (int)destSize,
                           (int)sizeof(korClient_destination_t));
  }
  const korClient_bufInfo_t &topic = msg_p->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART];
  const korClient_bufInfo_t &queue = msg_p->bufInfo_a[KORCLIENT_BUFINFO_QUEUENAME_PART];
  // The topic wins when both parts are filled. The returned name points into the message and is
  // valid only until the destination is changed or the message is freed.
  if (topic.bufSize != 0) {
    const char *t_p = static_cast<const char *>(topic.buf_p);
    dest_p->destType = KORCLIENT_TOPIC_DESTINATION;
    dest_p->dest = t_p;
    // Each special prefix begins with '#', so a plain topic is settled by its first byte.
    if (t_p[0] == '#') {
      if (partStartsWith(topic, kTempTopicPrefix, kTempPrefixLen)) {
        dest_p->destType = KORCLIENT_TOPIC_TEMP_DESTINATION;
      } else if (partStartsWith(topic, kQueuePrefix, kQueuePrefixLen)) {
        dest_p->destType = KORCLIENT_QUEUE_DESTINATION;
        // A queue in topic form is reported by its bare name: "#P2P/QUE/orders" gives the type
        // queue and "orders". Temporary topics and queues keep their prefix in the name.
        dest_p->dest = t_p + kQueuePrefixLen;
      } else if (partStartsWith(topic, kTempQueuePrefix, kTempPrefixLen)) {
        dest_p->destType = KORCLIENT_QUEUE_TEMP_DESTINATION;
      }
    }
    return KORCLIENT_OK;
  }
  if (queue.bufSize != 0) {
    dest_p->destType = partStartsWith(queue, kTempQueuePrefix, kTempPrefixLen) ? KORCLIENT_QUEUE_TEMP_DESTINATION
                                                                               : KORCLIENT_QUEUE_DESTINATION;
    dest_p->dest = static_cast<const char *>(queue.buf_p);
    return KORCLIENT_OK;
  }
  return KORCLIENT_NOT_FOUND;
}

extern "C" korClient_returnCode_t korClient_msg_getDestinationTopicSuffix(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          korClient_opaqueSession_pt opaqueSession_p,
                                                                          const char **suffix_p)
{
  if (suffix_p == nullptr) return _KORCLIENT_FAIL_NULL("Null reference to suffix pointer");
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  *suffix_p = nullptr;
  korClient_destination_t dest;
  korClient_returnCode_t rc = korClient_msg_getDestination(opaqueMsg_p, &dest, sizeof(dest));
  if (rc != KORCLIENT_OK) return rc;
  /* no reply-topic prefix before the router assigned one: nothing is a reply to this session */
  size_t prefixLen = strnlen(session_p->p2pReplyTopic, sizeof(session_p->p2pReplyTopic));
  // A prefix that fills its whole array has no NUL and is not usable. The topic must also go on
  // after the prefix: with the prefix "#P2P/a/", the topic "#P2P/a/r1" gives "r1", while "#P2P/a/"
  // alone is not found.
  if (dest.destType != KORCLIENT_TOPIC_DESTINATION || prefixLen == 0 || prefixLen == sizeof(session_p->p2pReplyTopic) ||
      strncmp(dest.dest, session_p->p2pReplyTopic, prefixLen) != 0 || dest.dest[prefixLen] == '\0') {
    return KORCLIENT_NOT_FOUND;
  }
  *suffix_p = dest.dest + prefixLen;
  return KORCLIENT_OK;
}

/* ---- consumer ids ---- */

extern "C" korClient_returnCode_t korClient_bufInfo_getConsumerIdCount(korClient_bufInfo_pt bufInfo_p,
                                                                       korClient_uint32_t *count_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_bufInfo_getConsumerIdCount called");
  if (bufInfo_p == nullptr || count_p == nullptr) {
    if (count_p != nullptr) *count_p = 0;
    return _KORCLIENT_FAIL_NULL("Null pointer for buffer info '%p' or consumer id  count '%p'", (void *)bufInfo_p,
                                (void *)count_p);
  }
  // bufInfo_p must be the start of a full array of parts, not a single entry, since the consumer
  // id part is found by its index.
  const korClient_bufInfo_t &part = bufInfo_p[KORCLIENT_BUFINFO_CONSUMER_ID_PART];
  /* a part without memory is absent, whatever size it claims */
  const uint32_t size = part.buf_p != nullptr ? part.bufSize : 0;
  // Each id takes 4 bytes, so a part of 12 bytes holds 3 ids and one of 10 bytes is refused as
  // damaged.
  if (size % 4 != 0) {
    *count_p = 0;
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Bad consumer id buffer size of %u", size);
  }
  *count_p = size / 4;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_bufInfo_getConsumerId(korClient_bufInfo_pt bufInfo_p,
                                                                  korClient_uint32_t consumerIdIndex,
                                                                  korClient_consumerId_t *consumerId_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_bufInfo_getConsumerId called for consumer id index %u",
                     consumerIdIndex);
  if (bufInfo_p == nullptr || consumerId_p == nullptr) {
    if (consumerId_p != nullptr) *consumerId_p = KORCLIENT_CONSUMER_ID_INVALID;
    return _KORCLIENT_FAIL_NULL("Null pointer for buffer info '%p' or consumer id '%p'", (void *)bufInfo_p,
                                (void *)consumerId_p);
  }
  const korClient_bufInfo_t &part = bufInfo_p[KORCLIENT_BUFINFO_CONSUMER_ID_PART];
  const uint32_t size = part.buf_p != nullptr ? part.bufSize : 0;
  if (size % 4 != 0) {
    *consumerId_p = KORCLIENT_CONSUMER_ID_INVALID;
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Bad consumer id buffer size of %u", size);
  }
  // An index past the end is not an error: the call succeeds and returns
  // KORCLIENT_CONSUMER_ID_INVALID, so callers have to look at the value as well as the result.
  if ((uint64_t)consumerIdIndex >= size / 4) {
    *consumerId_p = KORCLIENT_CONSUMER_ID_INVALID;
    return KORCLIENT_OK;
  }
  // The index is below size / 4 here, so 4 * index stays inside the part and cannot overflow. The
  // ids are stored in big-endian order and read bytewise, without need for alignment.
  const uint8_t *p_p = static_cast<const uint8_t *>(part.buf_p) + 4u * consumerIdIndex;
  *consumerId_p = _korClient_loadBe32(p_p);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getConsumerIdCount(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   korClient_uint32_t *consumerIdCount_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getConsumerIdCount");
  return korClient_bufInfo_getConsumerIdCount(msg_p->bufInfo_a, consumerIdCount_p);
}

extern "C" korClient_returnCode_t korClient_msg_getConsumerId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                              korClient_uint32_t consumerIdIndex,
                                                              korClient_consumerId_t *consumerId_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getConsumerId");
  return korClient_bufInfo_getConsumerId(msg_p->bufInfo_a, consumerIdIndex, consumerId_p);
}

/* ---- class of service, delivery mode, time to live, priority ---- */

extern "C" korClient_returnCode_t korClient_msg_setClassOfService(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                  korClient_uint32_t cos)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setClassOfService");
  if (cos > 2) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Invalid setting of COS flags (%d)", (int)cos);
  }
  // The value is stored unshifted, so the class of service occupies the lowest bits of the flags
  // word. The getter can return the masked bits as they are.
  setFlagBits(msg_p, _KORCLIENT_MSG_FLAG_COS_MASK, cos);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_setDeliveryMode(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                korClient_uint32_t mode)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setDeliveryMode");
  /* only the three modes: any other bit would set an unrelated flag of the message */
  if (mode != KORCLIENT_DELIVERY_MODE_DIRECT && mode != KORCLIENT_DELIVERY_MODE_PERSISTENT &&
      mode != KORCLIENT_DELIVERY_MODE_NONPERSISTENT) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid setting of Delivery Mode (%d) in korClient_msg_setDeliveryMode ", (int)mode);
  }
  // The mode constants are themselves bits of the flags word under this mask, so neither this
  // setter nor the getter converts anything.
  setFlagBits(msg_p, _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK, mode);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_setTimeToLive(korClient_opaqueMsg_pt opaqueMsg_p,
                                                              korClient_int64_t timestamp)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setTimeToLive");
  if (timestamp < 0 || timestamp > KORCLIENT_MSG_MAX_TIME_TO_LIVE_MS) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Invalid time to live value");
  }
  msg_p->timeToLive = timestamp;
  return KORCLIENT_OK;
}

/* The getter of a value the message always has. */
#define VALUE_GETTER(Get, T, out_p, value)                                                                             \
  extern "C" korClient_returnCode_t korClient_msg_##Get(korClient_opaqueMsg_pt opaqueMsg_p, T *out_p)                  \
  {                                                                                                                    \
    MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_" #Get);                                                                  \
    if (out_p == nullptr) return _KORCLIENT_FAIL_NULL("Null " #out_p " pointer");                                      \
    *out_p = (value);                                                                                                  \
    return KORCLIENT_OK;                                                                                               \
  }
// Both flag getters return the masked bits without a shift, which matches how their setters store
// them.
VALUE_GETTER(getClassOfService, korClient_uint32_t, cos_p, msg_p->msgInfo.flags &_KORCLIENT_MSG_FLAG_COS_MASK)
VALUE_GETTER(getDeliveryMode, korClient_uint32_t, mode_p, msg_p->msgInfo.flags &_KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK)
VALUE_GETTER(getTimeToLive, korClient_int64_t, timestamp_p, msg_p->timeToLive)
#undef VALUE_GETTER

extern "C" korClient_returnCode_t korClient_msg_setPriority(korClient_opaqueMsg_pt opaqueMsg_p,
                                                            korClient_int32_t priority)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setPriority");
  // -1 is allowed so that a caller can take a priority back; it is the value a new or reset
  // message has.
  if (priority < -1 || priority > 255) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid priority value: %d", (int)priority);
  }
  msg_p->priority = priority;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getPriority(korClient_opaqueMsg_pt opaqueMsg_p,
                                                            korClient_int32_t *priority_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getPriority");
  if (priority_p == nullptr) return _KORCLIENT_FAIL_NULL("Bad priority pointer '%p'", (void *)priority_p);
  *priority_p = msg_p->priority;
  return KORCLIENT_OK;
}

/* ---- receive information ---- */

extern "C" korClient_returnCode_t korClient_msg_getRcvTimestamp(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                korClient_int64_t *timestamp_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getRcvTimestamp");
  if (timestamp_p == nullptr) return _KORCLIENT_FAIL_NULL("Null timestamp_p pointer");
  *timestamp_p = (korClient_int64_t)msg_p->msgInfo.rcvTimestamp;
  // The output is written in both cases. Zero means that no receive time was recorded, so it comes
  // with KORCLIENT_NOT_FOUND.
  return msg_p->msgInfo.rcvTimestamp == 0 ? KORCLIENT_NOT_FOUND : KORCLIENT_OK;
}

/* The getter of a value the message may lack: 0 and NOT_FOUND when its flag is not set. */
#define FLAGGED_GETTER(Get, T, out_p, flag, value)                                                                     \
  extern "C" korClient_returnCode_t korClient_msg_##Get(korClient_opaqueMsg_pt opaqueMsg_p, T *out_p)                  \
  {                                                                                                                    \
    MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_" #Get);                                                                  \
    if (out_p == nullptr) return _KORCLIENT_FAIL_NULL("Null " #out_p " pointer");                                      \
    if ((msg_p->msgInfo.flags & (flag)) == 0) {                                                                        \
      *out_p = 0;                                                                                                      \
      return KORCLIENT_NOT_FOUND;                                                                                      \
    }                                                                                                                  \
    *out_p = (T)(value);                                                                                               \
    return KORCLIENT_OK;                                                                                               \
  }
// The flag decides, not the value: an id of 0 is returned with KORCLIENT_OK once
// _korClient_msg_setMsgId has stored it.
FLAGGED_GETTER(getMsgId, korClient_msgId_t, msgId_p, _KORCLIENT_MSG_FLAG_MSG_ID, msg_p->msgInfo.msgId)
FLAGGED_GETTER(getTopicSequenceNumber, korClient_int64_t, seqNum_p, _KORCLIENT_MSG_FLAG_TOPIC_SEQ_NUM,
               msg_p->topicSeqNo)
FLAGGED_GETTER(getCacheRequestId, korClient_uint64_t, cacheRequestId_p, _KORCLIENT_MSG_FLAG_FROM_CACHE,
               msg_p->cacheRequestId)
#undef FLAGGED_GETTER

extern "C" korClient_returnCode_t _korClient_msg_setMsgId(korClient_opaqueMsg_pt opaqueMsg_p, uint64_t msgId)
{
  MSG_ACCESSOR(opaqueMsg_p, "_korClient_msg_setMsgId");
  msg_p->msgInfo.msgId = msgId;
  // Setting the flag is what makes the id visible to korClient_msg_getMsgId, and it allows 0 as an
  // id.
  msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_MSG_ID;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_setTopicSequenceNumber(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                        uint64_t seqNum)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setTopicSequenceNumber");
  msg_p->topicSeqNo = seqNum;
  // As with the message id, the getter reports the number only when this flag is set.
  msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_TOPIC_SEQ_NUM;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getDeliveryCount(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                 korClient_int32_t *count_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getDeliveryCount");
  if (count_p == nullptr) return _KORCLIENT_FAIL_NULL("Null count_p pointer");
  // Two flags are involved. The first says whether the endpoint counts deliveries at all, the
  // second whether this message carries a count. With the first alone, the message is taken as
  // delivered once and the count is 1.
  if ((msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_DELIVERY_COUNT_SUPPORTED) == 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_DELIVERY_COUNT_NOT_SUPPORTED, KORCLIENT_LOG_DEBUG,
                                "The message was received from endpoint that does not support delivery count");
  }
  *count_p = (msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_DELIVERY_COUNT) != 0 ? msg_p->deliveryCount : 1;
  return KORCLIENT_OK;
}

extern "C" korClient_bool_t korClient_msg_isRedelivered(korClient_opaqueMsg_pt opaqueMsg_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, "korClient_msg_isRedelivered");
  if (msg_p == nullptr) return 0;
  korClient_int32_t count = 0;
  // A delivery count takes precedence over the redelivered flags: a count of 2 gives 1 and a count
  // of 1 gives 0. The flags are used only when no count is supported.
  if (korClient_msg_getDeliveryCount(opaqueMsg_p, &count) == KORCLIENT_OK) return count > 1 ? 1 : 0;
  return (msg_p->msgInfo.flags & (_KORCLIENT_MSG_FLAG_REDELIVERED | _KORCLIENT_MSG_FLAG_REDELIVERED2)) != 0 ? 1 : 0;
}

extern "C" korClient_cacheStatus_t korClient_msg_isCacheMsg(korClient_opaqueMsg_pt opaqueMsg_p)
{
  if (!_korClient_isInitDone()) {
    _KORCLIENT_NOT_INITIALIZED();
    return KORCLIENT_CACHE_INVALID_MESSAGE;
  }
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, "korClient_msg_isCacheMsg");
  if (msg_p == nullptr) return KORCLIENT_CACHE_INVALID_MESSAGE;
  uint32_t f = msg_p->msgInfo.flags;
  // The suspect flag is looked at only for messages from the cache; a live message is reported as
  // live whatever that bit says.
  if ((f & _KORCLIENT_MSG_FLAG_FROM_CACHE) == 0) return KORCLIENT_CACHE_LIVE_MESSAGE;
  return (f & _KORCLIENT_MSG_FLAG_CACHE_SUSPECT) != 0 ? KORCLIENT_CACHE_SUSPECT_MESSAGE : KORCLIENT_CACHE_MESSAGE;
}

/* ---- boolean flags ---- */

namespace {

/*
 * The setter of a flag of the flags word. A setter that names its flag (label_p) takes 0 or 1
 * only and refuses any other value with a text naming the flag and textName_p; the others take
 * any non-zero value as true.
 */
korClient_returnCode_t setFlagOf(korClient_opaqueMsg_pt opaqueMsg_p, uint32_t bit, korClient_bool_t val,
                                 const char *func_p, const char *label_p = nullptr, const char *textName_p = nullptr)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, func_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  // The value is checked before the flag is touched, so a refused call leaves the flag as it was.
  // Only setters with a label are this strict; for the others 2 is as good as 1.
  if (label_p != nullptr && val > 1) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid setting of %s (%d) in %s ", label_p, (int)val, textName_p);
  }
  setFlag(msg_p, bit, val != 0);
  return KORCLIENT_OK;
}

/* The getter of a flag of the flags word; 0 for a bad handle. */
korClient_bool_t isFlagOf(korClient_opaqueMsg_pt opaqueMsg_p, uint32_t bit, const char *func_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, func_p);
  // A caller cannot tell a bad handle from a flag that is off, as both give 0.
  if (msg_p == nullptr) return 0;
  return (msg_p->msgInfo.flags & bit) != 0 ? 1 : 0;
}

} /* namespace */

/* A flag's setter and getter. A setter that names its flag (label, and textName for the text)
 * takes 0 or 1 only; the others take any non-zero value as true. */
#define FLAG_ACCESSORS(Set, Is, bit, ...)                                                                              \
  extern "C" korClient_returnCode_t korClient_msg_##Set(korClient_opaqueMsg_pt opaqueMsg_p, korClient_bool_t val)      \
  {                                                                                                                    \
    return setFlagOf(opaqueMsg_p, bit, val, "korClient_msg_" #Set __VA_OPT__(, ) __VA_ARGS__);                         \
  }                                                                                                                    \
  extern "C" korClient_bool_t korClient_msg_##Is(korClient_opaqueMsg_pt opaqueMsg_p)                                   \
  {                                                                                                                    \
    return isFlagOf(opaqueMsg_p, bit, "korClient_msg_" #Is);                                                           \
  }

// The first three pairs give no label and so accept any non-zero value; the last three name their
// flag and accept only 0 and 1.
FLAG_ACCESSORS(setAsReplyMsg, isReplyMsg, _KORCLIENT_MSG_FLAG_REPLY)
FLAG_ACCESSORS(setElidingEligible, isElidingEligible, _KORCLIENT_MSG_FLAG_ELIDING_ELIGIBLE)
FLAG_ACCESSORS(setAckImmediately, isAckImmediately, _KORCLIENT_MSG_FLAG_ACK_IMMEDIATELY)
FLAG_ACCESSORS(setDiscardIndication, isDiscardIndication, _KORCLIENT_MSG_FLAG_DISCARD_INDICATION, "Discard Indication",
               "korClient_msg_setDiscardIndication")
FLAG_ACCESSORS(setDeliverToOne, isDeliverToOne, _KORCLIENT_MSG_FLAG_DELIVER_TO_ONE, "Deliver-To-One",
               "korClient_msg_setDeliveToOne")
FLAG_ACCESSORS(setDMQEligible, isDMQEligible, _KORCLIENT_MSG_FLAG_DMQ_ELIGIBLE, "Dead Message Queue Eligible",
               "korClient_msg_setDMQEligible")
#undef FLAG_ACCESSORS

/* ---- replication group message ids ---- */

extern "C" korClient_returnCode_t korClient_msg_getReplicationGroupMessageId(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_replicationGroupMessageId_pt rgmid_p, size_t size)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getReplicationGroupMessageId");
  if (rgmid_p == nullptr) return _KORCLIENT_FAIL_NULL("Null pointer");
  if (size != KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE) return failRgmidSize(size);
  if (msg_p->rgmid.suid == 0) return KORCLIENT_NOT_FOUND;
  // The 16 bytes are the origin and then the message number, both in big-endian order. The text
  // form and the comparison work on that byte layout, independent of the machine's own byte order.
  _korClient_storeBe64(rgmid_p->replicationGroupMessageId, msg_p->rgmid.suid);
  _korClient_storeBe64(rgmid_p->replicationGroupMessageId + 8, msg_p->rgmid.messageId);
  return KORCLIENT_OK;
}

extern "C" korClient_bool_t korClient_replicationGroupMessageId_isValid(korClient_replicationGroupMessageId_pt rgmid_p)
{
  if (rgmid_p == nullptr) return 0;
  return rgmidOriginSet(rgmid_p->replicationGroupMessageId) ? 1 : 0;
}

extern "C" korClient_returnCode_t korClient_replicationGroupMessageId_compare(
  korClient_replicationGroupMessageId_pt rgmid1_p, korClient_replicationGroupMessageId_pt rgmid2_p, int *compare)
{
  if (rgmid1_p == nullptr || rgmid2_p == nullptr || compare == nullptr) return _KORCLIENT_FAIL_NULL("Null pointer");
  const uint8_t *a_p = rgmid1_p->replicationGroupMessageId;
  const uint8_t *b_p = rgmid2_p->replicationGroupMessageId;
  // Message numbers have an order only within one origin. For ids from different origins the call
  // fails and *compare is not written.
  if (memcmp(a_p, b_p, 8) != 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_MESSAGE_ID_NOT_COMPARABLE, KORCLIENT_LOG_INFO,
                                "Unable to compare Replication Group Message ID from different origins");
  }
  // The numbers are compared as unsigned and not subtracted, since a 64-bit difference might not
  // fit the int result.
  uint64_t n1 = _korClient_loadBe64(a_p + 8);
  uint64_t n2 = _korClient_loadBe64(b_p + 8);
  *compare = n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_replicationGroupMessageId_toString(
  korClient_replicationGroupMessageId_pt rgmid_p, size_t size_rgmid, char *str, size_t size_str)
{
  if (rgmid_p == nullptr || str == nullptr) return _KORCLIENT_FAIL_NULL("Null pointer");
  if (size_rgmid != KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE) return failRgmidSize(size_rgmid);
  const uint8_t *b = rgmid_p->replicationGroupMessageId;
  if (!rgmidOriginSet(b))
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid Replication Group Message Id");
  // The groups have 5, 11, 8 and 8 digits. The first group ends in the middle of the third byte,
  // which is why that byte is split: 01 02 3a begins "01023-a". With "rmid1:" and three dashes the
  // text has 6 + 32 + 3 = 41 characters.
  int n = snprintf(str, size_str, "rmid1:%02x%02x%x-%x%02x%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x", b[0],
                   b[1], b[2] >> 4, b[2] & 0x0f, b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                   b[14], b[15]);
  // snprintf returns the length the full text needs, without the NUL. A buffer of 41 bytes is thus
  // one too small, and it then holds a cut text although the call fails.
  if (n < 0 || (size_t)n >= size_str) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Target buffer '%u' bytes is not large enough for Replication Group Messsage Id String",
                                (unsigned)size_str);
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_replicationGroupMessageId_fromString(
  korClient_replicationGroupMessageId_pt rgmid_p, size_t size_rgmid, const char *rgmid_str)
{
  if (rgmid_str == nullptr) return _KORCLIENT_FAIL_NULL("Null string pointer");
  if (size_rgmid != KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE) return failRgmidSize(size_rgmid);
  if (rgmid_p == nullptr) return _KORCLIENT_FAIL_NULL("Null pointer");
  // Several checks share this refusal. The public name is passed as text because __func__ inside a
  // lambda names the lambda's call operator.
  auto invalid = [&]() {
    return _KORCLIENT_FAIL_IN("korClient_replicationGroupMessageId_fromString", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING, "'%s' is not a valid ReplicationGroupMessageId", rgmid_str);
  };
  // The length is checked with a bounded scan before anything else, so a much longer string is not
  // read to its end here.
  if (strnlen(rgmid_str, KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_STRING_LENGTH + 1) !=
        KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_STRING_LENGTH ||
      strncmp(rgmid_str, "rmid1:", 6) != 0) {
    return invalid();
  }
  // The digits are collected in a local array, so the caller's id stays unchanged when the text is
  // refused halfway.
  uint8_t bytes[KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE];
  uint32_t numBytes = 0;
  uint32_t dashes = 0;
  int half = -1; /* the first digit of a pair, while the second is awaited */
  bool dashBeforeDigit = false;
  for (const char *c_p = rgmid_str + 6; *c_p != '\0'; c_p++) {
    char c = *c_p;
    if (c == '-') {
      if (dashBeforeDigit) return invalid(); /* one dash at a time */
      dashBeforeDigit = true;
      dashes++;
      // A pending first digit survives a dash. In "01023-a" the 3 waits across the dash and forms
      // the byte 3a with the a, which is how toString splits the third byte.
      continue;
    }
    const int v = _korClient_hex_to_int(c);
    if (v < 0) {
      return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                             "Not a valid char '%c' in ReplicationGroupMessageId formatted string", c);
    }
    dashBeforeDigit = false;
    if (half < 0) {
      half = v;
    } else {
      // Stops a string with too many digits before it could write past the array.
      if (numBytes >= sizeof(bytes)) return invalid();
      bytes[numBytes++] = (uint8_t)((half << 4) | v);
      half = -1;
    }
  }
  // Accepts only 16 full bytes with no digit left over, exactly three dashes and an origin that is
  // not all zero. An accepted id therefore also passes
  // korClient_replicationGroupMessageId_isValid.
  if (half >= 0 || numBytes != sizeof(bytes) || dashes != 3 || !rgmidOriginSet(bytes)) return invalid();
  memcpy(rgmid_p->replicationGroupMessageId, bytes, sizeof(bytes));
  return KORCLIENT_OK;
}
