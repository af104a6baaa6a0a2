/*
 * korClientFsm.cpp: the hierarchical state-machine engine.
 *
 * Texts are only logged (category SDK); nothing is stored as last error.
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientFsm.h"

namespace {

/* A table whose initial transitions and pseudo-states form a cycle would walk for ever; no
 * sound table needs anywhere near this many steps for one transition. */
constexpr int maxWalkSteps_s = 64;

/* The copied data of a deferred action starts at this offset, aligned for any type. */
constexpr size_t actionDataOffset_s =
  (sizeof(actionQueueEntry_t) + alignof(max_align_t) - 1) / alignof(max_align_t) * alignof(max_align_t);

const char *eventName(const _korClient_fsm_t *fsm_p, int event)
{
  // The start and terminate events are handled before the table lookup because they belong to the
  // engine and not to the graph's own event names.
  if (event == KORCLIENT_FSM_STARTEVENT) {
    return "KORCLIENT_FSM_STARTEVENT";
  }
  if (event == KORCLIENT_FSM_TERMINATEEVENT) {
    return "KORCLIENT_FSM_TERMINATEEVENT";
  }
  const _korClient_fsmGraph_t &graph = fsm_p->fsmContext_p->node.graph;
  // An event number outside 0 to maxEvents - 1, a graph without a name table and a gap in that
  // table all give the same fallback text, so logging cannot read beyond the table.
  if (event < 0 || event >= graph.maxEvents || graph.fsmEvents_ap == NULL || graph.fsmEvents_ap[event] == NULL) {
    return "Unknown Event";
  }
  return graph.fsmEvents_ap[event];
}

// Accepts NULL because the current state is NULL after a stop or when a failed walk leaves only
// the graph.
const char *nodeName(_korClient_fsmEntry_pt node_p)
{
  return node_p != NULL ? node_p->name_a : "";
}

// Separates the nodes a machine can rest in from graphs, decision points, entry points and exit
// points, which a walk only passes through or rejects.
bool isState(_korClient_fsmEntry_pt node_p)
{
  return node_p->type == KORCLIENT_STATE || node_p->type == KORCLIENT_TERMINATE_STATE;
}

// The default reaction to an event that no state handles, installed by _korClient_fsm_init. It
// only logs, so the machine stays where it is.
int logUnhandledEvent(_korClient_fsm_pt fsm_p, int event, void *)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "FSM '%s': Unhandled Event '%s'(%d) in State '%s'(%p)", fsm_p->fsmName_a,
                     eventName(fsm_p, event), event, nodeName(fsm_p->curState), (const void *)fsm_p->curState);
  return 0;
}

/* True when anc_p is a proper ancestor of node_p. */
bool isProperAncestor(_korClient_fsmEntry_pt anc_p, _korClient_fsmEntry_pt node_p)
{
  // Starts at the parent, so a node never counts as its own ancestor. The common-ancestor search
  // relies on this to make a self-transition leave and re-enter its state.
  for (_korClient_fsmEntry_pt a_p = node_p->parent_p; a_p != NULL; a_p = a_p->parent_p) {
    if (a_p == anc_p) {
      return true;
    }
  }
  return false;
}

/* Calls the enter routines from just below lca_p down to node_p, outermost first. node_p lies
 * below lca_p, so the recursion ends. */
void enterDownTo(_korClient_fsm_pt fsm_p, _korClient_fsmEntry_pt lca_p, _korClient_fsmEntry_pt node_p, int event,
                 void *eventInfo_p, _korClient_fsmEntry_pt dest_p)
{
  // Stops at the common ancestor, which is already active and must not be entered again.
  if (node_p == NULL || node_p == lca_p) {
    return;
  }
  // Recursing before calling the routine puts outer states first. With graph G, state A in G and
  // A1 in A, entering A1 from G runs A's enter routine and then A1's.
  enterDownTo(fsm_p, lca_p, node_p->parent_p, event, eventInfo_p, dest_p);
  _korClient_stateFunc_t enter_p = NULL;
  // Only these two node types carry an enter routine; for the others enter_p stays NULL and the
  // node is passed silently.
  if (node_p->type == KORCLIENT_STATE) {
    enter_p = node_p->node.state.enter_p;
  } else if (node_p->type == KORCLIENT_TERMINATE_STATE) {
    enter_p = node_p->node.terminateState.enter_p;
  }
  if (enter_p != NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "%s: invoke enter routine for State '%s' with event '%s'(%d) from transition to '%s'",
                       fsm_p->fsmName_a, node_p->name_a, eventName(fsm_p, event), event, dest_p->name_a);
    enter_p(fsm_p, event, eventInfo_p);
  }
}

} /* namespace */

