/*
 * Requests and replies, endpoint provisioning and client-information updates on a session
 * whose main connection is one end of a loopback socket pair (the other end reads what the
 * session sends). The router's side is played by the test: it answers through the same entry
 * points the receive dispatch calls.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientMsg.h"
#include "_korClientSession.h"
#include "_korClientSubscription.h"
#include "kwp_test_util.h"
#include "runtime_test_util.h"
#include "session_test_util.h"

namespace {

using namespace std::chrono_literals;

// Tests call this on the same thread that made the failing call; the requester lambdas save its
// value in a variable before they end, and the test thread compares it after the join.
korClient_subCode_t lastSubCode()
{
  return korClient_getLastErrorInfo()->subCode;
}
std::string lastErrorText()
{
  return korClient_getLastErrorInfo()->errorStr;
}

/* Polls until pred holds (bounded). */
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = 10s)
{
  // The predicate is tried before the deadline is looked at, so it runs at least once even with a
  // zero limit. Some callers pass predicates with side effects, such as storing the ids found or
  // appending the bytes taken so far, so it must stay one call per round.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A copy of what the event callback was given. The text is held as a string so that a test can
// read it after the callback has returned; the correlation pointer is compared only by address.
struct Event {
  korClient_session_event_t event;
  korClient_session_responseCode_t code;
  std::string info;
  void *correlation_p;
};

/* A session as the connection engine leaves it once logged in, on a context with its thread. */
class LiveSession : public ::testing::Test {
protected:
  // Members are destroyed in reverse order of declaration, so the library scope, being first,
  // outlives the session, the socket pair and everything else below it.
  LibraryScope lib{KORCLIENT_LOG_INFO};
  LogCapture log;
  korClient_opaqueContext_pt context = nullptr;
  // Owns the session that s points to. TearDown doesn't reset it, so s stays usable until the
  // fixture object itself is destroyed.
  std::unique_ptr<kortest::BareSession> bare;
  // Stays null when SetUp stops before the session is made; TearDown tests it before it touches
  // session state.
  _korClient_session_t *s = nullptr;
  korClient_opaqueSession_pt handle = nullptr;
  kortest::LoopbackPair pair;
  std::thread drain;
  // The drain thread looks at this between polls, so it ends within about 20 ms of the flag being
  // set, even on a silent socket.
  std::atomic<bool> stopDrain{false};
  std::mutex sentMutex;
  Bytes sent; /* what the session wrote, while keepSent */
  // Guarded by sentMutex like the buffer, because the drain thread reads it. While false, the
  // bytes are still read off the socket but thrown away.
  bool keepSent = false;
  std::mutex eventMutex;
  std::condition_variable eventCond;
  // Guarded by eventMutex and kept in order of arrival: onEvent appends at the back and nextEvent
  // takes from the front.
  std::vector<Event> events;

  // SetUp calls this, not a constructor, so an override in a derived fixture takes effect before
  // the slots are allocated.
  virtual uint32_t numSlots() { return 4; }

  void SetUp() override
  {
    ASSERT_EQ(lib.rc(), KORCLIENT_OK);
    // The context gets its own thread because the tests never drive it themselves: the time-out
    // events of unanswered asynchronous requests have to arrive with no call from the test.
    const char *cprops[] = {"CONTEXT_CREATE_THREAD", "1", nullptr};
    korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
    ASSERT_EQ(korClient_context_create((korClient_propertyArray_pt)cprops, &context, &info, sizeof(info)),
              KORCLIENT_OK);
    bare = std::make_unique<kortest::BareSession>(_korClient_handle_resolve<_korClient_context_t>(context));
    s = bare->s;
    // Must come before makeTables, which binds the request and correlation conditions to this
    // mutex.
    ASSERT_EQ(_korClient_mutexInit(&s->shared_p->sessionMutex), KORCLIENT_OK);
    ASSERT_GE(pair.a, 0);
    bare->useSocket(pair.a);
    pair.a = -1; /* the session's now */
    // The public calls take this handle, not the raw pointer. It is stored in the session as well
    // and is freed at the very end of TearDown.
    handle = (korClient_opaqueSession_pt)_korClient_safePtr_alloc(s, _SESSION_PTR_TYPE);
    s->opaqueSession_p = handle;
    // No connect is ever run here, so both the session state and the channel state are set by
    // hand. A session that has not been established refuses these services, as the last test of
    // the file shows.
    s->sessionState = _KORCLIENT_SESSION_STATE_ESTABLISHED;
    s->pubData.state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
    s->pubData.parser.session_p = s; /* the send path finds its session through it */
    s->eventCallback_p = &LiveSession::onEvent;
    s->eventCallbackData_p = this;
    // The length passed leaves out the terminating NUL. Later expectations build on this base: the
    // default reply-to is the same text followed by "/_", and a completed update reports it
    // followed by "/>".
    const char inbox[] = "#P2P/vr1/requester";
    ASSERT_EQ(_korClient_subscriptionStorage_setP2PTopic(s, inbox, sizeof(inbox) - 1), KORCLIENT_OK);
    snprintf(s->connectProps.vridName_a, sizeof(s->connectProps.vridName_a), "vr1");
    snprintf(bare->props().clientName_a, sizeof(bare->props().clientName_a), "requester");
    // With this capability off, provisioning is refused before anything is sent; one row of the
    // refusal table clears it to show that.
    s->rtrCapabilities.endpointMgmt = true;
    s->rtrCapabilities.kwpV3 = true;
    s->connectProps.adCtrlVersion = 3;
    // Long enough that an answer given by the test arrives well before the limit. Tests that want
    // a time-out lower this value, or modifyPropInMs, to 50 just before the call.
    bare->props().provisionTimeoutMs = 5000;
    bare->props().modifyPropInMs = 5000;
    ASSERT_TRUE(makeTables(numSlots()));
    /* what the session writes is read at once, so that no write finds the socket full */
    const int fd = pair.b;
    drain = std::thread([this, fd] {
      uint8_t buf[4096];
      // The loop ends in two ways: the stop flag, seen after a poll of at most 20 ms, or a read
      // that returns zero or an error, which means the other end is gone.
      while (!stopDrain.load()) {
        struct pollfd p = {fd, POLLIN, 0};
        // Reading only after poll reports the descriptor keeps the thread from blocking in read,
        // where it could not see the stop flag. A time-out or an interrupted poll just starts the
        // next round.
        if (poll(&p, 1, 20) != 1) continue;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(sentMutex);
        if (keepSent) sent.insert(sent.end(), buf, buf + n);
      }
    });
  }

  void TearDown() override
  {
    if (s != nullptr) {
      // Requesters that are still waiting are ended first, with the destroying form of the
      // cleanup, while the context, the tables and the mutex they use all still exist.
      _korClient_cleanup_requestResponseExpected(s, true);
      // Asynchronous provisioning requests left unanswered still have timers running, for instance
      // the 31 entries in use at the end of the test that fills the table. They are stopped while
      // the context that runs them exists.
      for (corrTagPtr_t &e : s->shared_p->correlationTagPtrs) {
        if (e.inUse && e.requestTimerId != KORCLIENT_CONTEXT_TIMER_ID_INVALID) {
          korClient_context_stopTimer(context, &e.requestTimerId);
        }
      }
    }
    if (context != nullptr) korClient_context_destroy(&context);
    if (s != nullptr) {
      // The conditions freed here are bound to the session mutex, so the mutex is destroyed only
      // after them.
      freeTables();
      _korClient_mutexDestroy(&s->shared_p->sessionMutex);
    }
    // The drain is stopped only now, so that whatever the session writes during the steps above is
    // still read.
    stopDrain = true;
    // If SetUp failed before it started the thread, the object is not joinable and join would
    // throw.
    if (drain.joinable()) drain.join();
    _korClient_safePtr_free(handle);
  }

  /* The request slots, the provisioning table and the update record, as session creation
   * makes them. */
  bool makeTables(uint32_t slots)
  {
    _korClient_sessionShared_pt sh = s->shared_p;
    _korClient_mutex_pt m = &sh->sessionMutex;
    // The chain stops at the first failure and the result is carried in ok through the loops
    // below. All three conditions share the session mutex, so a waiter gives up the very lock that
    // guards the tables while it sleeps.
    bool ok = _korClient_condition_initData(_KORCLIENT_CONDITION_REQUEST_CREATE, &sh->requests.requestCond, s, m,
                                            KORCLIENT_LOG_INFO) == KORCLIENT_OK &&
              _korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_CORRELATION, &sh->correlationCond, s, m,
                                            KORCLIENT_LOG_INFO) == KORCLIENT_OK &&
              _korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_REFERENCE_COUNT, &sh->refCountCond, s, m,
                                            KORCLIENT_LOG_INFO) == KORCLIENT_OK;
    // The zeroed memory is what makes a slot start out free: not in use, nothing outstanding and
    // no reply held. freeTables relies on the null rxMsg to tell slots that hold a reply from
    // those that don't.
    sh->requests.sentRequests_ap =
      (_korClient_concurrentRequests_t *)calloc(slots, sizeof(_korClient_concurrentRequests_t));
    sh->requests.numSlots = slots;
    for (uint32_t i = 0; i < slots && ok; i++) {
      ok = _korClient_condition_initData(_KORCLIENT_CONDITION_REQUEST_REPLY_WAIT,
                                         &sh->requests.sentRequests_ap[i].replyCond, s, m,
                                         KORCLIENT_LOG_NOTICE) == KORCLIENT_OK;
    }
    for (uint32_t i = 0; i < _KORCLIENT_SESSION_NUM_CORRELATION_TAGS && ok; i++) {
      corrTagPtr_t &e = sh->correlationTagPtrs[i];
      // A tag starts as the entry's index and goes up by 32 with each use, so the tag modulo 32
      // always names the entry. Entry 0 sends 32, then 64; entry 31 first sends 63.
      e.kwpCorrTag = i;
      // Set explicitly because teardown stops every timer of an entry in use whose id differs from
      // this value; the id must not be left as whatever the memory held.
      e.requestTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
      ok = _korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_CORRELATION_WAIT, &e.condVar, s, m,
                                         KORCLIENT_LOG_INFO) == KORCLIENT_OK;
    }
    _korClient_clientChangeInfo_t &info = s->clientChangeInfo;
    info.timerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
    // The update record has a mutex of its own, apart from the session mutex, and its condition is
    // bound to that one. Code that looks at the record, such as the waited update test, must lock
    // this mutex.
    ok = ok && _korClient_mutexInit(&info.mutex) == KORCLIENT_OK;
    // If an earlier step failed, the short circuit above never initialised the mutex; the flag
    // then stays false and freeTables leaves the mutex alone.
    info.mutexCreated = ok;
    return ok && _korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_MODIFY_PROP, &info.condVar, s, &info.mutex,
                                               KORCLIENT_LOG_INFO) == KORCLIENT_OK;
  }
  void freeTables()
  {
    _korClient_sessionShared_pt sh = s->shared_p;
    _korClient_clientChangeInfo_t &info = s->clientChangeInfo;
    if (info.timerId != KORCLIENT_CONTEXT_TIMER_ID_INVALID) korClient_context_stopTimer(context, &info.timerId);
    // Threads still blocked on the update are released before the condition under them is
    // destroyed.
    _korClient_condition_failBlockedWaiters(&info.condVar, "test");
    _korClient_condition_destroyData(&info.condVar);
    if (info.mutexCreated) _korClient_mutexDestroy(&info.mutex);
    for (uint32_t i = 0; i < sh->requests.numSlots; i++) {
      _korClient_concurrentRequests_t &slot = sh->requests.sentRequests_ap[i];
      // A reply that was matched to the slot but never collected by a requester still belongs to
      // the slot, so it is freed here together with its handle.
      if (slot.rxMsg != nullptr) _korClient_msg_freeWithHandle(slot.rxMsg);
      _korClient_condition_destroyData(&slot.replyCond);
    }
    free(sh->requests.sentRequests_ap);
    for (corrTagPtr_t &e : sh->correlationTagPtrs) _korClient_condition_destroyData(&e.condVar);
    _korClient_condition_destroyData(&sh->requests.requestCond);
    _korClient_condition_destroyData(&sh->correlationCond);
    _korClient_condition_destroyData(&sh->refCountCond);
  }

  // Called on whichever thread reports the event, often the context's. It copies the data under
  // eventMutex and wakes nextEvent. A null text becomes an empty string, since a std::string must
  // not be built from a null pointer.
  static void onEvent(korClient_opaqueSession_pt, korClient_session_eventCallbackInfo_pt info_p, void *user_p)
  {
    LiveSession *self = (LiveSession *)user_p;
    std::lock_guard<std::mutex> g(self->eventMutex);
    self->events.push_back({info_p->sessionEvent, info_p->responseCode, info_p->info_p != nullptr ? info_p->info_p : "",
                            info_p->correlation_p});
    self->eventCond.notify_all();
  }
  /* The next event (bounded wait). */
  bool nextEvent(Event *e_p, std::chrono::milliseconds limit = 10s)
  {
    std::unique_lock<std::mutex> g(eventMutex);
    // The predicate covers an event that came before this call as well as spurious wake-ups. False
    // means that nothing came within the limit, which some tests use with 100 ms to show that no
    // further event follows.
    if (!eventCond.wait_for(g, limit, [this] { return !events.empty(); })) return false;
    *e_p = events.front();
    events.erase(events.begin());
    return true;
  }

  /* The bytes the session has written since the last call (while keepSent). */
  Bytes takeSent()
  {
    // The swap empties the shared buffer, so each call returns only what came since the one
    // before. A message may be split across calls; a caller that needs it whole has to join the
    // pieces.
    std::lock_guard<std::mutex> g(sentMutex);
    Bytes b;
    b.swap(sent);
    return b;
  }

  /* ---- requests ---- */

  /* The correlation ids of the requests now outstanding. */
  std::vector<std::string> outstandingIds()
  {
    std::vector<std::string> ids;
    // The ids are copied while the lock is held, so the list is a snapshot: by the time it is
    // used, a request in it may already have ended.
    _KORCLIENT_MUTEX_GUARD(&s->shared_p->sessionMutex);
    for (uint32_t i = 0; i < s->shared_p->requests.numSlots; i++) {
      const _korClient_concurrentRequests_t &slot = s->shared_p->requests.sentRequests_ap[i];
      // The flag alone is not enough. A counted waiter shows that the requester is really asleep
      // on the reply condition and has released the mutex, so an answer given now takes the
      // ordinary wake-up path.
      if (slot.requestOutstanding && slot.replyCond.numWaiters > 0) ids.push_back(slot.correlationId);
    }
    return ids;
  }
  /* A received reply with the correlation id and the text; the test owns it. */
  static _korClient_msg_pt replyFor(const std::string &id, const std::string &text = "")
  {
    korClient_opaqueMsg_pt m = nullptr;
    // EXPECT is used because ASSERT returns without a value and so compiles only in functions that
    // return void.
    EXPECT_EQ(korClient_msg_alloc(&m), KORCLIENT_OK);
    EXPECT_EQ(korClient_msg_setCorrelationId(m, id.c_str()), KORCLIENT_OK);
    EXPECT_EQ(korClient_msg_setAsReplyMsg(m, 1), KORCLIENT_OK);
    if (!text.empty()) {
      EXPECT_EQ(korClient_msg_setBinaryAttachment(m, text.data(), (uint32_t)text.size()), KORCLIENT_OK);
    }
    // The internal pointer is returned because the receive entry point takes that form. Its
    // opaqueMsg_p is the handle a requester sees, which lets tests check that the very same
    // message was delivered.
    return _korClient_handle_resolve<_korClient_msg_t>(m);
  }
  static korClient_opaqueMsg_pt requestMsg(const char *topic = "service/time")
  {
    korClient_opaqueMsg_pt m = nullptr;
    EXPECT_EQ(korClient_msg_alloc(&m), KORCLIENT_OK);
    korClient_destination_t d = {KORCLIENT_TOPIC_DESTINATION, topic};
    EXPECT_EQ(korClient_msg_setDestination(m, &d, sizeof(d)), KORCLIENT_OK);
    return m;
  }

  /* ---- provisioning ---- */

  /* The router's answer to the provisioning request with this wire tag. */
  void answerProvision(uint32_t tag, int code, const char *text = "")
  {
    _korClient_kwpParsing_t parser;
    // Only the fields that an answer carries are filled in; zeroing the rest keeps leftovers on
    // the stack from being taken for parsed data.
    memset(&parser, 0, sizeof(parser));
    parser.session_p = s;
    parser.internalFlags = _KORCLIENT_PARSE_FLAG_CORRELATION_TAG;
    parser.correlationTag = tag;
    parser.responseCode = code;
    snprintf(parser.response_a, sizeof(parser.response_a), "%s", text);
    // Measured on the buffer after the copy, so that the size matches the stored text even if
    // snprintf had to cut it.
    parser.responseTxtSize = (uint32_t)strlen(parser.response_a);
    // Zero is expected for an unknown tag as well: the late answer in the asynchronous test goes
    // through here too, and only the log tells the two apart.
    EXPECT_EQ(_korClient_endpointResponseReceived(s, &parser), 0);
  }
  /* The wire tag of entry i while in use, or 0. */
  uint32_t tagInUse(uint32_t i)
  {
    _KORCLIENT_MUTEX_GUARD(&s->shared_p->sessionMutex);
    const corrTagPtr_t &e = s->shared_p->correlationTagPtrs[i];
    // Zero can stand for "not in use" because no request is ever sent with tag 0; the numbering
    // skips it when it wraps.
    return e.inUse ? e.kwpCorrTag : 0;
  }
  bool waiterOn(uint32_t i)
  {
    _KORCLIENT_MUTEX_GUARD(&s->shared_p->sessionMutex);
    const corrTagPtr_t &e = s->shared_p->correlationTagPtrs[i];
    // Being in use would also be true of an asynchronous request. The waiting flag and the counted
    // waiter together show that a caller is blocked on this entry, so that the next answer has
    // someone to wake.
    return e.inUse && e.waiting && e.condVar.numWaiters > 0;
  }
  uint32_t entriesInUse()
  {
    _KORCLIENT_MUTEX_GUARD(&s->shared_p->sessionMutex);
    // This counter is kept apart from the entries' own inUse flags. One test below makes the two
    // disagree on purpose.
    return s->numCorrTags;
  }
};

