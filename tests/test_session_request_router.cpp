/*
 * Requests, endpoint provisioning and client-information updates through real sessions and the
 * simulated router: request and reply between two sessions (blocking, timed out with its late
 * reply dropped, many outstanding from several threads); provisioning and deletion answered,
 * refused, never answered, and refused before sending when the router does not offer it;
 * client-name updates accepted and refused, waited for and asynchronous. Counters, events and
 * the router's record are checked after each exchange.
 */
#include <atomic>
#include <set>
#include <thread>

#include "session_e2e_util.h"

namespace {

// Returns an empty string both for a message without an attachment and for a failed read, so a
// comparison with "re:..." fails as a plain mismatch. The copy uses the reported length, not a
// terminator, and stays valid after the message is freed.
std::string payloadOf(korClient_opaqueMsg_pt msg_p)
{
  void *p = nullptr;
  korClient_uint32_t n = 0;
  if (korClient_msg_getBinaryAttachmentPtr(msg_p, &p, &n) != KORCLIENT_OK || p == nullptr) return "";
  return std::string((const char *)p, n);
}

/* The responding session's receive callback: answers each request on its inbox with "re:" and
 * the request's text, or, while holding, keeps the request for the test to answer later. */
class Responder {
public:
  // Static because the library takes a plain function pointer; user_p brings back the Responder
  // that connectPair() stored in rxUser_. The return code settles who owns msg_p:
  // KORCLIENT_CALLBACK_TAKE_MSG leaves it with held_, KORCLIENT_CALLBACK_OK gives it back to the
  // library.
  static korClient_rxMsgCallback_returnCode_t callback(korClient_opaqueSession_pt session_p,
                                                       korClient_opaqueMsg_pt msg_p, void *user_p)
  {
    Responder *self = (Responder *)user_p;
    // A reply is not answered in turn, so answered_ counts requests only and two sessions using
    // this callback could not bounce replies between them.
    if (korClient_msg_isReplyMsg(msg_p)) return KORCLIENT_CALLBACK_OK;
    {
      // Testing hold_ and storing the message under one lock keeps hold() from changing the mode
      // in between. The inner block ends before reply(), so no send is made with the mutex locked.
      std::lock_guard<std::mutex> g(self->mutex_);
      if (self->hold_) {
        self->held_.push_back(msg_p);
        self->cv_.notify_all();
        return KORCLIENT_CALLBACK_TAKE_MSG;
      }
    }
    if (reply(session_p, msg_p) == KORCLIENT_OK) self->answered_++;
    return KORCLIENT_CALLBACK_OK;
  }
  // Shared by the callback and by tests that answer held requests themselves. The request stays
  // the caller's to free; the reply message is created here and freed after the send whatever its
  // result, which is why rc is kept first.
  static korClient_returnCode_t reply(korClient_opaqueSession_pt session_p, korClient_opaqueMsg_pt request_p)
  {
    korClient_opaqueMsg_pt r = nullptr;
    if (korClient_msg_alloc(&r) != KORCLIENT_OK) return KORCLIENT_FAIL;
    // text lives until the function returns, past both the send and the free, so the attachment's
    // bytes stay valid for as long as r is in use.
    const std::string text = "re:" + payloadOf(request_p);
    korClient_msg_setBinaryAttachment(r, text.data(), (korClient_uint32_t)text.size());
    korClient_returnCode_t rc = korClient_session_sendReply(session_p, request_p, r);
    korClient_msg_free(&r);
    return rc;
  }
  // Affects only requests that arrive later. Those already in held_ stay there until take() or the
  // destructor, even after hold(false).
  void hold(bool on)
  {
    std::lock_guard<std::mutex> g(mutex_);
    hold_ = on;
  }
  /* The held requests once there are n of them (empty on time-out); the caller frees them. */
  std::vector<korClient_opaqueMsg_pt> take(size_t n, int timeoutMs = 10000)
  {
    std::unique_lock<std::mutex> l(mutex_);
    std::vector<korClient_opaqueMsg_pt> out;
    // The condition is tested under the lock before waiting, so requests that came in before the
    // call count too. On time-out held_ is left as it was, and its messages stay with this object.
    if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return held_.size() >= n; })) return out;
    // Hands over everything held, which may be more than n, and leaves held_ empty so that the
    // next call counts from zero.
    out.swap(held_);
    return out;
  }
  // Frees requests that no test took, for instance when a test ended early on a failed assertion.
  ~Responder()
  {
    for (korClient_opaqueMsg_pt &m : held_) korClient_msg_free(&m);
  }
  // Atomic because the callback raises it on the thread that delivers messages while the test
  // thread reads it.
  std::atomic<int> answered_{0};

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<korClient_opaqueMsg_pt> held_;
};

