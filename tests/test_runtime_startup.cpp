/*
 * Library start-up and cleanup, "GLOBAL_" properties, the handle table and UUIDs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "_korClientCacheSession.h"
#include "_korClientMsg.h"
#include "_korClientOS.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "korclient/korCache.h"
#include "korclient/korClientMsg.h"
#include "runtime_test_util.h"

namespace {

TEST(RtStartup, CountsStartupsAndOnlyTheLastCleanupTearsDown)
{
  EXPECT_EQ(KORCLIENT_FAIL, korClient_cleanup()); // nothing started

  ASSERT_EQ(KORCLIENT_OK, korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr));
  // A later start-up is only counted: its (invalid) arguments are not read.
  const char *bad[] = {"GLOBAL_MAXPOOLMEM", "0", nullptr};
  // As a first start-up this would fail twice over, for the level and for a pool ceiling of 0.
  // Success shows that a running library only raises its count.
  EXPECT_EQ(KORCLIENT_OK, korClient_initialize((korClient_log_level_t)99, bad));

  EXPECT_EQ(KORCLIENT_OK, korClient_cleanup());
  // Two start-ups need two cleanups: after the first the library is still up, after the second it
  // is down, and a third has nothing to undo.
  EXPECT_TRUE(_korClient_isInitDone());
  EXPECT_EQ(KORCLIENT_OK, korClient_cleanup());
  EXPECT_FALSE(_korClient_isInitDone());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_cleanup());

  // The library can be started again.
  ASSERT_EQ(KORCLIENT_OK, korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr));
  EXPECT_EQ(KORCLIENT_OK, korClient_cleanup());
}

TEST(RtStartup, ManyThreadsStartAndCleanUpAtOnce)
{
  constexpr int N = 16;
  // Each round must find the library fully down and leave it so; repeating it shows state that a
  // teardown left behind.
  for (int round = 0; round < 3; round++) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < N; i++) {
      threads.emplace_back([&] {
        if (korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr) == KORCLIENT_OK) {
          ok++;
        }
      });
    }
    for (auto &t : threads) {
      t.join();
    }
    // All starters have been joined by now, so the count stands at 16 before any cleanup runs. A
    // thread that arrives while another is still starting up must also get success.
    ASSERT_EQ(N, ok.load());
    ASSERT_TRUE(_korClient_isInitDone());
    threads.clear();
    std::atomic<int> cleaned{0};
    for (int i = 0; i < N; i++) {
      threads.emplace_back([&] {
        if (korClient_cleanup() == KORCLIENT_OK) {
          cleaned++;
        }
      });
    }
    for (auto &t : threads) {
      t.join();
    }
    EXPECT_EQ(N, cleaned.load());
    EXPECT_FALSE(_korClient_isInitDone());
    // One cleanup too many is refused, which shows that the 16 at once brought the count to
    // exactly zero.
    EXPECT_EQ(KORCLIENT_FAIL, korClient_cleanup());
  }
}

TEST(RtStartup, InvalidInitialLogLevelFailsAndLeavesFiltersAtNotice)
{
  // A refused start isn't counted, so no cleanup is due, and the scope below is again a first
  // start whose level is applied to both filters.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_initialize((korClient_log_level_t)8, nullptr));
  EXPECT_FALSE(_korClient_isInitDone());
  EXPECT_EQ(KORCLIENT_LOG_NOTICE, _korClient_log_sdkFilterLevel_g);
  EXPECT_EQ(KORCLIENT_LOG_NOTICE, _korClient_log_appFilterLevel_g);
  LibraryScope lib(KORCLIENT_LOG_DEBUG);
  ASSERT_EQ(KORCLIENT_OK, lib.rc());
  EXPECT_EQ(KORCLIENT_LOG_DEBUG, _korClient_log_sdkFilterLevel_g);
  EXPECT_EQ(KORCLIENT_LOG_DEBUG, _korClient_log_appFilterLevel_g);
}

// One row of the property table. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores. The strings are kept as pointers and must live as long as the
// tests.
struct PropCase {
  const char *name;
  std::vector<const char *> props; // name/value pairs
  korClient_returnCode_t rc;
  const char *logText; // a line that must appear ("" for none)
};

class RtGlobalProps : public ::testing::TestWithParam<PropCase> {};

TEST_P(RtGlobalProps, ChecksEachValueAndLogsWhatItDid)
{
  const PropCase &c = GetParam();
  std::vector<const char *> props = c.props;
  // The rows leave out the terminator, which is added here. In the NullValue row the array becomes
  // name, null, null: a null in a value's place is an error, and only one in a name's place ends
  // the list.
  props.push_back(nullptr);
  // Capturing starts before the start-up, since the lines of interest are written while the
  // properties are read.
  LogCapture log;
  korClient_returnCode_t rc = korClient_initialize(KORCLIENT_LOG_DEBUG, props.data());
  EXPECT_EQ(c.rc, rc);
  if (c.logText[0] != '\0') {
    EXPECT_TRUE(log.contains(c.logText)) << c.logText;
  }
  // A bad value must leave the library down, so only a successful start gets a cleanup.
  EXPECT_EQ(rc == KORCLIENT_OK, _korClient_isInitDone());
  if (rc == KORCLIENT_OK) {
    korClient_cleanup();
  }
}

// A name of 255 characters is the longest accepted and 256 is refused. The strings stand at
// namespace scope because the rows keep only their c_str pointers.
const std::string name255(255, 'k');
const std::string name256(256, 'k');

// Numbers follow C notation, so 0x100 and 0400 are both 256, and the whole text must be a number.
// A quantum must fit in 32 bits, which 4294967296 just misses, while the pool ceiling may use all
// 64. The five quanta must rise strictly, checked against the defaults too: setting quantum 1 to
// 10240 ties with the default of quantum 0. Unknown and foreign names are skipped without failing
// the start.
INSTANTIATE_TEST_SUITE_P(
  Table, RtGlobalProps,
  ::testing::Values(
    PropCase{"HexQuantum",
             {"GLOBAL_DBQUANTA_SIZE_0", "0x100"},
             KORCLIENT_OK,
             "Setting global property 'GLOBAL_DBQUANTA_SIZE_0', value '0x100'"},
    PropCase{"OctalQuantum", {"GLOBAL_DBQUANTA_SIZE_0", "0400"}, KORCLIENT_OK, ""},
    PropCase{"ZeroQuantum",
             {"GLOBAL_DBQUANTA_SIZE_2", "0"},
             KORCLIENT_FAIL,
             "Global configuration property 'GLOBAL_DBQUANTA_SIZE_2' had invalid value '0'"},
    PropCase{"TrailingLetters", {"GLOBAL_DBQUANTA_SIZE_0", "100k"}, KORCLIENT_FAIL, "had invalid value '100k'"},
    PropCase{"NegativeQuantum", {"GLOBAL_DBQUANTA_SIZE_0", "-1"}, KORCLIENT_FAIL, "had invalid value '-1'"},
    PropCase{"EmptyQuantum", {"GLOBAL_DBQUANTA_SIZE_0", ""}, KORCLIENT_FAIL, "had invalid value ''"},
    PropCase{
      "QuantumAbove32Bits", {"GLOBAL_DBQUANTA_SIZE_4", "4294967296"}, KORCLIENT_FAIL, "had invalid value '4294967296'"},
    PropCase{"QuantaNotRising",
             {"GLOBAL_DBQUANTA_SIZE_1", "10240"},
             KORCLIENT_FAIL,
             "Global configuration property GLOBAL_DBQUANTA_SIZE_0 (value 10240) must be less than "
             "GLOBAL_DBQUANTA_SIZE_1 (value 10240)"},
    PropCase{"LastPairNotRising",
             {"GLOBAL_DBQUANTA_SIZE_4", "262144"},
             KORCLIENT_FAIL,
             "GLOBAL_DBQUANTA_SIZE_3 (value 262144) must be less than GLOBAL_DBQUANTA_SIZE_4 (value 262144)"},
    PropCase{"PoolCeilingMax64Bit", {"GLOBAL_MAXPOOLMEM", "18446744073709551615"}, KORCLIENT_OK, ""},
    PropCase{"PoolCeilingBeyond64BitsRefused",
             {"GLOBAL_MAXPOOLMEM", "18446744073709551616"},
             KORCLIENT_FAIL,
             "Global configuration property 'GLOBAL_MAXPOOLMEM' had invalid value '18446744073709551616'"},
    PropCase{"PoolCeilingNegative", {"GLOBAL_MAXPOOLMEM", "-1"}, KORCLIENT_FAIL, "had invalid value '-1'"},
    PropCase{"PoolCeilingZero", {"GLOBAL_MAXPOOLMEM", "0"}, KORCLIENT_FAIL, "had invalid value '0'"},
    PropCase{
      "LowerCaseKey", {"global_ssl_lib", "libssl.so.3"}, KORCLIENT_OK, "Setting global property 'global_ssl_lib'"},
    PropCase{"CryptoLib",
             {"GLOBAL_CRYPTO_LIB", "libcrypto.so.3"},
             KORCLIENT_OK,
             "Setting _korClient_globalInfo_g.ssl.cryptoLibName_a: libcrypto.so.3"},
    PropCase{"GssName255", {"GLOBAL_GSS_KRB_LIB", name255.c_str()}, KORCLIENT_OK, ""},
    PropCase{"GssName256", {"GLOBAL_GSS_KRB_LIB", name256.c_str()}, KORCLIENT_FAIL, "had invalid value"},
    PropCase{"UnknownGlobalKey",
             {"GLOBAL_NO_SUCH_THING", "1"},
             KORCLIENT_OK,
             "Ignoring unknown global configuration property: 'GLOBAL_NO_SUCH_THING'"},
    PropCase{"ForeignPrefixCounted",
             {"SESSION_HOST", "x", "CONTEXT_TIME_RES_MS", "10"},
             KORCLIENT_OK,
             "Ignored 2 global configuration properties that did not start with 'GLOBAL_'"},
    PropCase{"NullValue",
             {"GLOBAL_SSL_LIB", nullptr},
             KORCLIENT_FAIL,
             "Global configuration property: 'GLOBAL_SSL_LIB' has null data value pointer"}),
  [](const ::testing::TestParamInfo<PropCase> &i) { return std::string(i.param.name); });

TEST(RtStartup, StoresPropertyValuesAndDefaults)
{
  const char *props[] = {"GLOBAL_DBQUANTA_SIZE_0",
                         "0x1000",
                         "GLOBAL_MAXPOOLMEM",
                         "1000000",
                         "GLOBAL_SSL_LIB",
                         "a.so,b.so",
                         "GLOBAL_GSS_KRB_LIB",
                         "k.so",
                         nullptr};
  {
    // Only quantum 0 is set, to 0x1000, which is 4096; the others keep their defaults. The crypto
    // library is left out, so its list of names to try stays as built in.
    LibraryScope lib(KORCLIENT_LOG_NOTICE, props);
    ASSERT_EQ(KORCLIENT_OK, lib.rc());
    const _korClient_globalInfo_t &g = _korClient_globalInfo_g;
    EXPECT_EQ(4096u, g.poolProps.dbQuantaSize_a[0]);
    EXPECT_EQ(32768u, g.poolProps.dbQuantaSize_a[1]);
    EXPECT_EQ(1048576u, g.poolProps.dbQuantaSize_a[4]);
    EXPECT_EQ(1000000u, g.poolProps.maxPoolMemSize);
    EXPECT_STREQ("a.so,b.so", g.ssl.sslLibName_a);
    EXPECT_STREQ("libcrypto.so.3,libcrypto.so.1.1,libcrypto.so", g.ssl.cryptoLibName_a);
    EXPECT_STREQ("k.so", g.gssKrb.gssKrbLibName_a);
    EXPECT_EQ(getpid(), g.osProcessId);
    EXPECT_NE('\0', g.osUserName_a[0]);
    ASSERT_NE(nullptr, g.parserSession_p);
  }
  // The first scope ended with the last cleanup, so this start has to bring back the defaults and
  // keep nothing of the earlier properties.
  LibraryScope lib;
  EXPECT_EQ(10240u, _korClient_globalInfo_g.poolProps.dbQuantaSize_a[0]);
  EXPECT_EQ(1073741824u, _korClient_globalInfo_g.poolProps.maxPoolMemSize);
  EXPECT_STREQ("libssl.so.3,libssl.so.1.1,libssl.so", _korClient_globalInfo_g.ssl.sslLibName_a);
  EXPECT_STREQ("libgssapi_krb5.so.2", _korClient_globalInfo_g.gssKrb.gssKrbLibName_a);
}

TEST(RtStartup, PoolCeilingKeepsAll64Bits)
{
  // The message pool gets the whole value: 4 GiB does not wrap to a ceiling of 0.
  const struct {
    const char *text;
    uint64_t value;
  } cases[] = {{"4294967296", 4294967296ull}, {"0x100000001", 4294967297ull}, {"18446744073709551615", UINT64_MAX}};
  // Cut to 32 bits, the second value would become 1 and the third 4294967295. Both the stored
  // property and the pool's own ceiling are compared, since the value could be cut on the way
  // between them.
  for (const auto &c : cases) {
    const char *props[] = {"GLOBAL_MAXPOOLMEM", c.text, nullptr};
    LibraryScope lib(KORCLIENT_LOG_NOTICE, props);
    ASSERT_EQ(KORCLIENT_OK, lib.rc()) << c.text;
    EXPECT_EQ(c.value, _korClient_globalInfo_g.poolProps.maxPoolMemSize) << c.text;
    EXPECT_EQ(c.value, _korClient_msgPool_s.maxPoolMemSize.load()) << c.text;
  }
}

TEST(RtStartup, KeylogFileNameUpTo4095Characters)
{
  // With its terminator, a path of 4095 characters fills 4096 bytes. One character more and the
  // path is dropped with a warning: a shortened path would name a different file. The start itself
  // succeeds either way.
  const std::string ok(4095, 'f');
  const std::string tooLong(4096, 'f');
  struct {
    const std::string *path;
    bool kept;
  } cases[] = {{&ok, true}, {&tooLong, false}};
  for (auto &c : cases) {
    // The variable is read during start-up, so it has to be set before the scope below starts the
    // library.
    setenv("SSLKEYLOGFILE", c.path->c_str(), 1);
    LogCapture log;
    LibraryScope lib(KORCLIENT_LOG_INFO);
    ASSERT_EQ(KORCLIENT_OK, lib.rc());
    EXPECT_TRUE(log.contains("Found SSLKEYLOGFILE in Environment"));
    if (c.kept) {
      EXPECT_EQ(*c.path, _korClient_globalInfo_g.ssl.sslKeylogFile_a);
      EXPECT_EQ(KORCLIENT_LOG_NOTICE, log.levelOf("TLS key logging is on"));
    } else {
      EXPECT_STREQ("", _korClient_globalInfo_g.ssl.sslKeylogFile_a);
      EXPECT_EQ(KORCLIENT_LOG_WARNING, log.levelOf("SSLKEYLOGFILE path too long (more than 4095 characters)"));
    }
  }
  // The environment belongs to the whole process; if the variable stayed, later tests would start
  // with key logging on.
  unsetenv("SSLKEYLOGFILE");
}

/* ---- handle table ---- */

