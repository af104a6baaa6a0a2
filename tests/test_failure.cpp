/*
 * The failure macros and handle resolution: texts, sub-codes, levels and the caller's place.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "_korClientCacheSession.h"
#include "_korClientOS.h"
#include "_korClientSession.h"
#include "runtime_test_util.h"

namespace {

// Triggers each form of failure macro through a small function and compares the returned code, the
// stored text and sub-code, and the captured log line. The fixture starts the library and clears
// the stored error, so that a check cannot pass on an older failure. The handle test follows one
// handle through its life: resolved with its own type, with a wrong type, and again after it was
// freed.
std::string lastText()
{
  return korClient_getLastErrorInfo()->errorStr;
}

korClient_subCode_t lastSubCode()
{
  return korClient_getLastErrorInfo()->subCode;
}

/* Named functions, so that the calling function's name is known. */
korClient_returnCode_t failQueueFlush()
{
  // Only a text is given here. The macro itself supplies the sub-code for a null parameter and the
  // warning level.
  return _KORCLIENT_FAIL_NULL("Null queue reference");
}

korClient_returnCode_t failWithArguments(int n, const char *name_p)
{
  // The arguments are formatted first and the function name is added behind them: 12 and "x" give
  // "Could not allocate 12 bytes for 'x' in failWithArguments".
  return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                         "Could not allocate %d bytes for '%s'", n, name_p);
}

void failAsAStatement()
{
  // Used as a statement with its result dropped. The name given takes the place of the enclosing
  // function, so the text does not mention failAsAStatement.
  _KORCLIENT_FAIL_IN("korClient_queue_failBlockedWaiters", KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                     "Null queue reference");
}

_korClient_session_t *resolveSession(const void *opaque_p)
{
  return _KORCLIENT_RESOLVE(_korClient_session_t, opaque_p);
}

struct _korClient_msg *resolveMessage(const void *opaque_p)
{
  return _KORCLIENT_RESOLVE(struct _korClient_msg, opaque_p);
}

class FailureTest : public testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    korClient_resetLastErrorInfo();
  }
  // The printed form of a pointer, the null pointer above all, depends on the C library, so
  // expected texts are built with the same %p.
  std::string pointerText(const void *p_p)
  {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p_p);
    return buf;
  }

  // Info level, because one of the cases fails at that level and must still produce a log line.
  LibraryScope lib_{KORCLIENT_LOG_INFO};
};

