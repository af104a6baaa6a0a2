/*
 * korClientContext.cpp: contexts: creation from "CONTEXT_" properties, destruction, the
 * context thread, the command pipe, and the application's descriptor registration calls.
 *
 * A context is built completely (mutex, conditions, timers, event loop, command pipe) before
 * it is linked into the process-wide list, so no other thread can reach a half-built one.
 * Destruction called on the context's own thread while it is inside a loop pass releases
 * everything the pass still uses only when that pass has returned.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <new>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientLog.h"
#include "_korClientMessageDispatcher.h"
#include "_korClientOS.h"
#include "_korClientProps.h"
#include "_korClientSession.h"

namespace {

/* A post changes the context mutex, the queue, the record cache and the wake-up count, and
 * reads the pipe's write end: all of it on two cache lines, the first with the mutex's lock
 * word, the queue's ends and the cache's head. */
constexpr size_t kCmdLinesStart = offsetof(_korClient_context_t, cmdFreeHead);
// offsetof is relative to the start of the structure, so a multiple of 64 here means a cache line
// boundary only where the context itself is placed on one.
static_assert(kCmdLinesStart % 64 == 0, "the command lines start a cache line");
static_assert(offsetof(_korClient_context_t, contextMutex) + sizeof(pthread_mutex_t) <= kCmdLinesStart + 64 ||
                sizeof(void *) != 8,
              "the lock word shares the queue's first line");
// The two lines are bytes 0 to 127 counted from kCmdLinesStart, so a field added before writeFd
// that pushes its end past byte 128 stops the build here.
static_assert(offsetof(_korClient_context_t, eventProcInfo.writeFd) + sizeof(int) <= kCmdLinesStart + 128,
              "what a post touches fits two lines");
// Keeping arraySize at byte 128 or later separates what the serving thread touches in its loop
// from what posters write. If they shared a line, a post would pull that line away from the loop's
// CPU. Like the lock word's check, this holds for 8-byte pointers only.
static_assert(sizeof(void *) != 8 || offsetof(_korClient_context_t, eventProcInfo.arraySize) >= kCmdLinesStart + 128,
              "the loop's own fields start after them");

/* The context mutex spins a moment before it sleeps: posters and the serving thread hold it for
 * a few dozen instructions at a time, and on two CPUs a sleep on it costs two system calls and a
 * wake-up where a short spin finds it free. */
