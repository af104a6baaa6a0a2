/*
 * The hierarchical state-machine engine, run on a small machine of its own:
 *
 *   TestFsm (graph, start: P)
 *     P   composite, initial: A; handles DECIDE -> D, TERM -> T, LOOP -> L
 *       A   leaf; handles SELF -> A, TO_C -> C, TO_B -> B, VIA_X -> X, BAD_X -> Xbad,
 *                 INTERNAL (action only), DEFER (posts a deferred action), LOSE (posts one that
 *                 cannot be queued)
 *       B   leaf, its enter routine posts a deferred action
 *       X   exit point: action, then -> C
 *       Xbad exit point without destination
 *       E   entry point: initial action, then -> B
 *       L   decision point whose both paths lead back to itself
 *     C   leaf; handles TO_P -> P, TO_B -> B, TO_E -> E; its enter routine fails (result unused)
 *     D   decision point: -> A when decideTrue, else -> C
 *     T   terminate state
 *
 * Every routine appends to a trace.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "_korClientFsm.h"
#include "_korClientSession.h"
#include "condfsm_test_util.h"
#include "runtime_test_util.h"

namespace {

// Builds small state machines out of constant tables, drives them through the engine's calls from
// init to destroy, and compares the trace, the current state and the return codes with what is
// expected. Handlers choose a reaction by event number; the reaction carries an action, a
// destination or both, and the routines that run write to the shared trace. The fixture owns the
// session and the machine, which has to be initialised and started before events are posted. A
// test that destroys the machine itself sets fsm_ to null, so that TearDown does not destroy it
// twice. The last tests add a second thread that waits for a state change.
enum Event {
  SELF,
  TO_C,
  TO_B,
  TO_P,
  TO_E,
  DECIDE,
  VIA_X,
  BAD_X,
  TERM,
  INTERNAL,
  DEFER,
  LOSE,
  LOOP,
  UNHANDLED,
  NUM_EVENTS
};
// Indexed by the enum value, so the names must stay in the order of Event. UNHANDLED is 13, and
// the log text checked for an unhandled event contains both that name and that number.
const char *const eventNames[NUM_EVENTS] = {"SELF",  "TO_C", "TO_B",     "TO_P",  "TO_E", "DECIDE", "VIA_X",
                                            "BAD_X", "TERM", "INTERNAL", "DEFER", "LOSE", "LOOP",   "UNHANDLED"};

// Shared by the routines and the tests of the whole process, which is why SetUp and start() clear
// it. Only the test's own thread posts events, so it needs no lock.
std::vector<std::string> trace;
bool decideTrue = true;
std::string deferredSeen;

// The "(term)" suffix tells an exit forced by _korClient_fsm_terminate from one made by an
// ordinary transition: the same routine leaves "exit A" in one case and "exit A(term)" in the
// other.
void note(const std::string &what, int event)
{
  trace.push_back(event == KORCLIENT_FSM_TERMINATEEVENT ? what + "(term)" : what);
}

// Defines a routine that only records its text and reports success. Routines that queue something
// or fail on purpose are written out by hand below.
#define ROUTINE(fn, text)                                                                                              \
  int fn(_korClient_fsm_pt, int event, void *)                                                                         \
  {                                                                                                                    \
    note(text, event);                                                                                                 \
    return 0;                                                                                                          \
  }
ROUTINE(enterP, "enter P")
ROUTINE(exitP, "exit P")
ROUTINE(enterA, "enter A")
ROUTINE(exitA, "exit A")
ROUTINE(exitB, "exit B")
ROUTINE(exitC, "exit C")
ROUTINE(enterT, "enter T")
ROUTINE(actSelf, "act self")
ROUTINE(actToC, "act toC")
ROUTINE(actX, "act X")
ROUTINE(actE, "act E")
ROUTINE(actTerm, "act term")
ROUTINE(actInternal, "act internal")

int enterC(_korClient_fsm_pt, int event, void *)
{
  note("enter C", event);
  return -1; /* a failing enter routine does not stop the transition */
}

