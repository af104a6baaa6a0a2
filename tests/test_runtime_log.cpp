/*
 * The log (line layout, filters, sinks), the last-error record, the router-response mapping
 * and the version record.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "_korClientContext.h"
#include "_korClientLog.h"
#include "_korClientOS.h"
#include "runtime_test_util.h"

namespace {

// Renders the id of the thread that calls it, so a test must call it on the same thread that logs
// the line. %08llx pads to at least eight hex digits and never cuts, so a longer id makes the part
// wider.
std::string threadPart()
{
  char buf[64];
  snprintf(buf, sizeof(buf), "(%08llx) ", (unsigned long long)pthread_self());
  return buf;
}

// Each path is reduced to its base name, which is cut at 30 characters, then a colon and the line
// number follow. The 36 columns are a minimum: 30 characters plus ":5" make 32 and get 4 spaces,
// while 30 plus ":123456" make 37 and are left whole, pushing the rest of the line one column
// right.
TEST(RtLogLine, PrefixLayout)
{
  LibraryScope lib(KORCLIENT_LOG_DEBUG);
  LogCapture log;
  struct {
    const char *file;
    int line;
    const char *prefix; // base name, colon and number, padded to 36 columns
  } cases[] = {
    {"/src/impl/korClientOS.cpp", 123, "korClientOS.cpp:123                 "},
    {"plain.c", 7, "plain.c:7                           "},
    {"/d/abcdefghijklmnopqrstuvwxyz0123456789.cpp", 5, "abcdefghijklmnopqrstuvwxyz0123:5    "},
    {"/dir/%s%n%x.cpp", 1, "%s%n%x.cpp:1                        "}, // a '%' in a path is text
    {"/d/abcdefghijklmnopqrstuvwxyz0123456789.cpp", 123456, "abcdefghijklmnopqrstuvwxyz0123:123456"},
  };
  for (auto &c : cases) {
    // Captured lines pile up across the loop, so they are dropped here to let the check for
    // exactly one line hold for each case.
    log.clear();
    _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_NOTICE, c.file, c.line, "hello %d", 42);
    auto lines = log.lines();
    ASSERT_EQ(1u, lines.size());
    // One more space separates the padded prefix from the thread part, even when the prefix
    // already fills or exceeds its 36 columns.
    EXPECT_EQ(std::string(c.prefix) + " " + threadPart() + "hello 42", lines[0].text) << c.file;
    EXPECT_EQ(KORCLIENT_LOG_CATEGORY_SDK, lines[0].category);
    EXPECT_EQ(KORCLIENT_LOG_NOTICE, lines[0].level);
  }
}

// The 5000 characters exceed two separate limits. The logged line ends at 2047 characters with its
// prefix counted in, while the last-error text is built without the prefix and ends at 255.
TEST(RtLogLine, LongLineCutAndStoredTextCut)
{
  LibraryScope lib(KORCLIENT_LOG_DEBUG);
  LogCapture log;
  std::string big(5000, 'x');
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR, "%s", big.c_str());
  auto lines = log.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(2047u, lines[0].text.size());
  korClient_errorInfo_pt e = korClient_getLastErrorInfo();
  EXPECT_EQ(KORCLIENT_SUBCODE_OS_ERROR, e->subCode);
  EXPECT_EQ(0u, e->responseCode);
  EXPECT_EQ(std::string(255, 'x'), e->errorStr); // the text alone, without the prefix
}

// With the filter at ERROR the DEBUG line never reaches the callback, yet the sub-code and the
// formatted text are recorded. A caller can therefore rely on the last-error record at any filter
// level.
TEST(RtLogLine, StoreHappensWhateverTheFilter)
{
  LibraryScope lib(KORCLIENT_LOG_ERROR);
  LogCapture log;
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT, KORCLIENT_LOG_DEBUG, "quiet %s", "failure");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(KORCLIENT_SUBCODE_TIMEOUT, korClient_getLastErrorInfo()->subCode);
  EXPECT_STREQ("quiet failure", korClient_getLastErrorInfo()->errorStr);
}

int sideEffects = 0;
// Passed as a log argument, this shows whether the macro evaluated its arguments: the counter
// moves only if the call is made.
int countCall()
{
  return ++sideEffects;
}

// The logging macros must test the level before they evaluate their arguments. Levels run from 0
// (EMERGENCY) to 7 (DEBUG), so with the filter at NOTICE, 5, the INFO and DEBUG calls leave the
// counter at 0 and the NOTICE call takes it to 1.
TEST(RtLogFilter, DroppedLevelFormatsNothing)
{
  LibraryScope lib(KORCLIENT_LOG_NOTICE);
  LogCapture log;
  sideEffects = 0;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "not shown %d", countCall());
  _KORCLIENT_LOG(KORCLIENT_LOG_CATEGORY_APP, KORCLIENT_LOG_DEBUG, "not shown %d", countCall());
  EXPECT_EQ(0, sideEffects);
  EXPECT_TRUE(log.lines().empty());
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "shown %d", countCall());
  EXPECT_EQ(1, sideEffects);
  EXPECT_EQ(1u, log.lines().size());
}

// SDK and APP each have their own level, and setting one must leave the other alone; ALL writes
// both. The globals are read directly because they hold the level in force for each category.
TEST(RtLogFilter, SetFilterLevelByCategory)
{
  LibraryScope lib(KORCLIENT_LOG_NOTICE);
  ASSERT_EQ(KORCLIENT_OK, korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_APP, KORCLIENT_LOG_DEBUG));
  EXPECT_EQ(KORCLIENT_LOG_NOTICE, _korClient_log_sdkFilterLevel_g);
  EXPECT_EQ(KORCLIENT_LOG_DEBUG, _korClient_log_appFilterLevel_g);
  ASSERT_EQ(KORCLIENT_OK, korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_ERROR));
  EXPECT_EQ(KORCLIENT_LOG_ERROR, _korClient_log_sdkFilterLevel_g);
  EXPECT_EQ(KORCLIENT_LOG_DEBUG, _korClient_log_appFilterLevel_g);
  ASSERT_EQ(KORCLIENT_OK, korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_WARNING));
  EXPECT_EQ(KORCLIENT_LOG_WARNING, _korClient_log_sdkFilterLevel_g);
  EXPECT_EQ(KORCLIENT_LOG_WARNING, _korClient_log_appFilterLevel_g);

  // Valid levels are 0 to 7, so 8 and -1 probe both ends. In the last row level 5 is valid, which
  // leaves the category as the reason for the refusal. The stored texts end in a newline.
  struct {
    int category, level;
    const char *text;
  } bad[] = {{1, 8, "Invalid log level 8 in korClient_log_setFilterLevel\n"},
             {1, -1, "Invalid log level -1 in korClient_log_setFilterLevel\n"},
             {3, 5, "Invalid log category 3 in korClient_log_setFilterLevel\n"}};
  for (auto &b : bad) {
    EXPECT_EQ(KORCLIENT_FAIL,
              korClient_log_setFilterLevel((korClient_log_category_t)b.category, (korClient_log_level_t)b.level));
    EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, korClient_getLastErrorInfo()->subCode);
    EXPECT_STREQ(b.text, korClient_getLastErrorInfo()->errorStr);
  }
  // A refused call must change nothing: the level is still the one from the last successful call.
  EXPECT_EQ(KORCLIENT_LOG_WARNING, _korClient_log_sdkFilterLevel_g);
}

// The loop index doubles as the level value, so this also pins the numbering, from 0 for the most
// severe to 7 for the least. Values outside the range, below as well as above, must give a
// printable name and not a null pointer.
TEST(RtLogNames, LevelsAndCategories)
{
  const char *levels[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
  for (int i = 0; i < 8; i++) {
    EXPECT_STREQ(levels[i], korClient_log_levelToString((korClient_log_level_t)i));
  }
  EXPECT_STREQ("UNKNOWN", korClient_log_levelToString((korClient_log_level_t)8));
  EXPECT_STREQ("UNKNOWN", korClient_log_levelToString((korClient_log_level_t)-1));
  EXPECT_STREQ("ALL", korClient_log_categoryToString(KORCLIENT_LOG_CATEGORY_ALL));
  EXPECT_STREQ("SDK", korClient_log_categoryToString(KORCLIENT_LOG_CATEGORY_SDK));
  EXPECT_STREQ("APP", korClient_log_categoryToString(KORCLIENT_LOG_CATEGORY_APP));
  EXPECT_STREQ("UNKNOWN", korClient_log_categoryToString((korClient_log_category_t)7));
}

TEST(RtLogSink, NothingBeforeStartupOrAfterCleanup)
{
  LogCapture log; // the callback may be set before start-up
  // EMERGENCY is level 0, which no valid filter level can drop. If the line is missing, the state
  // of the library is the cause and not the filter.
  _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_EMERGENCY, "f.c", 1, "before");
  {
    LibraryScope lib;
    _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_EMERGENCY, "f.c", 1, "during");
  }
  _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_EMERGENCY, "f.c", 1, "after");
  EXPECT_FALSE(log.contains("before"));
  EXPECT_TRUE(log.contains("during"));
  EXPECT_FALSE(log.contains("after"));
}

/* A callback that logs, or changes the sink, from inside itself. */
std::atomic<int> reentered{0};
// Calls back into the log, the sink setting and the error record while a line is being delivered.
// If the library held a non-recursive lock across the callback, one of these calls would hang.
void reentrantCallback(korClient_log_callbackInfo_pt info_p, void *user_p)
{
  (void)user_p;
  if (strstr(info_p->msg_p, "outer") != nullptr) {
    // The outer line adds 1 and a delivered inner line would add 100, so the total tells the two
    // apart: 1 means the inner line did not come back to the callback, 101 means that it did.
    reentered++;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "inner line from the callback");
    korClient_log_setFile(nullptr);
    korClient_getLastErrorInfo();
  }
  if (strstr(info_p->msg_p, "inner") != nullptr) {
    reentered += 100; // must not happen
  }
}