// Tests call connectPair() first: it fills resp_ and req_, on which respInbox() and the sends
// depend.
class RequestRouter : public E2E {
protected:
  /* A responder "resp" answering through responder_ and a requester "req" recording into rx_. */
  void connectPair(std::vector<const char *> requesterProps = {})
  {
    // These members apply to the sessions connected after they are set. The responder must
    // therefore be connected before rxCallback_ is cleared, and the requester after it.
    rxCallback_ = Responder::callback;
    rxUser_ = &responder_;
    resp_ = connected({"SESSION_CLIENT_NAME", "resp"});
    rxCallback_ = nullptr;
    // The list alternates names and values, so a test's own properties must come in complete
    // pairs; the client name is added behind them.
    requesterProps.insert(requesterProps.end(), {"SESSION_CLIENT_NAME", "req"});
    req_ = connected(requesterProps);
    ASSERT_NE(resp_, nullptr);
    ASSERT_NE(req_, nullptr);
    // Waits until the router itself has noted both sessions as established, so that a request sent
    // next finds the responder's inbox present.
    ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}}, 2).size(), 2u);
  }
  /* A request to the responder's inbox: "#P2P/<virtual router name>/resp/<leaf>". */
  std::string respInbox(const char *leaf)
  {
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. The name is read from resp_, so the pair must already be connected.
    char vrid[128] = "";
    EXPECT_EQ(korClient_session_getProperty(resp_, KORCLIENT_SESSION_PROP_VIRTUAL_ROUTER_NAME, vrid, sizeof(vrid)),
              KORCLIENT_OK);
    // The tests spell out "#P2P/v:r1/..." when they search the router's record; this check ties
    // those literals to the name the session really got.
    EXPECT_STREQ(vrid, "v:r1");
    return std::string("#P2P/") + vrid + "/resp/" + leaf;
  }

  Responder responder_;
  // Null until connectPair() has run; resp_ is also the session through which tests answer held
  // requests.
  korClient_opaqueSession_pt resp_ = nullptr;
  korClient_opaqueSession_pt req_ = nullptr;
};

