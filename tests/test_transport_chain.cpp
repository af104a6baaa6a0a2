/*
 * The transport chain: building, pushing, dropping and deleting layers, how events travel up
 * and registrations down through the pass-through layer's bookkeeping, control-command routing,
 * partial writes and reads, and the plain KWP framing above the chain. In memory, over the
 * scripted bottom layer of transport_test_util.h.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "context_test_util.h"
#include "transport_test_util.h"

// Exercises chains of transport records through their function tables and compares what each end
// saw. Chain stacks recording layers and checks the links after every sequence of operations;
// OverMemory puts pass-through layers over a memory layer to follow data, commands and events;
// Bookkeeping replays registration steps on a single pass-through layer. In all of them
// conn_.transport_p is the top of the chain, trace_ stands for the session, and TearDown deletes
// whatever chain is left.
std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

static_assert(_KORCLIENT_SOCKET_TAG == 0x534F434Bu && _KORCLIENT_SSL_TAG == 0x53534C00u &&
                _KORCLIENT_COMPRESSION_TAG == 0x434F4D00u,
              "the tags are the layer kinds' four letters");
// The tag fills the upper 32 bits and the command number the lower 32, here 5, so a layer can tell
// from the upper half whether a command is meant for it.
static_assert(_KORCLIENT_SOCKET_CMD_FORCE_FAILURE == 0x534F434B00000005ull, "tag high, number low");

namespace {

class Chain : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(lib_.rc(), KORCLIENT_OK); }
  // Deletes from the top down, so a test that has deleted the chain itself must set transport_p to
  // NULL first, or the records would be freed twice.
  void TearDown() override { _korClient_channel_deleteTransport(conn_.transport_p); }

  // Makes the layer on first use and returns the same object afterwards. The unique_ptr keeps its
  // address fixed while the map grows, which matters because the transport records point at it.
  RecordingLayer *layer(const std::string &name)
  {
    auto &p = layers_[name];
    if (!p) p.reset(new RecordingLayer{name, &trace_});
    return p.get();
  }
  korClient_returnCode_t set(const std::string &name)
  {
    return _korClient_channel_setTransport(&conn_.transport_p, &recording_, EventTrace::session, &trace_, layer(name),
                                           layer(name)->name.c_str(), KORCLIENT_LOG_NOTICE);
  }
  // No callback or log level is passed here; expectChain checks that the new top has the session's
  // callback and that every layer has the level given to set().
  korClient_returnCode_t push(const std::string &name)
  {
    return _korClient_channel_addTransport(&conn_.transport_p, &recording_, layer(name), layer(name)->name.c_str());
  }
  // Recognises a layer by its data pointer, and returns NULL when the chain does not hold it.
  _korClient_transport_t *find(const std::string &name)
  {
    for (_korClient_transport_t *t_p : layersOf(conn_.transport_p)) {
      if (t_p->transData_p == layers_[name].get()) return t_p;
    }
    return nullptr;
  }

  /* Every link of the chain, top first, and an event from the bottom reaching the session
   * through every layer. */
  void expectChain(const std::vector<std::string> &topDown)
  {
    std::vector<_korClient_transport_t *> v = layersOf(conn_.transport_p);
    std::vector<std::string> names;
    for (_korClient_transport_t *t_p : v) names.push_back(((RecordingLayer *)t_p->transData_p)->name);
    // A mismatch leaves only this helper, before the per-layer checks index names and v together.
    ASSERT_EQ(names, topDown);
    for (size_t i = 0; i < v.size(); i++) {
      SCOPED_TRACE(names[i]);
      if (i == 0) {
        // prevTransport_pp is the address of the pointer that leads to this record: the
        // connection's own for the top layer, the nextTransport_p of the layer above for the
        // others.
        EXPECT_EQ(v[i]->prevTransport_pp, &conn_.transport_p);
        EXPECT_EQ(v[i]->fdCallback_p, &EventTrace::session);
        EXPECT_EQ(v[i]->callbackData_p, &trace_);
      } else {
        EXPECT_EQ(v[i]->prevTransport_pp, &v[i - 1]->nextTransport_p);
        // Events go up by calling the handler of the layer above with that layer's record as its
        // data, so both must change when a neighbour is dropped.
        EXPECT_EQ(v[i]->fdCallback_p, v[i - 1]->methods.fdCallback_p);
        EXPECT_EQ(v[i]->callbackData_p, v[i - 1]);
      }
      EXPECT_EQ(v[i]->transportFailLogLevel, KORCLIENT_LOG_NOTICE);
    }
    // back() on an empty vector is undefined.
    if (v.empty()) return;
    trace_.path.clear();
    _korClient_transport_t *bottom_p = v.back();
    // Calls the bottom's own handler, not the callback it reports to, so the bottom records itself
    // too. For COM over SSL over TCP the path is TCP, SSL, COM, session.
    bottom_p->methods.fdCallback_p(nullptr, 7, KORCLIENT_FD_EVENT_READ, bottom_p);
    std::vector<std::string> upward(names.rbegin(), names.rend());
    upward.push_back("session");
    EXPECT_EQ(trace_.path, upward);
  }

  CtxLibrary lib_;
  _korClient_connectionData_t conn_{};
  EventTrace trace_;
  std::map<std::string, std::unique_ptr<RecordingLayer>> layers_;
  _korClient_transport_methods_t recording_ = recordingLayerFunctions();
};