// A request made from this description is expected to give the network name "#P2P/QUE/orders".
const char *kQueue[] = {"ENDPOINT_ID", "2", "ENDPOINT_NAME", "orders", nullptr};
const char *kTopicEndpoint[] = {"ENDPOINT_NAME", "audit", nullptr};

/* ==== request and reply ==== */

TEST_F(LiveSession, AWaitedRequestGetsItsReplyByCorrelationId)
{
  korClient_opaqueMsg_pt request = requestMsg();
  korClient_opaqueMsg_pt reply = nullptr;
  korClient_returnCode_t rc = KORCLIENT_FAIL;
  // The call blocks until it is answered, so it runs on its own thread while the test thread acts
  // as the router.
  std::thread requester([&] { rc = korClient_session_sendRequest(handle, request, &reply, 10000); });
  std::vector<std::string> ids;
  ASSERT_TRUE(eventually([&] { return !(ids = outstandingIds()).empty(); }));
  // The counter starts at 0 and is raised before use, so the first waited request of a session is
  // number 1.
  EXPECT_EQ(ids[0], "#KOR1");
  _korClient_msg_pt answer = replyFor(ids[0], "noon");
  // A result of 1 means that a waiting request took the message, and ownership passes with it: the
  // test frees it once, through reply, and not through answer. The results 0 and -1 seen further
  // down leave the message with the caller.
  EXPECT_EQ(_korClient_session_replyReceived(s, answer, true), 1);
  // Besides ending the thread, the join makes its writes to rc and reply visible here; they must
  // not be read earlier.
  requester.join();
  ASSERT_EQ(rc, KORCLIENT_OK);
  ASSERT_EQ(reply, answer->opaqueMsg_p);
  void *text_p = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(korClient_msg_getBinaryAttachmentPtr(reply, &text_p, &size), KORCLIENT_OK);
  EXPECT_EQ(std::string((const char *)text_p, size), "noon");
  // The true passed with the reply above marks it as received directly, which is the counter
  // checked here.
  EXPECT_EQ(s->rxStats[KORCLIENT_STATS_RX_DIRECT_MSGS], 1u);
  /* the request keeps its correlation id and carries the session's reply topic */
  const char *corr_p = nullptr;
  ASSERT_EQ(korClient_msg_getCorrelationId(request, &corr_p), KORCLIENT_OK);
  EXPECT_STREQ(corr_p, "#KOR1");
  korClient_destination_t replyTo;
  ASSERT_EQ(korClient_msg_getReplyTo(request, &replyTo, sizeof(replyTo)), KORCLIENT_OK);
  EXPECT_STREQ(replyTo.dest, "#P2P/vr1/requester/_");
  EXPECT_EQ(s->shared_p->requests.numRequests, 0u);
  korClient_msg_free(&reply);
  korClient_msg_free(&request);
}

