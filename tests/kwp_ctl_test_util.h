/*
 * kwp_ctl_test_util.h: fixtures of the control-message tests: the records the builders read
 * (an assured publisher, a consumer flow, a transacted session with its flows) and the
 * guaranteed-control vectors of the simulated router (tests/simrouter/vectors/adctl.json).
 */
#ifndef KWP_CTL_TEST_UTIL_H
#define KWP_CTL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "_korClientBytes.h"
#include "_korClientFlow.h"
#include "_korClientPubFlow.h"
#include "_korClientTransactedSession.h"
#include "kwp_test_util.h"

/* The router's guaranteed-control vectors. */
static inline const nlohmann::json &adctlVectors()
{
  static const nlohmann::json doc = [] {
    std::ifstream in(std::string(KOR_SOURCE_DIR) + "/tests/simrouter/vectors/adctl.json");
    return nlohmann::json::parse(in, nullptr, false);
  }();
  return doc;
}

/* The row of that name, or a null json. */
static inline nlohmann::json adctlRow(const std::string &section, const std::string &name)
{
  for (const nlohmann::json &r : adctlVectors()[section]) {
    if (r["name"] == name) return r;
  }
  return nlohmann::json();
}

/* An assured publisher with a window of slots. */
class TestPublisher {
public:
  explicit TestPublisher(uint32_t window = 50)
  {
    p_ = static_cast<_korClient_assuredPublisher_pt>(calloc(1, sizeof(_korClient_assuredPublisher_t)));
    p_->windowSize = window;
    p_->msgList = static_cast<_korClient_relPubMsgInfo_t *>(calloc(window, sizeof(_korClient_relPubMsgInfo_t)));
    for (uint32_t i = 0; i < window; i++) p_->msgList[i].stateInfo = _KORCLIENT_RELPUB_SLOT_FREE;
    p_->adPublisherId = _KORCLIENT_RELPUB_NO_PUBLISHER_ID;
    p_->state = _KORCLIENT_RELPUB_STATE_INIT;
  }
  ~TestPublisher()
  {
    free(p_->msgList);
    free(p_);
  }
  TestPublisher(const TestPublisher &) = delete;
  TestPublisher &operator=(const TestPublisher &) = delete;
  _korClient_assuredPublisher_pt get() const { return p_; }
  /* A publisher in transfer that sent up to lastSent and has firstUnacked (0: none) waiting. */
  void sent(uint64_t lastSent, uint64_t firstUnacked)
  {
    p_->state = _KORCLIENT_RELPUB_STATE_XFER;
    p_->lastMsgIdSent = lastSent;
    p_->firstUnAcked = 0;
    if (firstUnacked != 0) {
      p_->msgList[0].stateInfo = _KORCLIENT_RELPUB_SLOT_TRANSMITTED;
      p_->msgList[0].msgId = firstUnacked;
    } else {
      p_->msgList[0].stateInfo = _KORCLIENT_RELPUB_SLOT_FREE;
    }
  }
  void name(const char *n) { snprintf(p_->flowName_a, sizeof(p_->flowName_a), "%s", n); }

private:
  _korClient_assuredPublisher_pt p_;
};

/* A consumer flow of a session, with a state machine whose current state can be named. */
class TestFlow {
public:
  explicit TestFlow(_korClient_session_pt session_p)
  {
    f_ = static_cast<_korClient_flowFsm_pt>(calloc(1, sizeof(_korClient_flowFsm_t)));
    f_->session_p = session_p;
    f_->flowId = _KORCLIENT_FLOW_NO_FLOW_ID;
    f_->flowProps.maxUnackedMsgs = -1;
    f_->flowProps.bindEntityDurable = true;
    f_->flowProps.forwardingMode = _KORCLIENT_FLOW_STORE_AND_FORWARD;
    memset(&fsm_, 0, sizeof(fsm_));
    memset(&state_, 0, sizeof(state_));
  }
  ~TestFlow()
  {
    free(f_->flowProps.selector_p);
    free(f_);
  }
  TestFlow(const TestFlow &) = delete;
  TestFlow &operator=(const TestFlow &) = delete;
  _korClient_flowFsm_pt get() const { return f_; }
  _korClient_flowFsm_pt operator->() const { return f_; }
  /* The flow's state machine stands in the named state. */
  void inState(const char *name)
  {
    snprintf(state_.name_a, sizeof(state_.name_a), "%s", name);
    fsm_.curState = &state_;
    f_->flowFSM_p = &fsm_;
  }
  void selector(const std::string &s) { f_->flowProps.selector_p = strdup(s.c_str()); }

private:
  _korClient_flowFsm_pt f_;
  _korClient_fsm_t fsm_;
  _korClient_fsmEntry_t state_;
};

#endif /* KWP_CTL_TEST_UTIL_H */
