/*
 * korClientMessageDispatcher.cpp: message dispatchers (creation, the event loop run by the
 * dispatcher thread, destruction).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientMessageDispatcher.h"
#include "_korClientMsg.h"
#include "korclient/korClientMsg.h"

namespace {

// Events queued by other code are taken off one at a time by
// _korClient_messageDispatcher_processQueueEventsWait and passed to handleEvent, which may run an
// application callback on the calling thread. Creation builds the queue, installs the flush
// handler and only then starts the thread. Shutdown is itself an event, after which the loop
// drains what is still queued. Destruction stops the thread first, then destroys the queue, whose
// leftover events belong to flushDispatcherEvent, and frees the dispatcher last because that
// handler still reads its name.
void invokeUserCallback(const _korClient_event_t &event)
{
  // The event may have waited in the queue while its transacted session went away, so the handle
  // is resolved again here. When it no longer resolves, the callback is skipped without a report.
  const auto &call = event.u.invokeUserCallback;
  if (call.callback_p != NULL &&
      _korClient_handle_resolve<struct _korClient_transactedSession>(call.transactedSession_p) != NULL) {
    call.callback_p(call.transactedSession_p, call.user_p);
  }
}

void handleEvent(_korClient_messageDispatcher_pt dispatcher_p, const _korClient_event_t &event)
{
  switch (event.opcode) {
    case _KORCLIENT_QUEUE_EVENT_SHUTDOWN:
      // Clearing the flag does not end the loop that called this: processQueueEventsWait looks at
      // the opcode itself and first drains the queue.
      dispatcher_p->thread.threadRunning.store(false);
      break;
    case _KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK:
      invokeUserCallback(event);
      break;
    case _KORCLIENT_QUEUE_EVENT_SESSION_MSG_DISPATCH:
      /* Nothing queues session messages to a dispatcher; the message is the event's. */
      _korClient_msg_freeWithHandle(event.u.sessionMsgDispatch.msg_p);
      break;
    case _KORCLIENT_QUEUE_EVENT_FLOW_MSG_DISPATCH:
      /* Only a signal: the message stays in its flow's own queue, which delivers it. */
      break;
    case _KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY:
      _KORCLIENT_LOG_SDK(
        KORCLIENT_LOG_WARNING,
        "_korClient_messageDispatcher_processQueueEventsWait: no transacted flows to destroy, flow_p: %p",
        (void *)event.u.dispatcherFlowDestroy.flow_p);
      break;
    case _KORCLIENT_QUEUE_EVENT_WAKEUP:
    default:
      break;
  }
}

/* What a flush of the dispatcher's queue does with each event left in it. A flow-message
 * event's message belongs to the flow's queue: freeing it here would free it twice. */
void flushDispatcherEvent(_korClient_event_pt event_p, void *user_p)
{
  _korClient_messageDispatcher_pt dispatcher_p = (_korClient_messageDispatcher_pt)user_p;
  switch (event_p->opcode) {
    case _KORCLIENT_QUEUE_EVENT_SESSION_MSG_DISPATCH:
      _korClient_msg_freeWithHandle(event_p->u.sessionMsgDispatch.msg_p);
      break;
    case _KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY:
    case _KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK:
      // A flush cannot carry out either of these events any more, so the loss is at least logged
      // under the dispatcher's name.
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                         "Message dispatcher '%s' destroyed with a queued %s event that never ran", dispatcher_p->name,
                         event_p->opcode == _KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK ? "user callback"
                                                                                        : "flow destroy");
      break;
    default:
      break;
  }
}

} /* namespace */