TEST_F(LiveSession, WithoutWaitingTheRequestGoesOutWithoutACorrelationId)
{
  korClient_opaqueMsg_pt request = requestMsg();
  korClient_destination_t own = {KORCLIENT_TOPIC_DESTINATION, "my/replies"};
  korClient_opaqueMsg_pt withOwn = requestMsg();
  ASSERT_EQ(korClient_msg_setReplyTo(withOwn, &own, sizeof(own)), KORCLIENT_OK);
  // A junk pointer that must come back as null, which shows that the call clears the output even
  // when there is no reply to give.
  korClient_opaqueMsg_pt reply = (korClient_opaqueMsg_pt)0x1;
  EXPECT_EQ(korClient_session_sendRequest(handle, request, &reply, 0), KORCLIENT_IN_PROGRESS);
  EXPECT_EQ(reply, nullptr);
  // A reply-to set by the application is kept; only a request without one gets the session's own.
  // Passing no place for the reply is allowed too.
  EXPECT_EQ(korClient_session_sendRequest(handle, withOwn, nullptr, 0), KORCLIENT_IN_PROGRESS);
  const char *corr_p = nullptr;
  EXPECT_EQ(korClient_msg_getCorrelationId(request, &corr_p), KORCLIENT_NOT_FOUND);
  korClient_destination_t replyTo;
  ASSERT_EQ(korClient_msg_getReplyTo(request, &replyTo, sizeof(replyTo)), KORCLIENT_OK);
  EXPECT_STREQ(replyTo.dest, "#P2P/vr1/requester/_");
  ASSERT_EQ(korClient_msg_getReplyTo(withOwn, &replyTo, sizeof(replyTo)), KORCLIENT_OK);
  EXPECT_STREQ(replyTo.dest, "my/replies");
  // A request that nobody waits for uses up no correlation number.
  EXPECT_EQ(s->shared_p->requestCorrelation, 0);
  korClient_msg_free(&request);
  korClient_msg_free(&withOwn);
}

TEST_F(LiveSession, ATimedOutRequestIsIncompleteAndItsLateReplyIsCountedAndDropped)
{
  korClient_opaqueMsg_pt request = requestMsg();
  korClient_opaqueMsg_pt reply = nullptr;
  EXPECT_EQ(korClient_session_sendRequest(handle, request, &reply, 50), KORCLIENT_INCOMPLETE);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_TIMEOUT);
  EXPECT_EQ(lastErrorText(), "Session send request timed out");
  // The timed-out request was the first of this session, so its id is known to be "#KOR1".
  _korClient_msg_pt late = replyFor("#KOR1");
  // The id has the form of a request's, but nobody waits for it any more. The result is 0, and the
  // message is counted as discarded instead of being delivered as an ordinary one.
  EXPECT_EQ(_korClient_session_replyReceived(s, late, true), 0);
  EXPECT_EQ(s->rxStats[KORCLIENT_STATS_RX_REPLY_MSG_DISCARD], 1u);
  _korClient_msg_freeWithHandle(late); /* the receive path frees what is dropped */
  /* a reply of another form is not the requests' */
  _korClient_msg_pt other = replyFor("cache-17");
  EXPECT_EQ(_korClient_session_replyReceived(s, other, true), -1);
  _korClient_msg_freeWithHandle(other);
  EXPECT_EQ(s->shared_p->requests.numRequests, 0u);
  korClient_msg_free(&request);
}