int objA, objB;

TEST(RtHandles, FirstHandleOfTheProcessIsGenerationOnePageZeroSlot4095)
{
  // In this style the test binary is run anew for the statement, so no earlier test has used the
  // handle table. 0x04000FFF then splits into generation 1 (bit 26), page 0 and slot 0xFFF, which
  // is 4095.
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process
  EXPECT_EXIT(
    {
      korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr);
      void *h = _korClient_safePtr_alloc(&objA, _MSG_PTR_TYPE);
      exit((uintptr_t)h == 0x04000FFFu ? 0 : 1);
    },
    ::testing::ExitedWithCode(0), "");
}

TEST(RtHandles, ResolveOnlyWithTheRightValueAndType)
{
  LibraryScope lib;
  void *h = _korClient_safePtr_alloc(&objA, _SESSION_PTR_TYPE);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(&objA, _korClient_safePtr_resolve(h, _SESSION_PTR_TYPE));
  // The entry is live and the value right, but the type asked for differs, so a session handle
  // can't be used as a flow.
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve(h, _FLOW_PTR_TYPE));
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve(nullptr, _SESSION_PTR_TYPE));
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve((void *)0x04FFF000u, _SESSION_PTR_TYPE)); // page never allocated
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve((void *)0x03FFFFFFu, _SESSION_PTR_TYPE)); // generation 0
  // Same page and slot with the generation raised by one: an entry answers only to the generation
  // it was handed out with.
  uintptr_t other = (uintptr_t)h + _KORCLIENT_SAFEPTR_GEN_ONE;
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve((void *)other, _SESSION_PTR_TYPE)); // another generation

  _korClient_safePtr_free(h);
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve(h, _SESSION_PTR_TYPE));
  // A released slot goes to the back of the free queue: the next handle is another slot's.
  void *h2 = _korClient_safePtr_alloc(&objB, _SESSION_PTR_TYPE);
  // With the generation masked out, just page and slot are compared. Taking another slot puts off
  // the moment when an old handle value could come back.
  EXPECT_NE((uintptr_t)h & ~(uintptr_t)_KORCLIENT_SAFEPTR_GEN_MASK,
            (uintptr_t)h2 & ~(uintptr_t)_KORCLIENT_SAFEPTR_GEN_MASK);
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve(h, _SESSION_PTR_TYPE));
  EXPECT_EQ(&objB, _korClient_safePtr_resolve(h2, _SESSION_PTR_TYPE));

  // Releasing the stale handle again, or a bogus one, changes nothing.
  _korClient_safePtr_free(h);
  // Page 0xFFF was never allocated, so the release must notice that before it touches an entry.
  _korClient_safePtr_free((void *)0x04FFF123u);
  EXPECT_EQ(&objB, _korClient_safePtr_resolve(h2, _SESSION_PTR_TYPE));
  _korClient_safePtr_free(h2);
  EXPECT_EQ(0u, _korClient_getNumAllocatedPtrs());
  // The type that marks unused entries can't be asked for; the call gives null and an internal
  // error.
  EXPECT_EQ(nullptr, _korClient_safePtr_alloc(&objA, _UNUSED_PTR_TYPE));
  EXPECT_EQ(KORCLIENT_SUBCODE_INTERNAL_ERROR, korClient_getLastErrorInfo()->subCode);
}