struct RelinkCase {
  const char *name;
  std::vector<std::string> ops; /* "set X", "push X", "drop X", "drop null" */
  std::vector<std::string> topDown;
  const char *logText; /* expected in the log, or nullptr */
};

// The last two cases are refusals: the chain must stay as it was, and the log must say why.
const RelinkCase kRelinkCases[] = {
  {"set over a chain of three layers leaves one", {"set TCP", "push SSL", "push COM", "set NEW"}, {"NEW"}, nullptr},
  {"push TLS then compression", {"set TCP", "push SSL", "push COM"}, {"COM", "SSL", "TCP"}, nullptr},
  {"drop the middle layer", {"set TCP", "push SSL", "push COM", "drop SSL"}, {"COM", "TCP"}, nullptr},
  {"drop the middle layer, then the top",
   {"set TCP", "push SSL", "push COM", "drop SSL", "drop COM"},
   {"TCP"},
   nullptr},
  {"drop the top layer", {"set TCP", "push SSL", "drop SSL"}, {"TCP"}, nullptr},
  {"drop the only layer", {"set TCP", "drop TCP"}, {"TCP"}, "cannot drop lowest level transport"},
  {"drop NULL", {"set TCP", "drop null"}, {"TCP"}, "_korClient_channel_dropTransport: NULL transport"},
};

TEST_F(Chain, RelinkingKeepsEveryLinkAndTheEventPath)
{
  for (const RelinkCase &c : kRelinkCases) {
    SCOPED_TRACE(c.name);
    CtxLogCapture log;
    // Removes the chain of the case before. The pointer is then cleared so that "set" does not
    // meet freed records.
    _korClient_channel_deleteTransport(conn_.transport_p);
    conn_.transport_p = nullptr;
    for (const std::string &op : c.ops) {
      // Splits at the first space: "push SSL" gives "push" and "SSL". A word other than set or
      // push is taken as a drop.
      std::string what = op.substr(0, op.find(' '));
      std::string arg = op.substr(op.find(' ') + 1);
      if (what == "set") {
        ASSERT_EQ(set(arg), KORCLIENT_OK);
      } else if (what == "push") {
        ASSERT_EQ(push(arg), KORCLIENT_OK);
      } else if (arg == "null") {
        _korClient_channel_dropTransport(nullptr);
      } else {
        _korClient_channel_dropTransport(find(arg));
      }
    }
    expectChain(c.topDown);
    if (c.logText != nullptr) {
      EXPECT_TRUE(log.contains(c.logText));
    }
  }
}