TEST_F(RequestRouter, ABlockingRequestGetsTheRespondersReply)
{
  connectPair();
  Msg m(respInbox("svc"), "ping");
  korClient_opaqueMsg_pt reply = nullptr;
  // This thread blocks for up to 5000 ms while the responder's callback answers on another one. On
  // success the reply belongs to the caller, which frees it below.
  ASSERT_EQ(korClient_session_sendRequest(req_, m.p, &reply, 5000), KORCLIENT_OK) << lastError();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(payloadOf(reply), "re:ping");
  EXPECT_TRUE(korClient_msg_isReplyMsg(reply));
  const char *cid_p = nullptr;
  ASSERT_EQ(korClient_msg_getCorrelationId(reply, &cid_p), KORCLIENT_OK);
  // Copied now because the id is compared with the router's record after the reply message has
  // been freed.
  const std::string cid = cid_p != nullptr ? cid_p : "";
  // rfind(prefix, 0) == 0 tests for a leading prefix. The test sets no correlation id, so the one
  // found here was generated by the library.
  EXPECT_EQ(cid.rfind("#KOR", 0), 0u) << cid;
  korClient_msg_free(&reply);

  /* on the wire: the request to the inbox with the requester's reply topic and correlation id,
   * the reply back to that topic marked as a reply and with the same id */
  json req = router_->wait({{"kind", "publish"}, {"d.topic", "#P2P/v:r1/resp/svc"}});
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["d"]["meta"]["h"]["ci"], cid) << req[0]["d"]["meta"].dump();
  // Only the start of the reply topic is pinned: it must lie in the requester's own inbox,
  // whatever the library puts behind it.
  EXPECT_EQ(req[0]["d"]["meta"]["h"]["rt"]["name"].get<std::string>().rfind("#P2P/v:r1/req/", 0), 0u)
    << req[0]["d"]["meta"].dump();
  json rep = router_->wait({{"kind", "publish"}, {"d.meta.reply", true}});
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0]["d"]["topic"].get<std::string>().rfind("#P2P/v:r1/req/", 0), 0u) << rep[0]["d"].dump();
  EXPECT_EQ(rep[0]["d"]["meta"]["h"]["ci"], req[0]["d"]["meta"]["h"]["ci"]);

  EXPECT_EQ(responder_.answered_.load(), 1);
  // Each side sends one direct message, the requester its request and the responder its reply. On
  // the requester the answer shows up under the reply counter.
  EXPECT_EQ(txStat(req_, KORCLIENT_STATS_TX_DIRECT_MSGS), 1u);
  EXPECT_EQ(txStat(resp_, KORCLIENT_STATS_TX_DIRECT_MSGS), 1u);
  EXPECT_EQ(rxStat(req_, KORCLIENT_STATS_RX_REPLY_MSG), 1u);
  EXPECT_EQ(rxStat(req_, KORCLIENT_STATS_RX_REPLY_MSG_DISCARD), 0u);
  EXPECT_EQ(rxStat(resp_, KORCLIENT_STATS_RX_DIRECT_MSGS), 1u);
  /* the reply was consumed by the waiting requester, not handed to its receive callback */
  EXPECT_EQ(rx_.count(), 0u);
}

TEST_F(RequestRouter, ATimedOutRequestIsIncompleteAndItsLateReplyIsCountedAndDropped)
{
  connectPair();
  // Set before the send, so the callback keeps the request and no reply can arrive within the 200
  // ms.
  responder_.hold(true);
  Msg m(respInbox("slow"), "late");
  korClient_opaqueMsg_pt reply = nullptr;
  // A time-out is reported as KORCLIENT_INCOMPLETE, not as KORCLIENT_FAIL, and the reply pointer
  // stays null, so there is nothing to free.
  EXPECT_EQ(korClient_session_sendRequest(req_, m.p, &reply, 200), KORCLIENT_INCOMPLETE);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_TIMEOUT) << lastError();
  EXPECT_EQ(reply, nullptr);
  // The request did reach the router, so what timed out was the wait for a reply and not the send.
  EXPECT_EQ(router_->frames({{"kind", "publish"}, {"d.topic", "#P2P/v:r1/resp/slow"}}).size(), 1u);

  std::vector<korClient_opaqueMsg_pt> held = responder_.take(1);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(Responder::reply(resp_, held[0]), KORCLIENT_OK);
  korClient_msg_free(&held[0]);
  ASSERT_EQ(router_->wait({{"kind", "publish"}, {"d.meta.reply", true}}).size(), 1u);
  // The late reply arrives on its own time with no call waiting for it, so the counter is polled.
  // It must not reach the receive callback either, hence the rx_ check that follows.
  ASSERT_TRUE(waitUntil([&] { return rxStat(req_, KORCLIENT_STATS_RX_REPLY_MSG_DISCARD) == 1; }, 5000));
  EXPECT_EQ(rx_.count(), 0u);

  /* the session goes on: the next request is answered */
  responder_.hold(false);
  Msg again(respInbox("slow"), "now");
  ASSERT_EQ(korClient_session_sendRequest(req_, again.p, &reply, 5000), KORCLIENT_OK) << lastError();
  EXPECT_EQ(payloadOf(reply), "re:now");
  korClient_msg_free(&reply);
  EXPECT_EQ(txStat(req_, KORCLIENT_STATS_TX_DIRECT_MSGS), 2u);
  // The dropped reply counts as received as well: two replies arrived, "re:late" and "re:now", and
  // one of them is also in the discard count.
  EXPECT_EQ(rxStat(req_, KORCLIENT_STATS_RX_REPLY_MSG), 2u);
  EXPECT_EQ(rxStat(req_, KORCLIENT_STATS_RX_REPLY_MSG_DISCARD), 1u);
}