TEST(RtHandles, GenerationWrapsFrom63To1)
{
  LibraryScope lib;
  void *h = _korClient_safePtr_alloc(&objA, _MSG_PTR_TYPE);
  // Page and slot without the generation identify the entry through all its reuses.
  uintptr_t slotBits = (uintptr_t)h & ~(uintptr_t)_KORCLIENT_SAFEPTR_GEN_MASK;
  // Cycle handles until this slot's handle carries generation 63 (the slot comes round once
  // the rest of the free table has been handed out).
  for (long i = 0; ((uintptr_t)h >> _KORCLIENT_SAFEPTR_GEN_SHIFT) != 63 ||
                   ((uintptr_t)h & ~(uintptr_t)_KORCLIENT_SAFEPTR_GEN_MASK) != slotBits;
       i++) {
    // The slot returns about once per pass over the page's free entries, with its generation one
    // higher each time, so 63 is reached within 64 passes. The factor 2 is slack, and the limit
    // keeps a slot that never returns from looping for ever.
    ASSERT_LT(i, 64L * (long)_KORCLIENT_SAFEPTR_PAGE_ENTRIES * 2);
    _korClient_safePtr_free(h);
    h = _korClient_safePtr_alloc(&objA, _MSG_PTR_TYPE);
  }
  _korClient_safePtr_free(h);
  void *next = _korClient_safePtr_alloc(&objA, _MSG_PTR_TYPE);
  for (long i = 0; ((uintptr_t)next & ~(uintptr_t)_KORCLIENT_SAFEPTR_GEN_MASK) != slotBits; i++) {
    ASSERT_LT(i, 2L * (long)_KORCLIENT_SAFEPTR_PAGE_ENTRIES);
    _korClient_safePtr_free(next);
    next = _korClient_safePtr_alloc(&objA, _MSG_PTR_TYPE);
  }
  // After 63 comes 1, not 0. With generation 0, slot 0 of page 0 would give a handle equal to
  // null.
  EXPECT_EQ(slotBits | _KORCLIENT_SAFEPTR_GEN_ONE, (uintptr_t)next);
  // The slot is in use again, yet its handle of generation 63 stays dead.
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve(h, _MSG_PTR_TYPE));
  _korClient_safePtr_free(next);
}