// Reads the text when the action runs, not when it is queued, so deferredSeen shows whether the
// data survived in between.
korClient_returnCode_t deferred(_korClient_fsm_pt, int, void *info_p)
{
  deferredSeen = (const char *)info_p;
  trace.push_back("deferred " + deferredSeen);
  return KORCLIENT_OK;
}

// The length passed is sizeof(data), 6 for "fromB" with its terminator, so the copy can be read as
// a C string later. "gone!" also takes 6 bytes and fits the same buffer. If the engine kept only
// the pointer, the deferred action would not see "fromB", because the buffer is overwritten here
// and ends with this call.
int enterB(_korClient_fsm_pt fsm_p, int event, void *)
{
  note("enter B", event);
  char data[] = "fromB";
  _korClient_fsm_addActionQueue(fsm_p, deferred, event, data, (int)sizeof(data));
  strcpy(data, "gone!"); /* the queued action has its own copy */
  return 0;
}

// A length of 0 makes the engine keep the pointer itself, so the buffer is static: it must still
// exist when the action runs, after this routine has returned. Nothing is noted here, which leaves
// only the deferred runs in the trace.
int actDefer(_korClient_fsm_pt fsm_p, int event, void *)
{
  static char kept[] = "kept";
  return _korClient_fsm_addActionQueue(fsm_p, deferred, event, kept, 0); /* pointer kept as is */
}

// Notes itself first, so the trace proves that the action ran even though the event fails. The
// length of -1 is what makes queueing fail, and the result is handed back to the engine.
int actLose(_korClient_fsm_pt fsm_p, int event, void *)
{
  note("act lose", event);
  return _korClient_fsm_addActionQueue(fsm_p, deferred, event, (void *)"x", -1); /* cannot be queued */
}

// Reads a global so that a test can switch the branch between events without building another
// graph.
bool decide(_korClient_fsm_pt, int, void *)
{
  return decideTrue;
}
// The answer does not matter for ending the walk, since both reactions of L lead back to L; only
// the engine's own limit on the number of steps can stop it.
bool decideLoop(_korClient_fsm_pt, int, void *)
{
  return true;
}

// The tables refer to each other in a circle: reactions point to entries, handlers return
// reactions, and entries point to handlers. Declaring the entries first breaks the circle.
extern const _korClient_fsmEntry_t G, P, A, B, C, D, T, X, Xbad, E, L;

// Reactions are pairs of action and destination. A null action means nothing runs between the exit
// and enter routines; a null destination, as in internal, defer and lose, means no state is left.
const _korClient_fsmReaction_t toA = {nullptr, &A};
const _korClient_fsmReaction_t toB = {nullptr, &B};
const _korClient_fsmReaction_t toC = {nullptr, &C};
const _korClient_fsmReaction_t toP = {nullptr, &P};
const _korClient_fsmReaction_t toE = {nullptr, &E};
const _korClient_fsmReaction_t toD = {nullptr, &D};
const _korClient_fsmReaction_t toL = {nullptr, &L};
const _korClient_fsmReaction_t toX = {nullptr, &X};
const _korClient_fsmReaction_t toXbad = {nullptr, &Xbad};
const _korClient_fsmReaction_t selfA = {actSelf, &A};
const _korClient_fsmReaction_t aToC = {actToC, &C};
const _korClient_fsmReaction_t toT = {actTerm, &T};
const _korClient_fsmReaction_t internal = {actInternal, nullptr};
const _korClient_fsmReaction_t defer = {actDefer, nullptr};
const _korClient_fsmReaction_t lose = {actLose, nullptr};
const _korClient_fsmReaction_t eInitial = {actE, &B};

