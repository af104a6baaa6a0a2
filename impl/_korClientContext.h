/*
 * _korClientContext.h: contexts, their event loop and descriptor table, inter-thread commands
 * and context timers.
 *
 * The records a context embeds (descriptor table, timer list, properties) are defined in
 * _korClientCommonTypes.h beside the context record itself; this header holds the command
 * record and the functions of the context modules (korClientContext, korClientEventProc,
 * korClientTimer).
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_CONTEXT_H
#define _KORCLIENT_CONTEXT_H

#include "_korClientCommonTypes.h"

struct _korClient_session;
struct _korClient_flowFsm;
struct _korClient_transactedSession;

/* ==== inter-thread commands ==== */

typedef enum _korClient_eventProcOpcode {
  _KORCLIENT_EVENTPROC_WAKEUP = 0,
  _KORCLIENT_EVENTPROC_SESSION_FUNC = 1,
  _KORCLIENT_EVENTPROC_CONTEXT_FUNC = 2,
  _KORCLIENT_EVENTPROC_FD_EVENT_REG = 3,
  _KORCLIENT_EVENTPROC_FD_EVENT_UNREG = 4,
  _KORCLIENT_EVENTPROC_SESSION_FAIL = 5,
  _KORCLIENT_EVENTPROC_SESSION_EVENTCALLBACK = 6,
  _KORCLIENT_EVENTPROC_FLOW_FUNC = 7,
  _KORCLIENT_EVENTPROC_CACHESESSION_FUNC = 8,
  _KORCLIENT_EVENTPROC_TRANSACTEDSESSION_FUNC = 9,
  _KORCLIENT_EVENTPROC_FLOWDESTROY_FUNC = 10,
  _KORCLIENT_EVENTPROC_GENERIC_FUNC = 11
} _korClient_eventProcOpcode_t;

#define _KORCLIENT_EVENTPROC_MAX_OPCODE _KORCLIENT_EVENTPROC_GENERIC_FUNC

/*
 * Where the executor of a confirmed command leaves its result; set up by the sender, in its own
 * frame, for confirmed commands only. The executor writes rc (and errorInfo when rc is not OK),
 * then sets `state` to done as its last access and wakes the sender through that word; the
 * sender returns only once it has seen done, so no write ever reaches a frame that is gone,
 * and each sender is woken for its own command alone.
 */
typedef struct _korClient_cmdWaiter {
  korClient_returnCode_t rc;
  korClient_errorInfo_t errorInfo; /* written only when rc is not KORCLIENT_OK */
  uint32_t state;                  /* _KORCLIENT_CMDWAITER_*; read and written atomically */
} _korClient_cmdWaiter_t;

#define _KORCLIENT_CMDWAITER_PENDING 0u
#define _KORCLIENT_CMDWAITER_NUDGED 1u /* look again: the serving thread may have gone */
#define _KORCLIENT_CMDWAITER_DONE 2u
#define _KORCLIENT_CMDWAITER_SLEEPING 3u /* pending, and the sender sleeps on the word: wake it */

/* Head of every command member. The sender fills opcode and confirmed; the queueing step sets
 * the three pointers (all NULL for an unconfirmed command). */
typedef struct _korClient_EventProcCommon {
  uint8_t opcode; /* _korClient_eventProcOpcode_t */
  bool confirmed;
  korClient_returnCode_t *rc_p;
  korClient_errorInfo_t *errorInfo_p;
  _korClient_cmdWaiter_t *waiter_p;
} _korClient_EventProcCommon_t;

typedef korClient_returnCode_t (*_korClient_eventProcSessionFunc_t)(struct _korClient_session *session_p);
typedef korClient_returnCode_t (*_korClient_eventProcContextFunc_t)(void *context_p);
typedef korClient_returnCode_t (*_korClient_eventProcFlowFunc_t)(struct _korClient_flowFsm *flow_p);
typedef korClient_returnCode_t (*_korClient_eventProcCacheSessionFunc_t)(void *user_p);
typedef korClient_returnCode_t (*_korClient_eventProcTransactedSessionFunc_t)(
  struct _korClient_transactedSession *transactedSession_p);
typedef korClient_returnCode_t (*_korClient_eventProcGenericFunc_t)(void *arg_p);

typedef struct _korClient_eventProcCmdWakeup {
  _korClient_EventProcCommon_t common;
} _korClient_eventProcCmdWakeup_t;

