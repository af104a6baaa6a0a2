/*
 * _korClientQueue.h: the blocking event queue and the message-dispatcher thread body.
 *
 * A queue is a FIFO of small event records, copied in and out by value, guarded by its own
 * mutex, with a "not empty" condition on which dequeuers block. An enqueue plug-in may take an
 * event instead of the queue (to forward it elsewhere, or to refuse it). Event records are
 * recycled through one lock-free list shared by all queues and are never given back to the
 * system while the library runs.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_QUEUE_H
#define _KORCLIENT_QUEUE_H

#include "_korClientCondition.h"

struct _korClient_msg;
struct _korClient_flowFsm;

extern "C" {

/* What an event asks of its receiver. */
typedef uint8_t _korClient_queueEventOpcode_t;
#define _KORCLIENT_QUEUE_EVENT_WAKEUP ((_korClient_queueEventOpcode_t)0)
#define _KORCLIENT_QUEUE_EVENT_SESSION_MSG_DISPATCH ((_korClient_queueEventOpcode_t)1)
#define _KORCLIENT_QUEUE_EVENT_FLOW_MSG_DISPATCH ((_korClient_queueEventOpcode_t)2)
#define _KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY ((_korClient_queueEventOpcode_t)3)
#define _KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK ((_korClient_queueEventOpcode_t)4)
#define _KORCLIENT_QUEUE_EVENT_SHUTDOWN ((_korClient_queueEventOpcode_t)5)

/* A user callback run on a message-dispatcher thread. */
typedef void (*_korClient_messageDispatcher_userCallbackFunc_t)(
  korClient_opaqueTransactedSession_pt opaqueTransactedSession_p, void *user_p);

typedef struct _korClient_event {
  _korClient_queueEventOpcode_t opcode;
  union {
    struct {
      korClient_opaqueSession_pt session_p;
      struct _korClient_msg *msg_p;
    } sessionMsgDispatch;
    struct {
      korClient_opaqueFlow_pt flow_p;
      struct _korClient_msg *msg_p;
    } flowMsgDispatch;
    struct {
      struct _korClient_flowFsm *flow_p;
    } dispatcherFlowDestroy;
    struct {
      _korClient_messageDispatcher_userCallbackFunc_t callback_p;
      korClient_opaqueTransactedSession_pt transactedSession_p;
      void *user_p;
    } invokeUserCallback;
  } u;
} _korClient_event_t, *_korClient_event_pt;

/* One queued event; the link comes first so a record's address is its entry's address. */
typedef struct _korClient_queueEvent {
  _korClient_lifoEntry_t entry;
  _korClient_event_t event;
} _korClient_queueEvent_t, *_korClient_queueEvent_pt;

/* An enqueue plug-in: KORCLIENT_QUEUE_PLUGIN_OK queues the event, NO_ENQUEUE means the plug-in
 * has dealt with it. Runs under the queue's mutex. */
typedef enum _korClient_queuePlugIn_returnCode {
  KORCLIENT_QUEUE_PLUGIN_OK = 0,
  KORCLIENT_QUEUE_PLUGIN_NO_ENQUEUE = 1
} _korClient_queuePlugIn_returnCode_t;
typedef _korClient_queuePlugIn_returnCode_t (*_korClient_queue_plugInFunc_t)(_korClient_event_pt event_p, void *user_p);

/* Disposes of one event that a flush removed (its message, flow record, callback): the queue's
 * owner knows what the events it queues carry. Runs without the queue's mutex. */
typedef void (*_korClient_queue_flushFunc_t)(_korClient_event_pt event_p, void *user_p);

typedef struct _korClient_queue {
  struct _korClient_queue *next_p; /* for lists of queues kept by owners */
  _korClient_queueEvent_pt head_p; /* FIFO; tail_p is meaningful only while head_p is set */
  _korClient_queueEvent_pt tail_p;
  _korClient_mutex_t mutex;
  _korClient_condition_data_t cond; /* QUEUE_NOT_EMPTY, bound to mutex, time-outs at INFO */
  uint32_t queueNum;
  int32_t queueSize;
  _korClient_queue_plugInFunc_t plugIn_p;
  void *user_p; /* the plug-in's */
  _korClient_queue_flushFunc_t flushFunc_p;
  void *flushUser_p;
} _korClient_queue_t, *_korClient_queue_pt;

korClient_returnCode_t _korClient_queue_create(_korClient_queue_pt *queuePtr_p);
/* Queues a copy of the event (or hands it to the plug-in). An event that could not be queued
 * stays the caller's, message included. */
korClient_returnCode_t _korClient_queue_enqueue(_korClient_queue_pt queue_p, _korClient_event_pt event_p);
/* Copies out and removes the oldest event. timeout in ms: 0 does not wait (KORCLIENT_NOT_FOUND
 * on an empty queue), negative waits without limit; otherwise the wait's result. */
korClient_returnCode_t _korClient_queue_dequeue(_korClient_queue_pt queue_p, _korClient_event_pt event_p, int timeout);
korClient_returnCode_t _korClient_queue_peek(_korClient_queue_pt queue_p, _korClient_event_pt event_p);
/* Empties the queue. Each removed event goes to the flush handler when one is set; otherwise
 * the message of a message-dispatch event is freed, and a flow-destroy or user-callback event,
 * which nobody could then carry out, is reported at WARNING. */
korClient_returnCode_t _korClient_queue_flush(_korClient_queue_pt queue_p);
/* Flushes, fails every waiter (waiting until they have left), frees and clears *queuePtr_p. */
korClient_returnCode_t _korClient_queue_destroy(_korClient_queue_pt *queuePtr_p);
void _korClient_queue_failBlockedWaiters(_korClient_queue_pt queue_p);
korClient_returnCode_t _korClient_queue_setPlugIn(_korClient_queue_pt queue_p, _korClient_queue_plugInFunc_t plugIn_p,
                                                  void *user_p);
/* Installs _korClient_queue_stubEnqueuePlugIn: the queue accepts nothing more. */
korClient_returnCode_t _korClient_queue_stubPlugIn(_korClient_queue_pt queue_p);
_korClient_queuePlugIn_returnCode_t _korClient_queue_stubEnqueuePlugIn(_korClient_event_pt event_p, void *user_p);
/* Installs the handler that disposes of flushed events (NULL: the default above). */
korClient_returnCode_t _korClient_queue_setFlushHandler(_korClient_queue_pt queue_p,
                                                        _korClient_queue_flushFunc_t flushFunc_p, void *user_p);

/* The body of a message-dispatcher thread; its parameter is the dispatcher record. */
void *_korClient_messageDispatchingThread(void *dispatcher_p);

} /* extern "C" */

#endif /* _KORCLIENT_QUEUE_H */