/*
 * Carries out a reaction from *node_pp until it ends in a state. On return *node_pp is the node
 * the walk reached: the state it ended in, or on failure the node it had got to (the routines
 * that ran up to there are not undone).
 */
extern "C" korClient_returnCode_t _korClient_fsm_walkFsmNodesFromReaction(_korClient_fsm_pt fsm_p, int event,
                                                                          void *eventInfo_p,
                                                                          const _korClient_fsmReaction_t *reaction_p,
                                                                          _korClient_fsmEntry_pt *node_pp)
{
  const char *fsmName_p = fsm_p->fsmName_a;
  // Each turn carries out one reaction: exit routines, the action, enter routines, then the choice
  // of a follow-up reaction by the node reached. The loop goes on while that follow-up names
  // another transition.
  for (int step = 0;; step++) {
    _korClient_fsmEntry_pt src_p = *node_pp;
    _korClient_fsmEntry_pt dest_p = reaction_p->transition_p;
    // Steps 0 to 63 are carried out, so a walk gets 64 reactions and gives up when a 65th is due.
    // The routines of those 64 have already run by then.
    if (step == maxWalkSteps_s) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "%s: transition for event '%s'(%d) did not reach a state within %d steps, stopped at '%s'",
                         fsmName_p, eventName(fsm_p, event), event, maxWalkSteps_s, src_p->name_a);
      return KORCLIENT_FAIL;
    }

    /* Lowest common ancestor: the first node from the source upwards that is a proper ancestor
     * of the destination. A transition to the source itself or to a sibling leaves and re-enters
     * the source; one into a sub-state of the source does not leave it. */
    _korClient_fsmEntry_pt start_p =
      (src_p->type == KORCLIENT_ENTRY_POINT && src_p->parent_p != NULL) ? src_p->parent_p : src_p;
    _KORCLIENT_LOG_SDK(
      KORCLIENT_LOG_DEBUG,
      "%s: calculating lowest common ancestor between fsm node source '%s' and fsm node destination '%s'", fsmName_p,
      src_p->name_a, dest_p->name_a);
    _korClient_fsmEntry_pt lca_p = start_p;
    // Example with states A and B in graph G and A1 inside A: A1 to B rejects A1 and A and stops
    // at G; A to A1 stops at A at once; A to A rejects A, which is not its own proper ancestor,
    // and stops at G.
    while (lca_p != NULL && !isProperAncestor(lca_p, dest_p)) {
      lca_p = lca_p->parent_p;
    }
    // Happens when the destination lies in another tree or is a root itself, as a root has no
    // ancestor. Nothing of this step has run yet, so *node_pp still names the source.
    if (lca_p == NULL) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: Failed to find common ancestor between fsm nodes '%s' and '%s'",
                         fsmName_p, src_p->name_a, dest_p->name_a);
      return KORCLIENT_FAIL;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s: Found common ancestor '%s' between fsm nodes '%s' and '%s'", fsmName_p,
                       lca_p->name_a, src_p->name_a, dest_p->name_a);

    // Exit routines run from the innermost state outwards and stop short of the common ancestor.
    // When the source is itself that ancestor, the loop body never runs and the source stays
    // active.
    for (_korClient_fsmEntry_pt n_p = src_p; n_p != NULL && n_p != lca_p; n_p = n_p->parent_p) {
      if (n_p->type == KORCLIENT_STATE && n_p->node.state.exit_p != NULL) {
        _KORCLIENT_LOG_SDK(
          KORCLIENT_LOG_INFO,
          "%s: invoking exit routine for State '%s' with event '%s'(%d) from transition away from '%s'", fsmName_p,
          n_p->name_a, eventName(fsm_p, event), event, src_p->name_a);
        n_p->node.state.exit_p(fsm_p, event, eventInfo_p);
      }
    }
    /* The states below the ancestor are left: until the destination is entered the innermost
     * active node is the ancestor. */
    *node_pp = lca_p;
    // The reaction's action runs between the exits and the enters, so it sees the old states left
    // and the new ones not yet entered.
    if (reaction_p->action_p != NULL) {
      reaction_p->action_p(fsm_p, event, eventInfo_p);
    }
    enterDownTo(fsm_p, lca_p, dest_p, event, eventInfo_p, dest_p);
    *node_pp = dest_p;

    const _korClient_fsmReaction_t *next_p = NULL;
    switch (dest_p->type) {
      case KORCLIENT_STATE:
        // A state without an initial routine is a resting place, so the walk ends here.
        if (dest_p->node.state.onInitial_p == NULL) {
          return KORCLIENT_OK;
        }
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s: Invoking State '%s' onInitial routine", fsmName_p, dest_p->name_a);
        // The initial routine may send the walk on into a sub-state, return a reaction with only
        // an action, or return NULL to stay in this state. The code after the switch tells these
        // apart.
        next_p = dest_p->node.state.onInitial_p(fsm_p, event, eventInfo_p);
        break;
      case KORCLIENT_TERMINATE_STATE:
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s: Moving to Terminate State '%s' from '%s'", fsmName_p,
                           dest_p->name_a, src_p->name_a);
        // Stops the machine but returns success. The caller still records the terminate state as
        // current, and later events are ignored because started is 0.
        fsm_p->started = 0;
        return KORCLIENT_OK;
      case KORCLIENT_DECISION_POINT: {
        const _korClient_dp_t &dp = dest_p->node.dPoint;
        if (dp.decision_p == NULL) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: Decision Point '%s' missing decision routine", fsmName_p,
                             dest_p->name_a);
          return KORCLIENT_FAIL;
        }
        // The decision routine is called once per visit, and its result selects one of two
        // reactions stored in the node itself.
        if (dp.decision_p(fsm_p, event, eventInfo_p)) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s: '%s' taking true path", fsmName_p, dest_p->name_a);
          next_p = &dp.true_transition;
        } else {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s: '%s' taking false path", fsmName_p, dest_p->name_a);
          next_p = &dp.false_transition;
        }
        break;
      }
      case KORCLIENT_ENTRY_POINT:
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s: Moving to Entry Point '%s' from '%s'", fsmName_p, dest_p->name_a,
                           src_p->name_a);
        // An entry point is no resting place, so without a routine to name the next node the walk
        // cannot finish.
        if (dest_p->node.entryPoint.onInitial_p == NULL) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: Entry Point '%s' missing onInitial routine", fsmName_p,
                             dest_p->name_a);
          return KORCLIENT_FAIL;
        }
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s: Invoking Entry Point '%s' onInitial routine", fsmName_p,
                           dest_p->name_a);
        next_p = dest_p->node.entryPoint.onInitial_p(fsm_p, event, eventInfo_p);
        break;
      case KORCLIENT_EXIT_POINT:
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s: Moving to Exit Point '%s' from '%s'", fsmName_p, dest_p->name_a,
                           src_p->name_a);
        // An exit point has a fixed reaction stored in the node, so unlike an entry point it calls
        // no routine to choose its way.
        next_p = &dest_p->node.exitPoint.reaction;
        if (next_p->transition_p == NULL) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: Exit Point '%s' missing destination", fsmName_p, dest_p->name_a);
          return KORCLIENT_FAIL;
        }
        break;
      // A graph can only be the ancestor that contains the states, never the target of a
      // transition.
      case KORCLIENT_GRAPH:
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: State-machine '%s' is not a valid destination", fsmName_p,
                           dest_p->name_a);
        return KORCLIENT_FAIL;
      default:
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: unknown destination type '%d' for node '%s'", fsmName_p,
                           (int)dest_p->type, dest_p->name_a);
        return KORCLIENT_FAIL;
    }

    // The node just reached becomes the source of the next turn, through *node_pp. Its own exit
    // routine can therefore run in that turn if the next destination lies outside it.
    if (next_p != NULL && next_p->transition_p != NULL) {
      reaction_p = next_p;
      continue;
    }
    // Reached when no further transition was given. A decision point whose chosen branch has no
    // transition, or an entry point whose routine returns NULL, fails here because the machine
    // cannot rest there.
    if (!isState(dest_p)) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "%s: destination '%s'[type=%d] is not a state for event '%s'(%d) from state '%s'", fsmName_p,
                         dest_p->name_a, (int)dest_p->type, eventName(fsm_p, event), event, src_p->name_a);
      return KORCLIENT_FAIL;
    }
    // The follow-up reaction has an action but no transition: it runs once inside the state just
    // entered and the walk ends.
    if (next_p != NULL && next_p->action_p != NULL) {
      next_p->action_p(fsm_p, event, eventInfo_p);
    }
    return KORCLIENT_OK;
  }
}