TEST_F(Chain, PushOntoAnEmptyChainIsRefused)
{
  EXPECT_EQ(push("SSL"), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_INTERNAL_ERROR);
  EXPECT_EQ(conn_.transport_p, nullptr);
  /* and the connection's framing reports the missing chain instead of following NULL */
  korClient_uint8_t buf[8];
  // Goes in as 8 and must come back as 0, so that a caller does not take the untouched buffer for
  // data.
  korClient_uint32_t n = sizeof(buf);
  EXPECT_EQ(_korClient_conn_framing(&conn_)->read_p(&conn_, buf, &n, true), KORCLIENT_FAIL);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
}

TEST_F(Chain, DeleteFreesTheGivenLayerAndEveryLayerBelow)
{
  ASSERT_EQ(set("TCP"), KORCLIENT_OK);
  ASSERT_EQ(push("SSL"), KORCLIENT_OK);
  ASSERT_EQ(push("COM"), KORCLIENT_OK);
  _korClient_channel_deleteTransport(conn_.transport_p); /* AddressSanitizer reports any record left */
  conn_.transport_p = nullptr;
  // Deleting NULL has to be harmless: TearDown does it after this test and after the refused push.
  _korClient_channel_deleteTransport(nullptr);
}

/* A chain of pass-through layers over the memory layer. */
class OverMemory : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    ASSERT_EQ(_korClient_channel_setTransport(&conn_.transport_p, &memLayerFunctions, EventTrace::session, &trace_,
                                              &mem_, "MEM", KORCLIENT_LOG_NOTICE),
              KORCLIENT_OK);
    // The bottom is set first because a push onto an empty chain is refused.
    for (int i = 0; i < layersAbove_; i++) {
      ASSERT_EQ(
        _korClient_channel_addTransport(&conn_.transport_p, &_korClient_dummyTransportFunctions, nullptr, "PASS"),
        KORCLIENT_OK);
    }
  }
  void TearDown() override { _korClient_channel_deleteTransport(conn_.transport_p); }
  _korClient_transport_t *top() { return conn_.transport_p; }

  CtxLibrary lib_;
  // Read by SetUp, so a derived fixture has to change it before calling this one's.
  int layersAbove_ = 2;
  _korClient_connectionData_t conn_{};
  EventTrace trace_;
  MemLayer mem_;
};