korClient_returnCode_t initContextMutex(_korClient_mutex_pt m_p)
{
  // The pthread calls return their error number instead of setting errno, so rc carries the first
  // failure through the nested steps to the message at the end. The attribute object is destroyed
  // once it has been initialized, whether or not the mutex could be made.
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    // The adaptive type is not recursive: a thread that locks the context mutex while already
    // holding it blocks forever. Code that runs under this mutex must not call something that
    // takes it again.
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    if (rc == 0) {
      rc = pthread_mutex_init(&m_p->osMutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
  }
  m_p->lockedFromFile_p = nullptr;
  m_p->lockedFromLineNo = 0;
  m_p->unlockedFromFile_p = nullptr;
  m_p->unlockedFromLineNo = 0;
  return rc == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(rc, "Could not initialize mutex, error = %s");
}

/* The context whose thread body runs on this thread (NULL on other threads). */
thread_local _korClient_context_pt threadBodyContext_t = NULL;

// True on the internal context thread from just before its first pass until it clears
// threadBodyContext_t on its way out. _korClient_context_leaveLoop uses it to leave a deferred
// destruction to the thread body, which still needs the context after the pass.
bool isThreadBody(_korClient_context_pt context_p)
{
  return threadBodyContext_t == context_p;
}

/* ---- the "CONTEXT_" properties ---- */

using ContextProps = _korClient_context_props_t;

constexpr _korClient_propTexts_t kContextTexts = {
  .noProps = {"No context properties specified for context %u", 0},
  .nullValue = {"Context %u configuration property: '%s' has null data value pointer", 0},
  .setting = {"Setting context %u property '%s', value '%s'", 0},
  .unknown = {"Ignoring unknown context %u configuration property: '%s'", 0},
  .invalid = {"Context %u configuration property '%s' has invalid value '%s'", 0},
  .skipped = {"Ignored %d context %u configuration properties that did not start with '%s'", 1},
};

/* An empty protocol is unset, which the command pipe takes as UDP. */
constexpr _korClient_propName_t kInterThreadProtocols[] = {
  {"", _KORCLIENT_INTER_THREAD_PROTOCOL_UNSET},
  {"UDP", _KORCLIENT_INTER_THREAD_PROTOCOL_UDP},
  {"TCP", _KORCLIENT_INTER_THREAD_PROTOCOL_TCP},
};

// A row ties a property name to the field it fills, with its default given as text and, for
// integers, the accepted range. The timer resolution, for example, takes 10 to 10000 and starts at
// 50, while the command wait time starts at 10000 and may not go below 5000. Rows made with
// _korClient_propIgnored name no field, so these properties change nothing in the context.
constexpr _korClient_propRow_t kContextRows[] = {
  _korClient_propInt(KORCLIENT_CONTEXT_PROP_TIME_RES_MS, _KORCLIENT_PROP_AT(ContextProps, timerResolutionMs), 10, 10000,
                     "50"),
  _korClient_propBool(KORCLIENT_CONTEXT_PROP_CREATE_THREAD, _KORCLIENT_PROP_AT(ContextProps, createContextThread), "0"),
  _korClient_propCpuMask(KORCLIENT_CONTEXT_PROP_THREAD_AFFINITY,
                         _KORCLIENT_PROP_AT(ContextProps, contextThreadAffinity), "0"),
  _korClient_propCpuList(KORCLIENT_CONTEXT_PROP_THREAD_AFFINITY_CPU_LIST,
                         _KORCLIENT_PROP_AT(ContextProps, contextThreadAffinityList_a), 254, "",
                         "KORCLIENT_CONTEXT_PROP_THREAD_AFFINITY_CPU_LIST"),
  _korClient_propCpuMask(KORCLIENT_CONTEXT_PROP_IPC_SHM_THREAD_AFFINITY,
                         _KORCLIENT_PROP_AT(ContextProps, shmThreadAffinity), "0"),
  _korClient_propCpuList(KORCLIENT_CONTEXT_PROP_IPC_SHM_THREAD_AFFINITY_CPU_LIST,
                         _KORCLIENT_PROP_AT(ContextProps, shmThreadAffinityList_a), 254, "",
                         "KORCLIENT_CONTEXT_PROP_IPC_SHM_THREAD_AFFINITY_CPU_LIST"),
  _korClient_propInt(KORCLIENT_CONTEXT_PROP_IPC_SHM_SPIN, _KORCLIENT_PROP_AT(ContextProps, ipcShmSpin), -1, INT32_MAX,
                     "0"),
  _korClient_propEnum(KORCLIENT_CONTEXT_PROP_INTER_THREAD_PROTOCOL,
                      _KORCLIENT_PROP_AT(ContextProps, interThreadProtocol), kInterThreadProtocols, ""),
  _korClient_propInt(KORCLIENT_CONTEXT_PROP_CMD_WAIT_TIME_MS, _KORCLIENT_PROP_AT(ContextProps, cmdTimeoutMs), 5000,
                     INT32_MAX, "10000"),
  _korClient_propIgnored(KORCLIENT_CONTEXT_PROP_MAX_FLOWS),
  _korClient_propIgnored(KORCLIENT_CONTEXT_PROP_MAX_APP_TIMERS),
  _korClient_propIgnored(KORCLIENT_CONTEXT_PROP_MAX_APP_FDS),
  _korClient_propIgnored(KORCLIENT_CONTEXT_PROP_MAX_SESSIONS),
  _korClient_propIgnored(KORCLIENT_CONTEXT_PROP_MULTI_THREAD),
};

constexpr _korClient_propTable_t kContextTable = {"CONTEXT_", kContextRows, std::size(kContextRows),
                                                  _KORCLIENT_NUM_SIGNED, &kContextTexts};

// Defaults go in first, so a property that the application leaves out keeps its default. The owner
// carries the context number for the messages, which is why the number has to be assigned before
// this is called.
korClient_returnCode_t readProperties(_korClient_context_pt context_p, korClient_propertyArray_pt props)
{
  _korClient_propOwner_t owner = {nullptr, context_p->contextNum};
  if (_korClient_props_setDefaults(&kContextTable, &context_p->contextProps, context_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  return _korClient_props_read(&kContextTable, &context_p->contextProps, props, &owner, context_p);
}

// The list belongs to the global information, so the caller must hold globalInfoMutex, as
// korClient_context_destroy does.
void unlinkFromList(_korClient_context_pt context_p)
{
  _korClient_list_remove(&_korClient_globalInfo_g.contextInfo.contexts, &context_p->link);
}

/* Releases whatever of the context exists (any stage of a failed creation), then the memory. */
void freeContextResources(_korClient_context_pt context_p)
{
  // Both conditions were set up with the address of contextMutex, so they are taken down before
  // the mutex. The flags show how far a creation got: if the mutex could not be made, neither
  // condition is touched.
  if (context_p->cmdCond.initialized) {
    _korClient_condition_destroyData(&context_p->cmdCond);
  }
  if (context_p->zeroSessionCond.initialized) {
    _korClient_condition_destroyData(&context_p->zeroSessionCond);
  }
  if (context_p->mutexInitialized) {
    _korClient_mutexDestroy(&context_p->contextMutex);
    context_p->mutexInitialized = false;
  }
  // These two run without a flag, so both structures must have been through their init functions
  // even when creation fails at its first step. korClient_context_create sees to that right after
  // the allocation.
  _korClient_destroyEventProcInfo(context_p);
  _korClient_destroyTimerProcInfo(&context_p->timerProcInfo);
  _korClient_shmCollection_t *shm_p = &context_p->shmCollection;
  // The semaphore's name is not stored. It is built again from the context number and the sequence
  // number, so neither may change between the making of the semaphore and this point.
  if (shm_p->theSem_p != NULL) {
    char semName_a[_KORCLIENT_SHM_NAME_SIZE];
    _korClient_setTransportName(semName_a, sizeof(semName_a), context_p->contextNum, shm_p->shmNameSeqNum, 's');
    _korClient_semDestroyShared(&shm_p->theSem_p, shm_p->shmRef, semName_a, true);
    shm_p->shmRef = -1;
  }
  delete context_p;
}

/*
 * The end of a destruction: waits for the sessions still being torn down (up to the command
 * wait time), then releases everything. FAIL leaves the context in place and its handle valid,
 * so that the destruction can be called again once the sessions are gone.
 */
korClient_returnCode_t finishDestroy(_korClient_context_pt context_p, korClient_opaqueContext_pt *opaqueContext_p)
{
  {
    // The guard has a block of its own because the mutex must be unlocked again before
    // freeContextResources destroys it.
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "korClient_context_destroy for context %u checking sessionCount (%d) is zero",
                       context_p->contextNum, context_p->sessionCount);
    // The deadline is computed once, before the loop. A wake-up that finds sessions left waits
    // again for the remaining time and does not start the full command wait time afresh.
    uint64_t deadline = _korClient_condition_calcAbsExpTimeInUs(&context_p->zeroSessionCond);
    while (context_p->sessionCount != 0) {
      // A failed wait is not final by itself. If the last session went away just as the time ran
      // out, left is 0, the loop test ends the wait and the destruction carries on.
      if (_korClient_condition_wait(&context_p->zeroSessionCond, deadline, "korClient_context_destroy") !=
          KORCLIENT_OK) {
        int left = context_p->sessionCount;
        if (left != 0) {
          // These two flags let a later korClient_context_destroy come straight back here.
          // destroyResuming is cleared because this attempt is over; if it stayed set, the next
          // call would return OK without doing anything.
          context_p->destroyResumable = true;
          context_p->destroyResuming = false;
          return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_WARNING,
                                      "Failed to destroy %d sessions", left);
        }
      }
    }
  }
  // Threads still blocked on either condition are released before the conditions and the mutex
  // they sleep on are destroyed.
  _korClient_condition_failBlockedWaiters(&context_p->cmdCond, "korClient_context_destroy");
  _korClient_condition_failBlockedWaiters(&context_p->zeroSessionCond, "korClient_context_destroy");
  // After a deferred destruction the handle has already been freed and the field set to NULL, so
  // it is not freed twice. Those callers also pass NULL for opaqueContext_p, since the
  // application's variable was cleared at that time.
  if (context_p->opaqueContext_p != NULL) {
    _korClient_safePtr_free(context_p->opaqueContext_p);
    context_p->opaqueContext_p = NULL;
  }
  freeContextResources(context_p);
  if (opaqueContext_p != NULL) {
    *opaqueContext_p = NULL;
  }
  return KORCLIENT_OK;
}

} // namespace