namespace {

/* The innermost state (or terminate state) at or above node_p; NULL when only the graph is. */
_korClient_fsmEntry_pt enclosingState(_korClient_fsmEntry_pt node_p)
{
  while (node_p != NULL && !isState(node_p)) {
    node_p = node_p->parent_p;
  }
  return node_p;
}

// Discards the queued actions without running them. The caller holds fsmMutex. One free per entry
// is enough, since any copied data lies in the same block.
void drainLocked(_korClient_fsm_pt fsm_p)
{
  while (_korClient_listLink_t *link_p = _korClient_list_popHead(&fsm_p->actionQueue)) {
    free(_KORCLIENT_LIST_ENTRY(link_p, actionQueueEntry_t, link));
  }
}

/* Reports, once per event, that follow-up work it posted was lost; the event then fails. */
korClient_returnCode_t resultAfterEvent(_korClient_fsm_pt fsm_p, int event)
{
  // The flag is raised by _korClient_fsm_addActionQueue and cleared here, so one lost action fails
  // one event and not the next.
  if (!fsm_p->actionLost) {
    return KORCLIENT_OK;
  }
  fsm_p->actionLost = false;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: event '%s'(%d) failed, a deferred action could not be queued",
                     fsm_p->fsmName_a, eventName(fsm_p, event), event);
  return KORCLIENT_FAIL;
}

} /* namespace */