TEST(RtHandles, HandleFromBeforeCleanupDoesNotResolveAfterRestart)
{
  void *old;
  {
    LibraryScope lib;
    // Released properly before the cleanup, so what is tested is whether the generations survive a
    // restart. If they began anew, one of the handles below could equal this one.
    old = _korClient_safePtr_alloc(&objA, _SESSION_PTR_TYPE);
    _korClient_safePtr_free(old);
  }
  LibraryScope lib;
  std::vector<void *> handles;
  for (int i = 0; i < 64; i++) {
    handles.push_back(_korClient_safePtr_alloc(&objB, _SESSION_PTR_TYPE));
    EXPECT_NE(old, handles.back());
  }
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve(old, _SESSION_PTR_TYPE));
  for (void *h : handles) {
    _korClient_safePtr_free(h);
  }
}

TEST(RtHandles, LeftoverEntryAtLastCleanupIsReportedAndLeftAlone)
{
  // A local variable stands in for the session. If the cleanup tried to free or tear down what the
  // entry points to, it would do so to stack memory.
  int session = 42;
  void *h;
  // Declared outside the inner scope, because the report is written by the cleanup at the end of
  // that scope.
  LogCapture log;
  {
    LibraryScope lib;
    h = _korClient_safePtr_alloc(&session, _SESSION_PTR_TYPE);
    ASSERT_NE(nullptr, h);
  }
  char expect[128];
  snprintf(expect, sizeof(expect), "korClient ptr '%p', type 2, actual ptr '%p' not free after cleanup", h,
           (void *)&session);
  // Both the handle and the object's address are reported, and 2 is the number of the session
  // type.
  EXPECT_EQ(KORCLIENT_LOG_ERROR, log.levelOf(expect));
  EXPECT_EQ(42, session);
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve(h, _SESSION_PTR_TYPE));
  // A late release by a teardown that finishes after the cleanup is harmless.
  _korClient_safePtr_free(h);
  LibraryScope lib;
  std::set<uintptr_t> seen;
  // 5000 handles are more than one page of 4096 entries, so the slot left over above comes round
  // as well. Had the late release queued it twice, the same value could appear twice.
  for (int i = 0; i < 5000; i++) {
    void *n = _korClient_safePtr_alloc(&objA, _MSG_PTR_TYPE);
    ASSERT_TRUE(seen.insert((uintptr_t)n).second) << "handle handed out twice";
  }
  for (uintptr_t n : seen) {
    _korClient_safePtr_free((void *)n);
  }
}