extern "C" {

korClient_returnCode_t _korClient_messageDispatcher_create(_korClient_messageDispatcher_pt *dispatcherPtr_p,
                                                           const char *name_p)
{
  if (!_korClient_isInitDone()) {
    return _KORCLIENT_NOT_INITIALIZED();
  }
  if (dispatcherPtr_p == NULL) {
    return _KORCLIENT_FAIL_NULL("Null dispatcher reference");
  }
  *dispatcherPtr_p = NULL;
  _korClient_messageDispatcher_pt dispatcher_p =
    (_korClient_messageDispatcher_pt)calloc(1, sizeof(_korClient_messageDispatcher_t));
  if (dispatcher_p == NULL) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                           "Could not allocate memory for message dispatcher");
  }
  snprintf(dispatcher_p->name, sizeof(dispatcher_p->name), "%s", name_p != NULL ? name_p : "");
  // The thread's name points into the dispatcher itself, so the dispatcher must outlive its
  // thread. A null name becomes an empty string, and snprintf cuts one that is too long for the
  // field.
  dispatcher_p->thread.threadName_p = dispatcher_p->name;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_messageDispatcher_create called, dispatcher %s being created",
                     dispatcher_p->name);
  // The steps stop at the first failure. The thread comes last, so that it finds a queue that is
  // complete and has its flush handler.
  if (_korClient_queue_create(&dispatcher_p->queue_p) != KORCLIENT_OK ||
      _korClient_queue_setFlushHandler(dispatcher_p->queue_p, flushDispatcherEvent, dispatcher_p) != KORCLIENT_OK ||
      _korClient_noSigPipe() != KORCLIENT_OK ||
      _korClient_createAndStartThread(&dispatcher_p->thread, _korClient_messageDispatchingThread, dispatcher_p) !=
        KORCLIENT_OK) {
    // Destroy also serves a half-built dispatcher: calloc left internalThread zero, and while it
    // is zero no thread is stopped.
    _korClient_messageDispatcher_destroy(&dispatcher_p);
    return KORCLIENT_FAIL;
  }
  *dispatcherPtr_p = dispatcher_p;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_messageDispatcher_destroy(_korClient_messageDispatcher_pt *dispatcherPtr_p)
{
  if (dispatcherPtr_p != NULL && *dispatcherPtr_p != NULL) {
    _korClient_messageDispatcher_pt dispatcher_p = *dispatcherPtr_p;
    if (dispatcher_p->thread.internalThread) {
      dispatcher_p->thread.threadRunning.store(false);
      _korClient_event_t shutdown;
      memset((void *)&shutdown, 0, sizeof(shutdown));
      shutdown.opcode = _KORCLIENT_QUEUE_EVENT_SHUTDOWN;
      // The event wakes a thread that is blocked in the dequeue, which would not notice the
      // cleared flag by itself.
      _korClient_queue_enqueue(dispatcher_p->queue_p, &shutdown);
      _korClient_stopThread(&dispatcher_p->thread);
    }
    _korClient_queue_destroy(&dispatcher_p->queue_p);
    free(dispatcher_p);
    *dispatcherPtr_p = NULL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_messageDispatcher_destroy done");
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_messageDispatcher_processQueueEventsWait(_korClient_messageDispatcher_pt dispatcher_p,
                                                                           int timeoutMs)
{
  if (dispatcher_p == NULL) {
    return _KORCLIENT_FAIL_NULL("Null dispatcher reference");
  }
  bool handled = false;
  int timeout = timeoutMs;
  for (;;) {
    _korClient_event_t event;
    korClient_returnCode_t rc = _korClient_queue_dequeue(dispatcher_p->queue_p, &event, timeout);
    // Each wait gets the full timeout again. With 50 ms and events at 0 and 40 ms, the call
    // returns at about 90 ms. Running out of events counts as success once at least one was
    // handled; a KORCLIENT_WOULD_BLOCK before that is passed on by the next test.
    if (rc == KORCLIENT_NOT_FOUND || (rc == KORCLIENT_WOULD_BLOCK && handled)) {
      return handled ? KORCLIENT_OK : KORCLIENT_NOT_FOUND;
    }
    if (rc != KORCLIENT_OK) {
      return rc;
    }
    handled = true;
    handleEvent(dispatcher_p, event);
    if (event.opcode == _KORCLIENT_QUEUE_EVENT_SHUTDOWN) {
      timeout = 0; /* drain what is left, then return */
    }
  }
}

} /* extern "C" */