typedef struct _korClient_eventProcCmdSessionFunc {
  _korClient_EventProcCommon_t common;
  korClient_opaqueSession_pt session_p; /* handle, resolved again when the command runs */
  _korClient_eventProcSessionFunc_t sessionFunc_p;
} _korClient_eventProcCmdSessionFunc_t;

typedef struct _korClient_eventProcCmdContextFunc {
  _korClient_EventProcCommon_t common;
  void *context_p;
  _korClient_eventProcContextFunc_t contextFunc_p;
} _korClient_eventProcCmdContextFunc_t;

typedef struct _korClient_eventProcCmdFd {
  _korClient_EventProcCommon_t common;
  int fd;
  korClient_fdEvent_t events;
  korClient_context_fdCallbackFunc_t callback_p;
  void *user_p;
} _korClient_eventProcCmdFd_t;

typedef struct _korClient_eventProcCmdSessionFail {
  _korClient_EventProcCommon_t common;
  korClient_opaqueSession_pt session_p;
  korClient_errorInfo_t lastError; /* the sender's last error */
  uint32_t connGeneration;         /* the use of the connection that failed; 0: whatever is current */
} _korClient_eventProcCmdSessionFail_t;

typedef struct _korClient_eventProcCmdSessionEventCallback {
  _korClient_EventProcCommon_t common;
  korClient_opaqueSession_pt session_p;
  korClient_errorInfo_t lastError;
  korClient_session_eventCallbackInfo_t eventInfo; /* info_p: a heap copy the executor frees
                                                      (except for ACKNOWLEDGEMENT) */
  void *user_p;
  korClient_session_eventCallbackFunc_t callbackFunc_p;
} _korClient_eventProcCmdSessionEventCallback_t;

typedef struct _korClient_eventProcCmdFlowFunc {
  _korClient_EventProcCommon_t common;
  korClient_opaqueFlow_pt flow_p;
  _korClient_eventProcFlowFunc_t flowFunc_p;
} _korClient_eventProcCmdFlowFunc_t;

typedef struct _korClient_eventProcCmdCacheSessionFunc {
  _korClient_EventProcCommon_t common;
  void *user_p;
  _korClient_eventProcCacheSessionFunc_t cacheSessionFunc_p;
} _korClient_eventProcCmdCacheSessionFunc_t;

typedef struct _korClient_eventProcCmdTransactedSessionFunc {
  _korClient_EventProcCommon_t common;
  korClient_opaqueTransactedSession_pt transactedSession_p;
  _korClient_eventProcTransactedSessionFunc_t transactedSessionFunc_p;
} _korClient_eventProcCmdTransactedSessionFunc_t;

typedef struct _korClient_eventProcCmdFlowDestroyFunc {
  _korClient_EventProcCommon_t common;
  struct _korClient_flowFsm *flow_p; /* the flow record itself, not a handle */
} _korClient_eventProcCmdFlowDestroyFunc_t;

typedef struct _korClient_eventProcCmdGenericFunc {
  _korClient_EventProcCommon_t common;
  void *arg_p;
  _korClient_eventProcGenericFunc_t genericFunc_p;
} _korClient_eventProcCmdGenericFunc_t;

/* The command record; recycled through _korClient_globalInfo_g.freeCmdList. */
typedef struct _korClient_eventProcCommands {
  _korClient_lifoEntry_t entry; /* free-list link, and the link to the next queued record */
  size_t size;                  /* size of the member of u the sender filled in */
  union {
    _korClient_EventProcCommon_t common;
    _korClient_eventProcCmdWakeup_t wakeup;
    _korClient_eventProcCmdSessionFunc_t sessionFunc;
    _korClient_eventProcCmdContextFunc_t contextFunc;
    _korClient_eventProcCmdFd_t fdReg;
    _korClient_eventProcCmdFd_t fdUnReg;
    _korClient_eventProcCmdSessionFail_t sessionFail;
    _korClient_eventProcCmdSessionEventCallback_t sessionEventCallbackFunc;
    _korClient_eventProcCmdFlowFunc_t flowFunc;
    _korClient_eventProcCmdCacheSessionFunc_t cacheSessionFunc;
    _korClient_eventProcCmdTransactedSessionFunc_t transactedSessionFunc;
    _korClient_eventProcCmdFlowDestroyFunc_t flowDestroyFunc;
    _korClient_eventProcCmdGenericFunc_t genericFunc;
  } u;
} _korClient_eventProcCommands_t, *_korClient_eventProcCommands_pt;