// Gives the start reaction of the graph. It leads to the composite P, whose own initial handler
// then picks A, hence the "enter P", "enter A" that start() checks.
const _korClient_fsmReaction_t *startP(_korClient_fsm_pt, int, void *)
{
  return &toP;
}
const _korClient_fsmReaction_t *initialA(_korClient_fsm_pt, int, void *)
{
  return &toA;
}
const _korClient_fsmReaction_t *initialE(_korClient_fsm_pt, int, void *)
{
  return &eInitial;
}
// Also serves events that the active sub-state does not take. For TERM in A, handleA returns null,
// this handler returns toT, and the machine leaves A and then P before the action runs. Null from
// here too means that the event is unhandled.
const _korClient_fsmReaction_t *handleP(_korClient_fsm_pt, int event, void *)
{
  switch (event) {
    case DECIDE:
      return &toD;
    case TERM:
      return &toT;
    case LOOP:
      return &toL;
    default:
      return nullptr;
  }
}
const _korClient_fsmReaction_t *handleA(_korClient_fsm_pt, int event, void *)
{
  switch (event) {
    case SELF:
      return &selfA;
    case TO_C:
      return &aToC;
    case TO_B:
      return &toB;
    case VIA_X:
      return &toX;
    case BAD_X:
      return &toXbad;
    case INTERNAL:
      return &internal;
    case DEFER:
      return &defer;
    case LOSE:
      return &lose;
    default:
      return nullptr;
  }
}
// C lies directly under the graph, outside P, so DECIDE, TERM and LOOP have no handler while the
// machine is in C.
const _korClient_fsmReaction_t *handleC(_korClient_fsm_pt, int event, void *)
{
  switch (event) {
    case TO_P:
      return &toP;
    case TO_B:
      return &toB;
    case TO_E:
      return &toE;
    default:
      return nullptr;
  }
}

// The last field of an entry is its parent; the graph itself has none. The parent chain decides
// which exit and enter routines a transition runs.
const _korClient_fsmEntry_t G = {"TestFsm", KORCLIENT_GRAPH, {.graph = {NUM_EVENTS, eventNames, startP}}, nullptr};
const _korClient_fsmEntry_t P = {"P", KORCLIENT_STATE, {.state = {enterP, exitP, handleP, initialA}}, &G};
const _korClient_fsmEntry_t A = {"A", KORCLIENT_STATE, {.state = {enterA, exitA, handleA, nullptr}}, &P};
// B has no handler of its own, so its events can only be taken by P.
const _korClient_fsmEntry_t B = {"B", KORCLIENT_STATE, {.state = {enterB, exitB, nullptr, nullptr}}, &P};
const _korClient_fsmEntry_t X = {"X", KORCLIENT_EXIT_POINT, {.exitPoint = {{actX, &C}}}, &P};
// The action is present but the destination is not. The failure test expects no "act X" in the
// trace, so the missing destination has to be found before the action runs.
const _korClient_fsmEntry_t Xbad = {"Xbad", KORCLIENT_EXIT_POINT, {.exitPoint = {{actX, nullptr}}}, &P};
const _korClient_fsmEntry_t E = {"E", KORCLIENT_ENTRY_POINT, {.entryPoint = {initialE}}, &P};
const _korClient_fsmEntry_t L = {
  "L", KORCLIENT_DECISION_POINT, {.dPoint = {decideLoop, {nullptr, &L}, {nullptr, &L}}}, &P};
const _korClient_fsmEntry_t C = {"C", KORCLIENT_STATE, {.state = {enterC, exitC, handleC, nullptr}}, &G};
// Copies toA and toC into the entry, so both have to be defined above this line.
const _korClient_fsmEntry_t D = {"D", KORCLIENT_DECISION_POINT, {.dPoint = {decide, toA, toC}}, &G};
const _korClient_fsmEntry_t T = {"T", KORCLIENT_TERMINATE_STATE, {.terminateState = {enterT}}, &G};

/* A machine whose start leads straight into its terminate state. */
extern const _korClient_fsmEntry_t G2, T2;
const _korClient_fsmReaction_t toT2 = {nullptr, &T2};
const _korClient_fsmReaction_t *startT2(_korClient_fsm_pt, int, void *)
{
  return &toT2;
}
// No events and no names: the machine is stopped as soon as it has started, so it has nothing to
// handle.
const _korClient_fsmEntry_t G2 = {"ShortFsm", KORCLIENT_GRAPH, {.graph = {0, nullptr, startT2}}, nullptr};
const _korClient_fsmEntry_t T2 = {"T2", KORCLIENT_TERMINATE_STATE, {.terminateState = {nullptr}}, &G2};