// The type tag is the one korClient_context_create passes when it allocates the handle, so the two
// must stay the same.
extern "C" _korClient_context_pt _korClient_context_fromHandle(korClient_opaqueContext_pt opaqueContext)
{
  return (_korClient_context_pt)_korClient_safePtr_resolve(opaqueContext, _CONTEXT_PTR_TYPE);
}

/* ==== serving the context ==== */

extern "C" korClient_returnCode_t _korClient_context_enterLoop(_korClient_context_pt context_p,
                                                               const char *callerName_p)
{
  // A thread that already serves the context takes this short way without the mutex. It covers the
  // next pass of the same thread and also a pass started from a callback, where loopDepth goes
  // from 1 to 2.
  _korClient_threadId_t self = pthread_self();
  _korClient_threadId_t tid = context_p->contextThread.threadId.load();
  if (tid != 0 && pthread_equal(tid, self)) {
    context_p->loopDepth.fetch_add(1);
    return KORCLIENT_OK;
  }
  _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
  // The id is read again under the mutex, because another thread may have claimed the context
  // between the first look and the lock.
  tid = context_p->contextThread.threadId.load();
  // A recorded thread blocks a newcomer only while its internal thread is running or a pass is
  // open. If application thread A has returned from its pass, its id is still stored but loopDepth
  // is 0, so thread B may call next and takes the context over.
  if (tid != 0 && !pthread_equal(tid, self) &&
      ((context_p->contextThread.internalThread && context_p->contextThread.threadRunning.load()) ||
       context_p->loopDepth.load() > 0)) {
    /* Two threads serving one context at once would race on everything it owns. */
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                "%s called from thread %08llx while context %u is served by thread "
                                "%08llx",
                                callerName_p, (unsigned long long)self, context_p->contextNum, (unsigned long long)tid);
  }
  /* The per-thread block makes the thread-exit clean-up forget this thread when it ends. */
  _korClient_getThreadData();
  // The id stays stored after the pass ends, and this is what lets the same thread's next pass
  // skip the mutex. It goes back to 0 when the context thread exits or when an application
  // thread's destruction releases the role.
  context_p->contextThread.threadId.store(self);
  context_p->loopDepth.fetch_add(1);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_context_leaveLoop(_korClient_context_pt context_p,
                                                               korClient_returnCode_t rc)
{
  // fetch_sub returns the value before the subtraction, so 1 means that the outermost pass is
  // ending. With a nested pass the inner call sees 2 and leaves the release to the outer one,
  // which still uses the context.
  if (context_p->loopDepth.fetch_sub(1) == 1 && context_p->destroyDeferred && !isThreadBody(context_p)) {
    /* Destroyed from inside this pass on an application thread: nothing uses it any more. */
    context_p->contextThread.threadId.store(0);
    // The context may be gone after this, so the caller must not touch it once leaveLoop returns
    // on an application thread. The result is OK whatever the pass itself reported.
    finishDestroy(context_p, NULL);
    return KORCLIENT_OK;
  }
  return rc;
}

/* ==== the context thread ==== */

extern "C" unsigned long long _korClient_context_enterThread(_korClient_context_pt context_p,
                                                             _korClient_threadInfo_pt thread_p,
                                                             _korClient_cpuMask_t affinity, const char *cpuList_p,
                                                             const char *what_p)
{
  // what_p is inserted directly after the word "context" in the log text, so the context thread
  // passes an empty string. The id is returned for the caller's later log lines.
  const unsigned long long self = (unsigned long long)pthread_self();
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Entering internal context%s thread %08llx for context %u", what_p, self,
                     context_p->contextNum);
  _korClient_getThreadData();
  _korClient_setThreadAffinity(thread_p, affinity, cpuList_p);
  return self;
}