TEST_F(RequestRouter, ManyOutstandingRequestsFromSeveralThreadsEachGetTheirOwnReply)
{
  connectPair();
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  // Requests pile up in the responder instead of being answered at once, which lets the main
  // thread choose the order of the replies.
  responder_.hold(true);
  const std::string topic = respInbox("many");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        // Each text occurs once in the whole test: thread 2 in round 3 sends "t2r3" and accepts
        // only "re:t2r3", so a reply given to the wrong thread is noticed.
        const std::string text = "t" + std::to_string(t) + "r" + std::to_string(r);
        Msg m(topic, text);
        korClient_opaqueMsg_pt reply = nullptr;
        if (korClient_session_sendRequest(req_, m.p, &reply, 10000) != KORCLIENT_OK || reply == nullptr ||
            payloadOf(reply) != "re:" + text) {
          // Failures are only counted here; the main thread checks the total after the join.
          wrong++;
        }
        korClient_msg_free(&reply);
      }
    });
  }
  /* every thread has one request outstanding; they are answered in the reverse order */
  for (int r = 0; r < kRounds; r++) {
    // A thread sends its next request only after its current one is answered, so at most six are
    // held at a time. Early requests of the next round may collect while this one is being
    // answered, but the sixth cannot come before the last reply.
    std::vector<korClient_opaqueMsg_pt> held = responder_.take(kThreads);
    ASSERT_EQ(held.size(), (size_t)kThreads) << "round " << r;
    // Matching replies to waiting calls by order of sending would go wrong here; only a match by
    // correlation id gives each thread its own text.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      EXPECT_EQ(Responder::reply(resp_, *it), KORCLIENT_OK);
      korClient_msg_free(&*it);
    }
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(txStat(req_, KORCLIENT_STATS_TX_DIRECT_MSGS), (korClient_stats_t)(kThreads * kRounds));
  EXPECT_EQ(rxStat(req_, KORCLIENT_STATS_RX_REPLY_MSG), (korClient_stats_t)(kThreads * kRounds));
  EXPECT_EQ(rxStat(req_, KORCLIENT_STATS_RX_REPLY_MSG_DISCARD), 0u);
  /* the requests of one round were live together: no two shared a correlation id */
  json reqs = router_->frames({{"kind", "publish"}, {"d.topic", topic}});
  ASSERT_EQ(reqs.size(), (size_t)(kThreads * kRounds));
  for (int r = 0; r < kRounds; r++) {
    std::set<std::string> ids;
    // The rounds do not overlap in the record, as the first request of a round follows the arrival
    // of all six of the round before. Round r thus fills the entries from r * 6 to r * 6 + 5, for
    // example 12 to 17 for round 2. Ids are compared within a round only, so reuse in a later
    // round is allowed.
    for (int i = 0; i < kThreads; i++) ids.insert(reqs[r * kThreads + i]["d"]["meta"]["h"]["ci"].get<std::string>());
    EXPECT_EQ(ids.size(), (size_t)kThreads) << "round " << r;
  }
}

/* ---- provisioning and deletion ---- */

const char *const kQueue[] = {"ENDPOINT_ID", "2", "ENDPOINT_NAME", "q1", nullptr};
// Same queue name as kQueue but with an access type added, so provisioning it while q1 exists
// meets an endpoint with other properties. The lists alternate names and values and end with
// nullptr.
const char *const kQueueShared[] = {"ENDPOINT_ID", "2", "ENDPOINT_NAME", "q1", "ENDPOINT_ACCESSTYPE", "0", nullptr};
const char *const kTopicEndpoint[] = {"ENDPOINT_ID", "3", "ENDPOINT_NAME", "te1", nullptr};

using Provision = E2E;

// One provisioning or deletion step. What the call returns and what the router answers are kept
// apart because they can differ: with the ignore flag the router still answers 400 while the call
// returns KORCLIENT_OK.
struct Exchange {
  const char *name;
  bool provision;
  const char *const *props;
  uint32_t flags;
  korClient_returnCode_t rc;
  // Compared only when the call returns KORCLIENT_FAIL; in the other rows it is a filler.
  korClient_subCode_t subCode;
  int code;         /* the router's answer */
  const char *text; /* its text */
};

