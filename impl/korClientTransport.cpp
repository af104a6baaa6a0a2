/*
 * korClientTransport.cpp: the transport chain of a connection: building and taking apart a
 * chain, the default control handler, the event bookkeeping that every layer with a layer below
 * shares, the pass-through layer and plain KWP framing.
 *
 * The chain has no lock: the session engine serialises every operation on a connection's chain.
 */
#include <stdlib.h>
#include <string.h>

#include "_korClientOS.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"

namespace {

// Masks what goes into the three event sets of a layer. A one-shot bit such as RESUMEREAD is
// handed on separately and never recorded.
constexpr korClient_fdEvent_t kWatch = _KORCLIENT_TRANSPORT_WATCH_EVENTS;

// Accepts a null record as well as a null name, so a "%s" in a log line gets a valid string.
// _korClient_channel_addTransport relies on this: it logs the old top before testing it for null.
const char *nameOf(const _korClient_transport_t *transport_p)
{
  return transport_p != nullptr && transport_p->name_p != nullptr ? transport_p->name_p : "";
}

/* The layer below, or NULL with INTERNAL_ERROR stored: a pass-through slot at the bottom of a
 * chain has nowhere to go. */
_korClient_transport_t *below(_korClient_transport_t *transport_p, const char *callerName_p)
{
  if (transport_p != nullptr && transport_p->nextTransport_p != nullptr) {
    return transport_p->nextTransport_p;
  }
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                              "%s: transport '%s' has no transport below it", callerName_p,
                                              nameOf(transport_p));
  return nullptr;
}

// Empties the layer's own wishes, those of the layer above and the record of what is registered
// below. Both open and close need this: a stale READ in belowEvents would make the next sync
// believe READ is registered, and a newly opened descriptor would never be watched for it.
void clearEventBookkeeping(_korClient_transport_t *transport_p)
{
  transport_p->ownEvents = 0;
  transport_p->aboveEvents = 0;
  transport_p->belowEvents = 0;
}

/* A zeroed layer record, or NULL with OUT_OF_MEMORY stored. */
_korClient_transport_t *newRecord(const char *callerName_p)
{
  // The zeroing matters: _korClient_channel_addTransport never sets the event sets, so a new layer
  // starts with nothing wanted and nothing registered because of calloc.
  _korClient_transport_t *t_p = (_korClient_transport_t *)calloc(1, sizeof(*t_p));
  if (t_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                "%s: could not allocate memory for new transport", callerName_p);
  }
  return t_p;
}

// Frees the records only. It calls no close function and leaves transData_p alone, so the chain
// must be closed first and the layer data stays with its owner. For A over B over C it walks from
// A three times and frees C, B, then A. A null chain does nothing.
void freeChain(_korClient_transport_t *transport_p)
{
  /* The lowest first: each record's link is cleared before the record goes. */
  while (transport_p != nullptr) {
    _korClient_transport_t *lowest_p = transport_p;
    // Stays null only when the top record is also the lowest, which is how the last round is
    // recognised.
    _korClient_transport_t *above_p = nullptr;
    while (lowest_p->nextTransport_p != nullptr) {
      above_p = lowest_p;
      lowest_p = lowest_p->nextTransport_p;
    }
    if (above_p == nullptr) {
      free(lowest_p);
      return;
    }
    above_p->nextTransport_p = nullptr;
    free(lowest_p);
  }
}

} // namespace

/* ==== building and taking apart a chain ==== */