TEST(RtLogSink, CallbackThatLogsDoesNotDeadlock)
{
  LibraryScope lib(KORCLIENT_LOG_DEBUG);
  reentered = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_log_setCallback(reentrantCallback, nullptr));
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "outer line");
  EXPECT_EQ(1, reentered.load());
  korClient_log_unsetCallback();
}

/* Lines logged while a library lock is held are kept, and come out in order once the last
 * lock is released. */
TEST(RtLogSink, LinesKeptBehindALockComeOutInOrderOnRelease)
{
  LibraryScope lib(KORCLIENT_LOG_DEBUG);
  LogCapture log;
  // Holds nest. Two holds need two releases, so the first release below lets nothing out, and the
  // second delivers both lines in the order they were logged, each with its own category and
  // level.
  _korClient_log_holdLines();
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "kept 1");
  _korClient_log_holdLines();
  _KORCLIENT_LOG(KORCLIENT_LOG_CATEGORY_APP, KORCLIENT_LOG_WARNING, "kept 2");
  _korClient_log_releaseLines();
  EXPECT_TRUE(log.lines().empty());
  _korClient_log_releaseLines();
  auto lines = log.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].text.find("kept 1"));
  EXPECT_EQ(KORCLIENT_LOG_CATEGORY_SDK, lines[0].category);
  EXPECT_NE(std::string::npos, lines[1].text.find("kept 2"));
  EXPECT_EQ(KORCLIENT_LOG_CATEGORY_APP, lines[1].category);
  EXPECT_EQ(KORCLIENT_LOG_WARNING, lines[1].level);
}

