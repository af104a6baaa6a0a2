/*
 * _korClientFailure.h: reporting a failure and resolving a handle, written once.
 *
 * Failures. Every failure of the library logs its text and stores its sub-code and text as the
 * calling thread's last error in one step (_korClient_logAndStoreSubCodeAndErrorString_impl).
 * Most texts end by naming the function that failed: "Null queue reference in
 * _korClient_queue_flush". The macros below write that ending for the caller and evaluate to
 * KORCLIENT_FAIL, so a check is one line:
 *
 *   if (count > kMax) return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
 *                                            "Count %u above %u", count, kMax);
 *   if (queue_p == nullptr) return _KORCLIENT_FAIL_NULL("Null queue reference");
 *
 *   _KORCLIENT_FAIL(subCode, level, format, ...)          text, then " in " and the calling function's name
 *   _KORCLIENT_FAIL_IN(where_p, subCode, level, format, ...) the same, naming where_p instead (an
 *                                                         implementation function whose text names
 *                                                         the public call, a caller's name passed in)
 *   _KORCLIENT_FAIL_TEXT(subCode, level, format, ...)     the text as it is, for texts that name no
 *                                                         function or name it elsewhere
 *   _KORCLIENT_FAIL_NULL(format, ...), _KORCLIENT_FAIL_NULL_IN(where_p, format, ...)
 *                                                         a missing argument: PARAM_NULL_PTR at WARNING
 *   _KORCLIENT_FAIL_SYSTEM(errorCode, format), _KORCLIENT_FAIL_SOCKET(errorCode, format)
 *                                                         a failed system or socket call, its system
 *                                                         text in the format's one "%s"
 *
 * Before start-up has completed a call only logs, at WARNING, and stores nothing:
 *
 *   if (!_korClient_isInitDone()) return _KORCLIENT_NOT_INITIALIZED();   // or _IN(where_p)
 *
 * The format must be a string literal (it is checked against its arguments like printf's). The
 * log line carries the caller's file and line. The calling function's name is __func__: inside a
 * lambda that is "operator()", so name the function with _KORCLIENT_FAIL_IN there.
 *
 * Handles. A handle resolves to its record only while it is current and names the expected kind
 * of object (_korClient_safePtr_resolve). _korClient_handleKind<T> ties each record type to its
 * object type and to the noun of its failure text, so the two can never disagree:
 *
 *   _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
 *   if (session_p == nullptr) return KORCLIENT_FAIL;   // "Bad session pointer '0x...' in <function>" stored
 *
 *   _KORCLIENT_RESOLVE(T, opaque_p)                    fails with "Bad <noun> pointer '%p' in <calling function>"
 *   _KORCLIENT_RESOLVE_IN(T, opaque_p, where_p)        the same, naming where_p
 *   _KORCLIENT_RESOLVE_AS(T, opaque_p, what_p, where_p) with another noun too ("cont_p", "subcontainer")
 *   _korClient_handle_resolve<T>(opaque_p)             NULL without a failure (a command whose handle went
 *                                                      stale is a quiet no-op)
 *
 * A stale or wrongly typed handle fails with KORCLIENT_SUBCODE_PARAM_NULL_PTR at WARNING and
 * gives NULL; the caller returns KORCLIENT_FAIL (or its own answer, such as 0 for a bool
 * accessor). The nouns are "context", "session", "Flow", "msg_p" (the message texts read
 * "Bad msg_p pointer '%p' in " and the function's name), "container", "cache session" and
 * "transacted session".
 *
 * Internal header (C++ only); included by _korClientOS.h.
 */
#ifndef _KORCLIENT_FAILURE_H
#define _KORCLIENT_FAILURE_H

#include "_korClientOS.h"

/* ==== failures ==== */

/* The value of a failure macro: a call, so that a macro used as a statement is no unused value. */
static inline korClient_returnCode_t _korClient_failResult(void)
{
  return KORCLIENT_FAIL;
}

/* A name put into a failure text (a function, a noun); never NULL. */
static inline const char *_korClient_failWhere(const char *where_p)
{
  return where_p != nullptr ? where_p : "";
}

#define _KORCLIENT_FAIL_TEXT(subCode, level, format_p, ...)                                                            \
  (_korClient_logAndStoreSubCodeAndErrorString_impl((subCode), (level), __FILE__, __LINE__,                            \
                                                    format_p __VA_OPT__(, ) __VA_ARGS__),                              \
   _korClient_failResult())

#define _KORCLIENT_FAIL_IN(where_p, subCode, level, format_p, ...)                                                     \
  (_korClient_logAndStoreSubCodeAndErrorString_impl((subCode), (level), __FILE__, __LINE__, format_p " in %s",         \
                                                    __VA_ARGS__ __VA_OPT__(, ) _korClient_failWhere(where_p)),         \
   _korClient_failResult())

#define _KORCLIENT_FAIL(subCode, level, format_p, ...)                                                                 \
  _KORCLIENT_FAIL_IN(__func__, subCode, level, format_p __VA_OPT__(, ) __VA_ARGS__)