extern "C" korClient_returnCode_t _korClient_channel_setTransport(_korClient_transport_t **transport_pp,
                                                                  const _korClient_transport_methods_t *methods_p,
                                                                  korClient_context_fdCallbackFunc_t fdCallback_p,
                                                                  void *callbackData_p, void *transData_p,
                                                                  const char *name_p,
                                                                  korClient_log_level_t transportFailLogLevel)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_channel_setTransport(transData_p='%p', name='%s'", transData_p,
                     name_p != nullptr ? name_p : "");
  // The old chain goes before the new record is allocated, so an allocation failure leaves the
  // caller's pointer NULL. _korClient_channel_addTransport tests for exactly that.
  if (*transport_pp != nullptr) {
    freeChain(*transport_pp);
    *transport_pp = nullptr;
  }
  _korClient_transport_t *t_p = newRecord("_korClient_channel_setTransport");
  if (t_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  t_p->nextTransport_p = nullptr;
  // Holds the address of whichever pointer leads to this record: the caller's head pointer for the
  // top layer, the upper record's nextTransport_p for the others. A drop can then unlink a layer
  // without asking where it sits, but the head pointer must stay at its address while the chain
  // lives.
  t_p->prevTransport_pp = transport_pp;
  // The method table is copied, so the caller's may go away afterwards. name_p below is kept as a
  // pointer and must outlive the record.
  t_p->methods = *methods_p;
  t_p->fdCallback_p = fdCallback_p;
  t_p->callbackData_p = callbackData_p;
  t_p->transData_p = transData_p;
  t_p->name_p = name_p;
  t_p->transportFailLogLevel = transportFailLogLevel;
  *transport_pp = t_p;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_channel_addTransport(_korClient_transport_t **transport_pp,
                                                                  const _korClient_transport_methods_t *methods_p,
                                                                  void *transData_p, const char *name_p)
{
  _korClient_transport_t *old_p = *transport_pp;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "_korClient_channel_addTransport(transport_p='%p:%s', transData_p='%p', name='%s'", (void *)old_p,
                     nameOf(old_p), transData_p, name_p != nullptr ? name_p : "");
  if (old_p == nullptr) {
    /* A set that failed left no bottom layer: a layer pushed onto nothing would have no one to
     * report to and nothing to talk to. */
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "_korClient_channel_addTransport: no transport to add '%s' to",
                                name_p != nullptr ? name_p : "");
  }
  _korClient_transport_t *new_p = newRecord("_korClient_channel_addTransport");
  if (new_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  new_p->nextTransport_p = old_p;
  new_p->prevTransport_pp = transport_pp;
  // The new layer takes over the old top's callback before the old top is redirected to it. In the
  // opposite order the new layer would copy its own callback and record, and its first event would
  // call itself without end.
  new_p->fdCallback_p = old_p->fdCallback_p;
  new_p->callbackData_p = old_p->callbackData_p;
  new_p->transportFailLogLevel = old_p->transportFailLogLevel;
  new_p->methods = *methods_p;
  new_p->transData_p = transData_p;
  new_p->name_p = name_p;
  // From here the old top reports to the new layer, with the new record as user pointer;
  // _korClient_passThrough_fdCallback casts it back to that type. The methods must already be
  // copied, since the callback is read from them.
  old_p->fdCallback_p = new_p->methods.fdCallback_p;
  old_p->callbackData_p = new_p;
  old_p->prevTransport_pp = &new_p->nextTransport_p;
  *transport_pp = new_p;
  return KORCLIENT_OK;
}

// Takes one layer out of the middle or top of a chain and joins its neighbours. It neither closes
// the layer nor frees transData_p, and being void it reports a refused drop only in the log.
extern "C" void _korClient_channel_dropTransport(_korClient_transport_t *transport_p)
{
  if (transport_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "_korClient_channel_dropTransport: NULL transport");
    return;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_channel_dropTransport(transport_p='%p', name='%s'",
                     (void *)transport_p, nameOf(transport_p));
  _korClient_transport_t *lower_p = transport_p->nextTransport_p;
  if (lower_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "_korClient_channel_dropTransport: cannot drop lowest level transport");
    return;
  }
  // The lower layer now reports straight to whoever the dropped layer reported to, and is reached
  // through the pointer that led to the dropped layer.
  lower_p->fdCallback_p = transport_p->fdCallback_p;
  lower_p->callbackData_p = transport_p->callbackData_p;
  lower_p->prevTransport_pp = transport_p->prevTransport_pp;
  /* What the dropped layer held for the layer above, the lower layer now holds for it; what it
   * held for itself is no longer wanted. */
  if (lower_p->nextTransport_p != nullptr) {
    // The bottom layer is left out because it has no layer below to sync with. Nothing is
    // registered or withdrawn here: if the dropped layer wanted WRITE for itself and READ for the
    // layer above, the lower one now holds READ, and its next sync withdraws the WRITE.
    lower_p->aboveEvents = transport_p->aboveEvents;
  }
  *transport_p->prevTransport_pp = lower_p;
  free(transport_p);
}

// Does not clear the caller's pointer, which dangles after this call unless the caller resets it.
// Null is accepted.
extern "C" void _korClient_channel_deleteTransport(_korClient_transport_t *transport_p)
{
  freeChain(transport_p);
}

// The end of the line for a command no layer recognised: it fails whatever the command and never
// looks at the data.
extern "C" korClient_returnCode_t _korClient_channel_defaultTransportControlHandler(_korClient_transport_t *transport_p,
                                                                                    korClient_uint64_t transportCommand,
                                                                                    void *transportCommandData_p)
{
  (void)transportCommandData_p;
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                              "socket '%s': Invalid Transport Control Commmand, %llx", nameOf(transport_p),
                              (unsigned long long)transportCommand);
}

/* ==== event bookkeeping ==== */