// The rows build on each other and must keep their order. q1 exists from the first row until
// "delete", which is what makes the rows between them fail or be ignored; te1 is unknown until the
// last two rows create and delete it.
TEST_F(Provision, AnsweredAndRefusedWaitedAndAsynchronous)
{
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "p1"});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(korClient_session_isCapable(s, KORCLIENT_SESSION_CAPABILITY_ENDPOINT_MANAGEMENT));
  constexpr uint32_t kWait = KORCLIENT_PROVISION_FLAGS_WAITFORCONFIRM;
  constexpr uint32_t kIgnore = KORCLIENT_PROVISION_FLAGS_IGNORE_EXIST_ERRORS;
  const Exchange cases[] = {
    {"create", true, kQueue, kWait, KORCLIENT_OK, KORCLIENT_SUBCODE_OK, 200, "OK"},
    {"create again", true, kQueue, kWait, KORCLIENT_FAIL, KORCLIENT_SUBCODE_ENDPOINT_ALREADY_EXISTS, 400,
     "Already Exists"},
    {"create again, exists ignored", true, kQueue, kWait | kIgnore, KORCLIENT_OK, KORCLIENT_SUBCODE_OK, 400,
     "Already Exists"},
    {"other properties", true, kQueueShared, kWait | kIgnore, KORCLIENT_FAIL,
     KORCLIENT_SUBCODE_ENDPOINT_PROPERTY_MISMATCH, 400, "Endpoint Property Mismatch"},
    {"create again, asynchronous", true, kQueue, 0, KORCLIENT_IN_PROGRESS, KORCLIENT_SUBCODE_OK, 400, "Already Exists"},
    {"delete", false, kQueue, kWait, KORCLIENT_OK, KORCLIENT_SUBCODE_OK, 200, "OK"},
    {"delete again", false, kQueue, kWait, KORCLIENT_FAIL, KORCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME, 503, "Unknown Queue"},
    {"delete again, unknown ignored", false, kQueue, kWait | kIgnore, KORCLIENT_OK, KORCLIENT_SUBCODE_OK, 503,
     "Unknown Queue"},
    {"delete an unknown topic endpoint", false, kTopicEndpoint, kWait, KORCLIENT_FAIL,
     KORCLIENT_SUBCODE_UNKNOWN_TE_NAME, 503, "Unknown Durable Topic Endpoint"},
    {"create a topic endpoint, asynchronous", true, kTopicEndpoint, 0, KORCLIENT_IN_PROGRESS, KORCLIENT_SUBCODE_OK, 200,
     "OK"},
    {"delete it, asynchronous", false, kTopicEndpoint, 0, KORCLIENT_IN_PROGRESS, KORCLIENT_SUBCODE_OK, 200, "OK"},
  };
  // Counts the router's answers over all rows, since its record keeps growing through the test.
  size_t answers = 0;
  // Only the address matters: it is passed in and expected back in the event, and the value is not
  // looked at.
  int correlation = 0;
  for (const Exchange &c : cases) {
    SCOPED_TRACE(c.name);
    // The number of events before the call is also the index of the first event this step can
    // cause.
    const size_t events = events_.events().size();
    // Cleared for each row, so a name left by an earlier row cannot satisfy the check below.
    char qnn[64] = "";
    korClient_returnCode_t rc =
      c.provision
        ? korClient_session_endpointProvision((korClient_propertyArray_pt)c.props, s, c.flags, &correlation, qnn,
                                              sizeof(qnn))
        : korClient_session_endpointDeprovision((korClient_propertyArray_pt)c.props, s, c.flags, &correlation);
    EXPECT_EQ(rc, c.rc) << lastError();
    if (rc == KORCLIENT_FAIL) {
      EXPECT_EQ(lastSubCode(), c.subCode) << lastError();
      EXPECT_NE(lastError().find(c.text), std::string::npos) << lastError();
    }
    // Compares array addresses, so it picks the rows using kQueue itself and not kQueueShared. The
    // name is expected even where the router refuses the creation and where the answer is still
    // outstanding.
    if (c.provision && c.props == kQueue) {
      EXPECT_STREQ(qnn, "#P2P/QUE/q1");
    }
    // Raises the count first: row 1 waits for one answer in all, row 11 for eleven. Having the
    // answer before the next row starts also keeps the steps in order at the router.
    json answer = router_->wait({{"kind", "ep_resp"}}, (int)++answers);
    ASSERT_EQ(answer.size(), answers);
    EXPECT_EQ(answer.back()["d"]["code"], c.code);
    EXPECT_EQ(answer.back()["d"]["text"], c.text);
    if (c.rc == KORCLIENT_IN_PROGRESS) {
      /* the outcome comes as an event with the caller's correlation pointer */
      ASSERT_TRUE(events_.waitFor(events + 1));
      const SeenEvent e = events_.events()[events];
      const bool ok = c.code == 200;
      EXPECT_EQ(e.event, ok ? KORCLIENT_SESSION_EVENT_PROVISION_OK : KORCLIENT_SESSION_EVENT_PROVISION_ERROR);
      EXPECT_EQ(e.responseCode, c.code);
      EXPECT_EQ(e.correlation_p, &correlation);
      if (!ok) {
        EXPECT_NE(e.info.find(c.text), std::string::npos) << e.info;
      }
    } else {
      // A waited call reports its outcome through the return code alone, so the event count must
      // not have moved.
      EXPECT_EQ(events_.events().size(), events);
    }
  }
  // Six creations and five deletions make up the eleven rows: each call sent exactly one request,
  // and the ignore flag changes how the answer is judged, not whether the request goes out.
  EXPECT_EQ(router_->frames({{"kind", "ep_create"}}).size(), 6u);
  EXPECT_EQ(router_->frames({{"kind", "ep_delete"}}).size(), 5u);
  EXPECT_TRUE(router_->endpoints().empty()) << router_->endpoints().dump();
}