/* A callback that starts up and cleans up the library from lines logged under the start-up
 * lock: the nested calls complete instead of waiting for the lock their own thread holds. */
struct NestedStartup {
  // -99 marks a call that was not made. If the callback never sees the line it waits for, the
  // value stays and the comparison with KORCLIENT_OK fails.
  std::atomic<int> initRc{-99}, reinitRc{-99}, cleanupRc{-99};
  // Static, so that it fits the plain function pointer the log takes; the object travels in
  // user_p. The trigger lines are recognised by their text, so rewording those messages in the
  // library stops the nested calls and makes the test fail.
  static void callback(korClient_log_callbackInfo_pt info_p, void *user_p)
  {
    NestedStartup *self = (NestedStartup *)user_p;
    if (strstr(info_p->msg_p, "korClient_initialize called, init count now 0") != nullptr) {
      self->initRc = korClient_initialize(KORCLIENT_LOG_INFO, nullptr);
    } else if (strstr(info_p->msg_p, "korClient_cleanup started") != nullptr) {
      // Start-up and cleanup are paired here, so the callback leaves the count of start-ups as it
      // found it and the outer cleanup can still end the library.
      self->reinitRc = korClient_initialize(KORCLIENT_LOG_INFO, nullptr);
      self->cleanupRc = korClient_cleanup();
    }
  }
};

// The outer start-up and the one made by the callback give two in all. The first cleanup leaves
// one standing, so the library is still up; the second takes it down, although its callback
// briefly starts the library again.
TEST(RtLogSink, ACallbackMayStartAndCleanUpTheLibrary)
{
  // This object lives on the test's stack and is handed to the log as user data, so the callback
  // has to be unset before the test returns.
  NestedStartup nested;
  ASSERT_EQ(KORCLIENT_OK, korClient_log_setCallback(NestedStartup::callback, &nested));
  ASSERT_EQ(KORCLIENT_OK, korClient_initialize(KORCLIENT_LOG_INFO, nullptr));
  EXPECT_EQ(KORCLIENT_OK, nested.initRc.load()); /* a second start-up: two cleanups are due */
  EXPECT_EQ(KORCLIENT_OK, korClient_cleanup());
  EXPECT_TRUE(_korClient_isInitDone());
  EXPECT_EQ(KORCLIENT_OK, korClient_cleanup()); /* the last one; its callback starts and ends again */
  EXPECT_EQ(KORCLIENT_OK, nested.reinitRc.load());
  EXPECT_EQ(KORCLIENT_OK, nested.cleanupRc.load());
  EXPECT_FALSE(_korClient_isInitDone());
  korClient_log_unsetCallback();
}