TEST(RtHandles, LeftoverCacheSessionIsDestroyedAtLastCleanup)
{
  LogCapture log;
  void *h;
  {
    LibraryScope lib;
    korClient_opaqueCacheSession_pt none = nullptr;
    // A null handle is refused by the destroy call; glibc prints it as "(nil)".
    EXPECT_EQ(KORCLIENT_FAIL, korClient_cacheSession_destroy(&none));
    EXPECT_STREQ("Bad cache session pointer '(nil)' in korClient_cacheSession_destroy",
                 korClient_getLastErrorInfo()->errorStr);
    // Its session is long gone: the cleanup frees it at once (the leak checker sees it otherwise).
    _korClient_cacheSession_pt cs = (_korClient_cacheSession_pt)calloc(1, sizeof(_korClient_cacheSession_t));
    h = _korClient_safePtr_alloc(cs, _CACHE_PTR_TYPE);
    ASSERT_NE(nullptr, h);
  }
  char expect[96];
  // The notice names the handle the application holds, not the address of the object behind it.
  snprintf(expect, sizeof(expect), "korClient_cleanup() found unreleased cache Session '%p'", h);
  EXPECT_EQ(KORCLIENT_LOG_NOTICE, log.levelOf(expect));
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve(h, _CACHE_PTR_TYPE));
}

