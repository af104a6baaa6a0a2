/*
 * context_test_util.h: helpers for the context tests: a library start-up with thread hooks,
 * a log capture, bounded waits and a context that tests drive.
 */
#ifndef CONTEXT_TEST_UTIL_H
#define CONTEXT_TEST_UTIL_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "_korClientContext.h"
#include "_korClientOS.h"
#include "korclient/korClient.h"

/* Waits (bounded) until pred() holds; true when it did. */
inline bool waitUntil(const std::function<bool()> &pred, int timeoutMs = 20000)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/* Collects log lines while it lives. */
class CtxLogCapture {
public:
  CtxLogCapture() { korClient_log_setCallback(&CtxLogCapture::callback, this); }
  ~CtxLogCapture() { korClient_log_unsetCallback(); }
  bool contains(const std::string &text)
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const std::string &l : lines_) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

private:
  static void callback(korClient_log_callbackInfo_pt info_p, void *user_p)
  {
    CtxLogCapture *self = (CtxLogCapture *)user_p;
    std::lock_guard<std::mutex> g(self->mutex_);
    self->lines_.push_back(info_p->msg_p);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

/* Thread hooks that count their calls. */
struct HookCounts {
  static std::atomic<int> attach;
  static std::atomic<int> detach;
  static korClient_returnCode_t onAttach(void *)
  {
    attach++;
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t onDetach(void *)
  {
    detach++;
    return KORCLIENT_OK;
  }
};

/* Library start-up with the counting hooks for one test. */
class CtxLibrary {
public:
  explicit CtxLibrary(korClient_log_level_t level = KORCLIENT_LOG_NOTICE)
  {
    korClient_globalCallbacks_t cb;
    cb.attachCurrentThreadInfo.func_p = &HookCounts::onAttach;
    cb.attachCurrentThreadInfo.user_p = nullptr;
    cb.detachCurrentThreadInfo.func_p = &HookCounts::onDetach;
    cb.detachCurrentThreadInfo.user_p = nullptr;
    rc_ = korClient_initializeExt(level, nullptr, &cb);
  }
  ~CtxLibrary()
  {
    if (rc_ == KORCLIENT_OK) {
      korClient_cleanup();
    }
  }
  korClient_returnCode_t rc() const { return rc_; }

private:
  korClient_returnCode_t rc_;
};

/* Creates a context from properties; NULL on failure. */
inline korClient_opaqueContext_pt makeContext(std::vector<const char *> props, korClient_returnCode_t *rc_p = nullptr,
                                              korClient_context_createFuncInfo_t *funcInfo_p = nullptr)
{
  props.push_back(nullptr);
  korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  korClient_opaqueContext_pt h = nullptr;
  korClient_returnCode_t rc = korClient_context_create(props.data(), &h, funcInfo_p ? funcInfo_p : &info, sizeof(info));
  if (rc_p != nullptr) {
    *rc_p = rc;
  }
  return h;
}

/* Posts a GENERIC_FUNC command that runs fn on the thread that executes it. */
struct GenericCall {
  std::function<korClient_returnCode_t()> fn;
  static korClient_returnCode_t run(void *arg_p) { return ((GenericCall *)arg_p)->fn(); }
};

inline korClient_returnCode_t postGeneric(korClient_opaqueContext_pt h, GenericCall *call_p, bool confirmed,
                                          bool delay = false)
{
  _korClient_eventProcCommands_t cmd;
  memset((void *)&cmd, 0, sizeof(cmd));
  cmd.u.genericFunc.common.opcode = _KORCLIENT_EVENTPROC_GENERIC_FUNC;
  cmd.u.genericFunc.common.confirmed = confirmed;
  cmd.u.genericFunc.arg_p = call_p;
  cmd.u.genericFunc.genericFunc_p = &GenericCall::run;
  return _korClient_sendInterThreadCmd(_korClient_context_fromHandle(h), &cmd, sizeof(cmd.u.genericFunc), delay,
                                       "test");
}

/* Keeps the context's thread busy in a command until released, so that later commands queue
 * behind it. Destroy the context (or let a confirmed command through) before this goes away. */
class BusyContextThread {
public:
  explicit BusyContextThread(korClient_opaqueContext_pt h)
  {
    EXPECT_EQ(postGeneric(h, &call_, false), KORCLIENT_OK);
    EXPECT_TRUE(waitUntil([this] { return entered_.load(); }));
  }
  void release() { release_ = true; }

private:
  std::atomic<bool> entered_{false}, release_{false};
  GenericCall call_{[this] {
    entered_ = true;
    waitUntil([this] { return release_.load(); });
    return KORCLIENT_OK;
  }};
};

#endif /* CONTEXT_TEST_UTIL_H */
