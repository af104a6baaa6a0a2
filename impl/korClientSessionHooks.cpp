/*
 * korClientSessionHooks.cpp: the fault-injection hooks that test programs drive: force a
 * session's connection to fail, force a keep-alive failure, count a session's live
 * connections, drop sends of a message or transacted-session requests and responses, force the
 * guaranteed-control version. The process-wide table holds them from load on (no first call
 * races to fill it); every hook fails on a stale handle.
 */
#include <stdint.h>

#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientSession.h"
#include "_korClientTransactedSession.h"

extern "C" {

// The initialisers are positional and must follow the field order of the structure. Neighbours
// such as the open-request and open-response hooks share a signature, so swapping them would
// compile and silently drop the wrong messages. The table is not const: the entry points below
// that call through it read their slot at each call, so a replaced slot takes effect at once.
_korClient_backdoorEntries_t _korClient_entries = {
  __korClient_session_forceFailure,
  __korClient_session_forceKAFailure,
  __korClient_session_getTransportCount,
  __korClient_msg_setDropThisMessage,
  __korClient_transactedSession_setOpenRequestsToDrop,
  __korClient_transactedSession_setOpenResponsesToDrop,
  __korClient_transactedSession_setCommitRequestsToDrop,
  __korClient_transactedSession_setCommitResponsesToDrop,
  __korClient_transactedSession_setRollbackRequestsToDrop,
  __korClient_transactedSession_setRollbackResponsesToDrop,
  __korClient_transactedSession_setFlowRequestsToDrop,
  __korClient_transactedSession_setFlowResponsesToDrop,
  __korClient_session_setAdCtrlVersion,
};

} /* extern "C" */

namespace {

/* The session the hook is given, or NULL with the hook's failure logged (application category)
 * and stored. */
_korClient_session_pt hookSession(korClient_opaqueSession_pt opaqueSession_p, const char *hook_p)
{
  // Each session hook here goes through this lookup before touching the session, so an unusable
  // handle ends in a logged failure, not in a bad pointer access.
  _korClient_session_pt session_p = _korClient_handle_resolve<_korClient_session_t>(opaqueSession_p);
  if (session_p == nullptr) {
    // The text is built once because both the log and the stored error use it. snprintf cuts it at
    // 159 characters plus the terminator if a hook name is very long.
    char text_a[160];
    snprintf(text_a, sizeof(text_a), "Bad session pointer '%p' in %s", (void *)opaqueSession_p, hook_p);
    _KORCLIENT_LOG(KORCLIENT_LOG_CATEGORY_APP, KORCLIENT_LOG_WARNING, "%s", text_a);
    _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, text_a);
    return nullptr;
  }
  _KORCLIENT_LOG(KORCLIENT_LOG_CATEGORY_APP, KORCLIENT_LOG_INFO, "%s called for session '%s'", hook_p,
                 session_p->debugName_a);
  return session_p;
}

korClient_returnCode_t forceFail(_korClient_connectionData_pt c_p, korClient_bool_t closeSocket)
{
  _korClient_transport_pt top_p = c_p->transport_p;
  // A connection that was never set up has no transport, and some transports may offer no control
  // method; both give KORCLIENT_NOT_READY, which the hook passes on to the test.
  if (top_p == nullptr || top_p->methods.tCntlFunction_p == nullptr) return KORCLIENT_NOT_READY;
  // The flag travels as the pointer's value, not as an address, so the receiver must not
  // dereference it. It is first normalised: a closeSocket of 5 arrives as 1, and 0 stays 0.
  return top_p->methods.tCntlFunction_p(top_p, _KORCLIENT_SOCKET_CMD_FORCE_FAILURE,
                                        (void *)(uintptr_t)(closeSocket != 0 ? 1 : 0));
}

} // namespace