/* The reply is matched after the requester's wait has timed out but before it has its mutex
 * back: it is still delivered, neither lost nor leaked. */
TEST_F(LiveSession, AReplyThatRacesTheTimeOutIsDelivered)
{
  korClient_opaqueMsg_pt request = requestMsg();
  korClient_opaqueMsg_pt reply = nullptr;
  korClient_returnCode_t rc = KORCLIENT_FAIL;
  std::thread requester([&] { rc = korClient_session_sendRequest(handle, request, &reply, 100); });
  std::vector<std::string> ids;
  ASSERT_TRUE(eventually([&] { return !(ids = outstandingIds()).empty(); }));
  _korClient_msg_pt answer = replyFor(ids[0]);
  {
    /* hold the mutex past the deadline: the wait ends timed out, waiting for the mutex */
    _KORCLIENT_MUTEX_GUARD(&s->shared_p->sessionMutex);
    // The requester's wait runs out after 100 ms, but a condition wait has to get its mutex back
    // before it can return. It stays stuck there until the guard is released at about 300 ms, and
    // then finds the slot already filled.
    std::this_thread::sleep_for(300ms);
    // This is the only request on a fresh session, so it sits in the first slot.
    _korClient_concurrentRequests_t &slot = s->shared_p->requests.sentRequests_ap[0];
    slot.correlationId[0] = '\0';
    // From here the slot owns the message. The condition is deliberately not signalled, so the
    // requester can learn of the reply only by looking at the slot after its time-out.
    slot.rxMsg = answer; /* as the matching does */
    slot.requestOutstanding = false;
    slot.rc = KORCLIENT_OK;
  }
  // Must stay outside the block above: joining with the mutex held would deadlock, since the
  // requester needs it to return.
  requester.join();
  EXPECT_EQ(rc, KORCLIENT_OK);
  EXPECT_EQ(reply, answer->opaqueMsg_p);
  if (reply != nullptr) korClient_msg_free(&reply);
  korClient_msg_free(&request);
}

TEST_F(LiveSession, SessionLossAndDestructionEndWaitingRequesters)
{
  const struct {
    bool destroying;
    korClient_returnCode_t rc;
    korClient_subCode_t subCode;
  } cases[] = {
    {false, KORCLIENT_INCOMPLETE, KORCLIENT_SUBCODE_COMMUNICATION_ERROR},
    {true, KORCLIENT_FAIL, KORCLIENT_SUBCODE_OBJECT_DESTROYED},
  };
  // Both passes run on one session, so the second also shows that the cleanup of the first left
  // the slots usable for a new request.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.destroying ? "destroyed" : "session down");
    korClient_opaqueMsg_pt request = requestMsg();
    korClient_returnCode_t rc = KORCLIENT_OK;
    korClient_subCode_t subCode = KORCLIENT_SUBCODE_OK;
    std::thread requester([&] {
      rc = korClient_session_sendRequest(handle, request, nullptr, 0xFFFFFFFFu); /* no limit */
      // Read on the requester's own thread, right after the failing call and before the thread
      // ends.
      subCode = lastSubCode();
    });
    ASSERT_TRUE(eventually([&] { return !outstandingIds().empty(); }));
    _korClient_cleanup_requestResponseExpected(s, c.destroying);
    requester.join();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(subCode, c.subCode);
    korClient_msg_free(&request);
  }
}

/* Correlation numbers run on across requests; a number whose id a live request still holds
 * (the counter came round) is skipped. */
TEST_F(LiveSession, CorrelationIdsNeverCollideWithLiveOnes)
{
  // The last of the four slots is faked as busy, so the request under test takes a free one before
  // it.
  _korClient_concurrentRequests_t &held = s->shared_p->requests.sentRequests_ap[3];
  {
    _KORCLIENT_MUTEX_GUARD(&s->shared_p->sessionMutex);
    held.inUse = true;
    held.requestOutstanding = true;
    snprintf(held.correlationId, sizeof(held.correlationId), "#KOR-2147483648");
    s->shared_p->requests.numRequests = 1;
    // The next number would be 2147483647 + 1, which comes round to -2147483648. The faked slot
    // holds that id, so the request has to go on to -2147483647.
    s->shared_p->requestCorrelation = INT32_MAX;
  }
  korClient_opaqueMsg_pt request = requestMsg();
  // Nobody answers; the short limit just ends the call, and the id it was given can then be read
  // from the message.
  EXPECT_EQ(korClient_session_sendRequest(handle, request, nullptr, 20), KORCLIENT_INCOMPLETE);
  const char *corr_p = nullptr;
  ASSERT_EQ(korClient_msg_getCorrelationId(request, &corr_p), KORCLIENT_OK);
  EXPECT_STREQ(corr_p, "#KOR-2147483647");
  {
    _KORCLIENT_MUTEX_GUARD(&s->shared_p->sessionMutex);
    // No thread stands behind the faked slot to release it, so the test clears it and puts the
    // count back to zero before teardown looks at the slots.
    held.inUse = false;
    held.requestOutstanding = false;
    s->shared_p->requests.numRequests = 0;
  }
  korClient_msg_free(&request);
}

class OneSlot : public LiveSession {
protected:
  // With a single slot, one outstanding request is enough to make the next requester wait.
  uint32_t numSlots() override { return 1; }
};

TEST_F(OneSlot, ASecondRequesterWaitsForTheSlotAndTimesOutWithoutIt)
{
  korClient_opaqueMsg_pt first = requestMsg();
  korClient_opaqueMsg_pt second = requestMsg();
  korClient_returnCode_t rc1 = KORCLIENT_FAIL;
  std::thread a([&] { rc1 = korClient_session_sendRequest(handle, first, nullptr, 10000); });
  std::vector<std::string> ids;
  ASSERT_TRUE(eventually([&] { return !(ids = outstandingIds()).empty(); }));
  // These 50 ms are spent waiting for the slot, not for a reply, but the caller gets the same
  // result and text as for an unanswered request.
  EXPECT_EQ(korClient_session_sendRequest(handle, second, nullptr, 50), KORCLIENT_INCOMPLETE);
  EXPECT_EQ(lastErrorText(), "Session send request timed out");
  /* the second never went out: it holds no correlation id */
  const char *corr_p = nullptr;
  EXPECT_EQ(korClient_msg_getCorrelationId(second, &corr_p), KORCLIENT_NOT_FOUND);
  _korClient_msg_pt answer = replyFor(ids[0]);
  EXPECT_EQ(_korClient_session_replyReceived(s, answer, false), 1);
  a.join();
  EXPECT_EQ(rc1, KORCLIENT_OK); /* the reply nobody asked to see is freed with the slot */
  korClient_msg_free(&first);
  korClient_msg_free(&second);
}

/* Several threads keep more requests outstanding than there are slots; a responder answers
 * whatever is outstanding, each reply naming its request. Every requester gets its own. */
TEST_F(LiveSession, ManyRequestsFromSeveralThreadsEachGetTheirOwnReply)
{
  // Six threads share four slots, so at times two of them have to wait for a slot. The 6 * 8 = 48
  // requests together reuse each slot many times.
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    while (!stop.load()) {
      for (const std::string &id : outstandingIds()) {
        _korClient_msg_pt answer = replyFor(id, id);
        // The ids come from a snapshot, so a request may have ended before its answer arrives. The
        // responder still owns an answer that was not taken and frees it.
        if (_korClient_session_replyReceived(s, answer, true) != 1) _korClient_msg_freeWithHandle(answer);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> requesters;
  for (int t = 0; t < kThreads; t++) {
    requesters.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        korClient_opaqueMsg_pt request = requestMsg();
        korClient_opaqueMsg_pt reply = nullptr;
        if (korClient_session_sendRequest(handle, request, &reply, 20000) == KORCLIENT_OK) {
          const char *corr_p = nullptr;
          void *text_p = nullptr;
          uint32_t size = 0;
          korClient_msg_getCorrelationId(request, &corr_p);
          korClient_msg_getBinaryAttachmentPtr(reply, &text_p, &size);
          // The responder puts the id into the reply's text as well, so a reply handed to the
          // wrong requester shows up as text that differs from the request's own id.
          if (corr_p == nullptr || std::string((const char *)text_p, size) != corr_p) wrong++;
          korClient_msg_free(&reply);
          done++;
        }
        korClient_msg_free(&request);
      }
    });
  }
  for (std::thread &t : requesters) t.join();
  // Set only after all requesters are done; stopping earlier would leave some of them without an
  // answer until their limit ran out.
  stop = true;
  responder.join();
  EXPECT_EQ(done.load(), kThreads * kEach);
  EXPECT_EQ(wrong.load(), 0);
  // Each request takes exactly one number, so the counter ends at 48; waiting for a slot uses up
  // none.
  EXPECT_EQ(s->shared_p->requestCorrelation, kThreads * kEach);
  EXPECT_EQ(s->shared_p->requests.numRequests, 0u);
}