/* Pipe usage words and protocols (CONTEXT_INTER_THREAD_PROTOCOL). */
#define _KORCLIENT_INTER_THREAD_PROTOCOL_UNSET 0
#define _KORCLIENT_INTER_THREAD_PROTOCOL_UDP 1
#define _KORCLIENT_INTER_THREAD_PROTOCOL_TCP 2

extern "C" {

/* ==== contexts ==== */

void *_korClient_contextThread(void *opaqueContext);
/* The start of one of the context's internal threads (what_p: "" or " shared memory"): its
 * log line, its thread data and its CPU affinity; gives the thread's id for later log lines. */
unsigned long long _korClient_context_enterThread(_korClient_context_pt context_p, _korClient_threadInfo_pt thread_p,
                                                  _korClient_cpuMask_t affinity, const char *cpuList_p,
                                                  const char *what_p);
/* The context a handle names, or NULL (nothing logged). */
_korClient_context_pt _korClient_context_fromHandle(korClient_opaqueContext_pt opaqueContext);

/* A thread starts serving the context (a loop pass, a timer run, a drain it was handed): the
 * first such thread becomes the context thread; a thread is refused while another one is in
 * the middle of a pass or the context has its own running thread. */
korClient_returnCode_t _korClient_context_enterLoop(_korClient_context_pt context_p, const char *callerName_p);
/* The matching end; when a destruction was called from inside the pass and this was the
 * outermost one, finishes that destruction (the context is then gone) and returns OK. */
korClient_returnCode_t _korClient_context_leaveLoop(_korClient_context_pt context_p, korClient_returnCode_t rc);

/* ==== list threaded through an array ==== */

korClient_returnCode_t _korClient_listArrayElts_init(_korClient_listArrayElts_t *list_p, void *firstNode_p,
                                                     size_t sizeofElt, size_t numElts, uint32_t contextNum,
                                                     const char *name_p);
_korClient_listArrayElts_node_t *_korClient_listArrayElts_getNodePtr(_korClient_listArrayElts_t *list_p,
                                                                     _korClient_listArrayElts_eltIndex_t index);
void _korClient_listArrayElts_hook(_korClient_listArrayElts_t *list_p, _korClient_listArrayElts_eltIndex_t index,
                                   _korClient_listArrayElts_eltIndex_t prevIndex,
                                   _korClient_listArrayElts_eltIndex_t nextIndex);
void _korClient_listArrayElts_unhook(_korClient_listArrayElts_t *list_p, _korClient_listArrayElts_eltIndex_t index);
void _korClient_listArrayElts_push_front(_korClient_listArrayElts_t *list_p, _korClient_listArrayElts_eltIndex_t index);
void _korClient_listArrayElts_push_back(_korClient_listArrayElts_t *list_p, _korClient_listArrayElts_eltIndex_t index);
/* The first element's index (removed from the list), or -1 when the list is empty. */
_korClient_listArrayElts_eltIndex_t _korClient_listArrayElts_pop_front(_korClient_listArrayElts_t *list_p);
void _korClient_listArrayElts_erase(_korClient_listArrayElts_t *list_p, _korClient_listArrayElts_eltIndex_t index);
bool _korClient_listArrayElts_empty(const _korClient_listArrayElts_t *list_p);
/* Moves every element of from_p, in order, to the front of to_p (both over the same array). */
korClient_returnCode_t _korClient_listArrayElts_spliceAll(_korClient_listArrayElts_t *to_p,
                                                          _korClient_listArrayElts_t *from_p);
/* Re-points the list after its array moved or grew. */
void _korClient_listArrayElts_reallocUpdate(_korClient_listArrayElts_t *list_p, void *firstNode_p, size_t numElts);
_korClient_listArrayElts_iterator_t _korClient_listArrayElts_createIterator(_korClient_listArrayElts_t *list_p);
_korClient_listArrayElts_iterator_t _korClient_listArrayElts_begin(_korClient_listArrayElts_t *list_p);
_korClient_listArrayElts_iterator_t _korClient_listArrayElts_end(_korClient_listArrayElts_t *list_p);
void _korClient_listArrayElts_iterator_incr(_korClient_listArrayElts_iterator_t *iter_p);

/* ==== event loop and descriptor table ==== */

void _korClient_initEventProcInfo(_korClient_fdEventProcInfo_t *eventProcInfo_p);
korClient_returnCode_t _korClient_createEventProcInfo(_korClient_context_pt context_p);
void _korClient_destroyEventProcInfo(_korClient_context_pt context_p);
_korClient_callbackInfo_t *_korClient_callbackInfo_find(_korClient_context_pt context_p, int fd);
_korClient_callbackInfo_t *_korClient_callbackInfo_findOrAllocate(_korClient_context_pt context_p, int fd,
                                                                  bool *newEntry_p);
_korClient_callbackInfo_t *_korClient_callbackInfo_allocate(_korClient_context_pt context_p, int fd);
/* Doubles the descriptor table and the result array for a registration of fd; on failure the
 * error is stored and the table keeps working at its old size. */
korClient_returnCode_t _korClient_growCallbackArraySize(_korClient_context_pt context_p, int fd);
void _korClient_callbackInfo_free(_korClient_context_pt context_p, _korClient_callbackInfo_t *entry_p);
void _korClient_callbackInfo_gc(_korClient_fdEventProcInfo_t *eventProcInfo_p);
void _korClient_callbackInfo_putOnMustReadList(_korClient_callbackInfo_t *entry_p,
                                               _korClient_fdEventProcInfo_t *eventProcInfo_p);
void _korClient_callbackInfo_removeFromMustReadList(_korClient_callbackInfo_t *entry_p,
                                                    _korClient_fdEventProcInfo_t *eventProcInfo_p);
_korClient_callbackInfo_t *_korClient_callbackInfo_getAndRemoveFirstMustReadEntry(
  _korClient_fdEventProcInfo_t *eventProcInfo_p);
korClient_returnCode_t _korClient_callbackInfo_processEvents(_korClient_context_pt context_p, int numEvents);
korClient_returnCode_t _korClient_modifyFdEvents(_korClient_context_pt context_p, uint32_t index);
bool _korClient_fd_withinOslimits(_korClient_context_pt context_p, int fd);
void _korClient_invalidateFdEvent(_korClient_context_pt context_p, int fd, korClient_fdEvent_t events);
void _korClient_logEventProcInfo(_korClient_context_pt context_p, korClient_log_level_t logLevel);
/* What FD_EVENT_REG and FD_EVENT_UNREG do on the context thread. */
korClient_returnCode_t _korClient_eventProc_registerFd(_korClient_context_pt context_p, int fd,
                                                       korClient_fdEvent_t events,
                                                       korClient_context_fdCallbackFunc_t callback_p, void *user_p);
korClient_returnCode_t _korClient_eventProc_unregisterFd(_korClient_context_pt context_p, int fd,
                                                         korClient_fdEvent_t events,
                                                         korClient_context_fdCallbackFunc_t callback_p, void *user_p);
/* One loop pass on a resolved context (the body of korClient_context_processEventsWait). */
korClient_returnCode_t _korClient_context_processEventsInternal(_korClient_context_pt context_p, bool wait);

/* ==== inter-thread commands ==== */

const char *_korClient_getInterThreadOpcodeStr(uint8_t opcode);
/* Runs the command at once or queues it (see the posting helpers below, which call this); a
 * queued record copies the union member the opcode uses, cmdSize is what the log shows. */
korClient_returnCode_t _korClient_sendInterThreadCmd(_korClient_context_pt context_p,
                                                     _korClient_eventProcCommands_pt cmd_p, size_t cmdSize,
                                                     bool delayCmd, const char *callerName_p);
korClient_returnCode_t _korClient_executeInterThreadCmd(_korClient_context_pt context_p,
                                                        _korClient_eventProcCommands_pt cmd_p, const char *callerName_p,
                                                        size_t cmdSize);
korClient_returnCode_t _korClient_drainInterThreadCmdPipe(_korClient_context_pt context_p, const char *callerName_p);
void _korClient_InterThreadCmdPipe_cb(korClient_opaqueContext_pt opaqueContext, int fd, korClient_fdEvent_t events,
                                      void *user_p);
korClient_returnCode_t _korClient_createInternalCmdPipe(_korClient_context_pt context_p);
korClient_returnCode_t korClient_createPipeSocket(_korClient_context_pt context_p, const char *usage_p,
                                                  uint8_t protocol, int *fd_p);
void _korClient_freeInterThreadCmdPipeResource(_korClient_context_pt context_p);
/* Drops the queued descriptor commands of fd; the caller holds the context mutex. A confirmed
 * one is completed with KORCLIENT_OK, so its sender is released. */
void _korClient_purgeFdFromCmdList(_korClient_context_pt context_p, int fd);
bool _korClient_isIpcPipeCmd(struct _korClient_session *session_p, _korClient_eventProcCommands_pt cmd_p);
korClient_returnCode_t _korClient_sendInterThreadCmdToIpcPipe(_korClient_context_pt context_p,
                                                              _korClient_eventProcCommands_pt cmd_p, size_t cmdSize,
                                                              bool delayCmd, const char *callerName_p);
korClient_returnCode_t _korClient_drainInterThreadCmdFromIpcPipe(_korClient_context_pt context_p,
                                                                 const char *callerName_p);
/* Wakes every sender waiting for a confirmed command of the context, so that it looks again
 * whether the thread serving the queue is still there; the caller holds the context mutex. */
void _korClient_wakeCmdWaiters(_korClient_context_pt context_p);

/*
 * Posting helpers: one call posts one command of its kind. `flags` is a set of
 * _KORCLIENT_CMD_*; 0 posts an unconfirmed command to the context thread. Where the command
 * runs (at once on the caller, or queued) is decided as for _korClient_sendInterThreadCmd.
 * Handles named here are resolved again when the command runs: a handle that no longer
 * resolves makes the command a logged no-op with result KORCLIENT_OK.
 */
#define _KORCLIENT_CMD_CONFIRMED 0x1u     /* wait for the result (not when posted by the serving thread) */
#define _KORCLIENT_CMD_DELAYED 0x2u       /* queue it even when the serving thread posts it */
#define _KORCLIENT_CMD_TO_SHM_THREAD 0x4u /* the shared-memory thread's queue */

/* Ends the context thread's current wait; runs nothing. */
korClient_returnCode_t _korClient_postWakeupCmd(_korClient_context_pt context_p, unsigned flags,
                                                const char *callerName_p);
/* func_p(session) with the session the handle names. */
korClient_returnCode_t _korClient_postSessionFuncCmd(_korClient_context_pt context_p,
                                                     korClient_opaqueSession_pt session_p,
                                                     _korClient_eventProcSessionFunc_t func_p, unsigned flags,
                                                     const char *callerName_p);
/* func_p(arg_p). */
korClient_returnCode_t _korClient_postContextFuncCmd(_korClient_context_pt context_p, void *arg_p,
                                                     _korClient_eventProcContextFunc_t func_p, unsigned flags,
                                                     const char *callerName_p);
/* Registers (adds) or unregisters (removes) events of a descriptor in the context's loop. */
korClient_returnCode_t _korClient_postFdRegCmd(_korClient_context_pt context_p, int fd, korClient_fdEvent_t events,
                                               korClient_context_fdCallbackFunc_t callback_p, void *user_p,
                                               unsigned flags, const char *callerName_p);
korClient_returnCode_t _korClient_postFdUnregCmd(_korClient_context_pt context_p, int fd, korClient_fdEvent_t events,
                                                 korClient_context_fdCallbackFunc_t callback_p, void *user_p,
                                                 unsigned flags, const char *callerName_p);
/* The session's failure handler, with lastError_p (NULL: the calling thread's last error) as
 * the executing thread's last error. */
korClient_returnCode_t _korClient_postSessionFailCmd(_korClient_context_pt context_p,
                                                     korClient_opaqueSession_pt session_p,
                                                     const korClient_errorInfo_t *lastError_p, unsigned flags,
                                                     const char *callerName_p);
/* The same for one use of a connection (its generation): the handler drops the failure when
 * the connection has been reused since. */
korClient_returnCode_t _korClient_postSessionFailCmdForGeneration(_korClient_context_pt context_p,
                                                                  korClient_opaqueSession_pt session_p,
                                                                  const korClient_errorInfo_t *lastError_p,
                                                                  uint32_t connGeneration, unsigned flags,
                                                                  const char *callerName_p);
/* The session's event callback with a copy of eventInfo_p (its information text is copied
 * for the command, except for KORCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT), with lastError_p (NULL:
 * the calling thread's last error) as the executing thread's last error. */
korClient_returnCode_t _korClient_postSessionEventCallbackCmd(_korClient_context_pt context_p,
                                                              korClient_opaqueSession_pt session_p,
                                                              const korClient_errorInfo_t *lastError_p,
                                                              const korClient_session_eventCallbackInfo_t *eventInfo_p,
                                                              korClient_session_eventCallbackFunc_t callbackFunc_p,
                                                              void *user_p, unsigned flags, const char *callerName_p);
/* func_p(flow) with the flow the handle names. */
korClient_returnCode_t _korClient_postFlowFuncCmd(_korClient_context_pt context_p, korClient_opaqueFlow_pt flow_p,
                                                  _korClient_eventProcFlowFunc_t func_p, unsigned flags,
                                                  const char *callerName_p);
/* func_p(user_p); user_p is handed over as it is (the function resolves what it names). */
korClient_returnCode_t _korClient_postCacheSessionFuncCmd(_korClient_context_pt context_p, void *user_p,
                                                          _korClient_eventProcCacheSessionFunc_t func_p, unsigned flags,
                                                          const char *callerName_p);
/* func_p(transacted session) with the transacted session the handle names. */
korClient_returnCode_t _korClient_postTransactedSessionFuncCmd(_korClient_context_pt context_p,
                                                               korClient_opaqueTransactedSession_pt transactedSession_p,
                                                               _korClient_eventProcTransactedSessionFunc_t func_p,
                                                               unsigned flags, const char *callerName_p);
/* The flow teardown of the flow record itself (not a handle). */
korClient_returnCode_t _korClient_postFlowDestroyCmd(_korClient_context_pt context_p, struct _korClient_flowFsm *flow_p,
                                                     unsigned flags, const char *callerName_p);
/* func_p(arg_p). */
korClient_returnCode_t _korClient_postGenericFuncCmd(_korClient_context_pt context_p, void *arg_p,
                                                     _korClient_eventProcGenericFunc_t func_p, unsigned flags,
                                                     const char *callerName_p);

/* ==== context timers ==== */

void _korClient_initTimerProcInfo(_korClient_timerProcInfo_t *info_p);
korClient_returnCode_t _korClient_createTimerProcInfo(_korClient_timerProcInfo_t *info_p);
void _korClient_destroyTimerProcInfo(_korClient_timerProcInfo_t *info_p);
/* The caller of these two holds the timer mutex. Adds free entries (16 at first, then
 * doubling, up to the maximum); on failure the error is stored and the count stays. */
korClient_returnCode_t _korClient_allocateMoreTimers(_korClient_context_pt context_p);
/* Inserts the entry at index entry into the running list in expiry order; on a corrupt list
 * the error is stored and the entry goes to the free list. */
korClient_returnCode_t _korClient_putTimerOnTimerList(_korClient_context_pt context_p,
                                                      _korClient_context_timerIndex_t entry, const char *name_p);
korClient_returnCode_t _korClient_processTimers(_korClient_context_pt context_p, uint32_t *eventThreshold_p,
                                                uint32_t *eventCount_p);
uint32_t _korClient_msToTimerTicks(_korClient_context_pt context_p, uint32_t durationMs);
void _korClient_context_stubTimerCallbacks(_korClient_context_pt context_p);
void _korClient_timer_stubCallback(korClient_opaqueContext_pt opaqueContext, void *user_p);
uint32_t _korClient_context_timerAllocCount(korClient_opaqueContext_pt opaqueContext);
bool _korClient_context_isTimerValid(korClient_opaqueContext_pt opaqueContext, korClient_context_timerId_t timerId);
/* The timer clock (monotonic, microseconds), with the test offset below applied. */
uint64_t _korClient_timer_nowUs(void);
/* Test hook: shifts the timer clock of every context by deltaUs (may be negative), so tests can
 * make time pass or step back without waiting. */
void __korClient_timer_adjustClock(int64_t deltaUs);

} /* extern "C" */

/* Tick arithmetic: tick counts wrap at 2^32, so ticks are compared as serial numbers. Every
 * deadline lies within 2^31 ticks of the current tick (a duration of at most 2^32 - 1 ms at a
 * resolution of at least 10 ms is under 2^29 ticks). */
static inline bool _korClient_tickBefore(uint32_t a, uint32_t b)
{
  return (int32_t)(a - b) < 0;
}
/* True once `now` has reached `deadline`. */
static inline bool _korClient_tickReached(uint32_t now, uint32_t deadline)
{
  return (int32_t)(now - deadline) >= 0;
}

#endif /* _KORCLIENT_CONTEXT_H */