extern "C" {

// Creates a stopped machine for a graph; nothing runs until _korClient_fsm_start. The instance
// keeps pointers to the graph and to user_p and frees neither, so the graph must outlive it.
// *fsm_pp is written only on success, and the caller releases the instance with
// _korClient_fsm_destroy.
korClient_returnCode_t _korClient_fsm_init(_korClient_fsmEntry_pt graph_p, void *user_p,
                                           _korClient_conditionName_t condName, void *condOwner_p,
                                           _korClient_fsm_pt *fsm_pp)
{
  /* The state condition is always the flow state-machine one: its texts name the owner as a
   * session, whatever the caller passes. */
  (void)condName;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_fsm_init: KORCLIENT_FSM(%p), user_p(%p)", (const void *)graph_p,
                     user_p);
  if (graph_p == NULL || fsm_pp == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "_korClient_fsm_init: missing KORCLIENT_FSM instance");
    return KORCLIENT_FAIL;
  }
  if (graph_p->type != KORCLIENT_GRAPH) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "_korClient_fsm_init: invalid fsmContext type");
    return KORCLIENT_FAIL;
  }
  // _korClient_fsm_start calls this routine without checking it, so a graph without one is refused
  // here.
  if (graph_p->node.graph.onInitial_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                       "_korClient_fsm_init: KORCLIENT_FSM('%s') missing onInitial handler for FSM", graph_p->name_a);
    return KORCLIENT_FAIL;
  }
  _korClient_fsm_pt fsm_p = (_korClient_fsm_pt)calloc(1, sizeof(_korClient_fsm_t));
  if (fsm_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "_korClient_fsm_init: KORCLIENT_FSM('%s') could not allocate %u bytes",
                       graph_p->name_a, (unsigned)sizeof(_korClient_fsm_t));
    return KORCLIENT_FAIL;
  }
  if (_korClient_condition_initData(_KORCLIENT_CONDITION_FLOW_FSM_STATE_UPDATE, &fsm_p->stateCond, condOwner_p,
                                    &fsm_p->fsmMutex, KORCLIENT_LOG_WARNING) != KORCLIENT_OK) {
    free(fsm_p);
    return KORCLIENT_FAIL;
  }
  // From here on a failure has to undo the condition as well as the allocation.
  if (_korClient_mutexInit(&fsm_p->fsmMutex) != KORCLIENT_OK) {
    _korClient_condition_destroyData(&fsm_p->stateCond);
    free(fsm_p);
    return KORCLIENT_FAIL;
  }
  /* the rest stays as calloc left it: no state, an empty action queue, not started */
  fsm_p->fsmContext_p = graph_p;
  fsm_p->user_p = user_p;
  // A name too long for the field is cut. strncpy does not terminate a text that fills its limit,
  // so the last byte is set by hand.
  strncpy(fsm_p->fsmName_a, graph_p->name_a, sizeof(fsm_p->fsmName_a) - 1);
  fsm_p->fsmName_a[sizeof(fsm_p->fsmName_a) - 1] = '\0';
  // The default has no transition, so an unhandled event leaves the state unchanged until
  // _korClient_fsm_addUnhandledEvent replaces the reaction.
  fsm_p->unHandledEvent.action_p = logUnhandledEvent;
  *fsm_pp = fsm_p;
  return KORCLIENT_OK;
}