/* A callback that creates and destroys contexts: from a line logged under the global lock
 * (the nested destruction also waits for a context thread that logs meanwhile), and on a
 * context's own thread from a line logged under that context's lock. */
struct NestedContexts {
  // Guards the two trigger strings, which the test rewrites while a context thread may be reading
  // them in the callback.
  std::mutex m;
  std::string destroyLine, registerLine;
  std::atomic<int> createRc{-99}, destroyRc{-99}, ownDestroyRc{-99};
  std::atomic<bool> sawOtherThread{false};
  korClient_opaqueContext_pt own = nullptr;
  static void callback(korClient_log_callbackInfo_pt info_p, void *user_p)
  {
    NestedContexts *self = (NestedContexts *)user_p;
    std::string text = info_p->msg_p;
    bool destroyOther, destroyOwn;
    {
      // The lock covers only the matching and is released before any library call. Creating or
      // destroying a context logs, which enters this callback again on this thread or another, and
      // a std::mutex held across that would deadlock.
      std::lock_guard<std::mutex> g(self->m);
      // An empty trigger means switched off. The check is needed because find on an empty string
      // succeeds at position 0 and would match every line.
      destroyOther = !self->destroyLine.empty() && text.find(self->destroyLine) != std::string::npos;
      destroyOwn = !self->registerLine.empty() && text.find(self->registerLine) != std::string::npos;
      if (text.find("Exiting internal context thread") != std::string::npos) {
        self->sawOtherThread = true;
      }
    }
    if (destroyOther) {
      korClient_opaqueContext_pt h = nullptr;
      const char *props[] = {"CONTEXT_CREATE_THREAD", "1", nullptr, nullptr};
      korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
      // The new context has a thread of its own, whose exit line also arrives in this callback.
      // The destruction can finish only if that thread is able to deliver its line while this call
      // is still in progress.
      self->createRc = korClient_context_create(props, &h, &info, sizeof(info));
      self->destroyRc = korClient_context_destroy(&h);
    }
    if (destroyOwn) {
      // Runs on the thread of the very context being destroyed, so the destruction cannot simply
      // wait for that thread to end. The test polls afterwards until the handle is gone.
      self->ownDestroyRc = korClient_context_destroy(&self->own);
    }
  }
};

TEST(RtLogSink, ACallbackMayCreateAndDestroyContexts)
{
  LibraryScope lib(KORCLIENT_LOG_DEBUG);
  NestedContexts nested;
  korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  korClient_opaqueContext_pt h = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_context_create(nullptr, &h, &info, sizeof(info)));
  // The context number ties the trigger to this one context, so destroying the nested context does
  // not start another round. It is read while the handle is still valid, and before the callback
  // is installed, so no lock is needed yet.
  nested.destroyLine =
    "korClient_context_destroy called, context " + std::to_string(_korClient_context_fromHandle(h)->contextNum);
  ASSERT_EQ(KORCLIENT_OK, korClient_log_setCallback(NestedContexts::callback, &nested));
  EXPECT_EQ(KORCLIENT_OK, korClient_context_destroy(&h));
  EXPECT_EQ(KORCLIENT_OK, nested.createRc.load());
  EXPECT_EQ(KORCLIENT_OK, nested.destroyRc.load());
  EXPECT_TRUE(nested.sawOtherThread.load());

  /* the context thread logs under its context's lock while it registers a descriptor; the
   * callback, on that thread, destroys the context */
  const char *props[] = {"CONTEXT_CREATE_THREAD", "1", nullptr, nullptr};
  ASSERT_EQ(KORCLIENT_OK, korClient_context_create(props, &h, &info, sizeof(info)));
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  {
    // The new context's thread is already running and may be in the callback, so both triggers
    // change under the mutex. Setting own in the same block makes it visible to the callback that
    // matches registerLine. Clearing destroyLine keeps the nested create and destroy out of this
    // second half.
    std::lock_guard<std::mutex> g(nested.m);
    nested.own = h;
    nested.destroyLine.clear();
    char line[64];
    snprintf(line, sizeof(line), "Register events 1, fd %d", sv[0]);
    nested.registerLine = line;
  }
  // The result of the nested destruction is read straight after this call, so the registration
  // must not return before the context thread has logged its line and the callback has finished.
  EXPECT_EQ(KORCLIENT_OK, korClient_context_registerForFdEvents(
                            h, sv[0], KORCLIENT_FD_EVENT_READ,
                            [](korClient_opaqueContext_pt, int, korClient_fdEvent_t, void *) {}, nullptr));
  EXPECT_EQ(KORCLIENT_OK, nested.ownDestroyRc.load());
  // The callback destroyed through its own copy of the handle, so h keeps its value and can still
  // be looked up until it resolves to null. The loop allows 20000 sleeps of 1 ms, at least 20
  // seconds, before the check below fails.
  for (int i = 0; i < 20000 && _korClient_context_fromHandle(h) != nullptr; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(nullptr, _korClient_context_fromHandle(h));
  korClient_log_unsetCallback();
  // The sockets are closed after the wait, because the context thread could still be watching
  // sv[0] before that.
  close(sv[0]);
  close(sv[1]);
}