class FsmTest : public ::testing::Test {
protected:
  // The session is zeroed memory with just a debug name, not an opened session. The globals are
  // reset because an earlier test in the same process may have changed them.
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    session_ = (_korClient_session_t *)calloc(1, sizeof(_korClient_session_t));
    strcpy(session_->debugName_a, "(c0,s1)");
    trace.clear();
    decideTrue = true;
    deferredSeen.clear();
  }
  // The machine was given the session pointer at init, so it is destroyed before the session is
  // freed. The library scope is a member and outlives both.
  void TearDown() override
  {
    if (fsm_ != nullptr) {
      _korClient_fsm_destroy(fsm_);
    }
    free(session_);
  }
  /* A started machine, in A. */
  void start()
  {
    trace.clear();
    ASSERT_EQ(_korClient_fsm_init(&G, this, _KORCLIENT_CONDITION_FLOW_FSM_STATE_UPDATE, session_, &fsm_), KORCLIENT_OK);
    ASSERT_EQ(_korClient_fsm_start(fsm_, nullptr), KORCLIENT_OK);
    ASSERT_EQ(fsm_->curState, &A);
    ASSERT_EQ(trace, (std::vector<std::string>{"enter P", "enter A"}));
    trace.clear();
  }
  korClient_returnCode_t post(Event e) { return _korClient_fsm_handleEvent(fsm_, e, nullptr); }
  // Runs queued actions until the engine returns something other than OK and passes that code on.
  // The tests expect KORCLIENT_NOT_FOUND, which means the queue is empty; another failure would
  // end the loop too and show up in the comparison.
  korClient_returnCode_t runDeferred()
  {
    korClient_returnCode_t rc;
    while ((rc = _korClient_fsm_processActionQueue(fsm_)) == KORCLIENT_OK) {
    }
    return rc;
  }

  LibraryScope lib_{KORCLIENT_LOG_INFO};
  _korClient_session_t *session_ = nullptr;
  _korClient_fsm_pt fsm_ = nullptr;
};

TEST_F(FsmTest, TransitionsRunExitActionAndEnterRoutinesInOrder)
{
  struct Row {
    const char *what;
    std::vector<Event> setup; /* events that bring the machine from A to the source state */
    Event event;
    std::vector<std::string> trace;
    const _korClient_fsmEntry_t *final;
  };
  // In the decision row P is left and entered again although the walk ends in A where it began: D
  // lies under the graph, so reaching it leaves A and P, and the true path then enters both
  // afresh.
  const Row rows[] = {
    {"self-transition on a leaf", {}, SELF, {"exit A", "act self", "enter A"}, &A},
    {"leaf to a state outside its parent", {}, TO_C, {"exit A", "exit P", "act toC", "enter C"}, &C},
    {"into a composite: its initial handler picks the sub-state", {TO_C}, TO_P, {"exit C", "enter P", "enter A"}, &A},
    {"to a sibling: the parent is not left", {}, TO_B, {"exit A", "enter B"}, &B},
    {"into a nested state across levels", {TO_C}, TO_B, {"exit C", "enter P", "enter B"}, &B},
    {"decision, true path", {}, DECIDE, {"exit A", "exit P", "enter P", "enter A"}, &A},
    {"exit point: its action, then its destination", {}, VIA_X, {"exit A", "exit P", "act X", "enter C"}, &C},
    {"entry point: its initial reaction", {TO_C}, TO_E, {"exit C", "enter P", "act E", "enter B"}, &B},
    {"internal transition: only the action", {}, INTERNAL, {"act internal"}, &A},
    {"event handled by the parent state", {}, TERM, {"exit A", "exit P", "act term", "enter T"}, &T},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    start();
    for (Event e : row.setup) {
      ASSERT_EQ(post(e), KORCLIENT_OK);
    }
    // Drops what start-up and the setup events recorded, so the row is compared with the routines
    // of its own event only.
    trace.clear();
    EXPECT_EQ(post(row.event), KORCLIENT_OK);
    EXPECT_EQ(trace, row.trace);
    EXPECT_EQ(fsm_->curState, row.final);
    // Each row needs a fresh machine, and start() overwrites fsm_, so the old one has to go first.
    _korClient_fsm_destroy(fsm_);
    fsm_ = nullptr;
  }
}