extern "C" void *_korClient_contextThread(void *opaqueContext)
{
  // The attach hook comes before everything else on this thread, and each of the three ways out
  // calls the detach hook last, so the two stay paired.
  _korClient_callAttachThreadHook();
  // The thread is given the handle and not the pointer, so a context whose handle no longer
  // resolves ends the thread before it touches any memory of it.
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, opaqueContext);
  if (context_p == NULL) {
    _korClient_callDetachThreadHook();
    return NULL;
  }
  // This must be set before the first pass. Otherwise leaveLoop would take this for an application
  // thread and free the context while the loop below still reads it.
  threadBodyContext_t = context_p;
  const unsigned long long self =
    _korClient_context_enterThread(context_p, &context_p->contextThread, context_p->contextProps.contextThreadAffinity,
                                   context_p->contextProps.contextThreadAffinityList_a, "");
  while (context_p->contextThread.threadRunning.load()) {
    // The first round claims the context under the mutex; later rounds find their own id and take
    // the short way. A refusal here is handled like a failed pass and ends the thread.
    korClient_returnCode_t rc = _korClient_context_enterLoop(context_p, "_korClient_contextThread");
    if (rc == KORCLIENT_OK) {
      rc = _korClient_context_processEventsInternal(context_p, true);
      // The result is dropped because rc already holds it. On this thread leaveLoop only lowers
      // the depth, so context_p can still be read below even if a callback destroyed the context.
      _korClient_context_leaveLoop(context_p, rc);
    }
    // This is tested before rc, so a pass that ended because its context was destroyed is not
    // logged as a failure to process events.
    if (context_p->destroyDeferred) {
      break;
    }
    // One failed pass stops the thread for good. Clearing threadRunning ends the loop and also
    // lets another thread enter the context afterwards, because enterLoop no longer sees a running
    // internal thread.
    if (rc != KORCLIENT_OK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "Could not process events in internal context thread %08llx for context %u", self,
                         context_p->contextNum);
      context_p->contextThread.threadRunning.store(false);
    }
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Exiting internal context thread %08llx for context %u", self,
                     context_p->contextNum);
  if (context_p->destroyDeferred) {
    /* Destroyed from one of this thread's own callbacks; the thread was detached then. */
    threadBodyContext_t = NULL;
    // This can free the context, so nothing after it may use context_p; what remains is the detach
    // hook. The thread-local pointer is cleared beforehand so that it does not outlive the
    // context.
    finishDestroy(context_p, NULL);
    _korClient_callDetachThreadHook();
    return NULL;
  }
  {
    /* Commands posted from now on run on their senders; waiting senders take over the queue. */
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    // The id is cleared and the waiters are woken under one hold of the mutex, so a woken sender
    // that gets the lock already finds that no thread serves the context.
    context_p->contextThread.threadId.store(0);
    _korClient_wakeCmdWaiters(context_p);
  }
  threadBodyContext_t = NULL;
  _korClient_callDetachThreadHook();
  return NULL;
}

/* ==== creation ==== */