/* Changing the callback returns only once the calls of the old one under way on other threads
 * have returned: a callback's user data may be freed right after. */
TEST(RtLogSink, UnsetWaitsForCallsUnderWayOnOtherThreads)
{
  LibraryScope lib;
  // Static storage lets the lambda use these flags without a capture, which it needs to convert to
  // a plain function pointer. They are reset in the next line because statics keep their values if
  // the test is run again in one process.
  static std::atomic<bool> inside, unsetting, returned;
  inside = unsetting = returned = false;
  ASSERT_EQ(KORCLIENT_OK, korClient_log_setCallback(
                            [](korClient_log_callbackInfo_pt, void *) {
                              inside = true;
                              // Keeps the call under way until the test is about to unset the
                              // callback, so that the unset has something to wait for.
                              while (!unsetting.load()) {
                                std::this_thread::yield();
                              }
                              /* give an unset that does not wait the time to return first */
                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              returned = true;
                            },
                            nullptr));
  std::thread logger([] { _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "a line from another thread"); });
  while (!inside.load()) {
    std::this_thread::yield();
  }
  // Must come before the unset. The callback spins on this flag and the unset waits for the
  // callback, so the opposite order would hang both threads.
  unsetting = true;
  korClient_log_unsetCallback();
  // Checked before the join: once the logging thread has ended, the flag would be true whether or
  // not the unset had waited.
  EXPECT_TRUE(returned.load());
  logger.join();
}

/* Runs fn with standard error redirected into a pipe; returns what was written. */
template <typename F>
std::string captureStderr(F fn)
{
  // Nothing reads the pipe until fn has returned, so what fn writes has to fit in the pipe's
  // buffer; beyond that the write would block for good.
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  // Pushes out text buffered earlier, so that it goes to the real standard error and not into the
  // captured output.
  fflush(stderr);
  int saved = dup(2);
  dup2(fds[1], 2);
  fn();
  fflush(stderr);
  // Descriptor 2 goes back first, then the remaining write end is closed. With no writer left, the
  // read loop sees the end of the data.
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // If some other holder still had the write end open, a blocking read would wait forever on the
  // drained pipe; this way it returns -1 and the loop ends.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
    out.append(buf, (size_t)n);
  }
  close(fds[0]);
  return out;
}

// "x.c:9" is 5 characters, so 31 spaces fill the 36 columns and one more separates the thread
// part. The time carries milliseconds and stands before the year. The thread id is given as eight
// or more digits, since its width is a minimum.
const std::regex stderrLine(
  "^SDK WARNING [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [0-9]{4} "
  "x\\.c:9 {31} \\([0-9a-f]{8,}\\) to stderr 1\n$");

TEST(RtLogSink, StandardErrorLineFormat)
{
  LibraryScope lib;
  std::string out = captureStderr([] {
    _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_WARNING, "x.c", 9, "to stderr %d", 1);
  });
  EXPECT_TRUE(std::regex_match(out, stderrLine)) << out;
}