TEST_F(Provision, RefusedByTheRoutersPolicyAndNeverAnswered)
{
  // The short provisioning time-out keeps the two unanswered requests below from holding up the
  // test.
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "p1", "SESSION_PROVISION_TIMEOUT_MS", "300"});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(router_->configSet({{"acl.provision", false}}).is_object()) << router_->lastError().dump();
  // With flags 1 the call waits for the answer; with flags 0, further down, it returns
  // KORCLIENT_IN_PROGRESS at once.
  EXPECT_EQ(korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, s, 1, nullptr, nullptr, 0),
            KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED) << lastError();
  // Provisioning is allowed again so that the next requests meet the drop rule and not the policy.
  ASSERT_TRUE(router_->configSet({{"acl.provision", true}}).is_object());

  /* the router drops the requests: the waited one times out, the asynchronous one ends by event */
  ASSERT_TRUE(router_->rule({{"kind", "ep_create"}}, {{{"drop", true}}}, 2).is_object()) << router_->lastError().dump();
  EXPECT_EQ(korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, s, 1, nullptr, nullptr, 0),
            KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_TIMEOUT) << lastError();
  int correlation = 0;
  const size_t events = events_.events().size();
  EXPECT_EQ(korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, s, 0, &correlation, nullptr, 0),
            KORCLIENT_IN_PROGRESS);
  ASSERT_TRUE(events_.waitFor(events + 1));
  const SeenEvent e = events_.events()[events];
  EXPECT_EQ(e.event, KORCLIENT_SESSION_EVENT_PROVISION_ERROR);
  // No answer came from the router, so there is no response code to pass on; the reason is in the
  // text and the sub-code.
  EXPECT_EQ(e.responseCode, 0);
  EXPECT_EQ(e.info, "Provision command timeout");
  EXPECT_EQ(e.correlation_p, &correlation);
  EXPECT_EQ(e.lastSubCode, KORCLIENT_SUBCODE_TIMEOUT) << e.lastError;
  // Dropped requests are recorded too: one refused and two dropped make three, while the only
  // response is the refusal.
  EXPECT_EQ(router_->frames({{"kind", "ep_create"}}).size(), 3u);
  EXPECT_EQ(router_->frames({{"kind", "ep_resp"}}).size(), 1u);
  EXPECT_TRUE(router_->endpoints().empty());

  /* once the rule is spent the same request is answered */
  EXPECT_EQ(korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, s, 1, nullptr, nullptr, 0),
            KORCLIENT_OK)
    << lastError();
  EXPECT_EQ(router_->endpoints().size(), 1u);
}