extern "C" korClient_returnCode_t korClient_context_create(korClient_propertyArray_pt props,
                                                           korClient_opaqueContext_pt *opaqueContext_p,
                                                           korClient_context_createFuncInfo_t *funcInfo_p,
                                                           size_t funcInfoSize)
{
  if (!_korClient_isInitDone()) {
    return _KORCLIENT_NOT_INITIALIZED();
  }
  // From here on the caller's variable is NULL until creation has succeeded, so a failed call
  // leaves no stale handle behind.
  if (opaqueContext_p == NULL) {
    return _KORCLIENT_FAIL_NULL("Null context pointer");
  }
  *opaqueContext_p = NULL;
  if (funcInfo_p == NULL) {
    return _KORCLIENT_FAIL_NULL("Null function information pointer");
  }
  // The caller passes the size of its own structure. A program built with another layout is turned
  // away here, before any field is read from it.
  if (funcInfoSize != sizeof(korClient_context_createFuncInfo_t)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Function information data is not correct (received %u, expected %u)",
                           (unsigned)funcInfoSize, (unsigned)sizeof(korClient_context_createFuncInfo_t));
  }
  korClient_context_registerFdFunc_t reg_p = funcInfo_p->regFdInfo.regFdFunc_p;
  korClient_context_unregisterFdFunc_t unreg_p = funcInfo_p->regFdInfo.unregFdFunc_p;
  // Both functions or neither must be given. With just one of them, a descriptor could be
  // announced to the application and not withdrawn, or the other way round.
  if ((reg_p == NULL) != (unreg_p == NULL)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                "Inconsistent FD register/unregister function pointers, register '%p', "
                                "unregister '%p'",
                                (void *)reg_p, (void *)unreg_p);
  }

  _korClient_context_pt context_p = new (std::nothrow) _korClient_context_t();
  if (context_p == NULL) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                           "Could not allocate memory for new context");
  }
  context_p->regFdFunc_p = reg_p;
  context_p->unregFdFunc_p = unreg_p;
  context_p->fdFuncData_p = funcInfo_p->regFdInfo.user_p;
  context_p->sessionInfo.nextSessionNum = 1;
  context_p->contextThread.threadName_p = "Context Thread";
  context_p->shmThread.threadName_p = "Shared Memory Thread";
  context_p->shmCollection.shmRef = -1;
  // These calls come before the first step that can fail, because the failure path compares readFd
  // with -1 and freeContextResources tears both structures down without asking whether they were
  // created.
  _korClient_initEventProcInfo(&context_p->eventProcInfo);
  _korClient_initTimerProcInfo(&context_p->timerProcInfo);

  {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&_korClient_globalInfo_g.globalInfoMutex);
    // The number is taken under the global mutex, so two creations at the same time get different
    // ones. It is not given back if creation fails later, which leaves a gap in the numbering.
    context_p->contextNum = _korClient_globalInfo_g.contextInfo.nextContextNum++;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_context_create called, context %u being created",
                     context_p->contextNum);

  // From here to the handle, a step runs only if the ones before it succeeded, so the first
  // failure falls through to the single clean-up block below.
  korClient_returnCode_t rc = initContextMutex(&context_p->contextMutex);
  if (rc == KORCLIENT_OK) {
    context_p->mutexInitialized = true;
    rc = _korClient_condition_initData(_KORCLIENT_CONDITION_WAIT_FOR_CMD, &context_p->cmdCond, context_p,
                                       &context_p->contextMutex, KORCLIENT_LOG_NOTICE);
  }
  if (rc == KORCLIENT_OK) {
    rc = _korClient_condition_initData(_KORCLIENT_CONDITION_WAIT_FOR_ZERO_SESSION, &context_p->zeroSessionCond,
                                       context_p, &context_p->contextMutex, KORCLIENT_LOG_NOTICE);
  }
  if (rc == KORCLIENT_OK) {
    rc = _korClient_createTimerProcInfo(&context_p->timerProcInfo);
  }
  if (rc == KORCLIENT_OK) {
    // The properties come after the conditions, so the conditions start without the configured
    // timeout and receive it in the next step.
    rc = readProperties(context_p, props);
  }
  if (rc == KORCLIENT_OK) {
    // Properties are copied to where the running code reads them. For ipcShmSpin the default 0 and
    // larger values turn the semaphore on, while -1, the lowest accepted value, turns it off. The
    // command wait time also limits how long a destruction waits for its sessions.
    context_p->selectTimeVal = context_p->contextProps.timerResolutionMs;
    context_p->shmCollection.useSem = context_p->contextProps.ipcShmSpin >= 0;
    context_p->cmdCond.timeoutInMs = context_p->contextProps.cmdTimeoutMs;
    context_p->zeroSessionCond.timeoutInMs = context_p->contextProps.cmdTimeoutMs;
    rc = _korClient_createEventProcInfo(context_p);
  }
  if (rc == KORCLIENT_OK) {
    /* A write to a peer that has gone fails instead of ending the process. */
    (void)_korClient_noSigPipe();
    // The handle is made last, when the parts behind it exist, so resolving it cannot lead to a
    // context that is still being built.
    context_p->opaqueContext_p = _korClient_safePtr_alloc(context_p, _CONTEXT_PTR_TYPE);
    if (context_p->opaqueContext_p == NULL) {
      _KORCLIENT_FAIL(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                      "Could not allocate pointer for new context");
      rc = KORCLIENT_FAIL;
    }
  }
  if (rc != KORCLIENT_OK) {
    // An application that watches descriptors itself is told to drop the pipe's read end before
    // the clean-up, so that it does not go on watching a number that the system may hand out
    // again.
    if (context_p->regFdFunc_p != NULL && context_p->eventProcInfo.readFd != -1) {
      context_p->unregFdFunc_p(context_p->fdFuncData_p, context_p->eventProcInfo.readFd, KORCLIENT_FD_EVENT_READ);
    }
    freeContextResources(context_p);
    return KORCLIENT_FAIL;
  }

  {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&_korClient_globalInfo_g.globalInfoMutex);
    // From this point the context can be found by other threads, so later failures must go through
    // korClient_context_destroy and not straight to freeContextResources.
    _korClient_list_pushHead(&_korClient_globalInfo_g.contextInfo.contexts, &context_p->link);
  }
  *opaqueContext_p = context_p->opaqueContext_p;

  // The thread starts last because it resolves the handle at once and then serves the context. If
  // it cannot be started, the normal destruction undoes the creation; the caller's variable
  // already holds the handle that the destruction needs.
  if (context_p->contextProps.createContextThread &&
      _korClient_createAndStartThread(&context_p->contextThread, _korClient_contextThread,
                                      context_p->opaqueContext_p) != KORCLIENT_OK) {
    korClient_context_destroy(opaqueContext_p);
    *opaqueContext_p = NULL;
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

/* ==== destruction ==== */

extern "C" korClient_returnCode_t korClient_context_destroy(korClient_opaqueContext_pt *opaqueContext_p)
{
  _korClient_globalInfo_t *g_p = &_korClient_globalInfo_g;
  if (!g_p->mutexExists) {
    return _KORCLIENT_NOT_INITIALIZED();
  }
  // The handle is resolved and inContextDestroy is tested and set under the global mutex, so of
  // two threads destroying the same context one does the work and the other sees the flag.
  _KORCLIENT_MUTEX_LOCK_HOLDLOG(&g_p->globalInfoMutex);
  if (opaqueContext_p == NULL) {
    _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->globalInfoMutex);
    return _KORCLIENT_FAIL_NULL("Null context reference");
  }
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, *opaqueContext_p);
  if (context_p == NULL) {
    _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->globalInfoMutex);
    return KORCLIENT_FAIL;
  }
  // A second call while a destruction is under way returns OK at once and does not wait for it, so
  // OK does not prove that the context is already gone. The exception is a destruction that gave
  // up on its sessions.
  if (context_p->inContextDestroy) {
    if (context_p->destroyResumable && !context_p->destroyResuming) {
      /* An earlier destruction gave up waiting for the sessions: take it up again. */
      context_p->destroyResuming = true;
      _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->globalInfoMutex);
      return finishDestroy(context_p, opaqueContext_p);
    }
    _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->globalInfoMutex);
    return KORCLIENT_OK;
  }
  context_p->inContextDestroy = true;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_context_destroy called, context %u", context_p->contextNum);
  if (!_korClient_list_isLinked(&g_p->contextInfo.contexts, &context_p->link)) {
    _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->globalInfoMutex);
    return KORCLIENT_OK;
  }
  unlinkFromList(context_p);
  {
    // The order is the global mutex first and then the context mutex, here and in the session loop
    // below. Code that takes them the other way round can deadlock against a destruction.
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    _korClient_context_stubTimerCallbacks(context_p);
  }
  _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->globalInfoMutex);
  _KORCLIENT_MUTEX_LOCK_HOLDLOG(&g_p->globalInfoMutex);
  // One session is taken off the head of the list per round and then destroyed, so the loop holds
  // no pointer into the list while a session is being torn down. Starting again from the head also
  // picks up whatever the list holds by then.
  for (;;) {
    korClient_opaqueSession_pt session_h;
    {
      _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
      _korClient_session_pt session_p = context_p->sessionInfo.head_p;
      if (session_p == NULL) {
        // Leaving the loop from inside the block also releases the context mutex, through the
        // guard's destructor.
        break;
      }
      context_p->sessionInfo.head_p = session_p->next_p;
      if (session_p->next_p != NULL) {
        session_p->next_p->prev_p = NULL;
      }
      session_p->next_p = session_p->prev_p = NULL;
      // numSessions follows the list, which is empty after this loop. The separate sessionCount is
      // what finishDestroy waits on, so an empty list does not mean that the teardown is complete.
      context_p->sessionInfo.numSessions--;
      session_h = session_p->opaqueSession_p;
    }
    // The context mutex was released at the end of the block above, while the global mutex is
    // still held. The handle was copied out under the lock, so the session is not read again here.
    _korClient_session_destroyImpl(&session_h, true);
  }
  _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->globalInfoMutex);

  if (context_p->dispatcher_p != NULL) {
    _korClient_messageDispatcher_destroy(&context_p->dispatcher_p);
  }
  /* The shared-memory thread ends with the context, whatever channels are left. */
  _korClient_contextSharedMemShutdown(context_p);

  // Whether this is the serving thread is settled before the thread is stopped, because a context
  // thread that exits sets threadId to 0 and the comparison would then fail.
  _korClient_threadId_t self = pthread_self();
  _korClient_threadId_t tid = context_p->contextThread.threadId.load();
  bool onContextThread = tid != 0 && pthread_equal(tid, self);
  if (context_p->contextProps.createContextThread && context_p->contextThread.threadRunning.load()) {
    // The flag is cleared before the wake-up is posted. In the other order the thread could wake,
    // find the flag still set and go back to waiting for events.
    context_p->contextThread.threadRunning.store(false);
    _KORCLIENT_LOG_SDK(
      KORCLIENT_LOG_DEBUG,
      "korClient_context_destroy for context %u (context_p->sessionCount = %u) stopping context thread",
      context_p->contextNum, (unsigned)context_p->sessionCount);
    _korClient_postWakeupCmd(context_p, 0, "korClient_context_destroy");
    _korClient_stopThread(&context_p->contextThread);
  } else if (onContextThread && !context_p->contextThread.internalThread && context_p->loopDepth.load() == 0) {
    /* The application thread that drove the context destroys it between passes: it no longer
     * serves it, so the queue runs here and the wait for the sessions below is allowed. */
    context_p->contextThread.threadId.store(0);
  }

  // This follows the stopping of the thread because the wake-up command posted above still needs
  // the pipe.
  _korClient_freeInterThreadCmdPipeResource(context_p);

  if (onContextThread && context_p->loopDepth.load() > 0) {
    /* Called from a callback of a pass on this context: the pass still uses the table, the
     * timers and the mutex, so the release happens when that pass has returned. */
    context_p->destroyDeferred = true;
    // Freeing the handle now makes further calls by the application fail to resolve it, although
    // the context lives on until the pass returns. finishDestroy later finds the field NULL and
    // skips this step.
    _korClient_safePtr_free(context_p->opaqueContext_p);
    context_p->opaqueContext_p = NULL;
    *opaqueContext_p = NULL;
    return KORCLIENT_OK;
  }
  return finishDestroy(context_p, opaqueContext_p);
}

