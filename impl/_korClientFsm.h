/*
 * _korClientFsm.h: the engine for hierarchical state machines described by constant tables.
 *
 * A table is a tree of named nodes (states that may hold sub-states, terminate states,
 * decision points, entry and exit points) under one graph node that names the machine and its
 * events. The engine delivers an event to the innermost active state that handles it and
 * carries out transitions through the lowest common ancestor of source and destination: exit
 * routines innermost first, the transition's action, enter routines outermost first, then
 * initial transitions and pseudo-states until a state is reached.
 *
 * Handlers run under the machine's mutex. Work that may block, send or call the application is
 * queued with _korClient_fsm_addActionQueue and run by the poster afterwards:
 *
 *   if (_korClient_fsm_handleEvent(fsm_p, event, info_p) == KORCLIENT_OK) {
 *     while ((rc = _korClient_fsm_processActionQueue(fsm_p)) == KORCLIENT_OK) {}
 *     if (rc == KORCLIENT_FAIL) _korClient_fsm_drainActionQueue(fsm_p);
 *   } else {
 *     _korClient_fsm_drainActionQueue(fsm_p);
 *   }
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_FSM_H
#define _KORCLIENT_FSM_H

#include "_korClientCondition.h"
#include "_korClientList.h"

/* The engine's own events. */
#define KORCLIENT_FSM_STARTEVENT (-1)
#define KORCLIENT_FSM_TERMINATEEVENT (-2)

#define _KORCLIENT_FSM_NAME_SIZE 32