TEST_F(Provision, ARouterWithoutEndpointManagementIsRefusedBeforeAnythingIsSent)
{
  // Must come before connected(), because the session is expected to know about the missing
  // capability as soon as it is up.
  ASSERT_TRUE(router_->configSet({{"capabilities.clear", {"endpointMgmt"}}}).is_object())
    << router_->lastError().dump();
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "p1"});
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(korClient_session_isCapable(s, KORCLIENT_SESSION_CAPABILITY_ENDPOINT_MANAGEMENT));
  // Taken after connecting, so that control messages sent while connecting do not count.
  const korClient_stats_t ctl = txStat(s, KORCLIENT_STATS_TX_CTL_MSGS);
  // Waited and asynchronous calls must both fail at once: flags 0 gives KORCLIENT_FAIL here and
  // not KORCLIENT_IN_PROGRESS, and no event follows.
  for (uint32_t flags : {0u, 1u}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(korClient_session_endpointProvision((korClient_propertyArray_pt)kQueue, s, flags, nullptr, nullptr, 0),
              KORCLIENT_FAIL);
    EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED) << lastError();
    EXPECT_EQ(korClient_session_endpointDeprovision((korClient_propertyArray_pt)kQueue, s, flags, nullptr),
              KORCLIENT_FAIL);
    EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED) << lastError();
  }
  // Checked from both ends: the session counted no further control message, and the router
  // recorded no endpoint frame.
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_CTL_MSGS), ctl);
  EXPECT_TRUE(router_->frames({{"kind", "glob:ep_*"}}).empty());
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_PROVISION_ERROR), 0u);
}

/* ---- client-information updates ---- */

using ClientUpdate = E2E;

TEST_F(ClientUpdate, ANewNameIsAcceptedWaitedForOrByEventAndTheInboxFollows)
{
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1"});
  ASSERT_NE(s, nullptr);
  const char *name[] = {"SESSION_CLIENT_NAME", "renamed", nullptr};
  // When the waited call returns, the change has been accepted, so the name property can be read
  // back without further waiting.
  ASSERT_EQ(korClient_session_modifyClientInfo(s, (korClient_propertyArray_pt)name,
                                               KORCLIENT_MODIFYPROP_FLAGS_WAITFORCONFIRM, nullptr),
            KORCLIENT_OK)
    << lastError();
  json upd = router_->wait({{"kind", "update"}, {"dir", "in"}});
  ASSERT_EQ(upd.size(), 1u);
  EXPECT_EQ(upd[0]["d"]["client_name"], "renamed");
  char now[128] = "";
  ASSERT_EQ(korClient_session_getProperty(s, KORCLIENT_SESSION_PROP_CLIENT_NAME, now, sizeof(now)), KORCLIENT_OK);
  EXPECT_STREQ(now, "renamed");
  /* asynchronous: the description, then the event with the caller's pointer */
  int correlation = 0;
  const size_t events = events_.events().size();
  const char *desc[] = {"SESSION_APPLICATION_DESCRIPTION", "billing", nullptr};
  ASSERT_EQ(korClient_session_modifyClientInfo(s, (korClient_propertyArray_pt)desc, 0, &correlation),
            KORCLIENT_IN_PROGRESS)
    << lastError();
  ASSERT_TRUE(events_.waitFor(events + 1));
  const SeenEvent e = events_.events()[events];
  EXPECT_EQ(e.event, KORCLIENT_SESSION_EVENT_MODIFYPROP_OK);
  EXPECT_EQ(e.responseCode, 200);
  EXPECT_EQ(e.correlation_p, &correlation);
  EXPECT_EQ(e.info, "#P2P/v:r1/renamed/>"); /* the inbox topic of the new name */
  // The record holds both updates by now, so the rename is entry 0 and the description entry 1.
  upd = router_->wait({{"kind", "update"}, {"dir", "in"}}, 2);
  ASSERT_EQ(upd.size(), 2u);
  EXPECT_EQ(upd[1]["d"]["app_desc"], "billing") << upd[1]["d"].dump();
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_MODIFYPROP_FAIL), 0u);
}