TEST_F(FailureTest, TextsNameTheCallerOrTheFunctionGiven)
{
  // The text is the whole stored error, while the log line only has to contain it behind its
  // source position. The lambdas capture nothing, so they convert to the plain function pointer.
  struct Case {
    korClient_returnCode_t (*fail)();
    korClient_subCode_t subCode;
    korClient_log_level_t level;
    const char *text;
  } cases[] = {
    {failQueueFlush, KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, "Null queue reference in failQueueFlush"},
    {[] { return failWithArguments(12, "x"); }, KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
     "Could not allocate 12 bytes for 'x' in failWithArguments"},
    {[] {
       failAsAStatement();
       return KORCLIENT_FAIL;
     },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
     "Null queue reference in korClient_queue_failBlockedWaiters"},
    {[] { return _KORCLIENT_FAIL_NULL_IN("korClient_queue_peek", "Null %s", "reference"); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, "Null reference in korClient_queue_peek"},
    {[] { return _KORCLIENT_FAIL_IN(nullptr, KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Lost %u", 3u); },
     KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Lost 3 in "},
    {[] {
       // This form adds no " in <function>" to the text. It still formats: 7 fills the %d here,
       // and "100%%" in the last case becomes "100%" even without arguments.
       return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Invalid error class of %d",
                                   7);
     },
     KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Invalid error class of 7"},
    {[] { return _KORCLIENT_FAIL_SYSTEM(EACCES, "Could not open, error = %s"); }, KORCLIENT_SUBCODE_OS_ERROR,
     KORCLIENT_LOG_ERROR, "Could not open, error = Permission denied (13)"},
    {[] { return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_TIMEOUT, KORCLIENT_LOG_INFO, "100%% done"); },
     KORCLIENT_SUBCODE_TIMEOUT, KORCLIENT_LOG_INFO, "100% done"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    korClient_resetLastErrorInfo();
    // A new capture for each case, so that the count of exactly one line below covers this failure
    // alone.
    LogCapture log;
    EXPECT_EQ(c.fail(), KORCLIENT_FAIL);
    EXPECT_EQ(lastText(), c.text);
    EXPECT_EQ(lastSubCode(), c.subCode);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, c.level);
    /* The log line is placed at the caller, not inside a helper of the library. */
    EXPECT_EQ(log.lines()[0].text.rfind("test_failure.cpp:", 0), 0u) << log.lines()[0].text;
    EXPECT_NE(log.lines()[0].text.find(c.text), std::string::npos);
  }
}

TEST_F(FailureTest, ACallBeforeStartUpOnlyLogs)
{
  LogCapture log;
  // The macro only reports, so it can be tried although the fixture has started the library. It
  // returns KORCLIENT_FAIL but leaves the stored error untouched, which is why the sub-code is
  // still KORCLIENT_SUBCODE_OK.
  EXPECT_EQ(_KORCLIENT_NOT_INITIALIZED_IN("korClient_session_create"), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_OK);
  EXPECT_EQ(log.levelOf("korClient_initialize not called before korClient_session_create"), (int)KORCLIENT_LOG_WARNING);
}

TEST_F(FailureTest, StaleAndWronglyTypedHandlesFailWithTheStandardText)
{
  // A plain int can stand for the session, because the test only compares the address that comes
  // back and never uses the record as a session.
  int sessionRecord = 0;
  void *session_h = _korClient_safePtr_alloc(&sessionRecord, _SESSION_PTR_TYPE);
  ASSERT_NE(session_h, nullptr);
  EXPECT_EQ((void *)resolveSession(session_h), (void *)&sessionRecord);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_OK);

  /* The same handle is no message. */
  LogCapture log;
  // The type is part of the check: a live session handle resolved as a message gives null, with
  // the null-pointer sub-code although the handle itself is not null.
  EXPECT_EQ(resolveMessage(session_h), nullptr);
  EXPECT_EQ(lastText(), "Bad msg_p pointer '" + pointerText(session_h) + "' in resolveMessage");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  EXPECT_EQ(log.levelOf("Bad msg_p pointer"), (int)KORCLIENT_LOG_WARNING);

  // From here on session_h is stale. It is used only as a value to look up and to print.
  _korClient_safePtr_free(session_h);
  korClient_resetLastErrorInfo();
  EXPECT_EQ(_korClient_handle_resolve<_korClient_session_t>(session_h), nullptr);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_OK); /* the quiet form stores nothing */
  EXPECT_EQ(resolveSession(session_h), nullptr);
  EXPECT_EQ(lastText(), "Bad session pointer '" + pointerText(session_h) + "' in resolveSession");

  // Null takes the same path as a stale handle and gets the same text, just with the printed form
  // of null.
  EXPECT_EQ(resolveSession(nullptr), nullptr);
  EXPECT_EQ(lastText(), "Bad session pointer '" + pointerText(nullptr) + "' in resolveSession");

  // The noun "cache session" comes from the type and the function name from the argument. The next
  // form, _KORCLIENT_RESOLVE_AS, takes the noun from the caller as well.
  EXPECT_EQ(_KORCLIENT_RESOLVE_IN(_korClient_cacheSession_t, session_h, "korClient_cacheSession_destroy"), nullptr);
  EXPECT_EQ(lastText(), "Bad cache session pointer '" + pointerText(session_h) + "' in korClient_cacheSession_destroy");
  EXPECT_EQ(_KORCLIENT_RESOLVE_AS(struct _korClient_container, session_h, "cont_p", "korClient_container_getNextField"),
            nullptr);
  EXPECT_EQ(lastText(), "Bad cont_p pointer '" + pointerText(session_h) + "' in korClient_container_getNextField");
}

} // namespace