TEST(RtHandles, LeftoverMessageAndContainerAreFreedAtLastCleanup)
{
  LogCapture log;
  korClient_opaqueMsg_pt msg = nullptr;
  korClient_opaqueContainer_pt map = nullptr;
  // The map is built over memory of the caller, which is static here so that it is still there
  // when the cleanup reaches the container.
  static char mem[256];
  {
    LibraryScope lib;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_alloc(&msg));
    ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&map, mem, sizeof(mem)));
  }
  char expect[96];
  snprintf(expect, sizeof(expect), "korClient_cleanup() found unreleased korClient_opaqueMsg '%p'", msg);
  EXPECT_EQ(KORCLIENT_LOG_NOTICE, log.levelOf(expect));
  snprintf(expect, sizeof(expect), "korClient_cleanup() found unreleased Container '%p'", map);
  EXPECT_EQ(KORCLIENT_LOG_NOTICE, log.levelOf(expect));
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve(msg, _MSG_PTR_TYPE));
  EXPECT_EQ(nullptr, _korClient_safePtr_resolve(map, _CONTAINER_PTR_TYPE));
  // Messages and containers are released by type before the final look at the table, so they must
  // not be reported a second time as entries still in use.
  EXPECT_FALSE(log.contains("not free after cleanup"));
}

TEST(RtStartup, ParserSessionIsBuiltAndReleased)
{
  {
    LibraryScope lib;
    _korClient_session_pt s = _korClient_globalInfo_g.parserSession_p;
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, s->shared_p);
    EXPECT_TRUE(s->rtrCapabilities.kwpV3);
    EXPECT_TRUE(s->rtrCapabilities.perTopicSequenceNumber);
    EXPECT_EQ(-1, s->curHost);
    EXPECT_STREQ("127.0.0.1", s->connectProps.connectAddr_a[0].host_p);
    EXPECT_EQ(_KORCLIENT_TRANSPORT_PROTOCOL_TCP, s->connectProps.connectAddr_a[0].transProto);
    // A publisher on the parser session is released with it (window slots included).
    _korClient_assuredPublisher_pt pub = (_korClient_assuredPublisher_pt)calloc(1, sizeof(*pub));
    // Must match the number of slots allocated on the next line, as a release that goes through
    // the window relies on it.
    pub->windowSize = 8;
    pub->msgList = (_korClient_relPubMsgInfo_t *)calloc(8, sizeof(_korClient_relPubMsgInfo_t));
    s->relPubFsm_p = pub;
  }
  EXPECT_EQ(nullptr, _korClient_globalInfo_g.parserSession_p);
}