// One way for the router to refuse a rename, with the answer it gives and the sub-code the library
// must derive from it.
struct Refused {
  const char *name;
  bool byRule; /* a router rule refuses it; else another client holds the name */
  int code;
  const char *text;
  korClient_subCode_t subCode;
};

TEST_F(ClientUpdate, ARefusedNameFailsWaitedForOrByEventAndTheSessionStaysUp)
{
  // Connected first so that "taken" is in use before the other session asks for it.
  korClient_opaqueSession_pt other = connected({"SESSION_CLIENT_NAME", "taken"});
  ASSERT_NE(other, nullptr);
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1"});
  ASSERT_NE(s, nullptr);
  const Refused cases[] = {
    {"name in use", false, 403, "Client Name Already In Use", KORCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE},
    {"refused by rule", true, 400, "Client Name Parse Error", KORCLIENT_SUBCODE_CLIENT_NAME_INVALID},
  };
  int correlation = 0;
  for (const Refused &c : cases) {
    // Each refusal is tried in both modes, and the same sub-code must come out either through the
    // failed call or through the event.
    for (bool wait : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (wait ? ", waited" : ", asynchronous"));
      if (c.byRule) {
        // Set again for each pass. The rename at the end of the test succeeds, so each rule must
        // be used up by the one refusal it causes.
        ASSERT_TRUE(
          router_->rule({{"kind", "update"}}, {{{"error", {{"code", c.code}, {"text", c.text}}}}}).is_object())
          << router_->lastError().dump();
      }
      const char *name[] = {"SESSION_CLIENT_NAME", c.byRule ? "bad-name" : "taken", nullptr};
      const size_t events = events_.events().size();
      korClient_returnCode_t rc = korClient_session_modifyClientInfo(
        s, (korClient_propertyArray_pt)name, wait ? KORCLIENT_MODIFYPROP_FLAGS_WAITFORCONFIRM : 0, &correlation);
      if (wait) {
        EXPECT_EQ(rc, KORCLIENT_FAIL);
        EXPECT_EQ(lastSubCode(), c.subCode) << lastError();
        EXPECT_NE(lastError().find(c.text), std::string::npos) << lastError();
      } else {
        EXPECT_EQ(rc, KORCLIENT_IN_PROGRESS) << lastError();
        ASSERT_TRUE(events_.waitFor(events + 1));
        const SeenEvent e = events_.events()[events];
        EXPECT_EQ(e.event, KORCLIENT_SESSION_EVENT_MODIFYPROP_FAIL);
        EXPECT_EQ(e.responseCode, c.code);
        EXPECT_EQ(e.correlation_p, &correlation);
        /* the router's reason is the last error the callback sees */
        EXPECT_EQ(e.lastSubCode, c.subCode) << e.lastError;
        EXPECT_NE(e.lastError.find(c.text), std::string::npos) << e.lastError;
      }
      // The counts run over all passes, so an acceptance or a lost session in any earlier pass
      // would show here too.
      EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_MODIFYPROP_OK), 0u);
      EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_DOWN_ERROR), 0u);
    }
  }
  /* still up, and the other client still owns its name */
  Msg m("a/b", "still up");
  EXPECT_EQ(korClient_session_sendMsg(s, m.p), KORCLIENT_OK);
  EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "a/b"}}).size(), 1u);
  // Publishes to the inbox of the disputed name. The session that receives it is the one holding
  // the name, which must be the other client and not the one refused.
  ASSERT_TRUE(router_->publish({{"topic", "#P2P/v:r1/taken/x"}, {"payload", {{"text", "to taken"}}}}).is_object());
  ASSERT_TRUE(rx_.waitFor(1));
  EXPECT_EQ(rx_.msgs()[0].session_p, other);
  /* an update that then succeeds is not held up by the refusals */
  const char *fine[] = {"SESSION_CLIENT_NAME", "c2", nullptr};
  EXPECT_EQ(korClient_session_modifyClientInfo(s, (korClient_propertyArray_pt)fine,
                                               KORCLIENT_MODIFYPROP_FLAGS_WAITFORCONFIRM, nullptr),
            KORCLIENT_OK)
    << lastError();
}

} // namespace