TEST(RtLogSink, FileIsTruncatedFlushedAndAFailedWriteFallsBackToStderr)
{
  LibraryScope lib;
  char path[] = "/tmp/korlogXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Old content that must be gone after the file is opened as a sink; if the file were opened for
  // appending, the first line read back would start with it.
  ASSERT_EQ(5, write(fd, "stale", 5));
  close(fd);
  ASSERT_EQ(KORCLIENT_OK, korClient_log_setFile(path));
  _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_APP, KORCLIENT_LOG_NOTICE, "f.c", 3, "in the file");
  // Read back while the file is still open: each line is flushed.
  FILE *f = fopen(path, "r");
  ASSERT_NE(nullptr, f);
  char buf[512] = {0};
  ASSERT_NE(nullptr, fgets(buf, sizeof(buf), f));
  fclose(f);
  // 11 is the length of "APP NOTICE ", so only the category and level are compared here and the
  // changing time stamp after them is left out.
  EXPECT_EQ(0, strncmp(buf, "APP NOTICE ", 11)) << buf;
  EXPECT_NE(nullptr, strstr(buf, "in the file\n"));
  EXPECT_EQ(nullptr, strstr(buf, "stale"));
  EXPECT_EQ(KORCLIENT_OK, korClient_log_setFile(nullptr));
  unlink(path);

  // On Linux this device opens normally but fails each write for lack of space, which reaches the
  // write-error path without filling a disk.
  ASSERT_EQ(KORCLIENT_OK, korClient_log_setFile("/dev/full"));
  // The line that hits the failed write must not be lost. It is only searched for, because other
  // text may accompany it on standard error; the second capture has to match the line format as a
  // whole, with nothing around it.
  std::string out = captureStderr([] {
    _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_WARNING, "x.c", 9, "to stderr %d", 1);
  });
  EXPECT_NE(std::string::npos, out.find("to stderr 1\n")) << out;
  out = captureStderr([] {
    _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_WARNING, "x.c", 9, "to stderr %d", 1);
  });
  EXPECT_TRUE(std::regex_match(out, stderrLine)) << out; // the file is forgotten

  EXPECT_EQ(KORCLIENT_FAIL, korClient_log_setFile("/nonexistent-dir/x.log"));
  EXPECT_EQ(KORCLIENT_SUBCODE_OS_ERROR, korClient_getLastErrorInfo()->subCode);
}

// Seventeen bytes give rows at offsets 0, 8 and 16. A missing byte takes 3 columns, so the closing
// stars line up for one-digit values: for the three bytes 2 3 4, five missing bytes make 15
// spaces, plus the one after the 4 and the one before the stars, 17 in all.
TEST(RtLogHex, GroupsOfEightAndAlignedRest)
{
  LibraryScope lib(KORCLIENT_LOG_DEBUG);
  LogCapture log;
  unsigned char bytes[17];
  for (int i = 0; i < 17; i++) {
    bytes[i] = (unsigned char)(i + 1);
  }
  // Bytes of 0x80 and above are printed sign-extended, so this one shows as ffffff80 and makes its
  // row wider than the others.
  bytes[0] = 0x80;
  _korClient_log_hex(KORCLIENT_LOG_DEBUG, "buf", bytes, 17);
  auto lines = log.lines();
  ASSERT_EQ(3u, lines.size());
  // Cuts away the file and thread prefix. It holds lines by reference, so it also works on the
  // later capture assigned to the same variable.
  auto text = [&](size_t i) { return lines[i].text.substr(lines[i].text.find("***")); };
  EXPECT_EQ("*** buf[0]: ffffff80 2 3 4 5 6 7 8  ***", text(0));
  EXPECT_EQ("*** buf[8]: 9 a b c d e f 10  ***", text(1));
  EXPECT_EQ("*** buf[16]: 11" + std::string(23, ' ') + "***", text(2));
  log.clear();
  _korClient_log_hex(KORCLIENT_LOG_DEBUG, "b", bytes + 1, 3);
  lines = log.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("*** b[0]: 2 3 4" + std::string(17, ' ') + "***", text(0));
  log.clear();
  // Exactly eight bytes fill one row, and no empty row may follow.
  _korClient_log_hex(KORCLIENT_LOG_DEBUG, "b", bytes, 8);
  EXPECT_EQ(1u, log.lines().size());
}

/* ---- last error ---- */

TEST(RtLastError, BeforeStartupAndReset)
{
  // Before start-up there is no per-thread record, but the call still returns a usable one that
  // says so. The test therefore needs the library to be down when it begins.
  korClient_errorInfo_pt e = korClient_getLastErrorInfo();
  EXPECT_EQ(KORCLIENT_SUBCODE_INIT_NOT_CALLED, e->subCode);
  EXPECT_STREQ("Thread local storage for last error information not available", e->errorStr);
  LibraryScope lib;
  e = korClient_getLastErrorInfo();
  EXPECT_EQ(KORCLIENT_SUBCODE_OK, e->subCode);
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT, "waited");
  EXPECT_EQ(KORCLIENT_SUBCODE_TIMEOUT, korClient_getLastErrorInfo()->subCode);
  korClient_resetLastErrorInfo();
  // Read through the pointer fetched earlier: the record belongs to the thread and is changed in
  // place by a reset or a store, so a caller who wants to keep an error must copy it first.
  EXPECT_EQ(KORCLIENT_SUBCODE_OK, e->subCode);
  EXPECT_STREQ("", e->errorStr);
  EXPECT_STREQ("No error occurred.", _korClient_getOkErrorInfo()->errorStr);

  korClient_errorInfo_t rec = {KORCLIENT_SUBCODE_LOGIN_FAILURE, 401, "denied"};
  _korClient_error_storeErrorInfo(&rec);
  EXPECT_EQ(KORCLIENT_SUBCODE_LOGIN_FAILURE, e->subCode);
  EXPECT_EQ(401u, e->responseCode);
  EXPECT_STREQ("denied", e->errorStr);
}