/* ==== descriptors of the application ==== */

extern "C" korClient_returnCode_t korClient_context_registerForFdEvents(korClient_opaqueContext_pt opaqueContext,
                                                                        int fd, korClient_fdEvent_t events,
                                                                        korClient_context_fdCallbackFunc_t callback_p,
                                                                        void *user_p)
{
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, opaqueContext);
  if (context_p == NULL) {
    return KORCLIENT_FAIL;
  }
  if (callback_p == NULL) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null callback pointer in korClient_context_registerForFdEvents in "
                                "context %u",
                                context_p->contextNum);
  }
  if (fd < 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid FD in korClient_context_registerForFdEvents in context %u",
                                context_p->contextNum);
  }
  // The values 1 to 3 are the combinations of the two lowest bits with at least one of them set: 1
  // and 2 are single events and 3 is both. 0 would ask for nothing, and 4 has a bit outside the
  // set.
  if (events < 1 || events > 3) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Attempt to register invalid event set %u for fd %d in context %u", (unsigned)events, fd,
                           context_p->contextNum);
  }
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_INFO,
    "korClient_context_registerForFdEvents, context %u, fd %d, events %u, callback '%p', user data '%p'",
    context_p->contextNum, fd, (unsigned)events, (void *)callback_p, user_p);
  // The limit is checked only when the application gave no register function. With one, watching
  // descriptors is the application's business and the limit does not apply.
  if (context_p->regFdFunc_p == NULL && !_korClient_fd_withinOslimits(context_p, fd)) {
    return KORCLIENT_FAIL;
  }
  /* Confirmed, so a registration that fails is reported to its caller and not lost. */
  return _korClient_postFdRegCmd(context_p, fd, events, callback_p, user_p, _KORCLIENT_CMD_CONFIRMED,
                                 "korClient_context_registerForFdEvents");
}