// The byte count goes in as the total and comes back as what is left: with 10 offered and 4 taken
// it is 6. Would-block also leaves all 10, and only the return code tells it from a failure.
TEST_F(OverMemory, WritesReportWhatTheBottomDidNotTake)
{
  struct Case {
    const char *name;
    MemStep step;
    korClient_returnCode_t rc;
    korClient_uint32_t left;
    const char *written;
  } cases[] = {
    {"all taken", take(100), KORCLIENT_OK, 0, "0123456789"},
    {"a short write", take(4), KORCLIENT_OK, 6, "0123"},
    {"would block", take(0), KORCLIENT_OK, 10, ""},
    {"a failure", failure(), KORCLIENT_FAIL, 10, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mem_.written.clear();
    mem_.writes = {c.step};
    char a[] = "0123", b[] = "456789";
    _korClient_ioVector_t v[2] = {{a, 4}, {b, 6}};
    korClient_uint32_t bytes = 10;
    EXPECT_EQ(_korClient_conn_framing(&conn_)->send_p(&conn_, v, 2, &bytes), c.rc);
    EXPECT_EQ(bytes, c.left);
    EXPECT_EQ(mem_.written, c.written);
  }
}

TEST_F(OverMemory, ReadsPassShortReadsNothingAndTheEnd)
{
  // With a buffer of 4, "abcdef" takes two reads, "abcd" and "ef". OK with zero bytes means
  // nothing for now, so the end of the stream has to be a failure.
  mem_.reads = {data("abcdef"), nothing(), endOfStream()};
  korClient_uint8_t buf[4];
  korClient_uint32_t n = sizeof(buf);
  ASSERT_EQ(top()->methods.readFunction_p(top(), buf, &n), KORCLIENT_OK);
  EXPECT_EQ(std::string((char *)buf, n), "abcd");
  // The count is overwritten by each read, so the buffer size must be set again before the next.
  n = sizeof(buf);
  ASSERT_EQ(top()->methods.readFunction_p(top(), buf, &n), KORCLIENT_OK);
  EXPECT_EQ(std::string((char *)buf, n), "ef");
  n = sizeof(buf);
  ASSERT_EQ(top()->methods.readFunction_p(top(), buf, &n), KORCLIENT_OK);
  EXPECT_EQ(n, 0u);
  n = sizeof(buf);
  EXPECT_EQ(top()->methods.readFunction_p(top(), buf, &n), KORCLIENT_FAIL);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr, "Peer closed socket, fd -1, cannot read");
  /* plain KWP framing holds nothing of its own */
  n = sizeof(buf);
  EXPECT_EQ(_korClient_conn_framing(&conn_)->read_p(&conn_, buf, &n, false), KORCLIENT_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(_korClient_conn_framing(&conn_)->hasPendingTx_p(&conn_));
}

TEST_F(OverMemory, ControlCommandsTravelDownToTheLayerOfTheirTag)
{
  int fd = -1;
  EXPECT_EQ(top()->methods.tCntlFunction_p(top(), _KORCLIENT_SOCKET_CMD_GET_FD, &fd), KORCLIENT_OK);
  EXPECT_EQ(fd, 42);
  /* no compression layer: the bottom answers with the default handler, naming itself */
  EXPECT_EQ(top()->methods.tCntlFunction_p(top(), _KORCLIENT_COMPRESSION_CMD_START, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr,
               "socket 'MEM': Invalid Transport Control Commmand, 434f4d0000000001");
  // Each command reached the bottom once, passed on by both layers above it.
  EXPECT_EQ(mem_.calls, (std::vector<std::string>{"cntl 534f434b00000001", "cntl 434f4d0000000001"}));
}

TEST_F(OverMemory, EventsFromBelowReachTheSessionUnchanged)
{
  _korClient_transport_t *bottom_p = layersOf(conn_.transport_p).back();
  // Here the bottom reports upwards, as after handling an event itself. Both bits must arrive in
  // one call.
  bottom_p->fdCallback_p(nullptr, 9, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE, bottom_p->callbackData_p);
  ASSERT_EQ(trace_.events.size(), 1u);
  EXPECT_EQ(trace_.events[0], KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
}

/* The registration the bottom layer ends up with after what the layers above asked for. */
class Bookkeeping : public OverMemory {
protected:
  void SetUp() override
  {
    // With one pass-through layer, top() is the layer whose bookkeeping is tested and the memory
    // layer is directly below it.
    layersAbove_ = 1;
    OverMemory::SetUp();
  }
  // REG and UNREG act as the layer above, OWN_ADD and OWN_DROP as the layer itself; BELOW_FAILS
  // and BELOW_WORKS only change how the memory layer answers later registrations.
  enum Op { OPEN, REG, UNREG, OWN_ADD, OWN_DROP, CLOSE, BELOW_FAILS, BELOW_WORKS, DROP_LAYER };
  struct Step {
    Op op;
    korClient_fdEvent_t events = 0;
    korClient_returnCode_t rc = KORCLIENT_OK;
  };
  void run(const std::vector<Step> &steps)
  {
    _korClient_transport_t *t_p = top();
    for (const Step &s : steps) {
      korClient_returnCode_t rc = KORCLIENT_OK;
      switch (s.op) {
        case OPEN:
          rc = t_p->methods.openFunction_p(nullptr, t_p, nullptr);
          break;
        case REG:
          rc = t_p->methods.registerFunction_p(nullptr, t_p, s.events);
          break;
        case UNREG:
          rc = t_p->methods.unregisterFunction_p(nullptr, t_p, s.events);
          break;
        case OWN_ADD:
          t_p->ownEvents |= s.events;
          // RESUMEREAD is also handed over separately, as a one-time request that must go down
          // even when the registered events do not change.
          rc = _korClient_transport_syncEvents(nullptr, t_p, s.events & KORCLIENT_FD_EVENT_RESUMEREAD);
          break;
        case OWN_DROP:
          t_p->ownEvents &= ~s.events;
          // Clearing the bit alone changes nothing below; the sync withdraws it, unless the layer
          // above still wants it.
          rc = _korClient_transport_syncEvents(nullptr, t_p, 0);
          break;
        case CLOSE:
          rc = t_p->methods.closeFunction_p(t_p);
          break;
        case BELOW_FAILS:
          mem_.registerResult = KORCLIENT_FAIL;
          break;
        case BELOW_WORKS:
          mem_.registerResult = KORCLIENT_OK;
          break;
        case DROP_LAYER:
          _korClient_channel_dropTransport(t_p);
          // The dropped record must not be used again. The new top is the memory layer, so later
          // steps act on it directly.
          t_p = top();
          break;
      }
      EXPECT_EQ(rc, s.rc) << "step " << (&s - steps.data());
    }
  }
  long count(const std::string &call) { return std::count(mem_.calls.begin(), mem_.calls.end(), call); }
};

TEST_F(Bookkeeping, TheBottomWatchesTheUnionOfWhatTheLayersNeed)
{
  constexpr korClient_fdEvent_t R = KORCLIENT_FD_EVENT_READ, W = KORCLIENT_FD_EVENT_WRITE;
  // Calls are recorded as text with the event bits in decimal: 1 is READ, 2 WRITE, 5 READ with
  // RESUMEREAD. OPEN leaves WRITE watched, which is why W appears in results that never ask for
  // it.
  struct Case {
    const char *name;
    std::vector<Step> steps;
    korClient_fdEvent_t watched;
    // Exact counts, where 0 shows that nothing was passed down. When the layer's own READ ends
    // last, OWN_ADD sends "reg 1", REG and UNREG send nothing, and OWN_DROP sends "unreg 1". After
    // a failure below, "reg 1" counts 2: the failed try and the retry made by the next sync.
    std::vector<std::pair<std::string, long>> callCounts;
  } cases[] = {
    {"the connect-time WRITE is withdrawn through the layer", {{OPEN}, {UNREG, W}}, 0, {{"unreg 2", 1}}},
    {"READ asked twice goes down once", {{OPEN}, {REG, R}, {REG, R}}, R | W, {{"reg 1", 1}}},
    {"RESUMEREAD goes down although READ is registered", {{OPEN}, {REG, R}, {REG, R | 4}}, R | W, {{"reg 5", 1}}},
    {"withdrawing what was never asked for passes nothing", {{OPEN}, {UNREG, R}}, W, {{"unreg 1", 0}}},
    {"a bit the layer needs itself stays when the layer above withdraws it",
     {{OPEN}, {OWN_ADD, R}, {REG, R}, {UNREG, R}},
     R | W,
     {{"unreg 1", 0}}},
    {"and goes once the layer no longer needs it",
     {{OPEN}, {OWN_ADD, R}, {REG, R}, {UNREG, R}, {OWN_DROP, R}},
     W,
     {{"reg 1", 1}, {"unreg 1", 1}}},
    {"a registration that failed below is made by the next sync",
     {{OPEN}, {BELOW_FAILS}, {REG, R, KORCLIENT_FAIL}, {BELOW_WORKS}, {UNREG, W}, {REG, W}},
     R | W,
     {{"reg 1", 2}}},
    {"close forgets the events: the next open starts afresh",
     {{OPEN}, {REG, R}, {CLOSE}, {OPEN}, {REG, R}},
     R | W,
     {{"reg 1", 2}}},
    {"after a drop the bottom keeps what the layer above had asked for",
     {{OPEN}, {REG, R}, {DROP_LAYER}, {UNREG, R}},
     W,
     {{"unreg 1", 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // A new memory layer also clears the recorded calls and a failing registerResult left by an
    // earlier case. The old chain is deleted first, since its bottom record points at mem_.
    mem_ = MemLayer();
    conn_.transport_p = nullptr;
    SetUp();
    run(c.steps);
    EXPECT_EQ(mem_.watched, c.watched);
    for (const auto &cc : c.callCounts) EXPECT_EQ(count(cc.first), cc.second) << cc.first;
  }
}

} // namespace