extern "C" {

typedef enum _korClient_fsmEntryType {
  KORCLIENT_STATE = 0,
  KORCLIENT_TERMINATE_STATE = 1,
  KORCLIENT_DECISION_POINT = 2,
  KORCLIENT_ENTRY_POINT = 3,
  KORCLIENT_EXIT_POINT = 4,
  KORCLIENT_GRAPH = 5
} _korClient_fsmEntryType_t;

struct _korClient_fsm;
typedef struct _korClient_fsm *_korClient_fsm_pt;
struct _korClient_fsmEntry;
typedef const struct _korClient_fsmEntry *_korClient_fsmEntry_pt;

/* Enter, exit and transition actions; the result is not used. */
typedef int (*_korClient_stateFunc_t)(_korClient_fsm_pt fsm_p, int event, void *eventInfo_p);

/* A reaction: an action (may be NULL) and a destination (NULL: stay in the current state). */
typedef struct _korClient_fsmReaction {
  _korClient_stateFunc_t action_p;
  _korClient_fsmEntry_pt transition_p;
} _korClient_fsmReaction_t, *_korClient_fsmReaction_pt;

/* Event handlers and initial handlers: the reaction to use, or NULL (not handled). */
typedef const _korClient_fsmReaction_t *(*_korClient_eventHandler_t)(_korClient_fsm_pt fsm_p, int event,
                                                                     void *eventInfo_p);
typedef bool (*_korClient_dpFunc_t)(_korClient_fsm_pt fsm_p, int event, void *eventInfo_p);
/* A deferred action, run by the poster outside the machine's mutex. */
typedef korClient_returnCode_t (*_korClient_actionFunc_t)(_korClient_fsm_pt fsm_p, int event, void *actionInfo_p);

typedef struct _korClient_fsmState {
  _korClient_stateFunc_t enter_p;
  _korClient_stateFunc_t exit_p;
  _korClient_eventHandler_t eventHandler_p;
  _korClient_eventHandler_t onInitial_p; /* initial transition into a sub-state; NULL for a leaf */
} _korClient_fsmState_t;

typedef struct _korClient_fsmTerminateState {
  _korClient_stateFunc_t enter_p;
} _korClient_fsmTerminateState_t;

typedef struct _korClient_dp {
  _korClient_dpFunc_t decision_p;
  _korClient_fsmReaction_t true_transition;
  _korClient_fsmReaction_t false_transition;
} _korClient_dp_t;

typedef struct _korClient_entryPoint {
  _korClient_eventHandler_t onInitial_p;
} _korClient_entryPoint_t;

typedef struct _korClient_exitPoint {
  _korClient_fsmReaction_t reaction;
} _korClient_exitPoint_t;

typedef struct _korClient_fsmGraph {
  int maxEvents;
  const char *const *fsmEvents_ap;       /* maxEvents event names */
  _korClient_eventHandler_t onInitial_p; /* the start handler */
} _korClient_fsmGraph_t;

union _korClient_transEntry {
  _korClient_fsmState_t state;
  _korClient_fsmTerminateState_t terminateState;
  _korClient_dp_t dPoint;
  _korClient_entryPoint_t entryPoint;
  _korClient_exitPoint_t exitPoint;
  _korClient_fsmGraph_t graph;
};

/* One table node. Tables are constant data. */
typedef struct _korClient_fsmEntry {
  char name_a[_KORCLIENT_FSM_NAME_SIZE];
  _korClient_fsmEntryType_t type;
  union _korClient_transEntry node;
  _korClient_fsmEntry_pt parent_p; /* NULL only for the graph */
} _korClient_fsmEntry_t;

/* A deferred action; a copy of its data follows in the same allocation when a size was given. */
typedef struct actionQueueEntry {
  _korClient_actionFunc_t action_p;
  int event;
  void *actionInfo_p;
  _korClient_listLink_t link; /* on the machine's actionQueue */
} actionQueueEntry_t;

/* One machine instance. */
typedef struct _korClient_fsm {
  _korClient_fsmEntry_pt fsmContext_p; /* the graph node */
  char fsmName_a[_KORCLIENT_FSM_NAME_SIZE];
  _korClient_fsmEntry_pt curState; /* innermost active node; NULL before start and after terminate */
  int started;                     /* 1 while running */
  void *user_p;                    /* the owner's object, for the handlers */
  _korClient_mutex_t fsmMutex;
  _korClient_condition_data_t stateCond;   /* woken after each event, when the deferred queue empties, on terminate */
  _korClient_list_t actionQueue;           /* deferred actions (actionQueueEntry_t), oldest first */
  _korClient_fsmReaction_t unHandledEvent; /* used when no active state handles an event */
  bool actionLost;                         /* a deferred action of the event being handled could not be queued */
} _korClient_fsm_t;

/* The graph must have a start handler. The state condition is FLOW_FSM_STATE_UPDATE, owned by
 * condOwner_p (a session) and bound to the machine's mutex. */
korClient_returnCode_t _korClient_fsm_init(_korClient_fsmEntry_pt graph_p, void *user_p,
                                           _korClient_conditionName_t condName, void *condOwner_p,
                                           _korClient_fsm_pt *fsm_pp);
korClient_returnCode_t _korClient_fsm_addUnhandledEvent(_korClient_fsm_pt fsm_p, _korClient_fsmEntry_pt transition_p,
                                                        _korClient_stateFunc_t action_p);
korClient_returnCode_t _korClient_fsm_start(_korClient_fsm_pt fsm_p, void *eventInfo_p);
/* Carries out a reaction from *node_pp until it ends in a state; on return *node_pp is the state
 * it ended in, or on failure the node it had got to. Called under the machine's mutex. */
korClient_returnCode_t _korClient_fsm_walkFsmNodesFromReaction(_korClient_fsm_pt fsm_p, int event, void *eventInfo_p,
                                                               const _korClient_fsmReaction_t *reaction_p,
                                                               _korClient_fsmEntry_pt *node_pp);
/* OK, or FAIL when the transition failed or a deferred action it posted could not be queued. */
korClient_returnCode_t _korClient_fsm_handleEvent(_korClient_fsm_pt fsm_p, int event, void *eventInfo_p);
/* Called by handlers (under the machine's mutex). actionInfoSize > 0 copies the data; 0 keeps
 * the pointer. FAIL when the action cannot be queued; the event being handled then fails. */
korClient_returnCode_t _korClient_fsm_addActionQueue(_korClient_fsm_pt fsm_p, _korClient_actionFunc_t action_p,
                                                     int event, void *actionInfo_p, int actionInfoSize);
/* Runs the oldest deferred action and returns its result; KORCLIENT_NOT_FOUND when none. */
korClient_returnCode_t _korClient_fsm_processActionQueue(_korClient_fsm_pt fsm_p);
/* Frees every deferred action without running it. */
korClient_returnCode_t _korClient_fsm_drainActionQueue(_korClient_fsm_pt fsm_p);
void _korClient_fsm_terminate(_korClient_fsm_pt fsm_p, void *eventInfo_p);
void _korClient_fsm_destroy(_korClient_fsm_pt fsm_p);

} /* extern "C" */

#endif /* _KORCLIENT_FSM_H */