extern "C" korClient_returnCode_t korClient_context_unregisterForFdEvents(korClient_opaqueContext_pt opaqueContext,
                                                                          int fd, korClient_fdEvent_t events)
{
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, opaqueContext);
  if (context_p == NULL) {
    return KORCLIENT_FAIL;
  }
  if (events < 1 || events > 3) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Attempt to unregister invalid event set %u for fd %d in context %u", (unsigned)events, fd,
                           context_p->contextNum);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_context_unregisterForFdEvents, context %u, fd %d, events %u",
                     context_p->contextNum, fd, (unsigned)events);
  // No callback or user data is passed: the registration to remove is named by descriptor and
  // events alone. The command is confirmed here too, so a failure comes back to the caller.
  return _korClient_postFdUnregCmd(context_p, fd, events, NULL, NULL, _KORCLIENT_CMD_CONFIRMED,
                                   "korClient_context_unregisterForFdEvents");
}

/* ==== the command pipe ==== */

extern "C" korClient_returnCode_t korClient_createPipeSocket(_korClient_context_pt context_p, const char *usage_p,
                                                             uint8_t protocol, int *fd_p)
{
  // A protocol value other than TCP, the unset one included, gives a datagram socket.
  bool tcp = protocol == _KORCLIENT_INTER_THREAD_PROTOCOL_TCP;
  int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
  int proto = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  *fd_p = socket(AF_INET, type | SOCK_CLOEXEC, proto);
  if (*fd_p < 0) {
    // errno is saved first because snprintf may change it before the error is reported.
    int err = errno;
    *fd_p = -1;
    char format_a[160];
    // The text is formatted twice. The doubled percent sign leaves a plain %s after this call, and
    // the error text is filled into it when the failure is reported.
    snprintf(format_a, sizeof(format_a),
             "Could not create %s socket for internal CMD pipe, type %d, protocol %d, error = %%s", usage_p, type,
             proto);
    return _KORCLIENT_FAIL_SOCKET(err, format_a);
  }
  // A blocking descriptor would let a full pipe stop a thread that posts and an empty one stop the
  // thread that reads. On failure the socket is closed and the caller gets -1, so there is nothing
  // left for it to close.
  if (_korClient_setNonBlocking(*fd_p, 1) != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Could not set inter-thread %s fd %d to be non-blocking in context %u",
                       usage_p, *fd_p, context_p->contextNum);
    close(*fd_p);
    *fd_p = -1;
    return KORCLIENT_FAIL;
  }
  _korClient_fd_withinOslimits(context_p, *fd_p);
  return KORCLIENT_OK;
}

namespace {

// The fields are compared one by one, because sockaddr_in also contains padding that says nothing
// about the address. Port and address are both in network byte order, so no conversion is needed.
bool sameAddr(const struct sockaddr_in &a, const struct sockaddr_in &b)
{
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

/* Accepts the write socket's connection on the listening read socket: only a connection whose
 * peer is our own write socket is taken; anything else that connects is closed. */
korClient_returnCode_t acceptOwnConnection(_korClient_context_pt context_p, int listenFd, int writeFd, int *readFd_p)
{
  struct sockaddr_in writeAddr;
  socklen_t len = sizeof(writeAddr);
  // The 20 attempts are shared: a foreign connection that is closed uses one up just as an empty
  // accept followed by a sleep does. The wait therefore ends even if others keep connecting.
  for (int attempt = 0; attempt < 20; attempt++) {
    // This early look at the write socket's address does not decide anything; the address is asked
    // for again once a connection has been accepted.
    if (len == sizeof(writeAddr) && getsockname(writeFd, (struct sockaddr *)&writeAddr, &len) != 0) {
      len = 0; /* not bound yet: the connect is still being made */
    }
    struct sockaddr_in peer;
    socklen_t peerLen = sizeof(peer);
    // The listening socket is non-blocking, so accept returns at once with EAGAIN while no
    // connection is queued, and the sleep at the end of the round paces the retries.
    int fd = accept(listenFd, (struct sockaddr *)&peer, &peerLen);
    if (fd >= 0) {
      len = sizeof(writeAddr);
      // Comparing the peer with the write socket's own address matters because any local process
      // can connect to the loopback port while it is listening. Its commands would otherwise be
      // read as the context's own.
      if (getsockname(writeFd, (struct sockaddr *)&writeAddr, &len) == 0 && sameAddr(peer, writeAddr)) {
        *readFd_p = fd;
        return KORCLIENT_OK;
      }
      close(fd);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      char err_a[_KORCLIENT_STRERROR_SIZE];
      _korClient_strError(errno, err_a, sizeof(err_a));
      _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, err_a);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "Could not select during inter-thread connection setup in context %u, "
                         "error = %s",
                         context_p->contextNum, err_a);
      return KORCLIENT_FAIL;
    }
    _korClient_doSleep(500);
  }
  _KORCLIENT_LOG(KORCLIENT_LOG_CATEGORY_APP, KORCLIENT_LOG_ERROR,
                 "Error waiting for inter-thread fd connection in context %u", context_p->contextNum);
  return KORCLIENT_FAIL;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_createInternalCmdPipe(_korClient_context_pt context_p)
{
  _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
  // An unset protocol counts as UDP, so a context created without the property gets a pair of
  // datagram sockets.
  bool tcp = context_p->contextProps.interThreadProtocol == _KORCLIENT_INTER_THREAD_PROTOCOL_TCP;
  uint8_t protocol = tcp ? _KORCLIENT_INTER_THREAD_PROTOCOL_TCP : _KORCLIENT_INTER_THREAD_PROTOCOL_UDP;
  const char *protoName_p = tcp ? "TCP" : "UDP";
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%sreating inter-thread CMD pipe, %s protocol, in context %u", "C",
                     protoName_p, context_p->contextNum);
  int readFd = -1;
  int writeFd = -1;
  struct sockaddr_in readAddr;
  socklen_t len = sizeof(readAddr);
  memset(&readAddr, 0, sizeof(readAddr));
  readAddr.sin_family = AF_INET;
  readAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  readAddr.sin_port = 0;