/* The request goes out as bytes, a responder session reads it and answers with
 * korClient_session_sendReply, and the answer's bytes, read on the requester's side, reach the
 * waiting requester: reply-to, correlation id and the reply flag survive the wire both ways. */
TEST_F(LiveSession, ARequestAndItsReplyCrossTheWireBetweenTwoSessions)
{
  {
    // The drain thread reads the flag under the same mutex. It is set before the request is sent
    // so that no byte of it is dropped.
    std::lock_guard<std::mutex> g(sentMutex);
    keepSent = true;
  }
  TestSession responder;
  responder.startParser();
  std::string seenReplyTo;
  // Runs while the responder is being fed, once a message has been parsed. It sends the reply
  // through the responder's own session, so the answer's bytes collect in that session's layer.
  responder.inspect = [&](_korClient_kwpParsing_pt p) {
    korClient_destination_t to;
    if (korClient_msg_getReplyTo(p->opaqueRxMsg, &to, sizeof(to)) == KORCLIENT_OK) seenReplyTo = to.dest;
    void *text_p = nullptr;
    uint32_t size = 0;
    korClient_msg_getBinaryAttachmentPtr(p->opaqueRxMsg, &text_p, &size);
    const std::string answer = "reply to " + std::string((const char *)text_p, size);
    korClient_opaqueMsg_pt reply = nullptr;
    ASSERT_EQ(korClient_msg_alloc(&reply), KORCLIENT_OK);
    ASSERT_EQ(korClient_msg_setBinaryAttachment(reply, answer.data(), (uint32_t)answer.size()), KORCLIENT_OK);
    EXPECT_EQ(korClient_session_sendReply(responder.h(), p->opaqueRxMsg, reply), KORCLIENT_OK);
    korClient_msg_free(&reply);
  };
  TestSession inbox; /* the requester's receive side */
  inbox.startParser();
  // Starts at a value the tests never see returned, so a callback that never ran can't be mistaken
  // for a result.
  int matched = -2;
  inbox.inspect = [&](_korClient_kwpParsing_pt p) {
    EXPECT_TRUE(korClient_msg_isReplyMsg(p->opaqueRxMsg));
    matched = _korClient_session_replyReceived(s, p->rxMsg, true);
    // Once matched, the message belongs to the waiting requester. The flag tells the parser so;
    // otherwise it would be released on this side as well.
    if (matched == 1) p->appOwnsMessage = 1;
  };

  korClient_opaqueMsg_pt request = requestMsg();
  ASSERT_EQ(korClient_msg_setBinaryAttachment(request, "what time", 9), KORCLIENT_OK);
  korClient_opaqueMsg_pt reply = nullptr;
  korClient_returnCode_t rc = KORCLIENT_FAIL;
  std::thread requester([&] { rc = korClient_session_sendRequest(handle, request, &reply, 10000); });
  // The request may come off the socket in pieces, so whatever has arrived is fed each round until
  // the responder has written its answer.
  ASSERT_TRUE(eventually([&] {
    Bytes b = takeSent();
    if (!b.empty()) responder.feed(b);
    return !responder.layer().written().empty();
  }));
  // Feeding the answer calls the inspect function above on this thread, and that is what wakes the
  // requester.
  EXPECT_EQ(inbox.feed(responder.layer().written()), KORCLIENT_OK);
  requester.join();
  EXPECT_EQ(matched, 1);
  EXPECT_EQ(seenReplyTo, "#P2P/vr1/requester/_");
  ASSERT_EQ(rc, KORCLIENT_OK);
  void *text_p = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(korClient_msg_getBinaryAttachmentPtr(reply, &text_p, &size), KORCLIENT_OK);
  EXPECT_EQ(std::string((const char *)text_p, size), "reply to what time");
  korClient_msg_free(&reply);
  korClient_msg_free(&request);
}

