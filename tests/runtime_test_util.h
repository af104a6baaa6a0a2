/*
 * runtime_test_util.h: helpers for the runtime tests: capture of log lines through the log
 * callback, and a scoped library start-up.
 */
#ifndef RUNTIME_TEST_UTIL_H
#define RUNTIME_TEST_UTIL_H

#include <mutex>
#include <string>
#include <vector>

#include "korclient/korClient.h"

/* Collects every log line while it lives. */
class LogCapture {
public:
  struct Line {
    korClient_log_category_t category;
    korClient_log_level_t level;
    std::string text;
  };

  LogCapture() { korClient_log_setCallback(&LogCapture::callback, this); }
  ~LogCapture() { korClient_log_unsetCallback(); }

  std::vector<Line> lines()
  {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  /* True when some line contains the text. */
  bool contains(const std::string &text)
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const Line &l : lines_) {
      if (l.text.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  /* The level of the first line that contains the text, or -1. */
  int levelOf(const std::string &text)
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const Line &l : lines_) {
      if (l.text.find(text) != std::string::npos) {
        return (int)l.level;
      }
    }
    return -1;
  }
  void clear()
  {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.clear();
  }

private:
  static void callback(korClient_log_callbackInfo_pt info_p, void *user_p)
  {
    LogCapture *self = (LogCapture *)user_p;
    std::lock_guard<std::mutex> g(self->mutex_);
    self->lines_.push_back({info_p->category, info_p->level, info_p->msg_p});
  }
  std::mutex mutex_;
  std::vector<Line> lines_;
};

/* Starts the library for one test and cleans it up at the end. */
class LibraryScope {
public:
  explicit LibraryScope(korClient_log_level_t level = KORCLIENT_LOG_NOTICE, korClient_propertyArray_pt props = nullptr)
  {
    rc_ = korClient_initialize(level, props);
  }
  ~LibraryScope()
  {
    if (rc_ == KORCLIENT_OK) {
      korClient_cleanup();
    }
  }
  korClient_returnCode_t rc() const { return rc_; }

private:
  korClient_returnCode_t rc_;
};

#endif /* RUNTIME_TEST_UTIL_H */