// Replaces the reaction used when no state on the path to the root handles an event. The previous
// action is replaced too: passing only a transition means the default logging action no longer
// runs. At least one of the two must be given.
korClient_returnCode_t _korClient_fsm_addUnhandledEvent(_korClient_fsm_pt fsm_p, _korClient_fsmEntry_pt transition_p,
                                                        _korClient_stateFunc_t action_p)
{
  if (fsm_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "_korClient_fsm_addUnhandledEvent: missing KORCLIENT_FSM instance");
    return KORCLIENT_FAIL;
  }
  if (transition_p == NULL && action_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                       "FSM '%s', invalid unhandled event handler, both action and transition are NULL",
                       fsm_p->fsmName_a);
    return KORCLIENT_FAIL;
  }
  if (transition_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_fsm_addUnhandledEvent: '%s', leave state unchanged",
                       fsm_p->fsmName_a);
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_fsm_addUnhandledEvent: '%s' on unhandled transition to %s",
                       fsm_p->fsmName_a, transition_p->name_a);
  }
  // _korClient_fsm_handleEvent reads the reaction under the same mutex, so it never sees a new
  // action paired with an old transition.
  _KORCLIENT_MUTEX_GUARD(&fsm_p->fsmMutex);
  fsm_p->unHandledEvent.action_p = action_p;
  fsm_p->unHandledEvent.transition_p = transition_p;
  return KORCLIENT_OK;
}

// Asks the graph for its initial reaction and walks from the graph node into the first state, all
// with fsmMutex held. Starting a running machine returns OK and runs nothing. A failed walk leaves
// the machine stopped with no state, so start may be called again.
korClient_returnCode_t _korClient_fsm_start(_korClient_fsm_pt fsm_p, void *eventInfo_p)
{
  if (fsm_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "_korClient_fsm_start: missing KORCLIENT_FSM instance");
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_MUTEX_GUARD(&fsm_p->fsmMutex);
  if (fsm_p->started) {
    return KORCLIENT_OK;
  }
  const int event = KORCLIENT_FSM_STARTEVENT;
  const _korClient_fsmReaction_t *reaction_p = fsm_p->fsmContext_p->node.graph.onInitial_p(fsm_p, event, eventInfo_p);
  if (reaction_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: missing Start reaction", fsm_p->fsmName_a);
    return KORCLIENT_FAIL;
  }
  if (reaction_p->transition_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: missing Start State", fsm_p->fsmName_a);
    return KORCLIENT_FAIL;
  }
  // Drops a loss noted before this start, so that it does not fail the start event.
  fsm_p->actionLost = false;
  // A provisional value for routines that look at curState during the walk. It is replaced by the
  // state really reached, which may lie deeper than this target.
  fsm_p->curState = reaction_p->transition_p;
  // The walk starts at the graph, which is a proper ancestor of every node below it, so a start
  // leaves no state and runs no exit routine.
  _korClient_fsmEntry_pt node_p = fsm_p->fsmContext_p;
  if (_korClient_fsm_walkFsmNodesFromReaction(fsm_p, event, eventInfo_p, reaction_p, &node_p) != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: Failed to enter start state from '%s' ", fsm_p->fsmName_a,
                       fsm_p->fsmContext_p->name_a);
    fsm_p->curState = NULL;
    fsm_p->started = 0;
    fsm_p->actionLost = false;
    return KORCLIENT_FAIL;
  }
  fsm_p->curState = node_p;
  /* A machine whose start leads straight into a terminate state has already stopped. */
  fsm_p->started = (node_p->type == KORCLIENT_TERMINATE_STATE) ? 0 : 1;
  // FAIL here means a deferred action was lost while starting. The machine has reached its state
  // and remains started, unlike after the failure above.
  return resultAfterEvent(fsm_p, event);
}

