/*
 * The operating-system layer: error texts, CPU lists and affinity, mutexes, condition
 * variables and semaphores with deadlines, shared semaphores, library threads, per-thread
 * data, clocks and date texts, random data, files.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "_korClientOS.h"
#include "_korClientSharedMem.h"
#include "runtime_test_util.h"

namespace {

// Error 0 and unknown numbers get texts of their own, while a known error gives the system's text
// followed by its number in brackets.
TEST(RtOsError, Texts)
{
  char buf[128];
  EXPECT_STREQ("Unexpected error 0. Caller may not be thread safe", _korClient_strError(0, buf, sizeof(buf)));
  EXPECT_STREQ("Invalid argument (22)", _korClient_strError(EINVAL, buf, sizeof(buf)));
  EXPECT_STREQ("Unknown Error (99999)", _korClient_strError(99999, buf, sizeof(buf)));
  // Six bytes hold five characters and the terminator, so "Invalid argument (22)" is cut to
  // "Inval" and stays a valid string.
  char small[6];
  EXPECT_STREQ("Inval", _korClient_strError(EINVAL, small, sizeof(small)));

  LibraryScope lib;
  // The format's %s receives the same "text (number)" form that _korClient_strError builds; EACCES
  // is 13 on Linux.
  _korClient_logAndStoreSystemError(EACCES, "Could not get host name, error = %s");
  EXPECT_EQ(KORCLIENT_SUBCODE_OS_ERROR, korClient_getLastErrorInfo()->subCode);
  EXPECT_STREQ("Could not get host name, error = Permission denied (13)", korClient_getLastErrorInfo()->errorStr);
}

// An empty secret stays empty and a null one has its own text, so a log reader can tell unset,
// empty and set apart without seeing the value.
TEST(RtSecrets, MaskedForEveryText)
{
  EXPECT_STREQ("<hidden>", _korClient_maskSecret("hunter2"));
  EXPECT_STREQ("", _korClient_maskSecret(""));
  EXPECT_STREQ("<Null Value>", _korClient_maskSecret(nullptr));
}

// One list and what parsing it must give. max is the highest id named, even beyond the set:
// "126-200" gives 200 although only bits 126 and 127 are set. For a refused list only the return
// code and the warning are compared, so max and cpus are placeholders there.
struct CpuCase {
  const char *list;
  korClient_returnCode_t rc;
  unsigned long max;
  std::vector<int> cpus; // bits set in a 16-byte set
  const char *warning;   // "" for none
};

TEST(RtCpuList, GrammarAndBits)
{
  LibraryScope lib(KORCLIENT_LOG_DEBUG);
  const CpuCase cases[] = {
    {"", KORCLIENT_OK, 0, {}, ""},
    {"5", KORCLIENT_OK, 5, {5}, ""},
    {"3-1", KORCLIENT_OK, 3, {1, 2, 3}, ""},
    {"0,2-3,127", KORCLIENT_OK, 127, {0, 2, 3, 127}, ""},
    {"126-200", KORCLIENT_OK, 200, {126, 127}, ""}, // CPUs beyond the set are skipped
    {"1,,2", KORCLIENT_FAIL, 0, {}, "Unexpected comma at index 2 in cpu list 1,,2"},
    {"1,", KORCLIENT_FAIL, 0, {}, "Unexpected end of string at index 2 in cpu list 1,"},
    {"-1", KORCLIENT_FAIL, 0, {}, "Unexpected dash at index 0 in cpu list -1"},
    {"1-2-3", KORCLIENT_FAIL, 0, {}, "Unexpected dash at index 3 in cpu list 1-2-3"},
    {"1-", KORCLIENT_FAIL, 0, {}, "Unexpected end of string at index 2 in cpu list 1-"},
    {"a", KORCLIENT_FAIL, 0, {}, "Unexpected character a at index 0 in cpu list a"},
    {"1 2", KORCLIENT_FAIL, 0, {}, "Unexpected character   at index 1 in cpu list 1 2"},
    // Ids that could size a set past memory, or wrap it, are refused.
    {"4294967295", KORCLIENT_FAIL, 0, {}, "Error parsing number 4294967295 in cpu list 4294967295"},
    {"0-18446744073709551615", KORCLIENT_FAIL, 0, {}, "Error parsing range-end number 18446744073709551615"},
  };
  for (const CpuCase &c : cases) {
    LogCapture log;
    // Sixteen bytes hold CPUs 0 to 127, the range the loop below goes through. No row expects a
    // max of 99, so a success that leaves max unwritten is noticed, the empty list with its 0
    // included.
    uint8_t set[16] = {0};
    unsigned long max = 99;
    EXPECT_EQ(c.rc, _korClient_validateCpuList(c.list, sizeof(set), set, &max)) << c.list;
    if (c.rc == KORCLIENT_OK) {
      EXPECT_EQ(c.max, max) << c.list;
      for (int cpu = 0; cpu < 128; cpu++) {
        bool want = std::find(c.cpus.begin(), c.cpus.end(), cpu) != c.cpus.end();
        // CPU n is bit n % 8 of byte n / 8, so CPU 127 is bit 7 of byte 15. Comparing all 128 bits
        // also catches bits set by mistake.
        EXPECT_EQ(want, ((set[cpu / 8] >> (cpu % 8)) & 1) != 0) << c.list << " cpu " << cpu;
      }
    } else {
      EXPECT_EQ(KORCLIENT_LOG_WARNING, log.levelOf(c.warning)) << c.warning;
    }
  }
}

TEST(RtCpuAffinity, AppliesListAndMaskToTheCallingThread)
{
  LibraryScope lib(KORCLIENT_LOG_DEBUG);
  cpu_set_t allowed;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
  int first = -1;
  // Takes the lowest CPU this thread may use. CPU 0 can't be assumed, because a container or a
  // cpuset may exclude it, and setting it would then fail.
  for (int i = 0; i < CPU_SETSIZE && first < 0; i++) {
    if (CPU_ISSET(i, &allowed)) {
      first = i;
    }
  }
  ASSERT_GE(first, 0);
  // On Linux affinity belongs to the single thread, so the narrowing is done on one that ends here
  // and the thread running the other tests keeps its CPUs.
  std::thread([&] {
    _korClient_threadInfo_t ti{};
    ti.threadName_p = "Test Thread";
    EXPECT_EQ(KORCLIENT_OK, _korClient_setThreadAffinity(&ti, 0, nullptr)); // nothing to do
    LogCapture log;
    EXPECT_EQ(KORCLIENT_OK, _korClient_setThreadAffinity(&ti, 0, std::to_string(first).c_str()));
    cpu_set_t now;
    // The kernel is asked for the result: the set must have shrunk to the one requested CPU, not
    // just contain it.
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(now), &now));
    EXPECT_EQ(1, CPU_COUNT(&now));
    EXPECT_TRUE(CPU_ISSET(first, &now));
    // A list naming CPU 40 gives an 8-byte set.
    _korClient_setThreadAffinity(&ti, 0, "40");
    EXPECT_TRUE(log.contains("cpuList: 40 max_cpuId: 40 cpuSetSize: 8"));
    EXPECT_EQ(KORCLIENT_FAIL, _korClient_setThreadAffinity(&ti, 0, "x"));
    EXPECT_TRUE(log.contains(
      "Could not set CPU affinity (CPU list validation failed) to requested value of x for 'Test Thread'"));
    // The mask has 32 bits here, so only CPUs 0 to 31 can be named by it, and shifting 1u by 32 or
    // more would be undefined. With an empty list the mask decides.
    if (first < 32) {
      EXPECT_EQ(KORCLIENT_OK, _korClient_setThreadAffinity(&ti, 1u << first, ""));
    }
  }).join();
}

TEST(RtMutex, TryLockOnAHeldMutexWouldBlock)
{
  LibraryScope lib;
  _korClient_mutex_t m;
  ASSERT_EQ(KORCLIENT_OK, _korClient_mutexInit(&m));
  // The debug variant stores the caller's file and line in the mutex, where they can be read while
  // it is held.
  ASSERT_EQ(KORCLIENT_OK, _korClient_mutexLockDbg(&m, "here.c", 10));
  EXPECT_STREQ("here.c", m.lockedFromFile_p);
  EXPECT_EQ(10, m.lockedFromLineNo);
  // A second thread makes the attempt, because what the holder itself would get depends on the
  // kind of mutex. The error info is read on the thread that was refused.
  std::thread([&] {
    EXPECT_EQ(KORCLIENT_WOULD_BLOCK, _korClient_mutexTryLock(&m));
    EXPECT_EQ(KORCLIENT_SUBCODE_TIMEOUT, korClient_getLastErrorInfo()->subCode);
    EXPECT_STREQ("Try lock on mutex, mutex not available", korClient_getLastErrorInfo()->errorStr);
  }).join();
  ASSERT_EQ(KORCLIENT_OK, _korClient_mutexUnlockDbg(&m, "there.c", 20));
  EXPECT_STREQ("there.c", m.unlockedFromFile_p);
  {
    _KORCLIENT_MUTEX_GUARD(&m);
    // The guard must have recorded the line just above, so these two lines have to stay next to
    // each other. Its scope ends before the try lock below, which expects a free mutex.
    EXPECT_EQ(__LINE__ - 1, m.lockedFromLineNo);
  }
  EXPECT_EQ(KORCLIENT_OK, _korClient_mutexTryLock(&m));
  EXPECT_EQ(KORCLIENT_OK, _KORCLIENT_MUTEX_UNLOCK(&m));
  EXPECT_EQ(KORCLIENT_OK, _korClient_mutexDestroy(&m));
}

TEST(RtWaits, DeadlinesOnTheMonotonicClock)
{
  LibraryScope lib;
  _korClient_mutex_t m;
  _korClient_osCond_t c;
  ASSERT_EQ(KORCLIENT_OK, _korClient_mutexInit(&m));
  ASSERT_EQ(KORCLIENT_OK, _korClient_condInit(&c));
  _KORCLIENT_MUTEX_LOCK(&m);
  // Timed waits take an absolute point on the monotonic clock in microseconds, not a duration;
  // this one lies 20 ms ahead. Nobody signals, so the wait has to run out, and the clock is read
  // again afterwards to show that it didn't return early.
  uint64_t deadline = _korClient_getMonotonicTimeInUs() + 20000;
  EXPECT_EQ(KORCLIENT_WOULD_BLOCK, _korClient_condTimedWait(&c, &m, deadline));
  EXPECT_EQ(KORCLIENT_SUBCODE_TIMEOUT, korClient_getLastErrorInfo()->subCode);
  EXPECT_GE(_korClient_getMonotonicTimeInUs(), deadline);
  // Woken by a broadcast before a far deadline.
  bool flag = false;
  // The mutex is still held here, so the helper can't set the flag until the wait below releases
  // it. That way the signal can't come before the wait, and the plain bool is only touched under
  // the mutex.
  std::thread t([&] {
    _KORCLIENT_MUTEX_LOCK(&m);
    flag = true;
    _korClient_condSignal(&c);
    _KORCLIENT_MUTEX_UNLOCK(&m);
  });
  // A condition wait may return without a signal, so the flag decides. Each pass gets a new
  // deadline 60 seconds ahead, which turns a lost signal into a failed assertion and not a hang.
  while (!flag) {
    ASSERT_EQ(KORCLIENT_OK, _korClient_condTimedWait(&c, &m, _korClient_getMonotonicTimeInUs() + 60000000));
  }
  _KORCLIENT_MUTEX_UNLOCK(&m);
  // The helper uses the mutex and the condition until its last statement, so it must have ended
  // before they are destroyed.
  t.join();
  _korClient_condDestroy(&c);
  _korClient_mutexDestroy(&m);

  _korClient_semaphore_t s;
  ASSERT_EQ(KORCLIENT_OK, _korClient_semInit(&s, 0, 1));
  deadline = _korClient_getMonotonicTimeInUs() + 20000;
  // The semaphore starts with a count of zero, so the timed wait runs out and the try wait is
  // refused at once, both with the same return code.
  EXPECT_EQ(KORCLIENT_WOULD_BLOCK, _korClient_semTimedWait(&s, deadline));
  EXPECT_EQ(KORCLIENT_SUBCODE_TIMEOUT, korClient_getLastErrorInfo()->subCode);
  EXPECT_EQ(KORCLIENT_WOULD_BLOCK, _korClient_semTryWait(&s));
  std::thread poster([&] { _korClient_semPost(&s); });
  EXPECT_EQ(KORCLIENT_OK, _korClient_semTimedWait(&s, 0)); // deadline 0: no limit
  poster.join();
  EXPECT_EQ(KORCLIENT_OK, _korClient_binarySemPost(&s));
  EXPECT_EQ(KORCLIENT_OK, _korClient_semWait(&s));
  EXPECT_EQ(KORCLIENT_OK, _korClient_semDestroy(&s));
}

TEST(RtSharedSemaphore, OwnerOnlyExclusiveAndWorksAcrossProcesses)
{
  LibraryScope lib;
  char name[64];
  // The process id in the name keeps test runs going on at the same time from meeting each other's
  // object.
  snprintf(name, sizeof(name), "/korTestSem_%d", (int)getpid());
  char path[96];
  // Linux shows POSIX shared memory objects as files under /dev/shm, which lets the test look at
  // the mode and, later, at the removal.
  snprintf(path, sizeof(path), "/dev/shm%s", name);

  _korClient_semaphore_t *sem = nullptr;
  int ref = -1;
  ASSERT_EQ(KORCLIENT_OK, _korClient_semInitShared(&sem, &ref, 0, 1, name, true));
  struct stat st;
  ASSERT_EQ(0, stat(path, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);

  // A second creator of the same name is refused.
  _korClient_semaphore_t *sem2 = nullptr;
  int ref2 = -1;
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_semInitShared(&sem2, &ref2, 0, 1, name, true));
  // A refused creator gets neither a pointer nor a reference, so it holds nothing that it could
  // release by mistake.
  EXPECT_EQ(nullptr, sem2);
  EXPECT_EQ(-1, ref2);

  // The child attaches by name and doesn't use the mapping it inherited, so the post really passes
  // through the named object. It leaves by _exit, which keeps the test framework's exit handlers
  // from running a second time in the copy.
  pid_t child = fork();
  if (child == 0) {
    _korClient_semaphore_t *cs = nullptr;
    int cref = -1;
    if (_korClient_semInitShared(&cs, &cref, 0, 1, name, false) != KORCLIENT_OK) {
      _exit(2);
    }
    sem_post(cs);
    _exit(0);
  }
  // This can only succeed through the child's post. The limit of 30 seconds covers a child that
  // fails to attach, whose exit status of 2 then shows up below.
  EXPECT_EQ(KORCLIENT_OK, _korClient_semTimedWait(sem, _korClient_getMonotonicTimeInUs() + 30000000));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Released as creator, the object also loses its name, and the caller's pointer is set to null.
  EXPECT_EQ(KORCLIENT_OK, _korClient_semDestroyShared(&sem, ref, name, true));
  EXPECT_EQ(nullptr, sem);
  EXPECT_NE(0, access(path, F_OK));

  // An object of the wrong size, or one others may write, is not attached.
  struct {
    off_t size;
    mode_t mode;
    korClient_subCode_t subCode;
  } bad[] = {{(off_t)sizeof(sem_t) + 8, 0600, KORCLIENT_SUBCODE_INTERNAL_ERROR},
             {(off_t)sizeof(sem_t), 0666, KORCLIENT_SUBCODE_OS_ERROR}};
  // Each row has one thing wrong: the first has the right mode but 8 bytes too many, the second
  // the exact size but write permission for everyone. The subcodes tell the two refusals apart.
  for (auto &b : bad) {
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, b.size));
    // The mode is set after creation because the umask is applied to the one given to shm_open; a
    // umask of 022 would turn 0666 into 0644.
    ASSERT_EQ(0, fchmod(fd, b.mode));
    close(fd);
    EXPECT_EQ(KORCLIENT_FAIL, _korClient_semInitShared(&sem, &ref, 0, 1, name, false));
    EXPECT_EQ(b.subCode, korClient_getLastErrorInfo()->subCode);
    EXPECT_EQ(-1, ref);
    // The name must be gone before the next round, as O_EXCL refuses an existing object.
    shm_unlink(name);
  }
}

// Releasing goes on past a failed step, and each failure names the object and the system error
// once.
TEST(RtSharedObjects, ReleaseFailuresNameTheObjectAndTheError)
{
  LibraryScope lib;
  char name[64];
  snprintf(name, sizeof(name), "/korTestGone_%d", (int)getpid());
  // Equals 1048576, the number in the expected texts. No descriptor with this number is open, so
  // closing it fails with EBADF (9).
  constexpr int kNotOpen = 1 << 20;
  const std::string n = name;
  struct {
    bool segment;
    bool isCreator;
    int ref;
    std::string text;
  } cases[] = {
    {true, true, -1, "Could not unlink shared memory '" + n + "', error = No such file or directory (2)"},
    {true, false, kNotOpen,
     "Could not close shared memory '" + n + "' reference 1048576, error = Bad file descriptor (9)"},
    {false, true, -1, "Could not unlink shared memory semaphore '" + n + "', error = No such file or directory (2)"},
    {false, true, kNotOpen,
     "Could not close shared memory semaphore '" + n + "' reference 1048576, error = Bad file descriptor (9)"},
  };
  // A reference of -1 skips the close, and a caller that isn't the creator skips the unlink, so
  // the first three rows fail in one step each. In the last row both steps fail, and the error
  // info then holds the failed close.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Without the reset, the error of the row before could pass for this row's.
    korClient_resetLastErrorInfo();
    const korClient_returnCode_t rc = c.segment
                                        ? _korClient_destroySharedMemSegment(c.ref, name, c.isCreator, nullptr, 0)
                                        : _korClient_semDestroyShared(nullptr, c.ref, name, c.isCreator);
    EXPECT_EQ(KORCLIENT_FAIL, rc);
    EXPECT_EQ(KORCLIENT_SUBCODE_OS_ERROR, korClient_getLastErrorInfo()->subCode);
    EXPECT_EQ(c.text, korClient_getLastErrorInfo()->errorStr);
  }
}

// State shared by a test and the thread it starts, atomic because both sides use it. stopSelf has
// to be set before the start, since the body reads it once. In selfStopRc, 99 means that the
// thread hasn't stored a result yet.
struct ThreadProbe {
  _korClient_threadInfo_t info{};
  std::atomic<bool> sawOwnId{false};
  std::atomic<bool> stopSelf{false};
  std::atomic<int> selfStopRc{99};
};

void *probeBody(void *arg)
{
  ThreadProbe *p = (ThreadProbe *)arg;
  // The id must already be in the info when the body runs; otherwise a thread couldn't be
  // recognised as itself when it calls stop.
  p->sawOwnId = pthread_equal(p->info.threadId.load(), pthread_self()) != 0;
  if (p->stopSelf) {
    p->selfStopRc = _korClient_stopThread(&p->info);
    return nullptr;
  }
  // Looks every 1000 microseconds whether _korClient_stopThread has cleared threadRunning. A body
  // that didn't look would keep the join in that call waiting for ever.
  while (p->info.threadRunning.load()) {
    _korClient_doSleep(1000);
  }
  return nullptr;
}

TEST(RtThreads, StartStopAndSelfStopDetaches)
{
  LibraryScope lib(KORCLIENT_LOG_INFO);
  ThreadProbe p;
  p.info.threadName_p = "Probe Thread";
  ASSERT_EQ(KORCLIENT_OK, _korClient_createAndStartThread(&p.info, probeBody, &p));
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_createAndStartThread(&p.info, probeBody, &p));
  EXPECT_STREQ("Could not create 'Probe Thread'; thread already running", korClient_getLastErrorInfo()->errorStr);
  EXPECT_EQ(KORCLIENT_OK, _korClient_stopThread(&p.info)); // clears threadRunning and joins
  EXPECT_TRUE(p.sawOwnId);
  // Id 0 means that no thread exists, which is how the second stop below comes to be refused.
  EXPECT_EQ(0u, (unsigned long)p.info.threadId.load());
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_stopThread(&p.info));
  EXPECT_STREQ("Attempt to stop 'Probe Thread' when not created", korClient_getLastErrorInfo()->errorStr);

  ThreadProbe self;
  self.info.threadName_p = "Self Thread";
  self.stopSelf = true;
  LogCapture log;
  ASSERT_EQ(KORCLIENT_OK, _korClient_createAndStartThread(&self.info, probeBody, &self));
  // A thread can't join itself, so its own stop detaches it and the test has no join to wait on.
  // It polls for up to 30000 rounds of 1 ms, and the probe must stay alive meanwhile.
  for (int i = 0; i < 30000 && self.selfStopRc == 99; i++) {
    _korClient_doSleep(1000);
  }
  EXPECT_EQ(KORCLIENT_OK, self.selfStopRc.load());
  EXPECT_TRUE(log.contains("_korClient_stopThread called on threadID"));
}

TEST(RtThreads, CanThreadWaitAndHooks)
{
  LibraryScope lib;
  _korClient_context_t ctx{};
  EXPECT_TRUE(_korClient_canThreadWait(&ctx));
  EXPECT_TRUE(_korClient_canThreadWait(nullptr));
  // The calling thread poses as one of the context's own threads. Such a thread must not block,
  // because it would be waiting for work that it has to do itself.
  ctx.contextThread.threadId = pthread_self();
  EXPECT_FALSE(_korClient_canThreadWait(&ctx));
  ctx.contextThread.threadId = 0;
  ctx.shmThread.threadId = pthread_self();
  EXPECT_FALSE(_korClient_canThreadWait(&ctx));

  // Without a context, the threads of every live context count: the shared-memory one too.
  korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  korClient_opaqueContext_pt h = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_context_create(nullptr, &h, &info, sizeof(info)));
  _korClient_context_pt live = (_korClient_context_pt)_korClient_safePtr_resolve(h, _CONTEXT_PTR_TYPE);
  ASSERT_NE(nullptr, live);
  EXPECT_TRUE(_korClient_canThreadWait(nullptr));
  live->shmThread.threadId = pthread_self();
  EXPECT_FALSE(_korClient_canThreadWait(nullptr));
  bool otherMayWait = false;
  // The stored id belongs to the outer thread, so another thread may still wait: the caller is
  // compared, not just whether a context thread exists.
  std::thread([&] { otherMayWait = _korClient_canThreadWait(nullptr); }).join();
  EXPECT_TRUE(otherMayWait);
  // The borrowed id is taken back before the context is destroyed, so the destroy doesn't find its
  // own caller listed as a context thread.
  live->shmThread.threadId = 0;
  EXPECT_TRUE(_korClient_canThreadWait(nullptr));
  EXPECT_EQ(KORCLIENT_OK, korClient_context_destroy(&h));
}

TEST(RtPerThreadData, DestructorFreesTheMatchArrays)
{
  LibraryScope lib;
  _korClient_perThreadData_pt mine = _korClient_getThreadData();
  ASSERT_NE(nullptr, mine);
  EXPECT_EQ(mine, _korClient_getThreadData());
  // The data block belongs to one thread: repeated calls on a thread give the same block, and a
  // new thread gets another. The two arrays planted here are released when this thread ends.
  std::thread([mine] {
    _korClient_perThreadData_pt td = _korClient_getThreadData();
    ASSERT_NE(nullptr, td);
    EXPECT_NE(mine, td);
    EXPECT_EQ(0u, td->topicDispatchMatches.matchArraySize);
    td->topicDispatchMatches.matches = malloc(64); // the leak checker sees it if not freed
    td->srcRoutingMatches.matches = malloc(32);
  }).join();
}

TEST(RtClock, DateTimeText)
{
  char buf[80];
  _korClient_getDateTime(buf, sizeof(buf));
  EXPECT_TRUE(std::regex_match(
    buf, std::regex("^[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [0-9]{4}$")))
    << buf;
  _korClient_formatTime(0, buf, sizeof(buf));
  // Time 0 is shown in local time, so zones west of UTC print 1969 and the pattern has to accept
  // both years.
  EXPECT_TRUE(std::regex_match(buf, std::regex("^\\([A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} 19[67][0-9] [0-9:]{8}\\)$")))
    << buf;
  uint64_t a = _korClient_getTimeInUs();
  uint64_t ns = _korClient_getTimeInNs();
  // Both values are brought to microseconds, and one second of slack allows for a small step of
  // the clock between the two reads.
  EXPECT_LE(a, ns / 1000 + 1000000);
  EXPECT_EQ(KORCLIENT_OK, _korClient_doSleep(100));
}

TEST(RtRandom, BytesFromTheDevice)
{
  LibraryScope lib;
  uint8_t a[16] = {0}, b[16] = {0};
  ASSERT_EQ(KORCLIENT_OK, _korClient_os_get128BitsRandomData(a));
  ASSERT_EQ(KORCLIENT_OK, _korClient_os_get128BitsRandomData(b));
  EXPECT_NE(0, memcmp(a, b, 16));
  // Bytes 1 to 21 are filled, and bytes 0 and 22 are guards that must stay zero. The length of 21
  // is no multiple of 4 or 8, so a fill by whole words would run over the end.
  uint8_t buf[23];
  memset(buf, 0, sizeof(buf));
  _korClient_randNBytes(buf + 1, 21); // unaligned start and a partial tail
  EXPECT_EQ(0, buf[0]);
  EXPECT_EQ(0, buf[22]);
  (void)_korClient_rand();
}

TEST(RtRandom, FallbackGeneratorWithoutTheDevice)
{
  // In a private mount namespace with an empty /dev, the 48-bit generator stands in.
  pid_t child = fork();
  if (child == 0) {
    // The order matters: first an own mount namespace, then private propagation for all mounts,
    // then the empty /dev. Without the second step the new mount could spread to the host. Lacking
    // the rights for this ends in code 77, which the parent turns into a skip.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
      _exit(77);
    }
    // The library starts only after /dev has been emptied, so it can't open the device. Exit codes
    // 2, 3 and 4 tell which step went wrong.
    if (korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr) != KORCLIENT_OK) {
      _exit(2);
    }
    uint8_t a[16] = {0}, b[16] = {0};
    if (_korClient_os_get128BitsRandomData(a) != KORCLIENT_OK ||
        _korClient_os_get128BitsRandomData(b) != KORCLIENT_OK) {
      _exit(3);
    }
    if (_korClient_globalInfo_g.randInfo.randFd != -1 || memcmp(a, b, 16) == 0) {
      _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(RtFiles, AppendLineOwnerOnlyNeverThroughALink)
{
  char dir[] = "/tmp/korfilesXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string file = std::string(dir) + "/keys.log";
  ASSERT_EQ(KORCLIENT_OK, _korClient_appedLine("CLIENT_RANDOM a b", file.c_str()));
  ASSERT_EQ(KORCLIENT_OK, _korClient_appedLine("CLIENT_RANDOM c d", file.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  FILE *f = fopen(file.c_str(), "r");
  char text[128] = {0};
  // Each line is 17 characters and a newline, so two make 36. The rest of the zeroed buffer
  // terminates the text.
  ASSERT_EQ(36u, fread(text, 1, sizeof(text), f));
  fclose(f);
  EXPECT_STREQ("CLIENT_RANDOM a b\nCLIENT_RANDOM c d\n", text);

  std::string link = std::string(dir) + "/link.log";
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
  // A link is refused even though its target is a file the function has just accepted.
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_appedLine("x", link.c_str()));
  // Read permission for others is enough to have an existing file refused, even when it is the
  // caller's own.
  chmod(file.c_str(), 0644);
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_appedLine("x", file.c_str()));

  // Directory iteration returns the regular files only.
  std::string sub = std::string(dir) + "/subdir";
  mkdir(sub.c_str(), 0700);
  std::string dangling = std::string(dir) + "/dangling";
  ASSERT_EQ(0, symlink("/nonexistent/x", dangling.c_str()));
  char full[4096];
  size_t off = strlen(dir);
  memcpy(full, dir, off + 1);
  _korClient_dirHandle_t h = nullptr;
  std::vector<std::string> found;
  // The buffer starts with the directory, and each call writes an entry's name at offset off, so
  // the result is a full path. The size passed is what remains after the directory and one more
  // byte.
  for (char *p = _korClient_dirFindFirst(full, sizeof(full) - off - 1, off, &h); p != nullptr;
       p = _korClient_dirFindNext(full, sizeof(full) - off - 1, off, h)) {
    found.push_back(p);
  }
  _korClient_dirClose(h);
  // Directory order isn't defined, so the names are sorted before they are compared. The
  // subdirectory and the link without a target must be missing.
  std::sort(found.begin(), found.end());
  ASSERT_EQ(2u, found.size()); // keys.log and the link to it
  EXPECT_EQ(file, found[0]);
  EXPECT_EQ(link, found[1]);
  EXPECT_TRUE(_korClient_access(file.c_str()));
  EXPECT_FALSE(_korClient_access(nullptr));
  std::string cmd = std::string("rm -rf ") + dir;
  EXPECT_EQ(0, system(cmd.c_str()));
}

} // namespace
