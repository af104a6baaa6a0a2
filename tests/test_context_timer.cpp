/*
 * Context timers: tick arithmetic, ids, ordering, catching up, clock steps, tick wrap and
 * stopping (also from inside a callback and while a callback runs). Most tests drive the
 * timers themselves with korClient_context_timerTick and move the timer clock forward.
 */
#include "context_test_util.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

namespace {

struct Fired {
  std::mutex m;
  std::vector<int> order;
  void add(int v)
  {
    std::lock_guard<std::mutex> g(m);
    order.push_back(v);
  }
  std::vector<int> get()
  {
    std::lock_guard<std::mutex> g(m);
    return order;
  }
};

struct Tag {
  Fired *fired;
  int value;
};

void recordTag(korClient_opaqueContext_pt, void *user_p)
{
  Tag *t = (Tag *)user_p;
  t->fired->add(t->value);
}

class Timers : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(lib_.rc(), KORCLIENT_OK); }
  void TearDown() override
  {
    if (h_ != nullptr) {
      EXPECT_EQ(korClient_context_destroy(&h_), KORCLIENT_OK);
    }
  }
  /* A context whose timers the test drives, with ticks of resMs. */
  void make(const char *resMs)
  {
    h_ = makeContext({"CONTEXT_TIME_RES_MS", resMs});
    ASSERT_NE(h_, nullptr);
    res_ = atoi(resMs);
  }
  /* Moves the timer clock and runs the timers; one step stays below the 60 s after which the
   * time base restarts. */
  void advanceTicks(int ticks)
  {
    __korClient_timer_adjustClock((int64_t)ticks * res_ * 1000);
    ASSERT_EQ(korClient_context_timerTick(h_), KORCLIENT_OK);
  }
  korClient_context_timerId_t start(korClient_context_timerMode_t mode, uint32_t ms, Tag *tag)
  {
    korClient_context_timerId_t id = 0;
    EXPECT_EQ(korClient_context_startTimer(h_, mode, ms, recordTag, tag, &id), KORCLIENT_OK);
    return id;
  }
  _korClient_context_pt ctx() { return _korClient_context_fromHandle(h_); }

  CtxLibrary lib_;
  korClient_opaqueContext_pt h_ = nullptr;
  int res_ = 50;
  Fired fired_;
};

TEST_F(Timers, DurationsBecomeWholeTicks)
{
  make("50");
  struct {
    uint32_t ms, ticks, msToTicks;
  } cases[] = {{0, 0, 0}, {1, 1, 2}, {50, 1, 2}, {100, 2, 3}, {101, 3, 4}, {4294967295u, 85899346, 85899347}};
  Tag tag{&fired_, 0};
  for (auto &c : cases) {
    SCOPED_TRACE(c.ms);
    korClient_context_timerId_t id = start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, c.ms, &tag);
    EXPECT_EQ(ctx()->timerProcInfo.array_p[id & 0xffffff].numTicks, c.ticks);
    EXPECT_EQ(_korClient_msToTimerTicks(ctx(), c.ms), c.msToTicks);
    EXPECT_EQ(korClient_context_stopTimer(h_, &id), KORCLIENT_OK);
  }
}