// Offers the event to the current state and then to its ancestors, carries out the reaction found
// and wakes the waiters, with fsmMutex held throughout. Handlers, actions and enter and exit
// routines therefore run under the lock; longer work can be put off through
// _korClient_fsm_addActionQueue.
korClient_returnCode_t _korClient_fsm_handleEvent(_korClient_fsm_pt fsm_p, int event, void *eventInfo_p)
{
  if (fsm_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "_korClient_fsm_handleEvent: missing KORCLIENT_FSM instance");
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_MUTEX_GUARD(&fsm_p->fsmMutex);
  // An event for a machine that has not started, or has stopped, is dropped and reported as OK.
  if (!fsm_p->started || fsm_p->curState == NULL) {
    return KORCLIENT_OK;
  }
  fsm_p->actionLost = false;
  const _korClient_fsmReaction_t *reaction_p = NULL;
  // The first handler to return a reaction wins. If the current state A1 returns NULL, its parent
  // A is asked next; a handler that wants to consume an event must therefore return a reaction,
  // even an empty one.
  for (_korClient_fsmEntry_pt n_p = fsm_p->curState; n_p != NULL && reaction_p == NULL; n_p = n_p->parent_p) {
    if (n_p->type == KORCLIENT_STATE && n_p->node.state.eventHandler_p != NULL) {
      reaction_p = n_p->node.state.eventHandler_p(fsm_p, event, eventInfo_p);
    }
  }
  if (reaction_p == NULL) {
    reaction_p = &fsm_p->unHandledEvent;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s: State '%s', event '%s'(%d) - using unHandledEvent handler",
                       fsm_p->fsmName_a, fsm_p->curState->name_a, eventName(fsm_p, event), event);
  }

  korClient_returnCode_t rc = KORCLIENT_OK;
  // With a transition the walk itself runs the reaction's action, between the exits and the
  // enters. Only the branch without a transition calls it directly.
  if (reaction_p->transition_p != NULL) {
    _korClient_fsmEntry_pt node_p = fsm_p->curState;
    if (_korClient_fsm_walkFsmNodesFromReaction(fsm_p, event, eventInfo_p, reaction_p, &node_p) == KORCLIENT_OK) {
      // curState changes only after the whole walk, so routines called during it still see the
      // state the event arrived in.
      fsm_p->curState = node_p;
    } else {
      /* Exit routines may have run: the machine must not stay in a state it has left. It is now
       * in the innermost state still active where the walk stopped. */
      _korClient_fsmEntry_pt state_p = enclosingState(node_p);
      // If the walk failed at a decision point inside state A, A was already entered and becomes
      // the current state.
      fsm_p->curState = state_p;
      if (state_p == NULL) {
        // Only the graph is left, so there is no state to take further events and the machine
        // stops.
        fsm_p->started = 0;
      }
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s: event '%s'(%d) failed in transition, now in State '%s'%s",
                         fsm_p->fsmName_a, eventName(fsm_p, event), event, nodeName(state_p),
                         state_p == NULL ? ", machine stopped" : "");
      rc = KORCLIENT_FAIL;
    }
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s: State '%s' unchanged, event '%s'(%d)", fsm_p->fsmName_a,
                       fsm_p->curState->name_a, eventName(fsm_p, event), event);
    if (reaction_p->action_p != NULL) {
      reaction_p->action_p(fsm_p, event, eventInfo_p);
    }
  }
  // Called even when the walk failed, so that the lost-action flag is cleared in both cases; the
  // walk's own failure decides the result.
  korClient_returnCode_t actionRc = resultAfterEvent(fsm_p, event);
  if (rc == KORCLIENT_OK) {
    rc = actionRc;
  }
  // Waiters are woken after each event that gets this far, also when the state did not change or
  // the event failed, so a waiter has to check the state itself.
  _korClient_condition_releaseBlockedWaiters(&fsm_p->stateCond, eventName(fsm_p, event));
  return rc;
}