TEST_F(LiveSession, AReplyGoesToTheRequestsReplyToWithItsCorrelationId)
{
  korClient_opaqueMsg_pt request = requestMsg();
  korClient_destination_t to = {KORCLIENT_TOPIC_DESTINATION, "#P2P/vr1/other/_"};
  ASSERT_EQ(korClient_msg_setReplyTo(request, &to, sizeof(to)), KORCLIENT_OK);
  ASSERT_EQ(korClient_msg_setCorrelationId(request, "#KOR9"), KORCLIENT_OK);
  korClient_opaqueMsg_pt reply = nullptr;
  ASSERT_EQ(korClient_msg_alloc(&reply), KORCLIENT_OK);
  // The call fills in the reply message itself, which is why its destination, correlation id and
  // reply flag can be read back from it afterwards.
  ASSERT_EQ(korClient_session_sendReply(handle, request, reply), KORCLIENT_OK);
  korClient_destination_t dest;
  ASSERT_EQ(korClient_msg_getDestination(reply, &dest, sizeof(dest)), KORCLIENT_OK);
  EXPECT_STREQ(dest.dest, "#P2P/vr1/other/_");
  const char *corr_p = nullptr;
  ASSERT_EQ(korClient_msg_getCorrelationId(reply, &corr_p), KORCLIENT_OK);
  EXPECT_STREQ(corr_p, "#KOR9");
  EXPECT_TRUE(korClient_msg_isReplyMsg(reply));
  /* with no reply message an empty one is sent and freed */
  EXPECT_EQ(korClient_session_sendReply(handle, request, nullptr), KORCLIENT_OK);

  // Has a destination but no reply-to, so there is nowhere to send an answer.
  korClient_opaqueMsg_pt bare = requestMsg();
  EXPECT_EQ(korClient_session_sendReply(handle, bare, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_MISSING_REPLY_TO);
  EXPECT_EQ(lastErrorText(), "rxMsg_p in korClient_session_sendReply is missing the reply-to field, cannot send reply");
  EXPECT_EQ(korClient_session_sendReply(handle, nullptr, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "One of rxMsg_p or replyMsg_p must be non-NULL in korClient_session_sendReply");
  // A value that is not a valid session handle must be refused when it is resolved, not followed
  // as a pointer.
  EXPECT_EQ(korClient_session_sendReply((korClient_opaqueSession_pt)0x99, request, reply), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  korClient_msg_free(&bare);
  korClient_msg_free(&reply);
  korClient_msg_free(&request);
}

/* ==== provisioning ==== */

TEST_F(LiveSession, ProvisioningRefusesBadDescriptionsAndWhatTheRouterDoesNotOffer)
{
  const struct {
    std::vector<const char *> props;
    std::function<void()> setup;
    size_t qnnSize;
    korClient_subCode_t subCode;
    const char *text;
  } cases[] = {
    {{"ENDPOINT_DURABLE", "0", "ENDPOINT_ID", "4"},
     nullptr,
     0,
     KORCLIENT_SUBCODE_PARAM_CONFLICT,
     "Attempt to provision a temporary endpoint in korClient_session_endpointProvision"},
    {{"ENDPOINT_ID", "4", "ENDPOINT_NAME", "x"},
     nullptr,
     0,
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "Endpoint property 'ENDPOINT_ID' has invalid value '4'"},
    {{"ENDPOINT_ID", "2"},
     nullptr,
     0,
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "Missing endpoint name in provision request"},
    {{"ENDPOINT_ID", "1", "ENDPOINT_NAME", "x"},
     nullptr,
     0,
     KORCLIENT_SUBCODE_PARAM_CONFLICT,
     "Attempt to provision a subscriber endpoint in korClient_session_endpointProvision"},
    {{"ENDPOINT_NAME", "x"},
     [this] { s->connectProps.vridName_a[0] = '\0'; },
     0,
     KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED,
     "Session '(t)' No VRID name - attempted to create non-durable queue name before session ever established"},
    /* "#P2P/QUE/orders" is 15 characters: a buffer of 15 has no room for the NUL */
    {{"ENDPOINT_ID", "2", "ENDPOINT_NAME", "orders"},
     nullptr,
     15,
     KORCLIENT_SUBCODE_INSUFFICIENT_SPACE,
     "Session '(t)' queue name orders too long for provisioning"},
    {{"ENDPOINT_NAME", "x"},
     [this] { s->rtrCapabilities.endpointMgmt = false; },
     0,
     KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED,
     "Endpoint provisioning not allowed or not supported on  session (t)"},
    {{"ENDPOINT_NAME", "x", "ENDPOINT_DISCARD_BEHAVIOR", "1"},
     nullptr,
     0,
     KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED,
     "Endpoint discardBehavior configuration not allowed or not supported on  session (t)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The setup that clears the name only overwrites its first character with NUL, so putting back
    // the 'v' restores "vr1". This and the next line undo what an earlier row changed.
    s->connectProps.vridName_a[0] = 'v';
    s->rtrCapabilities.endpointMgmt = true;
    // An empty std::function tests as false, so rows with nullptr here run with the fixture's
    // normal state.
    if (c.setup) c.setup();
    std::vector<const char *> props = c.props;
    // The property list must end with a null pointer. The table rows leave it out, and their const
    // vector is copied so that it can be added.
    props.push_back(nullptr);
    char qnn[64] = "untouched";
    EXPECT_EQ(korClient_session_endpointProvision(props.data(), handle, KORCLIENT_PROVISION_FLAGS_WAITFORCONFIRM,
                                                  nullptr, c.qnnSize > 0 ? qnn : nullptr, c.qnnSize),
              KORCLIENT_FAIL);
    EXPECT_EQ(lastSubCode(), c.subCode);
    EXPECT_EQ(lastErrorText(), c.text);
    // A refusal has to come before an entry is taken, or must give it back; an entry left in use
    // would shrink the table for later requests.
    EXPECT_EQ(entriesInUse(), 0u);
  }
}

/* Waited answers: the router's code, and whether an "exists" or "unknown" refusal counts. */
TEST_F(LiveSession, AWaitedProvisioningReturnsTheRoutersAnswer)
{
  const struct {
    bool creating;
    uint32_t flags;
    int code;
    const char *text;
    korClient_returnCode_t rc;
    korClient_subCode_t subCode;
  } cases[] = {
    {true, 0x01, 200, "OK", KORCLIENT_OK, KORCLIENT_SUBCODE_OK},
    {true, 0x01, 400, "Already Exists", KORCLIENT_FAIL, KORCLIENT_SUBCODE_ENDPOINT_ALREADY_EXISTS},
    {true, 0x03, 400, "Already Exists", KORCLIENT_OK, KORCLIENT_SUBCODE_OK},
    {false, 0x03, 503, "Unknown Queue", KORCLIENT_OK, KORCLIENT_SUBCODE_OK},
    {false, 0x01, 503, "Unknown Queue", KORCLIENT_FAIL, KORCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.creating ? "provision " : "deprovision ") + c.text + " flags " +
                 std::to_string(c.flags));
    korClient_returnCode_t rc = KORCLIENT_IN_PROGRESS;
    // No real code has this value, so where OK is expected it must really have been read after the
    // call.
    korClient_subCode_t subCode = (korClient_subCode_t)-1;
    char qnn[64] = "";
    std::thread caller([&] {
      rc = c.creating
             ? korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, handle, c.flags, nullptr, qnn,
                                                   sizeof(qnn))
             : korClient_session_endpointDeprovision((korClient_propertyArray_pt)kQueue, handle, c.flags, nullptr);
      subCode = lastSubCode();
    });
    ASSERT_TRUE(eventually([&] { return waiterOn(0); }));
    // The tag has to be read anew in each pass. Entry 0 is free again after every answer, so each
    // pass uses it, but with a tag 32 higher than the one before.
    answerProvision(tagInUse(0), c.code, c.text);
    caller.join();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(subCode, c.subCode);
    if (c.creating) {
      EXPECT_STREQ(qnn, "#P2P/QUE/orders");
    }
    EXPECT_EQ(entriesInUse(), 0u);
  }
}

TEST_F(LiveSession, AWaitedProvisioningNeverAnsweredFailsWithATimeOut)
{
  bare->props().provisionTimeoutMs = 50;
  EXPECT_EQ(
    korClient_session_endpointProvision((korClient_propertyArray_pt)kTopicEndpoint, handle, 0x01, nullptr, nullptr, 0),
    KORCLIENT_FAIL);
  // A provisioning request that times out fails outright, unlike a timed-out message request,
  // which is reported as incomplete.
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_TIMEOUT);
  EXPECT_EQ(entriesInUse(), 0u);
}

TEST_F(LiveSession, AsynchronousProvisioningReportsByEventAndALateAnswerIsIgnored)
{
  {
    std::lock_guard<std::mutex> g(sentMutex);
    keepSent = true;
  }
  // Its value doesn't matter; its address is the mark that has to come back with the event.
  int correlation = 0;
  ASSERT_EQ(
    korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, handle, 0, &correlation, nullptr, 0),
    KORCLIENT_IN_PROGRESS);
  const uint32_t tag = tagInUse(0);
  EXPECT_EQ(tag, 32u); /* entry 0's first tag */
  /* the request on the wire: a guaranteed-delivery control message (protocol 9) whose header
   * carries the tag (parameter 0x23, 24 bits) and whose payload is an endpoint create */
  Bytes wire;
  ASSERT_TRUE(eventually([&] {
    Bytes b = takeSent();
    wire.insert(wire.end(), b.begin(), b.end());
    // The first 12 bytes include the total message length, big-endian at offset 8. Checking for 12
    // bytes first keeps that read inside the buffer; then the loop goes on until the whole message
    // is there.
    return wire.size() >= 12 && wire.size() >= _korClient_loadBe32(wire.data() + 8);
  }));
  const uint32_t hdrLen = _korClient_loadBe32(wire.data() + 4);
  ASSERT_GT(wire.size(), hdrLen + 1);
  EXPECT_EQ(wire[1] & 0x3f, 9);
  EXPECT_EQ(wire[12], 0x23);
  // The tag is three bytes, most significant first; tag 32 goes out as 00 00 20.
  EXPECT_EQ(((uint32_t)wire[13] << 16) | ((uint32_t)wire[14] << 8) | wire[15], tag);
  EXPECT_EQ(wire[hdrLen + 1], (uint8_t)_KORCLIENT_KWPv2_ADCTL_EP_CREATE_TYPE);
  answerProvision(tag, 200, "OK");
  Event e;
  ASSERT_TRUE(nextEvent(&e));
  EXPECT_EQ(e.event, KORCLIENT_SESSION_EVENT_PROVISION_OK);
  EXPECT_EQ(e.correlation_p, &correlation);
  EXPECT_EQ(entriesInUse(), 0u);

  /* unanswered: the timer reports it; the answer that follows finds no request */
  bare->props().provisionTimeoutMs = 50;
  ASSERT_EQ(korClient_session_endpointDeprovision((korClient_propertyArray_pt)kQueue, handle, 0, &correlation),
            KORCLIENT_IN_PROGRESS);
  const uint32_t second = tagInUse(0);
  // The second use of entry 0, so 32 + 32. Because each use has a new tag, a late answer to an old
  // request can't be taken for the answer to a newer one in the same entry.
  EXPECT_EQ(second, 64u);
  ASSERT_TRUE(nextEvent(&e));
  EXPECT_EQ(e.event, KORCLIENT_SESSION_EVENT_PROVISION_ERROR);
  EXPECT_EQ(e.info, "Provision command timeout");
  EXPECT_EQ(e.correlation_p, &correlation);
  // Polled because the event can reach the test before the timer's thread has finished releasing
  // the entry.
  ASSERT_TRUE(eventually([&] { return entriesInUse() == 0; }));
  answerProvision(second, 200, "OK");
  EXPECT_TRUE(log.contains("Correlation Tag 64 now found in outstanding provision requests"));
  EXPECT_FALSE(nextEvent(&e, 100ms));
}