// The new thread must start with an OK record of its own, and what it stores must not reach the
// main thread. Joining at once ensures its store is done before the main record is checked.
TEST(RtLastError, OnePerThread)
{
  LibraryScope lib;
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT, "main");
  std::thread([] {
    EXPECT_EQ(KORCLIENT_SUBCODE_OK, korClient_getLastErrorInfo()->subCode);
    _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, "other");
  }).join();
  EXPECT_STREQ("main", korClient_getLastErrorInfo()->errorStr);
}

// One router response, given by class, code and text, and the sub-code it must map to.
struct MapCase {
  _korClient_error_class_t cls;
  int code;
  const char *text;
  korClient_subCode_t subCode;
};

// Texts match as case-sensitive substrings, so order matters: "Durable Topic Endpoint Shutdown"
// also contains "Endpoint Shutdown", and its row has to be found first. Without a match the
// default depends on the class: code 400 with an unknown text gives DATA_OTHER in the data class
// but CONTROL_OTHER in the TS class.
TEST(RtRouterResponse, MapsFirstMatchingRowElseTheDefault)
{
  LibraryScope lib;
  const MapCase cases[] = {
    {_KORCLIENT_ERROR_CONTROL_CLASS, 401, "Certificate Expired", KORCLIENT_SUBCODE_CLIENT_CERTIFICATE_DATE_INVALID},
    {_KORCLIENT_ERROR_CONTROL_CLASS, 401, "Bad Password", KORCLIENT_SUBCODE_LOGIN_FAILURE},
    {_KORCLIENT_ERROR_CONTROL_CLASS, 503, "Durable Topic Endpoint Shutdown", KORCLIENT_SUBCODE_TE_SHUTDOWN},
    {_KORCLIENT_ERROR_CONTROL_CLASS, 503, "Endpoint Shutdown", KORCLIENT_SUBCODE_ENDPOINT_SHUTDOWN},
    {_KORCLIENT_ERROR_CONTROL_CLASS, 403, "forbidden", KORCLIENT_SUBCODE_CONTROL_OTHER}, // case-sensitive
    {_KORCLIENT_ERROR_CONTROL_CLASS, 400, "Invalid Queue or Topic Endpoint Durability",
     KORCLIENT_SUBCODE_INVALID_DURABILITY},
    {_KORCLIENT_ERROR_CONTROL_CLASS, 999, "OK", KORCLIENT_SUBCODE_CONTROL_OTHER},
    {_KORCLIENT_ERROR_DATA_CLASS, 403, "x Publish ACL Denied x", KORCLIENT_SUBCODE_PUBLISH_ACL_DENIED},
    {_KORCLIENT_ERROR_DATA_CLASS, 503, "Low Priority Msg Congestion", KORCLIENT_SUBCODE_LOW_PRIORITY_MSG_CONGESTION},
    {_KORCLIENT_ERROR_DATA_CLASS, 400, "whatever", KORCLIENT_SUBCODE_DATA_OTHER},
    {_KORCLIENT_ERROR_WRLP_CLASS, 401, "anything", KORCLIENT_SUBCODE_LOGIN_FAILURE},
    {_KORCLIENT_ERROR_WRLP_CLASS, 400, "Subscription already exists", KORCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT},
    {_KORCLIENT_ERROR_WRLP_CLASS, 503, "Replication Is Standby", KORCLIENT_SUBCODE_REPLICATION_IS_STANDBY},
    {_KORCLIENT_ERROR_WRLP_CLASS, 500, "Unknown Queue", KORCLIENT_SUBCODE_SUBSCRIPTION_OTHER},
    {_KORCLIENT_ERROR_TS_CLASS, 400, "Max Num Transport Sessions Exceeded", KORCLIENT_SUBCODE_TOO_MANY_CLIENTS},
    {_KORCLIENT_ERROR_TS_CLASS, 400, "nope", KORCLIENT_SUBCODE_CONTROL_OTHER},
    {_KORCLIENT_ERROR_ADUNBIND_CLASS, 503, "Replay Failed", KORCLIENT_SUBCODE_REPLAY_FAILED},
    {_KORCLIENT_ERROR_ADUNBIND_CLASS, 503, "Service Unavailable", KORCLIENT_SUBCODE_UNEXPECTED_UNBIND},
    {_KORCLIENT_ERROR_ADUNBIND_CLASS, 200, "OK", KORCLIENT_SUBCODE_CONTROL_OTHER},
  };
  for (const MapCase &c : cases) {
    // Clears the result of the previous case, so that a call which stored nothing cannot pass on
    // an old record.
    korClient_resetLastErrorInfo();
    // The last argument is a sub-code to ignore, and -1 ignores none. The return value is 1 when a
    // record was stored and 0 when the mapped sub-code was the ignored one.
    EXPECT_EQ(1, _korClient_error_storeSubCodeAndRouterResponse(c.cls, c.code, c.text, -1));
    korClient_errorInfo_pt e = korClient_getLastErrorInfo();
    EXPECT_EQ(c.subCode, e->subCode) << c.cls << " " << c.code << " " << c.text;
    EXPECT_EQ((uint32_t)c.code, e->responseCode);
    EXPECT_STREQ(c.text, e->errorStr);
  }
  // The sub-code to ignore stores nothing.
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT, "kept");
  EXPECT_EQ(
    0, _korClient_error_storeSubCodeAndRouterResponse(_KORCLIENT_ERROR_CONTROL_CLASS, 200, "OK", KORCLIENT_SUBCODE_OK));
  EXPECT_STREQ("kept", korClient_getLastErrorInfo()->errorStr);
  // An unknown class.
  EXPECT_EQ(1, _korClient_error_storeSubCodeAndRouterResponse((_korClient_error_class_t)5, 200, "OK", -1));
  EXPECT_EQ(KORCLIENT_SUBCODE_INTERNAL_ERROR, korClient_getLastErrorInfo()->subCode);
  EXPECT_STREQ("Invalid error class of 5", korClient_getLastErrorInfo()->errorStr);
  // A long router text is cut at 255 characters.
  std::string longText = "Queue Shutdown" + std::string(400, '.');
  // The text is 14 plus 400 characters. The row is still found, and only the stored copy is
  // shortened.
  _korClient_error_storeSubCodeAndRouterResponse(_KORCLIENT_ERROR_DATA_CLASS, 503, longText.c_str(), -1);
  EXPECT_EQ(KORCLIENT_SUBCODE_QUEUE_SHUTDOWN, korClient_getLastErrorInfo()->subCode);
  EXPECT_EQ(255u, strlen(korClient_getLastErrorInfo()->errorStr));
}