extern "C" korClient_returnCode_t _korClient_transport_syncEvents(struct _korClient_session *session_p,
                                                                  _korClient_transport_t *transport_p,
                                                                  korClient_fdEvent_t resume)
{
  // Brings the registration below into line with what this layer and the one above want together.
  // With own WRITE, above READ and below WRITE, add is READ and drop is empty; once own is
  // cleared, add is empty and drop is WRITE.
  _korClient_transport_t *lower_p = below(transport_p, "_korClient_transport_syncEvents");
  if (lower_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  korClient_fdEvent_t want = (transport_p->ownEvents | transport_p->aboveEvents) & kWatch;
  korClient_fdEvent_t add = want & ~transport_p->belowEvents;
  korClient_fdEvent_t drop = transport_p->belowEvents & ~want;
  // A resume has to go down even when READ is already registered, a case where the plain
  // difference would be empty. It is ignored when nobody wants READ, so it cannot switch reading
  // on by itself.
  if ((resume & KORCLIENT_FD_EVENT_RESUMEREAD) != 0 && (want & KORCLIENT_FD_EVENT_READ) != 0) {
    add |= KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_RESUMEREAD;
  }
  korClient_returnCode_t rc = KORCLIENT_OK;
  if (add != 0) {
    // Additions go before removals, and a failed addition leaves the removals undone. belowEvents
    // changes only after the call succeeded, so the next sync computes the same difference and
    // tries again.
    rc = lower_p->methods.registerFunction_p(session_p, lower_p, add);
    if (rc != KORCLIENT_OK) {
      return rc;
    }
    transport_p->belowEvents |= add & kWatch;
  }
  if (drop != 0) {
    rc = lower_p->methods.unregisterFunction_p(session_p, lower_p, drop);
    if (rc != KORCLIENT_OK) {
      return rc;
    }
    transport_p->belowEvents &= ~drop;
  }
  return KORCLIENT_OK;
}

/* ==== the pass-through layer ==== */

extern "C" korClient_returnCode_t _korClient_passThrough_open(struct _korClient_session *session_p,
                                                              _korClient_transport_t *transport_p,
                                                              _korClient_sockAddr_t *connectAddr_p)
{
  _korClient_transport_t *lower_p = below(transport_p, "_korClient_passThrough_open");
  if (lower_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  // Done before the lower open, so a failed open leaves all three sets empty.
  clearEventBookkeeping(transport_p);
  korClient_returnCode_t rc = lower_p->methods.openFunction_p(session_p, lower_p, connectAddr_p);
  if (rc == KORCLIENT_OK) {
    /* The connect-time WRITE is registered below and goes to the layer above. */
    transport_p->belowEvents = KORCLIENT_FD_EVENT_WRITE;
    // Both sets must name WRITE. With belowEvents alone, the next sync would find it unwanted and
    // withdraw it before the connect completes; with aboveEvents alone, it would be registered a
    // second time.
    transport_p->aboveEvents = KORCLIENT_FD_EVENT_WRITE;
  }
  return rc;
}

extern "C" korClient_returnCode_t _korClient_passThrough_flush(_korClient_transport_t *transport_p)
{
  _korClient_transport_t *lower_p = below(transport_p, "_korClient_passThrough_flush");
  return lower_p != nullptr ? lower_p->methods.flushFunction_p(lower_p) : KORCLIENT_FAIL;
}

extern "C" korClient_returnCode_t _korClient_passThrough_close(_korClient_transport_t *transport_p)
{
  _korClient_transport_t *lower_p = below(transport_p, "_korClient_passThrough_close");
  if (lower_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  // Forgets the registrations without sending an unregister down; withdrawing them is left to the
  // close of the layers below.
  clearEventBookkeeping(transport_p);
  return lower_p->methods.closeFunction_p(lower_p);
}

extern "C" _KORCLIENT_LAYER_WRITE(_korClient_passThrough_writeVector)
{
  _korClient_transport_t *lower_p = below(transport_p, "_korClient_passThrough_writeVector");
  return lower_p != nullptr ? lower_p->methods.writeFunction_p(lower_p, ioVector, vectorCount, bytesToWrite_p)
                            : KORCLIENT_FAIL;
}

extern "C" _KORCLIENT_LAYER_READ(_korClient_passThrough_read)
{
  _korClient_transport_t *lower_p = below(transport_p, "_korClient_passThrough_read");
  return lower_p != nullptr ? lower_p->methods.readFunction_p(lower_p, buf_p, bytesRead_p) : KORCLIENT_FAIL;
}

extern "C" korClient_returnCode_t _korClient_passThrough_registerForFdEvents(struct _korClient_session *session_p,
                                                                             _korClient_transport_t *transport_p,
                                                                             korClient_fdEvent_t events)
{
  // Requests accumulate, so asking for READ after WRITE keeps both until each is unregistered.
  transport_p->aboveEvents |= events & kWatch;
  return _korClient_transport_syncEvents(session_p, transport_p, events & KORCLIENT_FD_EVENT_RESUMEREAD);
}

extern "C" korClient_returnCode_t _korClient_passThrough_unregisterForFdEvents(struct _korClient_session *session_p,
                                                                               _korClient_transport_t *transport_p,
                                                                               korClient_fdEvent_t events)
{
  // Removes only the upper layer's wish. An event this layer also holds in ownEvents stays in the
  // wanted set and therefore stays registered.
  transport_p->aboveEvents &= ~events;
  return _korClient_transport_syncEvents(session_p, transport_p, 0);
}

extern "C" korClient_returnCode_t _korClient_passThrough_control(_korClient_transport_t *transport_p,
                                                                 korClient_uint64_t command, void *commandData_p)
{
  // Does not go through below(): with no layer underneath, the command is answered as an invalid
  // one instead of as a broken chain.
  _korClient_transport_t *lower_p = transport_p->nextTransport_p;
  if (lower_p == nullptr) {
    return _korClient_channel_defaultTransportControlHandler(transport_p, command, commandData_p);
  }
  return lower_p->methods.tCntlFunction_p(lower_p, command, commandData_p);
}

extern "C" void _korClient_passThrough_fdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd,
                                                  korClient_fdEvent_t events, void *user_p)
{
  _korClient_transport_t *transport_p = (_korClient_transport_t *)user_p;
  // Passes the events up unfiltered, replacing the user pointer with the one the upper layer
  // expects. Each layer repeats this until the callback given to _korClient_channel_setTransport
  // runs.
  transport_p->fdCallback_p(opaqueContext_p, fd, events, transport_p->callbackData_p);
}

// The entries are positional and must keep the order of the struct. The last one is what
// _korClient_channel_addTransport installs as the callback of the layer below.
extern "C" const _korClient_transport_methods_t _korClient_dummyTransportFunctions = {
  _korClient_passThrough_open,
  _korClient_passThrough_flush,
  _korClient_passThrough_close,
  _korClient_passThrough_writeVector,
  _korClient_passThrough_read,
  _korClient_passThrough_registerForFdEvents,
  _korClient_passThrough_unregisterForFdEvents,
  _korClient_passThrough_control,
  _korClient_passThrough_fdCallback,
};

/* ==== plain KWP framing ==== */

namespace {

// Framing always enters the chain at its top, so every added layer sees the data. A connection
// without a chain gives a stored communication error instead of a null call.
_korClient_transport_t *topOf(struct _korClient_connectionData *conData_p, const char *callerName_p)
{
  if (conData_p->transport_p != nullptr) {
    return conData_p->transport_p;
  }
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                                              "%s: connection '%s' has no transport", callerName_p,
                                              conData_p->name_p != nullptr ? conData_p->name_p : "");
  return nullptr;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_plainKwp_send(struct _korClient_connectionData *conData_p,
                                                           _korClient_ioVector_pt ioVector,
                                                           korClient_uint32_t vectorCount,
                                                           korClient_uint32_t *bytesToWrite_p)
{
  _korClient_transport_t *top_p = topOf(conData_p, "_korClient_plainKwp_send");
  return top_p != nullptr ? top_p->methods.writeFunction_p(top_p, ioVector, vectorCount, bytesToWrite_p)
                          : KORCLIENT_FAIL;
}

extern "C" korClient_returnCode_t _korClient_plainKwp_read(struct _korClient_connectionData *conData_p,
                                                           korClient_uint8_t *buf_p, korClient_uint32_t *bytesRead_p,
                                                           bool readFromTransport)
{
  // A caller that asks only for data already held gets success with zero bytes, and the transport
  // is not touched.
  if (!readFromTransport) {
    *bytesRead_p = 0; /* plain KWP holds nothing of its own */
    return KORCLIENT_OK;
  }
  _korClient_transport_t *top_p = topOf(conData_p, "_korClient_plainKwp_read");
  if (top_p == nullptr) {
    *bytesRead_p = 0;
    return KORCLIENT_FAIL;
  }
  return top_p->methods.readFunction_p(top_p, buf_p, bytesRead_p);
}

// Agrees with _korClient_plainKwp_hasPendingTx: this framing buffers no output, so there is never
// anything to push out and nothing that can fail.
extern "C" korClient_returnCode_t _korClient_plainKwp_flushPending(struct _korClient_connectionData *conData_p)
{
  (void)conData_p;
  return KORCLIENT_OK;
}

extern "C" bool _korClient_plainKwp_hasPendingTx(struct _korClient_connectionData *conData_p)
{
  (void)conData_p;
  return false;
}

extern "C" const _korClient_connFraming_methods_t _korClient_plainKwpFraming = {
  "KWP",
  _korClient_plainKwp_send,
  _korClient_plainKwp_read,
  _korClient_plainKwp_flushPending,
  _korClient_plainKwp_hasPendingTx,
};