TEST(RtHandles, ConcurrentAllocationGrowsDistinctPages)
{
  LibraryScope lib;
  constexpr int THREADS = 8;
  // 12288 allocations per thread, of which every third is released at once, so 8192 stay. Eight
  // threads end with 65536 live handles, enough to fill 16 pages of 4096.
  constexpr int PER_THREAD = 3 * 4096; // every thread forces growth
  std::vector<std::vector<void *>> got(THREADS);
  std::vector<int> objs(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    // The index is captured by value because the loop goes on changing it. Each thread appends
    // only to its own vector, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; i++) {
        got[t].push_back(_korClient_safePtr_alloc(&objs[t], _FLOW_PTR_TYPE));
        if (i % 3 == 2) { // release some on the way
          _korClient_safePtr_free(got[t].back());
          got[t].pop_back();
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  std::set<uintptr_t> all;
  for (int t = 0; t < THREADS; t++) {
    for (void *h : got[t]) {
      ASSERT_NE(nullptr, h);
      ASSERT_TRUE(all.insert((uintptr_t)h).second) << "handle handed out twice";
      // Every thread's object has its own address, so an entry overwritten by another thread would
      // resolve to the wrong one.
      ASSERT_EQ(&objs[t], _korClient_safePtr_resolve(h, _FLOW_PTR_TYPE));
    }
  }
  // The library's count must equal the distinct handles kept; one lost or counted twice while
  // pages were being added would show here.
  EXPECT_EQ(all.size(), (size_t)_korClient_getNumAllocatedPtrs());
  for (uintptr_t h : all) {
    _korClient_safePtr_free((void *)h);
  }
  EXPECT_EQ(0u, _korClient_getNumAllocatedPtrs());
}

/* Allocates every free entry of the table, checks that all of them could be had without
 * growing it (none was lost in a thread cache) and that no handle came twice, and frees them. */
void expectEveryFreeEntryReachable()
{
  const uint32_t pages = _korClient_globalInfo_g.numSafePtrs.load();
  // Capacity less entries in use: 2 pages with 100 handles out leave 8192 - 100 = 8092. No other
  // thread may use the table while this runs, or the figure is wrong.
  const uint32_t freeEntries = pages * _KORCLIENT_SAFEPTR_PAGE_ENTRIES - _korClient_getNumAllocatedPtrs();
  std::set<uintptr_t> got;
  for (uint32_t i = 0; i < freeEntries; i++) {
    void *h = _korClient_safePtr_alloc(&objA, _FLOW_PTR_TYPE);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(got.insert((uintptr_t)h).second) << "handle handed out twice";
  }
  // An entry stuck in a thread's cache would have forced the loop to add a page to reach its
  // number.
  EXPECT_EQ(pages, _korClient_globalInfo_g.numSafePtrs.load()) << "free entries were lost";
  for (uintptr_t h : got) {
    _korClient_safePtr_free((void *)h);
  }
}

TEST(RtHandles, ManyThreadsAllocateAndReleaseAcrossCleanupAndRestart)
{
  // Short-lived threads run one round each (their cached entries must come back when they
  // end); long-lived ones keep their caches across every cleanup and start-up.
  constexpr int ROUNDS = 3;
  constexpr int SHORT_LIVED = 6;
  constexpr int LONG_LIVED = 2;
  constexpr int OPS = 20000;
  constexpr uint32_t TRACKED_PAGES = 64;
  // One flag per slot for the first 64 pages, indexed by the handle without its generation. A set
  // flag means that some thread holds the slot now.
  std::vector<std::atomic<uint8_t>> held(TRACKED_PAGES * _KORCLIENT_SAFEPTR_PAGE_ENTRIES);
  std::atomic<int> faults{0};
  std::vector<int> objs(SHORT_LIVED + LONG_LIVED);

  auto hammer = [&](int t, unsigned seed) {
    std::vector<void *> mine;
    for (int i = 0; i < OPS; i++) {
      seed = seed * 1103515245u + 12345u;
      // Allocates in about two of three steps, up to 100 handles, and otherwise releases one. With
      // 8 threads at most 800 handles are live, so slots are reused heavily. The simple generator
      // with fixed seeds gives each thread the same sequence in every run.
      if (mine.size() < 100 && (mine.empty() || (seed >> 16) % 3 != 0)) {
        void *h = _korClient_safePtr_alloc(&objs[t], _FLOW_PTR_TYPE);
        uintptr_t idx = (uintptr_t)h & ~(uintptr_t)_KORCLIENT_SAFEPTR_GEN_MASK;
        // Null is tested first, so that a failed allocation doesn't claim flag 0. The exchange
        // then claims the slot in one step, and an old value of 1 means that another holder still
        // has it.
        if (h == nullptr || idx >= held.size() || held[idx].exchange(1) != 0 ||
            _korClient_safePtr_resolve(h, _FLOW_PTR_TYPE) != &objs[t]) {
          faults++; // handed out twice, or not resolving to its object
          continue;
        }
        mine.push_back(h);
      } else {
        size_t k = (seed >> 8) % mine.size();
        void *h = mine[k];
        // The last handle fills the gap, which keeps removal from the middle cheap; the order
        // doesn't matter.
        mine[k] = mine.back();
        mine.pop_back();
        if (_korClient_safePtr_resolve(h, _FLOW_PTR_TYPE) != &objs[t]) {
          faults++;
        }
        // The flag must be cleared before the release. Afterwards another thread may get the slot
        // at once, find the flag still set and count a fault that isn't one.
        held[(uintptr_t)h & ~(uintptr_t)_KORCLIENT_SAFEPTR_GEN_MASK].store(0);
        _korClient_safePtr_free(h);
        if (i % 7 == 0) {
          // By now the slot may already belong to another thread under a new generation, and this
          // stale release must not take it away.
          _korClient_safePtr_free(h); // a second release changes nothing
        }
      }
    }
    for (void *h : mine) {
      held[(uintptr_t)h & ~(uintptr_t)_KORCLIENT_SAFEPTR_GEN_MASK].store(0);
      _korClient_safePtr_free(h);
    }
  };

  std::mutex m;
  std::condition_variable cv;
  // Guarded by the mutex, like longDone. At -1 the long-lived threads wait, as they must not use
  // the table before the first start-up.
  int round = -1; // the round the long-lived threads may run
  int longDone = 0;
  std::vector<std::thread> longLived;
  for (int t = 0; t < LONG_LIVED; t++) {
    longLived.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; r++) {
        {
          std::unique_lock<std::mutex> g(m);
          cv.wait(g, [&] { return round >= r; });
        }
        // The offset gives these threads objects apart from those of the short-lived ones, which
        // use indexes 0 to 5.
        hammer(SHORT_LIVED + t, 7u * (unsigned)r + (unsigned)t);
        std::lock_guard<std::mutex> g(m);
        longDone++;
        cv.notify_all();
      }
    });
  }
  for (int r = 0; r < ROUNDS; r++) {
    ASSERT_EQ(KORCLIENT_OK, korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr));
    {
      std::lock_guard<std::mutex> g(m);
      // Opened only after the start-up has returned, so no long-lived thread allocates from a
      // library that is down.
      round = r;
      cv.notify_all();
    }
    std::vector<std::thread> shortLived;
    for (int t = 0; t < SHORT_LIVED; t++) {
      shortLived.emplace_back(hammer, t, 1000u * (unsigned)r + (unsigned)t);
    }
    for (auto &th : shortLived) {
      th.join();
    }
    {
      std::unique_lock<std::mutex> g(m);
      // longDone is never reset, so with two threads the target is 2, 4 and then 6. Together with
      // the joins above, this makes sure that nobody uses the table during the cleanup.
      cv.wait(g, [&] { return longDone == LONG_LIVED * (r + 1); });
    }
    EXPECT_EQ(0u, _korClient_getNumAllocatedPtrs());
    hammer(0, 99u); // leaves entries in this thread's cache for the cleanup to account for
    ASSERT_EQ(KORCLIENT_OK, korClient_cleanup());
  }
  for (auto &th : longLived) {
    th.join();
  }
  EXPECT_EQ(0, faults.load());
  // Every entry is back: from the ended threads, and from this thread's cache, whose block the
  // last cleanup freed.
  LibraryScope lib;
  // Cached entries that weren't given back by an ended thread or by the last cleanup would show up
  // here as a page added.
  expectEveryFreeEntryReachable();
  EXPECT_EQ(0u, _korClient_getNumAllocatedPtrs());
}