// Appends an action to be run later by _korClient_fsm_processActionQueue. It takes no lock, so the
// caller must hold fsmMutex, as routines called from _korClient_fsm_handleEvent do. A positive
// actionInfoSize copies the data, and the caller may then reuse its buffer.
korClient_returnCode_t _korClient_fsm_addActionQueue(_korClient_fsm_pt fsm_p, _korClient_actionFunc_t action_p,
                                                     int event, void *actionInfo_p, int actionInfoSize)
{
  if (fsm_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "_korClient_fsm_addActionQueue: missing KORCLIENT_FSM instance");
    return KORCLIENT_FAIL;
  }
  actionQueueEntry_t *entry_p = NULL;
  // A negative size, or a positive size without data, skips the allocation and takes the same
  // failure path as a lack of memory.
  if (actionInfoSize >= 0 && (actionInfoSize == 0 || actionInfo_p != NULL)) {
    // One block holds the entry and its data. If the entry took 40 bytes and the strictest
    // alignment were 16, the data would start at offset 48.
    entry_p = (actionQueueEntry_t *)malloc(actionDataOffset_s + (size_t)actionInfoSize);
  }
  if (entry_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                       "%s: Out of memory to add action to post event queue, action_p=%p, event='%s'(%d), "
                       "actionInfo_p=%p, actionInfoSize=%d",
                       fsm_p->fsmName_a, (void *)action_p, eventName(fsm_p, event), event, actionInfo_p,
                       actionInfoSize);
    // Makes the event being handled fail even if the routine that posted the action ignores this
    // return value.
    fsm_p->actionLost = true;
    return KORCLIENT_FAIL;
  }
  entry_p->action_p = action_p;
  entry_p->event = event;
  if (actionInfoSize > 0) {
    entry_p->actionInfo_p = (char *)entry_p + actionDataOffset_s;
    memcpy(entry_p->actionInfo_p, actionInfo_p, (size_t)actionInfoSize);
  } else {
    // With size 0 the pointer is stored as it is and nothing is copied, so whatever it refers to
    // must stay valid until the action has run.
    entry_p->actionInfo_p = actionInfo_p;
  }
  // Added at the tail and taken from the head, so actions run in the order they were posted.
  _korClient_list_pushTail(&fsm_p->actionQueue, &entry_p->link);
  return KORCLIENT_OK;
}

// Runs at most one deferred action and returns that action's result. KORCLIENT_NOT_FOUND reports
// an empty queue, so a caller can repeat the call until it gets that code.
korClient_returnCode_t _korClient_fsm_processActionQueue(_korClient_fsm_pt fsm_p)
{
  if (fsm_p == NULL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "_korClient_fsm_processActionQueue: missing KORCLIENT_FSM instance");
    return KORCLIENT_FAIL;
  }
  actionQueueEntry_t *entry_p;
  bool nowEmpty;
  {
    _KORCLIENT_MUTEX_GUARD(&fsm_p->fsmMutex);
    entry_p = _KORCLIENT_LIST_ENTRY(_korClient_list_popHead(&fsm_p->actionQueue), actionQueueEntry_t, link);
    if (entry_p == NULL) {
      return KORCLIENT_NOT_FOUND;
    }
    nowEmpty = _korClient_list_isEmpty(&fsm_p->actionQueue);
  }
  // The guard's block has ended, so the action runs without this function holding fsmMutex and may
  // take it again, for example by handling another event.
  korClient_returnCode_t rc =
    entry_p->action_p != NULL ? entry_p->action_p(fsm_p, entry_p->event, entry_p->actionInfo_p) : KORCLIENT_OK;
  // The pop above took the last entry, so threads waiting on the state condition are told. The
  // mutex is not held here, hence the Unlocked variant.
  if (nowEmpty) {
    _korClient_condition_releaseBlockedWaitersUnlocked(&fsm_p->stateCond, "_korClient_fsm_processActionQueue");
  }
  // Freed only after the action, whose copied data lies inside the entry.
  free(entry_p);
  return rc;
}

