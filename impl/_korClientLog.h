/*
 * _korClientLog.h: keeping back the log lines of a thread while it holds a library lock.
 *
 * The application's log callback may call the library: start it up, clean it up, create and
 * destroy contexts, post commands. So it must never run on a thread that holds a lock those
 * calls take, or it would wait for that thread, which is itself. A thread therefore marks the
 * stretch in which it holds such a lock (the start-up lock, the global lock, a context's lock,
 * a context's timer lock): the lines it logs meanwhile are kept, in order, and handed to the
 * sink when its last such stretch ends, after the lock is released. Stretches nest.
 *
 * Take those locks through the macros below, which take the mutex and keep the lines back in
 * one step (and give both back in the right order): _KORCLIENT_MUTEX_GUARD_HOLDLOG for a
 * scope, _KORCLIENT_MUTEX_LOCK_HOLDLOG / _KORCLIENT_MUTEX_UNLOCK_HOLDLOG in pairs. A module
 * whose own lock is taken around code that logs and may be taken by a library call uses them
 * for that lock too. The log's own mutex is never taken this way.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_LOG_H
#define _KORCLIENT_LOG_H

#include "_korClientOS.h"

extern "C" {

/* Begins a stretch in which the calling thread's log lines are kept back. */
void _korClient_log_holdLines(void);
/* Ends it; when it was the outermost, hands the kept lines to the sink. */
void _korClient_log_releaseLines(void);

} /* extern "C" */

static inline void _korClient_mutexLockHoldLog(_korClient_mutex_pt m_p, const char *file_p, int line)
{
  _korClient_log_holdLines();
  _korClient_mutexLockDbg(m_p, file_p, line);
}

static inline void _korClient_mutexUnlockHoldLog(_korClient_mutex_pt m_p, const char *file_p, int line)
{
  _korClient_mutexUnlockDbg(m_p, file_p, line);
  _korClient_log_releaseLines();
}

#define _KORCLIENT_MUTEX_LOCK_HOLDLOG(m_p) _korClient_mutexLockHoldLog((m_p), __FILE__, __LINE__)
#define _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(m_p) _korClient_mutexUnlockHoldLog((m_p), __FILE__, __LINE__)

/* Scoped: the thread's lines are kept back for the life of the hold. */
struct _korClient_logHold {
  _korClient_logHold() { _korClient_log_holdLines(); }
  ~_korClient_logHold() { _korClient_log_releaseLines(); }
  _korClient_logHold(const _korClient_logHold &) = delete;
  _korClient_logHold &operator=(const _korClient_logHold &) = delete;
};

/* Scoped: the mutex is held, and the thread's lines kept back, for the guard's life (the lines
 * go out after the unlock: members are destroyed in reverse order). */
struct _korClient_mutexGuardHoldLog {
  _korClient_logHold hold;
  _korClient_mutexGuard guard;
  _korClient_mutexGuardHoldLog(_korClient_mutex_pt m_p, const char *file_p, int line) : guard(m_p, file_p, line) {}
};
#define _KORCLIENT_MUTEX_GUARD_HOLDLOG(m_p)                                                                            \
  _korClient_mutexGuardHoldLog _KORCLIENT_CONCAT(mutexGuardHoldLog_, __LINE__)((m_p), __FILE__, __LINE__)

#endif /* _KORCLIENT_LOG_H */