extern "C" {

int _korClient_getTestHooks(_korClient_backdoorEntries_t *entries_p, size_t size)
{
  // The size acts as a layout check: a caller built with a structure that has more or fewer hooks
  // gets -1 and its memory is left untouched, where filling it could write past its end.
  if (entries_p == nullptr || size != sizeof(_korClient_backdoorEntries_t)) return -1;
  // The fields are set from the functions themselves, not copied from _korClient_entries, so a
  // slot replaced in the table does not show up here. A new hook has to be added in both places.
  entries_p->session_forceFailure = __korClient_session_forceFailure;
  entries_p->session_forceKAFailure = __korClient_session_forceKAFailure;
  entries_p->session_getTransportCount = __korClient_session_getTransportCount;
  entries_p->msg_setDropThisMessage = __korClient_msg_setDropThisMessage;
  entries_p->transactedSession_setOpenRequestsToDrop = __korClient_transactedSession_setOpenRequestsToDrop;
  entries_p->transactedSession_setOpenResponsesToDrop = __korClient_transactedSession_setOpenResponsesToDrop;
  entries_p->transactedSession_setCommitRequestsToDrop = __korClient_transactedSession_setCommitRequestsToDrop;
  entries_p->transactedSession_setCommitResponsesToDrop = __korClient_transactedSession_setCommitResponsesToDrop;
  entries_p->transactedSession_setRollbackRequestsToDrop = __korClient_transactedSession_setRollbackRequestsToDrop;
  entries_p->transactedSession_setRollbackResponsesToDrop = __korClient_transactedSession_setRollbackResponsesToDrop;
  entries_p->transactedSession_setFlowRequestsToDrop = __korClient_transactedSession_setFlowRequestsToDrop;
  entries_p->transactedSession_setFlowResponsesToDrop = __korClient_transactedSession_setFlowResponsesToDrop;
  entries_p->session_setAdCtrlVersion = __korClient_session_setAdCtrlVersion;
  return 0;
}

korClient_returnCode_t __korClient_session_forceFailure(korClient_opaqueSession_pt opaqueSession_p,
                                                        korClient_bool_t closeSocket)
{
  _korClient_session_pt session_p = hookSession(opaqueSession_p, "_korClient_session_forceFailure");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  korClient_returnCode_t rc = forceFail(&session_p->pubData, closeSocket);
  // curHost is copied and checked against both bounds before it indexes connectAddr_a, so the hook
  // also works while no host is selected.
  int h = session_p->curHost;
  // subData is forced only if pubData was forced successfully and the current host uses HTTP
  // without binary WebSocket, where a second connection carries the receive side. For a host with
  // httpOn false, only pubData fails. When both are forced, the result is that of subData.
  if (rc == KORCLIENT_OK && h >= 0 && h < _KORCLIENT_MAX_HOSTS && session_p->connectProps.connectAddr_a[h].httpOn &&
      session_p->shared_p->sessionProps.transportProtocolInUse != _KORCLIENT_WEB_TRANSPORT_PROTOCOL_WS_BINARY) {
    rc = forceFail(&session_p->subData, closeSocket);
  }
  return rc;
}

korClient_returnCode_t __korClient_session_forceKAFailure(korClient_opaqueSession_pt opaqueSession_p)
{
  _korClient_session_pt session_p = hookSession(opaqueSession_p, "_korClient_session_forceKAFailure");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  // One more than the limit puts the count past it, so the next check has to find the limit
  // exceeded: with a keepAliveLimit of 3, both counts become 4.
  int limit = session_p->shared_p->sessionProps.keepAliveLimit + 1;
  session_p->pubData.keepAliveCount = limit;
  session_p->subData.keepAliveCount = limit;
  const uint8_t *msg_p = nullptr;
  uint32_t len = 0;
  // The real keep-alive message is fetched and sent on pubData, so the failure is found by the
  // normal counting code straight away, without waiting for a timer. subData only has its count
  // raised; no check is made for it here.
  _korClient_returnKeepAliveMsg(&msg_p, &len, session_p);
  (void)_korClient_sendKeepAliveAndCheckCount(&session_p->pubData, msg_p, len);
  // The result of the send is discarded, so OK tells the test that the failure was provoked, not
  // how the session reacted to it.
  return KORCLIENT_OK;
}

// Counts the connections whose state is anything but IDLE, so one that is still connecting or has
// FAILED counts too. The result is 0, 1 or 2: with pubData ESTABLISHED and subData IDLE it is 1.
korClient_returnCode_t __korClient_session_getTransportCount(korClient_opaqueSession_pt opaqueSession_p,
                                                             korClient_uint32_t *count_p)
{
  // The count is zeroed before the handle is resolved, so a caller with a stale handle reads 0 and
  // not whatever its variable held.
  if (count_p != nullptr) *count_p = 0;
  _korClient_session_pt session_p = hookSession(opaqueSession_p, "_korClient_session_getTransportCount");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  // The null test comes after the session lookup, so a call with both a stale handle and a null
  // count pointer reports the bad session.
  if (count_p == nullptr) {
    return _KORCLIENT_FAIL_NULL_IN("_korClient_session_getTransportCount", "Null count pointer");
  }
  *count_p = (session_p->pubData.state != _KORCLIENT_CHANNEL_STATE_IDLE ? 1u : 0u) +
             (session_p->subData.state != _KORCLIENT_CHANNEL_STATE_IDLE ? 1u : 0u);
  return KORCLIENT_OK;
}

korClient_returnCode_t __korClient_session_setAdCtrlVersion(korClient_opaqueSession_pt opaqueSession_p, uint8_t version)
{
  _korClient_session_pt session_p = hookSession(opaqueSession_p, "__korClient_session_setAdCtrlVersion");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  // The value is stored without a range check and nothing is sent, so it affects only code that
  // reads the property afterwards; a handshake already completed is not repeated here.
  session_p->connectProps.adCtrlVersion = version;
  return KORCLIENT_OK;
}

/* ---- the exported entry points ---- */

korClient_returnCode_t _korClient_session_forceFailure(korClient_opaqueSession_pt opaqueSession_p,
                                                       korClient_bool_t closeSocket)
{
  // This calls the hook directly and not through its table slot, so replacing session_forceFailure
  // in the table leaves this entry point unchanged, while the Java native below follows the slot.
  return __korClient_session_forceFailure(opaqueSession_p, closeSocket);
}

korClient_returnCode_t _korClient_session_forceKAFailure(korClient_opaqueSession_pt opaqueSession_p)
{
  return _korClient_entries.session_forceKAFailure(opaqueSession_p);
}

korClient_returnCode_t _korClient_session_getTransportCount(korClient_opaqueSession_pt opaqueSession_p,
                                                            korClient_uint32_t *count_p)
{
  return _korClient_entries.session_getTransportCount(opaqueSession_p, count_p);
}

korClient_returnCode_t _korClient_session_setAdCtrlVersion(korClient_opaqueSession_pt opaqueSession_p, uint8_t version)
{
  return _korClient_entries.session_setAdCtrlVersion(opaqueSession_p, version);
}

korClient_returnCode_t _korClient_msg_setDropThisMessage(korClient_opaqueMsg_pt opaqueMsg_p, int32_t dropCount)
{
  return _korClient_entries.msg_setDropThisMessage(opaqueMsg_p, dropCount);
}

/* The transacted-session drop hooks, each through its slot of the table. */
#define _KORCLIENT_TS_DROP_HOOK(name)                                                                                  \
  korClient_returnCode_t _korClient_transactedSession_##name(korClient_opaqueTransactedSession_pt ts_p,                \
                                                             korClient_uint32_t num)                                   \
  {                                                                                                                    \
    return _korClient_entries.transactedSession_##name(ts_p, num);                                                     \
  }
