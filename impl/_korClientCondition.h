/*
 * _korClientCondition.h: named blocking conditions.
 *
 * Every blocking call of the library parks the calling thread on a named condition: an OS
 * condition variable bound to the mutex of the object that owns it, with a waiter count, a
 * time-out of its own, and a destroyed flag that fails every waiter once the owner goes away.
 * Context threads and shared-memory threads never block on one.
 *
 * The condition record and the names live in _korClientCommonTypes.h, because the context and
 * other records embed conditions.
 *
 * All state of a condition (waiter count, destroyed flag, the predicate its caller tests) is
 * read and written under the owner's mutex; every wake-up is a broadcast and each waiter
 * re-tests its own predicate.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_CONDITION_H
#define _KORCLIENT_CONDITION_H

#include "_korClientOS.h"

extern "C" {

/* Clears the record, binds it to owner and mutex, no time-out (-1), creates the OS condition
 * (`initialized` tells whether that worked) and returns that result. No lock needed. */
korClient_returnCode_t _korClient_condition_initData(_korClient_conditionName_t condName,
                                                     _korClient_condition_data_t *condData_p, void *owner_p,
                                                     _korClient_mutex_pt mutex_p,
                                                     korClient_log_level_t timerExpiryLogLevel);
/* Destroys the OS condition when it was created. */
void _korClient_condition_destroyData(_korClient_condition_data_t *condData_p);

/* Absolute deadline (monotonic microseconds) from the condition's own time-out; 0 (no
 * deadline) when the time-out is negative. */
uint64_t _korClient_condition_calcAbsExpTimeInUs(_korClient_condition_data_t *condData_p);
/* Stores timeoutInMs as the condition's time-out and returns the deadline as above. */
uint64_t _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(_korClient_condition_data_t *condData_p,
                                                                 int timeoutInMs);

/*
 * Blocks the caller (who holds the owner's mutex) until woken or the deadline (0: none).
 * Results: OK (woken: re-test the predicate), KORCLIENT_WOULD_BLOCK (time-out, sub-code
 * TIMEOUT), KORCLIENT_FAIL (owner destroyed: OBJECT_DESTROYED; called on a context or
 * shared-memory thread: CANNOT_BLOCK_IN_CONTEXT; other failure), and for SESSION_READY also
 * KORCLIENT_NOT_READY (the session left the connecting states without being established).
 * SESSION_READY and WAIT_FOR_CMD loop on their owner's state themselves.
 */
korClient_returnCode_t _korClient_condition_wait(_korClient_condition_data_t *condData_p, uint64_t absExpTimeInUs,
                                                 const char *name_p);
/* The same, with the blocking test already made by the caller (mayBlock) before it took the
 * owner's mutex: for owners whose test needs a lock that may not be taken under theirs. */
korClient_returnCode_t _korClient_condition_waitPretested(_korClient_condition_data_t *condData_p,
                                                          uint64_t absExpTimeInUs, const char *name_p, bool mayBlock);

/* Wakes every waiter; the caller holds the owner's mutex. */
void _korClient_condition_releaseBlockedWaiters(_korClient_condition_data_t *condData_p, const char *name_p);
/* The same for callers that do not hold the owner's mutex. */
void _korClient_condition_releaseBlockedWaitersUnlocked(_korClient_condition_data_t *condData_p, const char *name_p);
/*
 * The owner is going away: marks the condition destroyed, wakes every waiter (each returns
 * FAIL, OBJECT_DESTROYED) and returns only once the last one has left the wait and the
 * owner's mutex, so the owner may be freed afterwards. Called without the owner's mutex.
 */
void _korClient_condition_failBlockedWaiters(_korClient_condition_data_t *condData_p, const char *name_p);
/* The same, complaining at ERROR (and waking the waiters again) every complainUs microseconds
 * while some remain; _korClient_condition_failBlockedWaiters complains every 60 seconds. */
void _korClient_condition_failBlockedWaitersEvery(_korClient_condition_data_t *condData_p, const char *name_p,
                                                  uint64_t complainUs);

/* The text of a condition name ("unknown" for a value outside the table). */
const char *_korClient_condition_nameToString(_korClient_conditionName_t condName);

} /* extern "C" */

#endif /* _KORCLIENT_CONDITION_H */