TEST_F(FsmTest, DecisionFalsePath)
{
  start();
  decideTrue = false;
  EXPECT_EQ(post(DECIDE), KORCLIENT_OK);
  EXPECT_EQ(trace, (std::vector<std::string>{"exit A", "exit P", "enter C"}));
  EXPECT_EQ(fsm_->curState, &C);
}

// Reaching a terminate state keeps curState at T and only clears started. A later event still
// returns OK but runs nothing, unlike an unhandled event in a running machine, which is logged.
TEST_F(FsmTest, TerminateStateStopsTheMachineAndLaterEventsAreIgnored)
{
  start();
  EXPECT_EQ(post(TERM), KORCLIENT_OK);
  EXPECT_EQ(fsm_->started, 0);
  EXPECT_EQ(fsm_->curState, &T);
  trace.clear();
  EXPECT_EQ(post(SELF), KORCLIENT_OK);
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(fsm_->curState, &T);
}

TEST_F(FsmTest, StartStraightIntoTerminateStateLeavesTheMachineStopped)
{
  ASSERT_EQ(_korClient_fsm_init(&G2, this, _KORCLIENT_CONDITION_FLOW_FSM_STATE_UPDATE, session_, &fsm_), KORCLIENT_OK);
  EXPECT_EQ(_korClient_fsm_start(fsm_, nullptr), KORCLIENT_OK);
  EXPECT_EQ(fsm_->curState, &T2);
  EXPECT_EQ(fsm_->started, 0);
  EXPECT_EQ(_korClient_fsm_handleEvent(fsm_, 0, nullptr), KORCLIENT_OK);
  EXPECT_EQ(fsm_->curState, &T2);
}

TEST_F(FsmTest, UnhandledEventLogsAndKeepsTheState)
{
  start();
  LogCapture log;
  EXPECT_EQ(post(UNHANDLED), KORCLIENT_OK);
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(fsm_->curState, &A);
  EXPECT_EQ(log.levelOf("FSM 'TestFsm': Unhandled Event 'UNHANDLED'(13) in State 'A'"), (int)KORCLIENT_LOG_NOTICE);
  EXPECT_TRUE(log.contains("TestFsm: State 'A', event 'UNHANDLED'(13) - using unHandledEvent handler"));

  /* An installed unhandled reaction with a destination is a transition like any other. */
  EXPECT_EQ(_korClient_fsm_addUnhandledEvent(fsm_, &C, actInternal), KORCLIENT_OK);
  EXPECT_EQ(post(UNHANDLED), KORCLIENT_OK);
  EXPECT_EQ(trace, (std::vector<std::string>{"exit A", "exit P", "act internal", "enter C"}));
  // A reaction with neither destination nor action would do nothing, and is refused.
  EXPECT_EQ(_korClient_fsm_addUnhandledEvent(fsm_, nullptr, nullptr), KORCLIENT_FAIL);
}