// Pins the number of rows in each table, so a row lost or added by accident shows up here; a
// deliberate change has to update the number too.
TEST(RtRouterResponse, TableSizes)
{
  EXPECT_EQ(100u, _korClient_controlMappingTable_size);
  EXPECT_EQ(18u, _korClient_dataMappingTable_size);
  EXPECT_EQ(20u, _korClient_wrlpMappingTable_size);
  EXPECT_EQ(2u, _korClient_tsMappingTable_size);
  EXPECT_EQ(21u, _korClient_adUnbindMappingTable_size);
}

/* ---- version ---- */

TEST(RtVersion, GetAndSet)
{
  LibraryScope lib;
  korClient_version_info_pt v = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_version_get(&v));
  EXPECT_STREQ("7.33.2.3", v->version_p);
  EXPECT_STREQ("Linux26-i386_opt - " _KORCLIENT_VERSION_KIND_LABEL, v->variant_p);
  // The day may be padded with a space, as in the C __DATE__ macro, so "Jan  5" has to match as
  // well as "Jan 15".
  EXPECT_TRUE(
    std::regex_match(v->dateTime_p, std::regex("^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}$")))
    << v->dateTime_p;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_version_get(nullptr));
  EXPECT_STREQ("Null version info pointer in korClient_version_get", korClient_getLastErrorInfo()->errorStr);

  korClient_version_info_t mine = {"1.2.3", "today", "Java SDK"};
  ASSERT_EQ(KORCLIENT_OK, _korClient_version_set(&mine));
  ASSERT_EQ(KORCLIENT_OK, korClient_version_get(&v));
  EXPECT_STREQ("1.2.3", v->version_p);
  EXPECT_STREQ("Java SDK", v->variant_p);
  // Each of the three strings must be present. A null in any one place refuses the whole record,
  // and the version set before stays in force, as the check on "1.2.3" below shows.
  korClient_version_info_t holes = {"x", nullptr, "y"};
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_version_set(&holes));
  EXPECT_STREQ("Null string pointer inside version info in _korClient_version_set",
               korClient_getLastErrorInfo()->errorStr);
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_version_set(nullptr));
  EXPECT_STREQ("1.2.3", v->version_p);
  // Comes last because the set above replaced the record; without this step, tests that run later
  // in the process could read the values set here.
  ASSERT_EQ(KORCLIENT_OK, _korClient_version_initialize());
}

} // namespace