// Throws away the queued actions without running them. Unlike the other queue calls, it treats a
// NULL machine as success.
korClient_returnCode_t _korClient_fsm_drainActionQueue(_korClient_fsm_pt fsm_p)
{
  if (fsm_p == NULL) {
    return KORCLIENT_OK;
  }
  /* Posters drain after a failed event without holding the machine's mutex, possibly while
   * another thread runs the queue; the queue is only touched under it. */
  _KORCLIENT_MUTEX_GUARD(&fsm_p->fsmMutex);
  drainLocked(fsm_p);
  return KORCLIENT_OK;
}

// Stops a running machine: exit routines run from the current state outwards to the root, and no
// enter routine or action follows. A NULL or stopped machine is left alone, so a repeated call has
// no effect.
void _korClient_fsm_terminate(_korClient_fsm_pt fsm_p, void *eventInfo_p)
{
  if (fsm_p == NULL) {
    return;
  }
  _KORCLIENT_MUTEX_GUARD(&fsm_p->fsmMutex);
  if (fsm_p->started != 1) {
    return;
  }
  for (_korClient_fsmEntry_pt n_p = fsm_p->curState; n_p != NULL; n_p = n_p->parent_p) {
    if (n_p->type == KORCLIENT_STATE && n_p->node.state.exit_p != NULL) {
      n_p->node.state.exit_p(fsm_p, KORCLIENT_FSM_TERMINATEEVENT, eventInfo_p);
    }
  }
  // Drained after the exit routines, so actions they posted are discarded too.
  drainLocked(fsm_p);
  _korClient_condition_releaseBlockedWaiters(&fsm_p->stateCond, "_korClient_fsm_terminate");
  fsm_p->curState = NULL;
  fsm_p->started = 0;
}

// Frees the instance and whatever is still queued. It runs no exit routines: a machine still
// started is only logged, so call _korClient_fsm_terminate first when those routines matter. No
// thread may use the instance afterwards.
void _korClient_fsm_destroy(_korClient_fsm_pt fsm_p)
{
  if (fsm_p == NULL) {
    return;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_fsm_destroy: '%s'", fsm_p->fsmName_a);
  /* A thread still waiting for a state change must be out of the wait before the instance is
   * freed. */
  _korClient_condition_failBlockedWaiters(&fsm_p->stateCond, "_korClient_fsm_destroy");
  {
    // The inner block releases the mutex before it is destroyed below.
    _KORCLIENT_MUTEX_GUARD(&fsm_p->fsmMutex);
    if (fsm_p->started) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_fsm_destroy: '%s' still started", fsm_p->fsmName_a);
      if (fsm_p->curState != NULL) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_fsm_destroy: '%s', has current state '%s'", fsm_p->fsmName_a,
                           fsm_p->curState->name_a);
      }
    } else if (fsm_p->curState != NULL && fsm_p->curState->type != KORCLIENT_TERMINATE_STATE) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "_korClient_fsm_destroy: '%s', has current state '%s' which is not terminated state",
                         fsm_p->fsmName_a, fsm_p->curState->name_a);
    }
    drainLocked(fsm_p);
  }
  _korClient_condition_destroyData(&fsm_p->stateCond);
  _korClient_mutexDestroy(&fsm_p->fsmMutex);
  free(fsm_p);
}

} /* extern "C" */