TEST_F(Timers, IdsCarryASequenceSoStaleIdsStopNothing)
{
  make("10000");
  Tag tag{&fired_, 1};
  korClient_context_timerId_t first = start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 10000, &tag);
  korClient_context_timerId_t second = start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 10000, &tag);
  EXPECT_EQ(first, 0x00000000u);
  EXPECT_EQ(second, 0x01000001u);
  korClient_context_timerId_t stale = first;
  EXPECT_EQ(korClient_context_stopTimer(h_, &first), KORCLIENT_OK);
  EXPECT_EQ(first, KORCLIENT_CONTEXT_TIMER_ID_INVALID);
  EXPECT_EQ(korClient_context_stopTimer(h_, &second), KORCLIENT_OK);
  /* take every free entry: index 0 comes back last, with a new sequence number */
  std::vector<korClient_context_timerId_t> ids;
  for (int i = 0; i < 16; i++) {
    ids.push_back(start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 10000, &tag));
  }
  EXPECT_EQ(ids[14] & 0xffffff, 0u);
  EXPECT_NE(ids[14], stale);
  korClient_context_timerId_t staleCopy = stale;
  EXPECT_EQ(korClient_context_stopTimer(h_, &staleCopy), KORCLIENT_OK); /* "already re-allocated" */
  EXPECT_EQ(_korClient_context_timerAllocCount(h_), 16u);
  ids.push_back(start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 10000, &tag)); /* the 17th grows the array */
  EXPECT_EQ(_korClient_context_timerAllocCount(h_), 32u);
  /* a timer counts from now: the part of a tick already gone counts as a whole one */
  advanceTicks(1);
  EXPECT_TRUE(fired_.get().empty());
  advanceTicks(1);
  EXPECT_EQ(fired_.get().size(), 17u); /* the re-allocated one was not stopped */
  /* stopping an expired one is fine; an out-of-range id is not */
  EXPECT_EQ(korClient_context_stopTimer(h_, &ids[0]), KORCLIENT_OK);
  korClient_context_timerId_t none = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  EXPECT_EQ(korClient_context_stopTimer(h_, &none), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_NE(std::string(korClient_getLastErrorInfo()->errorStr).find("Bad timer id ffffffff (max index 31)"),
            std::string::npos);
  korClient_context_timerId_t id;
  EXPECT_EQ(korClient_context_startTimer(h_, KORCLIENT_CONTEXT_TIMER_REPEAT, 0, recordTag, &tag, &id), KORCLIENT_FAIL);
  EXPECT_EQ(id, KORCLIENT_CONTEXT_TIMER_ID_INVALID);
  EXPECT_EQ(korClient_context_startTimer(h_, (korClient_context_timerMode_t)2, 5, recordTag, &tag, &id),
            KORCLIENT_FAIL);
  EXPECT_EQ(korClient_context_startTimer(h_, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 5, nullptr, &tag, &id), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_NULL_PTR);
}

TEST_F(Timers, ExpiryOrderAndEqualExpiries)
{
  make("10000");
  Tag z{&fired_, 0}, p{&fired_, 1}, q{&fired_, 2}, l{&fired_, 3};
  start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 0, &z); /* duration 0: the next tick */
  advanceTicks(1);
  EXPECT_EQ(fired_.get(), (std::vector<int>{0}));
  /* equal expiries at the tail of the list run in start order */
  start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 10000, &p);
  start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 10000, &q);
  advanceTicks(2);
  EXPECT_EQ(fired_.get(), (std::vector<int>{0, 1, 2}));
  /* with a later timer behind them the newer one runs first */
  start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 30000, &l);
  start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 10000, &p);
  start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 10000, &q);
  advanceTicks(2);
  EXPECT_EQ(fired_.get(), (std::vector<int>{0, 1, 2, 2, 1}));
  advanceTicks(2);
  EXPECT_EQ(fired_.get(), (std::vector<int>{0, 1, 2, 2, 1, 3}));
}

TEST_F(Timers, ARepeatingTimerCatchesUpEveryMissedPeriod)
{
  make("1000");
  Tag r{&fired_, 7};
  start(KORCLIENT_CONTEXT_TIMER_REPEAT, 1000, &r); /* first expiry two ticks on */
  advanceTicks(21);
  EXPECT_EQ(fired_.get().size(), 20u);
}

TEST_F(Timers, ClockStepsDelayOrResetButNeverFireEarly)
{
  make("1000");
  Tag t{&fired_, 1};
  start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 1000, &t);
  __korClient_timer_adjustClock(-10000000); /* 10 s back: waited out */
  advanceTicks(10);
  EXPECT_TRUE(fired_.get().empty());
  advanceTicks(2);
  EXPECT_EQ(fired_.get().size(), 1u);
  start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 1000, &t);
  __korClient_timer_adjustClock(-61000000); /* more than 60 s back: the time base restarts */
  ASSERT_EQ(korClient_context_timerTick(h_), KORCLIENT_OK);
  EXPECT_EQ(fired_.get().size(), 1u);
  advanceTicks(2);
  EXPECT_EQ(fired_.get().size(), 2u);
}