/* A walk that fails after exit routines ran must not leave the machine in a state it has left. */
TEST_F(FsmTest, FailedWalkLeavesTheMachineInTheInnermostStateStillActive)
{
  struct Row {
    const char *what;
    Event event;
    std::vector<std::string> trace;
    const char *log;
  };
  // Xbad and L both have P as their parent, so the walk to them exits A alone. That is why the
  // trace is a single entry and P is the state left active.
  const Row rows[] = {
    {"exit point without destination", BAD_X, {"exit A"}, "TestFsm: Exit Point 'Xbad' missing destination"},
    {"cycle of pseudo-states", LOOP, {"exit A"}, "did not reach a state within"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    start();
    LogCapture log;
    EXPECT_EQ(post(row.event), KORCLIENT_FAIL);
    EXPECT_EQ(trace, row.trace);
    EXPECT_EQ(fsm_->curState, &P); /* A was exited; P, which holds the pseudo-state, is still active */
    EXPECT_EQ(fsm_->started, 1);
    EXPECT_TRUE(log.contains(row.log));
    /* The machine goes on from there. */
    trace.clear();
    // TERM is handled by P itself, and the trace starts with "exit P": A is not exited a second
    // time.
    EXPECT_EQ(post(TERM), KORCLIENT_OK);
    EXPECT_EQ(trace, (std::vector<std::string>{"exit P", "act term", "enter T"}));
    _korClient_fsm_destroy(fsm_);
    fsm_ = nullptr;
  }
}

TEST_F(FsmTest, DeferredActionsRunAfterTheEventInOrderWithTheirData)
{
  start();
  EXPECT_EQ(post(TO_B), KORCLIENT_OK); /* B's enter routine posts one with a copy of its data */
  trace.clear();
  EXPECT_EQ(runDeferred(), KORCLIENT_NOT_FOUND);
  EXPECT_EQ(trace, (std::vector<std::string>{"deferred fromB"}));
  _korClient_fsm_destroy(fsm_);
  fsm_ = nullptr;

  start(); /* in A, whose DEFER action posts one that keeps the caller's pointer */
  EXPECT_EQ(post(DEFER), KORCLIENT_OK);
  EXPECT_EQ(post(DEFER), KORCLIENT_OK);
  EXPECT_EQ(_korClient_fsm_processActionQueue(fsm_), KORCLIENT_OK);
  EXPECT_EQ(deferredSeen, "kept");
  EXPECT_EQ(runDeferred(), KORCLIENT_NOT_FOUND);
  EXPECT_EQ(trace, (std::vector<std::string>{"deferred kept", "deferred kept"}));
}

// The trace shows that the action ran, yet the state stays A and the queue stays empty. The
// failure belongs to this one event, so the INTERNAL event that follows succeeds.
TEST_F(FsmTest, DeferredActionThatCannotBeQueuedFailsTheEvent)
{
  start();
  LogCapture log;
  EXPECT_EQ(post(LOSE), KORCLIENT_FAIL);
  EXPECT_EQ(trace, (std::vector<std::string>{"act lose"}));
  EXPECT_EQ(fsm_->curState, &A);
  EXPECT_TRUE(log.contains("TestFsm: Out of memory to add action to post event queue"));
  EXPECT_EQ(_korClient_fsm_processActionQueue(fsm_), KORCLIENT_NOT_FOUND);
  /* The next event is judged on its own. */
  EXPECT_EQ(post(INTERNAL), KORCLIENT_OK);
}

// A forced stop differs from reaching T: curState becomes null, the exit routines see the
// terminate event, and the action queued by DEFER is discarded unrun. The event posted afterwards
// adds nothing to the trace.
TEST_F(FsmTest, TerminateRunsExitRoutinesOutwardsAndDropsDeferredActions)
{
  start();
  ASSERT_EQ(post(DEFER), KORCLIENT_OK);
  _korClient_fsm_terminate(fsm_, nullptr);
  EXPECT_EQ(trace, (std::vector<std::string>{"exit A(term)", "exit P(term)"}));
  EXPECT_EQ(fsm_->curState, nullptr);
  EXPECT_EQ(fsm_->started, 0);
  EXPECT_EQ(_korClient_fsm_processActionQueue(fsm_), KORCLIENT_NOT_FOUND);
  EXPECT_EQ(post(SELF), KORCLIENT_OK);
  EXPECT_EQ(trace, (std::vector<std::string>{"exit A(term)", "exit P(term)"}));
}

TEST_F(FsmTest, InitRefusesBadGraphs)
{
  const _korClient_fsmEntry_t noStart = {"NoStart", KORCLIENT_GRAPH, {.graph = {0, nullptr, nullptr}}, nullptr};
  struct Row {
    const _korClient_fsmEntry_t *graph;
    const char *log;
  };
  const Row rows[] = {
    {nullptr, "_korClient_fsm_init: missing KORCLIENT_FSM instance"},
    {&A, "_korClient_fsm_init: invalid fsmContext type"},
    {&noStart, "_korClient_fsm_init: KORCLIENT_FSM('NoStart') missing onInitial handler for FSM"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.log);
    LogCapture log;
    // Kept local so that the fixture's fsm_ stays null and TearDown has no machine to destroy.
    _korClient_fsm_pt fsm_p = nullptr;
    EXPECT_EQ(_korClient_fsm_init(row.graph, nullptr, _KORCLIENT_CONDITION_FLOW_FSM_STATE_UPDATE, session_, &fsm_p),
              KORCLIENT_FAIL);
    EXPECT_EQ(log.levelOf(row.log), (int)KORCLIENT_LOG_ERROR);
  }
}

/* ---- waiting for a state change ---- */

TEST_F(FsmTest, WaitersAreWokenAfterEventsAndWhenTheDeferredQueueEmpties)
{
  start();
  // Checks the predicate under the machine's mutex and again after each wake-up, because being
  // woken only says that something changed. A wait that does not return OK, such as one that runs
  // past the deadline, gives false.
  auto waitUntil = [this](auto pred) {
    _KORCLIENT_MUTEX_GUARD(&fsm_->fsmMutex);
    uint64_t deadline = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(&fsm_->stateCond, 10000);
    while (!pred()) {
      if (_korClient_condition_wait(&fsm_->stateCond, deadline, "flowCreate") != KORCLIENT_OK) {
        return false;
      }
    }
    return true;
  };
  // Lets the test hold back its event until the other thread is really waiting. Otherwise the
  // state could change first, the predicate would be true at once, and no wake-up would be tested.
  auto numWaiters = [this] {
    _KORCLIENT_MUTEX_GUARD(&fsm_->fsmMutex);
    return fsm_->stateCond.numWaiters;
  };

  std::atomic<bool> sawC{false};
  std::thread waiter([&] { sawC = waitUntil([this] { return fsm_->curState == &C; }); });
  ASSERT_TRUE(eventually([&] { return numWaiters() == 1; }));
  EXPECT_EQ(post(TO_C), KORCLIENT_OK);
  waiter.join();
  EXPECT_TRUE(sawC.load());

  std::atomic<bool> sawEmpty{false};
  ASSERT_EQ(post(TO_B), KORCLIENT_OK); /* queues B's deferred action */
  // False at first, since entering B has queued its action; it turns true once processActionQueue
  // has taken that action off the queue.
  std::thread emptyWaiter([&] { sawEmpty = waitUntil([this] { return fsm_->actionQueue.first_p == nullptr; }); });
  ASSERT_TRUE(eventually([&] { return numWaiters() == 1; }));
  EXPECT_EQ(_korClient_fsm_processActionQueue(fsm_), KORCLIENT_OK);
  emptyWaiter.join();
  EXPECT_TRUE(sawEmpty.load());
}

TEST_F(FsmTest, DestroyFailsAThreadStillWaitingForAStateChange)
{
  start();
  // The waiting thread uses this copy because fsm_ is set to null while that thread may still be
  // running.
  _korClient_fsm_pt fsm_p = fsm_;
  std::atomic<korClient_returnCode_t> rc{KORCLIENT_OK};
  std::atomic<int> subCode{0};
  std::thread waiter([&] {
    _KORCLIENT_MUTEX_GUARD(&fsm_p->fsmMutex);
    rc = _korClient_condition_wait(&fsm_p->stateCond, 0, "flowCreate");
    // Read in the thread whose wait failed. The sub-code shows that the wait ended because the
    // object was destroyed and not for some other reason, which KORCLIENT_FAIL alone would not
    // tell.
    subCode = korClient_getLastErrorInfo()->subCode;
  });
  ASSERT_TRUE(eventually([&] {
    _KORCLIENT_MUTEX_GUARD(&fsm_p->fsmMutex);
    return fsm_p->stateCond.numWaiters == 1;
  }));
  _korClient_fsm_destroy(fsm_);
  fsm_ = nullptr;
  waiter.join();
  EXPECT_EQ(rc.load(), KORCLIENT_FAIL);
  EXPECT_EQ(subCode.load(), KORCLIENT_SUBCODE_OBJECT_DESTROYED);
}

} /* namespace */
