/*
 * msg_test_util.h: helpers for the message tests: pool statistics, the last error, and a
 * message owned for the length of a test.
 */
#ifndef MSG_TEST_UTIL_H
#define MSG_TEST_UTIL_H

#include <string>

#include "_korClientMsg.h"
#include "korclient/korClientMsg.h"
#include "runtime_test_util.h"

/* One pool statistic (0 when it cannot be read). */
static inline uint64_t poolStat(korClient_msg_stats_t type, uint32_t index = 0)
{
  korClient_uint64_t v = 0;
  if (korClient_msg_getStat(type, index, &v) != KORCLIENT_OK) return 0;
  return v;
}

static inline korClient_subCode_t lastSubCode()
{
  return korClient_getLastErrorInfo()->subCode;
}
static inline std::string lastErrorText()
{
  return korClient_getLastErrorInfo()->errorStr;
}

/* A message allocated for one test and freed at its end. */
class OwnedMsg {
public:
  OwnedMsg() { korClient_msg_alloc(&h_); }
  ~OwnedMsg()
  {
    if (h_ != nullptr) korClient_msg_free(&h_);
  }
  OwnedMsg(const OwnedMsg &) = delete;
  OwnedMsg &operator=(const OwnedMsg &) = delete;
  korClient_opaqueMsg_pt h() const { return h_; }
  /* The record behind the handle (white-box). */
  _korClient_msg_pt rec() const { return _korClient_msg_resolve(h_); }
  korClient_opaqueMsg_pt *addr() { return &h_; }

private:
  korClient_opaqueMsg_pt h_ = nullptr;
};

/* A handle that resolves to nothing: a message freed already. */
static inline korClient_opaqueMsg_pt staleMsgHandle()
{
  korClient_opaqueMsg_pt h = nullptr;
  korClient_msg_alloc(&h);
  korClient_opaqueMsg_pt copy = h;
  korClient_msg_free(&h);
  return copy;
}

#endif /* MSG_TEST_UTIL_H */