TEST_F(Timers, TickCountWrapDoesNotFireEarly)
{
  make("1000");
  ctx()->timerProcInfo.currentTick.store(0xfffffff0u);
  Tag a{&fired_, 1}, b{&fired_, 2};
  start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 10 * 1000, &a);
  start(KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 30 * 1000, &b); /* expires beyond the wrap */
  advanceTicks(1);
  EXPECT_TRUE(fired_.get().empty());
  advanceTicks(10);
  EXPECT_EQ(fired_.get(), (std::vector<int>{1}));
  advanceTicks(20);
  EXPECT_EQ(fired_.get(), (std::vector<int>{1, 2}));
  EXPECT_LT(ctx()->timerProcInfo.currentTick.load(), 100u); /* the count has wrapped */
}

TEST_F(Timers, ACallbackStopsItsOwnRepeatingTimer)
{
  make("1000");
  static korClient_context_timerId_t selfId;
  static int count;
  count = 0;
  ASSERT_EQ(korClient_context_startTimer(
              h_, KORCLIENT_CONTEXT_TIMER_REPEAT, 1000,
              [](korClient_opaqueContext_pt ctx_p, void *) {
                if (++count == 3) {
                  korClient_context_stopTimer(ctx_p, &selfId);
                }
              },
              nullptr, &selfId),
            KORCLIENT_OK);
  advanceTicks(10);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(selfId, KORCLIENT_CONTEXT_TIMER_ID_INVALID);
}

struct Running {
  std::atomic<bool> entered{false}, finished{false}, stopping{false};
};

TEST(TimersOwnThread, StopWaitsForARunningCallbackAndTimersFireInOrder)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_TIME_RES_MS", "10"});
  ASSERT_NE(h, nullptr);
  Running run;
  korClient_context_timerId_t id;
  ASSERT_EQ(korClient_context_startTimer(
              h, KORCLIENT_CONTEXT_TIMER_REPEAT, 10,
              [](korClient_opaqueContext_pt, void *u) {
                Running *r = (Running *)u;
                r->entered = true;
                waitUntil([&] { return r->stopping.load(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                r->finished = true;
              },
              &run, &id),
            KORCLIENT_OK);
  ASSERT_TRUE(waitUntil([&] { return run.entered.load(); }));
  run.stopping = true;
  ASSERT_EQ(korClient_context_stopTimer(h, &id), KORCLIENT_OK);
  EXPECT_TRUE(run.finished.load()); /* the callback's data may be released now */

  /* real clock: in deadline order, never before the deadline */
  struct Probe {
    Fired *fired;
    int ms;
    std::chrono::steady_clock::time_point start;
    std::atomic<bool> early{false};
  };
  Fired fired;
  auto t0 = std::chrono::steady_clock::now();
  Probe probes[] = {{&fired, 60, t0}, {&fired, 20, t0}, {&fired, 40, t0}};
  for (Probe &p : probes) {
    ASSERT_EQ(korClient_context_startTimer(
                h, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, p.ms,
                [](korClient_opaqueContext_pt, void *u) {
                  Probe *p = (Probe *)u;
                  if (std::chrono::steady_clock::now() - p->start < std::chrono::milliseconds(p->ms)) {
                    p->early = true;
                  }
                  p->fired->add(p->ms);
                },
                &p, &id),
              KORCLIENT_OK);
  }
  ASSERT_TRUE(waitUntil([&] { return fired.get().size() == 3; }));
  EXPECT_EQ(fired.get(), (std::vector<int>{20, 40, 60}));
  for (Probe &p : probes) {
    EXPECT_FALSE(p.early.load()) << p.ms;
  }
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

} // namespace