TEST_F(LiveSession, ThirtyTwoOutstandingRefuseAnotherAndTagsSkipZero)
{
  /* entry 0 has been used until its next tag would be 0 */
  s->shared_p->correlationTagPtrs[0].kwpCorrTag = 0xFFFFE0u;
  for (int i = 0; i < 32; i++) {
    // The first request takes entry 0, whose next tag would be 0xFFFFE0 + 0x20 = 0x1000000. In 24
    // bits that is 0, which is skipped, so it goes out with 32.
    ASSERT_EQ(korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, handle, 0, nullptr, nullptr, 0),
              KORCLIENT_IN_PROGRESS)
      << i;
  }
  EXPECT_EQ(tagInUse(0), 32u);
  EXPECT_EQ(tagInUse(31), 63u);
  // Without the wait flag a full table is reported at once; the waited call further down blocks
  // for a free entry instead.
  EXPECT_EQ(korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, handle, 0, nullptr, nullptr, 0),
            KORCLIENT_WOULD_BLOCK);
  EXPECT_TRUE(log.contains("korClient_session_endpointProvision(): Could not accept another request as maximum number "
                           "of requests are already outstanding for session '(t)'"));
  /* a waiting caller takes the entry the first answer frees */
  korClient_returnCode_t rc = KORCLIENT_FAIL;
  std::thread waiter([&] {
    rc = korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, handle, 0x01, nullptr, nullptr, 0);
  });
  ASSERT_TRUE(eventually([&] {
    _KORCLIENT_MUTEX_GUARD(&s->shared_p->sessionMutex);
    // Shows that the waiter is asleep because the table is full. Freeing an entry before this
    // point would let it through without ever having waited.
    return s->shared_p->correlationCond.numWaiters > 0;
  }));
  answerProvision(tagInUse(5), 200, "OK");
  // Entry 5 is the only one free, so the waiter must take it. Its tag goes from 37 to 69, and so
  // the second answer has to look the tag up again.
  ASSERT_TRUE(eventually([&] { return waiterOn(5); }));
  answerProvision(tagInUse(5), 200, "OK");
  waiter.join();
  EXPECT_EQ(rc, KORCLIENT_OK);
  // 32 were in use, one was answered, the waiter took its place and was answered in turn, which
  // leaves 31.
  EXPECT_EQ(entriesInUse(), 31u);
}

/* The count says an entry is free but none is: the request fails and counts nothing. */
TEST_F(LiveSession, AProvisioningThatFindsNoEntryLeavesTheCountAsItWas)
{
  {
    _KORCLIENT_MUTEX_GUARD(&s->shared_p->sessionMutex);
    for (corrTagPtr_t &e : s->shared_p->correlationTagPtrs) e.inUse = true;
    // One below the limit of 32, so the check on the count lets the request through and the search
    // over the entries is what fails.
    s->numCorrTags = 31;
  }
  EXPECT_EQ(korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, handle, 0, nullptr, nullptr, 0),
            KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_INTERNAL_ERROR);
  EXPECT_EQ(lastErrorText(), "Unable to find correlation tag entry");
  EXPECT_EQ(entriesInUse(), 31u);
  // Taken only after the last entriesInUse call, which locks the same mutex, and then held to the
  // end of the test. The entries are put back to free so that teardown doesn't take them for live
  // requests.
  _KORCLIENT_MUTEX_GUARD(&s->shared_p->sessionMutex);
  for (corrTagPtr_t &e : s->shared_p->correlationTagPtrs) e.inUse = false;
  s->numCorrTags = 0;
}

TEST_F(LiveSession, SessionLossEndsProvisioningRequests)
{
  int correlation = 0;
  ASSERT_EQ(
    korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, handle, 0, &correlation, nullptr, 0),
    KORCLIENT_IN_PROGRESS);
  korClient_returnCode_t rc = KORCLIENT_OK;
  std::thread waiter([&] {
    rc = korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, handle, 0x01, nullptr, nullptr, 0);
  });
  // Entry 0 belongs to the asynchronous request, so the waited one gets entry 1.
  ASSERT_TRUE(eventually([&] { return waiterOn(1); }));
  // One call ends both kinds of request: the blocked caller gets a failure as its return value,
  // while the asynchronous one is reported by an event with its correlation pointer.
  EXPECT_EQ(_korClient_cleanup_endpointResponseExpected(s), KORCLIENT_OK);
  waiter.join();
  EXPECT_EQ(rc, KORCLIENT_FAIL);
  Event e;
  ASSERT_TRUE(nextEvent(&e));
  EXPECT_EQ(e.event, KORCLIENT_SESSION_EVENT_PROVISION_ERROR);
  EXPECT_EQ(e.info, "Session disconnected while provision command outstanding");
  EXPECT_EQ(e.correlation_p, &correlation);
  EXPECT_EQ(entriesInUse(), 0u);
}

/* ==== client-information updates ==== */