/* ... and those of commits and rollbacks, which also say whether a drop fails the session. */
#define _KORCLIENT_TS_DROP_HOOK_RECONNECT(name)                                                                        \
  korClient_returnCode_t _korClient_transactedSession_##name(korClient_opaqueTransactedSession_pt ts_p,                \
                                                             korClient_uint32_t num, korClient_bool_t thenReconnect)   \
  {                                                                                                                    \
    return _korClient_entries.transactedSession_##name(ts_p, num, thenReconnect);                                      \
  }

// The argument is pasted into both the function name and the slot name: this line defines
// _korClient_transactedSession_setOpenRequestsToDrop, which calls the slot
// transactedSession_setOpenRequestsToDrop. The names must therefore match the structure's fields.
// Commit and rollback slots take a third argument, so using the shorter macro for them would not
// compile.
_KORCLIENT_TS_DROP_HOOK(setOpenRequestsToDrop)
_KORCLIENT_TS_DROP_HOOK(setOpenResponsesToDrop)
_KORCLIENT_TS_DROP_HOOK_RECONNECT(setCommitRequestsToDrop)
_KORCLIENT_TS_DROP_HOOK_RECONNECT(setCommitResponsesToDrop)
_KORCLIENT_TS_DROP_HOOK_RECONNECT(setRollbackRequestsToDrop)
_KORCLIENT_TS_DROP_HOOK_RECONNECT(setRollbackResponsesToDrop)
_KORCLIENT_TS_DROP_HOOK(setFlowRequestsToDrop)
_KORCLIENT_TS_DROP_HOOK(setFlowResponsesToDrop)

#undef _KORCLIENT_TS_DROP_HOOK
#undef _KORCLIENT_TS_DROP_HOOK_RECONNECT

/* The Java test native: the session handle in the low 32 bits of a Java long, a Java boolean;
 * the JNI types by their widths (jint, jlong, jboolean), so no JNI header is needed here. */
int32_t Java_com_korvanelabs_korclientj_core_testsuite_util_JNIPrivate__1korClient_1session_1forceFailure(
  void *env_p, void *object_p, int64_t sessionPointer, uint8_t closeSocket)
{
  (void)env_p;
  (void)object_p;
  // The cast to uint32_t drops the upper half of the long, so a handle sign-extended on the Java
  // side still resolves: 0xFFFFFFFF80000001 becomes 0x80000001. The _1 sequences in the function's
  // name are JNI's escape for an underscore; the JVM finds the function by that exact name.
  korClient_opaqueSession_pt opaque_p = (korClient_opaqueSession_pt)(uintptr_t)(uint32_t)sessionPointer;
  return (int32_t)_korClient_entries.session_forceFailure(opaque_p, closeSocket);
}

} /* extern "C" */