TEST(RtHandles, CountInUseFollowsHandlesAcrossThreads)
{
  LibraryScope lib;
  // Allocated on one thread, released on another: the count still comes back to 0.
  std::vector<void *> hs;
  // The join makes the vector ready for this thread, and the ended thread gives back the spare
  // entries in its cache but not the 100 handed out.
  std::thread([&] {
    for (int i = 0; i < 100; i++) {
      hs.push_back(_korClient_safePtr_alloc(&objA, _FLOW_PTR_TYPE));
    }
  }).join();
  EXPECT_EQ(100u, _korClient_getNumAllocatedPtrs());
  std::thread releaser([&] {
    for (void *h : hs) {
      _korClient_safePtr_free(h);
    }
    EXPECT_EQ(0u, _korClient_getNumAllocatedPtrs()); // while this thread's cache still holds them
  });
  releaser.join();
  EXPECT_EQ(0u, _korClient_getNumAllocatedPtrs());
  // The releasing thread has ended, so the entries it had cached must be available to this thread
  // again.
  expectEveryFreeEntryReachable();
}

/* ---- UUIDs ---- */

TEST(RtUuid, FormatVersionAndVariant)
{
  // A UUID text has 36 characters, and the terminator makes 37.
  char buf[37];
  EXPECT_EQ(KORCLIENT_FAIL, korClient_generateUUIDString(buf, sizeof(buf))); // not started
  LibraryScope lib;
  // The third group must begin with the version digit 4, and the fourth with 8, 9, a or b, which
  // carries the variant.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(KORCLIENT_OK, korClient_generateUUIDString(buf, sizeof(buf)));
    ASSERT_TRUE(std::regex_match(buf, form)) << buf;
    ASSERT_TRUE(seen.insert(buf).second);
  }
  korClient_uuid_t u;
  ASSERT_EQ(KORCLIENT_OK, korClient_generateUUID(&u));
  // The same rules in binary form: the version sits in the top four bits, and the variant is the
  // bit pair 10 at the top of its byte, for which 0x80 remains under the mask 0xc0.
  EXPECT_EQ(0x4000, u.timeHiAndVersion & 0xf000);
  EXPECT_EQ(0x80, u.clockSeqHiAndReserved & 0xc0);
}

TEST(RtUuid, BufferChecks)
{
  LibraryScope lib;
  char buf[64];
  EXPECT_EQ(KORCLIENT_FAIL, korClient_generateUUIDString(nullptr, 37));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, korClient_getLastErrorInfo()->subCode);
  // One byte short is refused with the sizes in the message, and no shortened UUID is given.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_generateUUIDString(buf, 36));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, korClient_getLastErrorInfo()->subCode);
  EXPECT_STREQ("UUID string buffer size of 36 is smaller than minimum of 37 in korClient_generateUUIDString",
               korClient_getLastErrorInfo()->errorStr);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_generateUUID(nullptr));
  EXPECT_STREQ("UUID buffer pointer is null in korClient_generateUUID", korClient_getLastErrorInfo()->errorStr);

  // The size is that of the whole buffer, prefix included, so 6 + 37 = 43 is an exact fit: 42
  // characters and the terminator.
  ASSERT_EQ(KORCLIENT_OK, korClient_appendUUIDString("inbox/", buf, 6 + 37));
  EXPECT_EQ(0, strncmp(buf, "inbox/", 6));
  EXPECT_EQ(6u + 36u, strlen(buf));
  // A prefix that leaves fewer than 37 bytes fails and writes nothing past the buffer.
  memset(buf, 'Z', sizeof(buf));
  // A size of 42 leaves 36 bytes after "inbox/", one too few for the UUID and its terminator.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_appendUUIDString("inbox/", buf, 6 + 36));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, korClient_getLastErrorInfo()->subCode);
  // Index 42 is the first byte beyond the stated size; the array itself is longer, so a write past
  // the limit can be seen here without harm.
  EXPECT_EQ('Z', buf[6 + 36]);
}

} // namespace