TEST_F(LiveSession, UpdatesCheckFlagsKeysAndLengthsAndNeverLogASecret)
{
  // The properties are null here too, yet the error names the flag, so the flag is checked first.
  EXPECT_EQ(korClient_session_modifyClientInfo(handle, nullptr, 2, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "invalid flag(2) in korClient_session_modifyClientInfo");
  EXPECT_EQ(korClient_session_modifyClientInfo(handle, nullptr, 0, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Null properties pointer in korClient_session_modifyClientInfo for session '(t)' ");

  const char *secret[] = {"SESSION_PASSWORD", "hunter2-secret", nullptr};
  EXPECT_EQ(korClient_session_modifyClientInfo(handle, (korClient_propertyArray_pt)secret, 0, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  // The key is refused for an update, and the message written about it must not carry the value
  // along.
  EXPECT_FALSE(log.contains("hunter2-secret"));

  const std::string longest(160, 'n');
  const std::string tooLong(161, 'n');
  const char *over[] = {"SESSION_CLIENT_NAME", tooLong.c_str(), nullptr};
  EXPECT_EQ(korClient_session_modifyClientInfo(handle, (korClient_propertyArray_pt)over, 0, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  const char *fits[] = {"SESSION_CLIENT_NAME", longest.c_str(), nullptr};
  EXPECT_EQ(korClient_session_modifyClientInfo(handle, (korClient_propertyArray_pt)fits, 0, nullptr),
            KORCLIENT_IN_PROGRESS);
  // The new name is stored as soon as the request is accepted for sending, without waiting for the
  // router's answer.
  EXPECT_EQ(std::string(bare->props().clientName_a), longest);
  /* one update at a time */
  const char *desc[] = {"SESSION_APPLICATION_DESCRIPTION", "billing", nullptr};
  // The name change just above has had no answer yet, so it still occupies the session's single
  // update record.
  EXPECT_EQ(korClient_session_modifyClientInfo(handle, (korClient_propertyArray_pt)desc, 0, nullptr),
            KORCLIENT_WOULD_BLOCK);
}

TEST_F(LiveSession, AnAsynchronousUpdateEndsByEventAcceptedOrTimedOut)
{
  int correlation = 0;
  const char *desc[] = {"SESSION_APPLICATION_DESCRIPTION", "billing", nullptr};
  ASSERT_EQ(korClient_session_modifyClientInfo(handle, (korClient_propertyArray_pt)desc, 0, &correlation),
            KORCLIENT_IN_PROGRESS);
  EXPECT_STREQ(bare->props().appDescription_a, "billing");
  // Stands for the router's acceptance. The event is expected to carry code 200 and the inbox
  // topic with "/>" at its end.
  _korClient_session_clientInfoUpdateDone(s);
  Event e;
  ASSERT_TRUE(nextEvent(&e));
  EXPECT_EQ(e.event, KORCLIENT_SESSION_EVENT_MODIFYPROP_OK);
  EXPECT_EQ(e.code, 200);
  EXPECT_EQ(e.info, "#P2P/vr1/requester/>");
  EXPECT_EQ(e.correlation_p, &correlation);

  bare->props().modifyPropInMs = 50;
  ASSERT_EQ(korClient_session_modifyClientInfo(handle, (korClient_propertyArray_pt)desc, 0, &correlation),
            KORCLIENT_IN_PROGRESS);
  ASSERT_TRUE(nextEvent(&e));
  EXPECT_EQ(e.event, KORCLIENT_SESSION_EVENT_MODIFYPROP_FAIL);
  EXPECT_EQ(e.code, 403);
  EXPECT_EQ(e.correlation_p, &correlation);
  /* a completion after the time-out finds nothing outstanding */
  _korClient_session_clientInfoUpdateDone(s);
  EXPECT_FALSE(nextEvent(&e, 100ms));

  /* the router's answer sets the inbox topic, which completes the update */
  bare->props().modifyPropInMs = 5000;
  const char *name[] = {"SESSION_CLIENT_NAME", "renamed", nullptr};
  ASSERT_EQ(korClient_session_modifyClientInfo(handle, (korClient_propertyArray_pt)name, 0, &correlation),
            KORCLIENT_IN_PROGRESS);
  const char topic[] = "#P2P/vr1/renamed";
  // No completion is called by hand here: storing a new inbox topic while a name update is
  // outstanding ends that update, and the event already shows the new topic.
  ASSERT_EQ(_korClient_subscriptionStorage_setP2PTopic(s, topic, sizeof(topic) - 1), 0);
  ASSERT_TRUE(nextEvent(&e));
  EXPECT_EQ(e.event, KORCLIENT_SESSION_EVENT_MODIFYPROP_OK);
  EXPECT_EQ(e.info, "#P2P/vr1/renamed/>");
}

TEST_F(LiveSession, AWaitedUpdateReturnsTheRoutersAcceptanceOrRefusal)
{
  const char *name[] = {"SESSION_CLIENT_NAME", "renamed", nullptr};
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    korClient_returnCode_t rc = KORCLIENT_IN_PROGRESS;
    korClient_subCode_t subCode = KORCLIENT_SUBCODE_OK;
    std::string text;
    std::thread caller([&] {
      rc = korClient_session_modifyClientInfo(handle, (korClient_propertyArray_pt)name,
                                              KORCLIENT_MODIFYPROP_FLAGS_WAITFORCONFIRM, nullptr);
      subCode = lastSubCode();
      text = lastErrorText();
    });
    // Waits until the caller is asleep on the update's condition, looked at under the record's own
    // mutex; an outcome given earlier might find no update outstanding.
    ASSERT_TRUE(eventually([&] {
      _KORCLIENT_MUTEX_GUARD(&s->clientChangeInfo.mutex);
      return s->clientChangeInfo.inUse && s->clientChangeInfo.condVar.numWaiters > 0;
    }));
    if (accept) {
      _korClient_session_clientInfoUpdateDone(s);
    } else {
      // The error is stored on the test's thread, yet the caller checks it on its own. The refusal
      // therefore has to carry the sub-code and the text over to the waiting thread.
      _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_CLIENT_NAME_INVALID, "Invalid Client Name");
      _korClient_session_clientInfoUpdateRefused(s, 400, "Invalid Client Name");
    }
    caller.join();
    EXPECT_EQ(rc, accept ? KORCLIENT_OK : KORCLIENT_FAIL);
    if (!accept) {
      EXPECT_EQ(subCode, KORCLIENT_SUBCODE_CLIENT_NAME_INVALID);
      EXPECT_EQ(text, "Invalid Client Name");
    }
    EXPECT_STREQ(bare->props().clientName_a, "renamed");
  }
}

} // namespace

namespace {

// Creating the session here is given both callbacks; this one and the next do nothing, as the
// session never connects.
korClient_rxMsgCallback_returnCode_t ignoreRx(korClient_opaqueSession_pt, korClient_opaqueMsg_pt, void *)
{
  return KORCLIENT_CALLBACK_OK;
}
void ignoreEvent(korClient_opaqueSession_pt, korClient_session_eventCallbackInfo_pt, void *)
{
}

/* A session the session object made, never connected: every service refuses cleanly, leaves
 * nothing outstanding, and the session is destroyed as usual. */
TEST(RequestsOnACreatedSession, BeforeAnyConnectEveryServiceRefusesCleanly)
{
  LibraryScope lib;
  ASSERT_EQ(lib.rc(), KORCLIENT_OK);
  const char *cprops[] = {"CONTEXT_CREATE_THREAD", "1", nullptr};
  korClient_context_createFuncInfo_t cinfo = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  korClient_opaqueContext_pt context = nullptr;
  ASSERT_EQ(korClient_context_create((korClient_propertyArray_pt)cprops, &context, &cinfo, sizeof(cinfo)),
            KORCLIENT_OK);
  const char *sprops[] = {KORCLIENT_SESSION_PROP_HOST, "127.0.0.1:1", KORCLIENT_SESSION_PROP_CLIENT_NAME, "first",
                          nullptr};
  korClient_session_createFuncInfo_t finfo;
  // The rest of the structure must be zero, so that only the two callbacks set below count as
  // given.
  memset(&finfo, 0, sizeof(finfo));
  finfo.rxMsgInfo.callback_p = ignoreRx;
  finfo.eventInfo.callback_p = ignoreEvent;
  korClient_opaqueSession_pt session = nullptr;
  ASSERT_EQ(korClient_session_create((korClient_propertyArray_pt)sprops, context, &session, &finfo, sizeof(finfo)),
            KORCLIENT_OK);
  _korClient_session_pt s = _korClient_handle_resolve<_korClient_session_t>(session);
  ASSERT_NE(s, nullptr);
  // The defaults of a created session: 64 request slots and 3000 ms for provisioning, against the
  // 4 slots and 5000 ms that the fixture sets for itself.
  EXPECT_EQ(s->shared_p->requests.numSlots, 64u);
  EXPECT_EQ(s->shared_p->sessionProps.provisionTimeoutMs, 3000);

  korClient_opaqueMsg_pt request = nullptr;
  ASSERT_EQ(korClient_msg_alloc(&request), KORCLIENT_OK);
  korClient_destination_t d = {KORCLIENT_TOPIC_DESTINATION, "service/time"};
  ASSERT_EQ(korClient_msg_setDestination(request, &d, sizeof(d)), KORCLIENT_OK);
  // Only success is ruled out; the test leaves open which code the refusal has. The next check
  // matters more: the failed send must have given its slot back.
  EXPECT_NE(korClient_session_sendRequest(session, request, nullptr, 100), KORCLIENT_OK);
  EXPECT_EQ(s->shared_p->requests.numRequests, 0u);

  EXPECT_EQ(korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, session, 0x01, nullptr, nullptr, 0),
            KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);

  const char *name[] = {KORCLIENT_SESSION_PROP_CLIENT_NAME, "second", nullptr};
  // Nothing can be sent before a connect, so the result is "not ready" and not a failure; the new
  // name is kept for later use.
  EXPECT_EQ(korClient_session_modifyClientInfo(session, (korClient_propertyArray_pt)name, 0, nullptr),
            KORCLIENT_NOT_READY);
  char value[200] = "";
  ASSERT_EQ(korClient_session_getProperty(session, KORCLIENT_SESSION_PROP_CLIENT_NAME, value, sizeof(value)),
            KORCLIENT_OK);
  EXPECT_STREQ(value, "second"); /* applied even though it could not be sent */
  /* an empty name is the generated default */
  const char *empty[] = {KORCLIENT_SESSION_PROP_CLIENT_NAME, "", nullptr};
  EXPECT_EQ(korClient_session_modifyClientInfo(session, (korClient_propertyArray_pt)empty, 0, nullptr),
            KORCLIENT_NOT_READY);
  ASSERT_EQ(korClient_session_getProperty(session, KORCLIENT_SESSION_PROP_CLIENT_NAME, value, sizeof(value)),
            KORCLIENT_OK);
  EXPECT_GT(strlen(value), 0u);
  EXPECT_STRNE(value, "second");

  korClient_msg_free(&request);
  // The session is destroyed before the context it was created on, and both must succeed although
  // several requests were refused in between.
  EXPECT_EQ(korClient_session_destroy(&session), KORCLIENT_OK);
  EXPECT_EQ(korClient_context_destroy(&context), KORCLIENT_OK);
}

} // namespace