  // The read socket is made first. If the write socket then fails, readFd already holds a
  // descriptor and the common exit closes it, while writeFd is still -1 and is skipped.
  if (korClient_createPipeSocket(context_p, "read", protocol, &readFd) != KORCLIENT_OK ||
      korClient_createPipeSocket(context_p, "write", protocol, &writeFd) != KORCLIENT_OK) {
    goto fail;
  }
  if (bind(readFd, (struct sockaddr *)&readAddr, sizeof(readAddr)) != 0) {
    _KORCLIENT_FAIL_SOCKET(errno, "Could not bind to read inter-thread fd, error = %s");
    goto fail;
  }
  // The socket was bound to port 0, which lets the system choose a free port. This call replaces
  // the 0 in readAddr with the chosen port, and the write end could not connect without it.
  if (getsockname(readFd, (struct sockaddr *)&readAddr, &len) != 0) {
    _KORCLIENT_FAIL_SOCKET(errno, "Could not get socket name for read inter-thread fd, error = %s");
    goto fail;
  }
  if (!tcp) {
    /* Both ends connected to each other: the read end takes datagrams of its own write end only. */
    struct sockaddr_in writeAddr;
    socklen_t wlen = sizeof(writeAddr);
    // Connecting an unbound datagram socket also gives it a local address and port. That is why
    // the write end connects first: its address, read next, is what the read end is then connected
    // to.
    if (connect(writeFd, (struct sockaddr *)&readAddr, sizeof(readAddr)) != 0) {
      _KORCLIENT_FAIL_SOCKET(errno, "Could not connect write inter-thread fd, error = %s");
      goto fail;
    }
    if (getsockname(writeFd, (struct sockaddr *)&writeAddr, &wlen) != 0 ||
        connect(readFd, (struct sockaddr *)&writeAddr, sizeof(writeAddr)) != 0) {
      _KORCLIENT_FAIL_SOCKET(errno, "Could not connect read inter-thread fd, error = %s");
      goto fail;
    }
  } else {
    // For TCP the first socket only listens. It moves to listenFd and readFd goes back to -1, so
    // the common exit does not close it; the paths below close listenFd themselves.
    int listenFd = readFd;
    readFd = -1;
    (void)_korClient_setNoDelay(writeFd);
    if (_korClient_listenSocket(listenFd) != KORCLIENT_OK) {
      close(listenFd);
      goto fail;
    }
    // The write socket is non-blocking, so EINPROGRESS means that the connection is still being
    // made. It counts as success here, and acceptOwnConnection waits for the other side.
    if (connect(writeFd, (struct sockaddr *)&readAddr, sizeof(readAddr)) != 0 && errno != EINPROGRESS) {
      _KORCLIENT_FAIL_SOCKET(errno, "Could not connect write inter-thread fd, error = %s");
      close(listenFd);
      goto fail;
    }
    korClient_returnCode_t rc = acceptOwnConnection(context_p, listenFd, writeFd, &readFd);
    // The listening socket has served its purpose whether or not the connection was accepted, and
    // closing it ends the time in which others can connect.
    close(listenFd);
    // On Linux an accepted socket does not inherit the non-blocking mode of the listening one, so
    // it is set again. If the accept failed, readFd is still -1 and the exit closes just the write
    // end.
    if (rc != KORCLIENT_OK || _korClient_setNonBlocking(readFd, 1) != KORCLIENT_OK) {
      goto fail;
    }
  }
  // The context receives the descriptors only when both ends work. With TCP the read end is the
  // accepted socket, while the port logged below is still the one that was listened on.
  info_p->readFd = readFd;
  info_p->writeFd = writeFd;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "%sreated inter-thread CMD pipe, %s protocol, read fd %d, write fd %d, read port %d in context %u",
                     "C", protoName_p, readFd, writeFd, (int)ntohs(readAddr.sin_port), context_p->contextNum);
  return KORCLIENT_OK;

// Both numbers are checked against -1, so this exit fits a failure at any earlier step. Storing -1
// in the context matters to korClient_context_create, which then does not ask the application to
// unregister a descriptor that has been closed.
fail:
  if (readFd != -1) {
    close(readFd);
  }
  if (writeFd != -1) {
    close(writeFd);
  }
  info_p->readFd = -1;
  info_p->writeFd = -1;
  return KORCLIENT_FAIL;
}
