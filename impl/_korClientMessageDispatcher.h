/*
 * _korClientMessageDispatcher.h: message dispatchers: a named library thread with a blocking
 * event queue that runs deliveries to transacted flows, the destruction of transacted flows
 * and deferred user callbacks one after the other, so that they never overlap.
 *
 * The guaranteed-messaging modules grow this one (delivery to transacted flows, flow destroy);
 * keep the names here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_MESSAGE_DISPATCHER_H
#define _KORCLIENT_MESSAGE_DISPATCHER_H

#include "_korClientQueue.h"

#define _KORCLIENT_MESSAGE_DISPATCHER_NAME_SIZE 128

extern "C" {

typedef struct _korClient_messageDispatcher {
  _korClient_queue_pt queue_p;
  _korClient_threadInfo_t thread; /* threadName_p points at name */
  char name[_KORCLIENT_MESSAGE_DISPATCHER_NAME_SIZE];
} _korClient_messageDispatcher_t, *_korClient_messageDispatcher_pt;

/* Creates the dispatcher, its queue and its running thread. */
korClient_returnCode_t _korClient_messageDispatcher_create(_korClient_messageDispatcher_pt *dispatcherPtr_p,
                                                           const char *name_p);
/* Stops the thread after it has run every queued event, destroys the queue, frees the
 * dispatcher and clears the pointer (NULL, or a pointer to NULL: nothing). Always OK. */
korClient_returnCode_t _korClient_messageDispatcher_destroy(_korClient_messageDispatcher_pt *dispatcherPtr_p);
/* Dequeues and handles events (timeout in ms, -1 without limit) until the queue is empty after
 * a SHUTDOWN: OK after at least one event, KORCLIENT_NOT_FOUND when none arrived, or the
 * queue's failure. */
korClient_returnCode_t _korClient_messageDispatcher_processQueueEventsWait(_korClient_messageDispatcher_pt dispatcher_p,
                                                                           int timeoutMs);

} /* extern "C" */

#endif /* _KORCLIENT_MESSAGE_DISPATCHER_H */