/* A failed system or socket call: format_p holds exactly one "%s", which receives the system
 * text of errorCode ("%s (%d)"), stored as OS_ERROR at ERROR (_korClient_logAndStoreSystemError). */
#define _KORCLIENT_FAIL_SYSTEM(errorCode, format_p)                                                                    \
  (_korClient_logAndStoreSystemError_impl((errorCode), __FILE__, __LINE__, (format_p)), _korClient_failResult())
#define _KORCLIENT_FAIL_SOCKET(errorCode, format_p)                                                                    \
  (_korClient_logAndStoreSocketError_impl((errorCode), __FILE__, __LINE__, (format_p)), _korClient_failResult())

/* The commonest failure: an argument that is NULL (or otherwise missing), PARAM_NULL_PTR at
 * WARNING: "Null queue reference in _korClient_queue_flush". */
#define _KORCLIENT_FAIL_NULL(format_p, ...)                                                                            \
  _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, format_p __VA_OPT__(, ) __VA_ARGS__)
#define _KORCLIENT_FAIL_NULL_IN(where_p, format_p, ...)                                                                \
  _KORCLIENT_FAIL_IN(where_p, KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,                                 \
                     format_p __VA_OPT__(, ) __VA_ARGS__)

/* A call made before library start-up has completed: logs at WARNING that korClient_initialize
 * was not called before the function, stores no last error and gives KORCLIENT_FAIL. */
static inline korClient_returnCode_t _korClient_notInitialized(const char *where_p, const char *file_p, int line)
{
  if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_WARNING)) {
    _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_WARNING, file_p, line,
                                 "korClient_initialize not called before %s", _korClient_failWhere(where_p));
  }
  return KORCLIENT_FAIL;
}
#define _KORCLIENT_NOT_INITIALIZED_IN(where_p) _korClient_notInitialized((where_p), __FILE__, __LINE__)
#define _KORCLIENT_NOT_INITIALIZED() _KORCLIENT_NOT_INITIALIZED_IN(__func__)

/* ==== handles ==== */

/* The object type of T's handles and the noun of their failure text; defined for the records
 * that handles name, and for no other type. */
template <typename T>
struct _korClient_handleKind;

#define _KORCLIENT_HANDLE_KIND(tag, ptrType, noun)                                                                     \
  struct tag;                                                                                                          \
  template <>                                                                                                          \
  struct _korClient_handleKind<struct tag> {                                                                           \
    static constexpr _korClient_ptrType_t kType = (ptrType);                                                           \
    static constexpr const char *kNoun_p = (noun);                                                                     \
  }

_KORCLIENT_HANDLE_KIND(_korClient_context, _CONTEXT_PTR_TYPE, "context");
_KORCLIENT_HANDLE_KIND(_korClient_session, _SESSION_PTR_TYPE, "session");
_KORCLIENT_HANDLE_KIND(_korClient_flowFsm, _FLOW_PTR_TYPE, "Flow");
_KORCLIENT_HANDLE_KIND(_korClient_msg, _MSG_PTR_TYPE, "msg_p");
_KORCLIENT_HANDLE_KIND(_korClient_container, _CONTAINER_PTR_TYPE, "container");
_KORCLIENT_HANDLE_KIND(_korClient_cacheSession, _CACHE_PTR_TYPE, "cache session");
_KORCLIENT_HANDLE_KIND(_korClient_transactedSession, _TRANSACTION_PTR_TYPE, "transacted session");

/* The record behind a handle of T's kind, or NULL (nothing stored) when the handle is stale or
 * names another kind of object. */
template <typename T>
static inline T *_korClient_handle_resolve(const void *opaque_p)
{
  return (T *)_korClient_safePtr_resolve(opaque_p, _korClient_handleKind<T>::kType);
}

/* The same, storing "Bad <what_p> pointer '<handle>' in <where_p>" (PARAM_NULL_PTR, WARNING)
 * when it gives NULL. Use the macros, which fill in file, line and the defaults. */
template <typename T>
static inline T *_korClient_handle_resolveOrFail(const void *opaque_p, const char *what_p, const char *where_p,
                                                 const char *file_p, int line)
{
  T *obj_p = _korClient_handle_resolve<T>(opaque_p);
  if (__builtin_expect(obj_p == nullptr, 0)) {
    _korClient_logAndStoreSubCodeAndErrorString_impl(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, file_p,
                                                     line, "Bad %s pointer '%p' in %s", _korClient_failWhere(what_p),
                                                     opaque_p, _korClient_failWhere(where_p));
  }
  return obj_p;
}

#define _KORCLIENT_RESOLVE_AS(T, opaque_p, what_p, where_p)                                                            \
  (_korClient_handle_resolveOrFail<T>((opaque_p), (what_p), (where_p), __FILE__, __LINE__))
#define _KORCLIENT_RESOLVE_IN(T, opaque_p, where_p)                                                                    \
  _KORCLIENT_RESOLVE_AS(T, opaque_p, _korClient_handleKind<T>::kNoun_p, where_p)
#define _KORCLIENT_RESOLVE(T, opaque_p) _KORCLIENT_RESOLVE_IN(T, opaque_p, __func__)

#endif /* _KORCLIENT_FAILURE_H */
