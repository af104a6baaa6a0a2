/*
 * session_fixture_util.h: helpers for the session tests: a started library with a context (with
 * or without its own thread), sessions made from property lists with callbacks that record
 * what they receive, and reading a property back.
 */
#ifndef SESSION_FIXTURE_UTIL_H
#define SESSION_FIXTURE_UTIL_H

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "_korClientSession.h"
#include "context_test_util.h"
#include "korclient/korClient.h"
#include "runtime_test_util.h"

/* One event as the application's callback saw it, with the last error visible to it. */
struct SeenEvent {
  korClient_session_event_t event;
  korClient_session_responseCode_t responseCode;
  std::string info;
  void *correlation_p;
  korClient_subCode_t lastSubCode;
  std::string lastError;
  std::thread::id thread;
  korClient_opaqueSession_pt session_p;
};

/* Records every event of the sessions it is the callback of. */
class EventLog {
public:
  static void callback(korClient_opaqueSession_pt opaqueSession_p, korClient_session_eventCallbackInfo_pt info_p,
                       void *user_p)
  {
    EventLog *self = (EventLog *)user_p;
    korClient_errorInfo_pt e_p = korClient_getLastErrorInfo();
    std::lock_guard<std::mutex> g(self->mutex_);
    self->events_.push_back({info_p->sessionEvent, info_p->responseCode,
                             info_p->sessionEvent == KORCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT ? "" : info_p->info_p,
                             info_p->correlation_p, e_p->subCode, e_p->errorStr, std::this_thread::get_id(),
                             opaqueSession_p});
    self->cv_.notify_all();
  }
  std::vector<SeenEvent> events()
  {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }
  /* Waits (bounded) until n events have arrived. */
  bool waitFor(size_t n, int timeoutMs = 10000)
  {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= n; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SeenEvent> events_;
};

inline korClient_rxMsgCallback_returnCode_t ignoreMsg(korClient_opaqueSession_pt, korClient_opaqueMsg_pt, void *)
{
  return KORCLIENT_CALLBACK_OK;
}

/* A library, one context and the sessions a test makes in it. */
class SessionFixture : public ::testing::Test {
protected:
  void SetUp() override { startContext(false); }
  void TearDown() override
  {
    if (context_ != nullptr) {
      EXPECT_EQ(korClient_context_destroy(&context_), KORCLIENT_OK);
    }
    lib_.reset();
  }
  /* A new context, with its own thread or driven by the test. */
  void startContext(bool ownThread)
  {
    if (context_ != nullptr) {
      EXPECT_EQ(korClient_context_destroy(&context_), KORCLIENT_OK);
    }
    if (!lib_) lib_ = std::make_unique<LibraryScope>(KORCLIENT_LOG_INFO);
    ASSERT_EQ(lib_->rc(), KORCLIENT_OK);
    context_ = makeContext({"CONTEXT_CREATE_THREAD", ownThread ? "1" : "0"});
    ASSERT_NE(context_, nullptr);
  }
  _korClient_context_pt context() { return _korClient_context_fromHandle(context_); }
  /* The context's count of sessions (read under its mutex: the context thread changes it). */
  int sessionCount()
  {
    _korClient_context_pt c_p = context();
    _KORCLIENT_MUTEX_GUARD(&c_p->contextMutex);
    return c_p->sessionCount;
  }

  /* Creates a session; NULL on failure (the last error says why). */
  korClient_opaqueSession_pt create(std::vector<const char *> props, korClient_returnCode_t *rc_p = nullptr)
  {
    props.push_back(nullptr);
    korClient_session_createFuncInfo_t info = {};
    info.rxMsgInfo.callback_p = ignoreMsg;
    info.eventInfo.callback_p = EventLog::callback;
    info.eventInfo.user_p = &events_;
    korClient_opaqueSession_pt s = nullptr;
    korClient_returnCode_t rc = korClient_session_create(props.data(), context_, &s, &info, sizeof(info));
    if (rc_p != nullptr) *rc_p = rc;
    return rc == KORCLIENT_OK ? s : nullptr;
  }
  static _korClient_session_pt record(korClient_opaqueSession_pt s)
  {
    return _korClient_handle_resolve<_korClient_session_t>(s);
  }
  /* The property's text, or "<FAIL: text>" when the read fails. */
  static std::string prop(korClient_opaqueSession_pt s, const char *name_p, size_t size = 4096)
  {
    std::vector<char> buf(size, 'x');
    if (korClient_session_getProperty(s, name_p, buf.data(), size) != KORCLIENT_OK) {
      return std::string("<FAIL: ") + korClient_getLastErrorInfo()->errorStr + ">";
    }
    return buf.data();
  }
  static std::string lastError() { return korClient_getLastErrorInfo()->errorStr; }
  static korClient_subCode_t lastSubCode() { return korClient_getLastErrorInfo()->subCode; }

  std::unique_ptr<LibraryScope> lib_;
  korClient_opaqueContext_pt context_ = nullptr;
  EventLog events_;
};

#endif /* SESSION_FIXTURE_UTIL_H */
