/*
 * kwp_test_util.h: helpers for the wire-format tests: a scripted transport layer that hands
 * out the bytes a test queues and keeps what is written to it, a session record with a main
 * connection on that layer and its stream parser, and a recorder of the messages the parser
 * delivers.
 */
#ifndef KWP_TEST_UTIL_H
#define KWP_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"
#include "meta_test_util.h"

/* Lowercase hex of n bytes without blanks. */
static inline std::string hexRaw(const void *p_p, size_t n)
{
  const uint8_t *p = static_cast<const uint8_t *>(p_p);
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

/* A transport layer whose reads return queued chunks and whose writes are kept. */
class ScriptedLayer {
public:
  enum class WriteMode { All, Nothing, Part };

  ScriptedLayer()
  {
    memset(&transport_, 0, sizeof(transport_));
    transport_.methods.readFunction_p = &ScriptedLayer::read;
    transport_.methods.writeFunction_p = &ScriptedLayer::write;
    transport_.transData_p = this;
    transport_.name_p = "scripted";
    transport_.transportFailLogLevel = KORCLIENT_LOG_WARNING;
  }
  _korClient_transport_pt transport() { return &transport_; }
  void queue(const Bytes &chunk) { chunks_.push_back(chunk); }
  void failNextRead() { failRead_ = true; }
  bool empty() const { return chunks_.empty(); }
  const Bytes &written() const { return written_; }
  void setWriteMode(WriteMode m) { writeMode_ = m; }

private:
  static korClient_returnCode_t read(_korClient_transport_t *t_p, korClient_uint8_t *buf_p,
                                     korClient_uint32_t *bytesRead_p)
  {
    ScriptedLayer *self = static_cast<ScriptedLayer *>(t_p->transData_p);
    if (self->failRead_) {
      self->failRead_ = false;
      *bytesRead_p = 0;
      korClient_getLastErrorInfo(); /* the per-thread block exists */
      return KORCLIENT_FAIL;
    }
    if (self->chunks_.empty()) {
      *bytesRead_p = 0;
      return KORCLIENT_OK;
    }
    Bytes &c = self->chunks_.front();
    uint32_t n = c.size() < *bytesRead_p ? (uint32_t)c.size() : *bytesRead_p;
    memcpy(buf_p, c.data(), n);
    c.erase(c.begin(), c.begin() + n);
    if (c.empty()) self->chunks_.pop_front();
    *bytesRead_p = n;
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t write(_korClient_transport_t *t_p, _korClient_ioVector_pt v_p, korClient_uint32_t count,
                                      korClient_uint32_t *bytesToWrite_p)
  {
    ScriptedLayer *self = static_cast<ScriptedLayer *>(t_p->transData_p);
    if (self->writeMode_ == WriteMode::Nothing) return KORCLIENT_OK;
    uint32_t limit = self->writeMode_ == WriteMode::Part ? *bytesToWrite_p / 2 : *bytesToWrite_p;
    uint32_t taken = 0;
    for (uint32_t i = 0; i < count && taken < limit; i++) {
      const uint8_t *p = static_cast<const uint8_t *>(v_p[i].base_p);
      size_t n = v_p[i].len < limit - taken ? v_p[i].len : limit - taken;
      self->written_.insert(self->written_.end(), p, p + n);
      taken += (uint32_t)n;
    }
    *bytesToWrite_p -= taken;
    return KORCLIENT_OK;
  }

  _korClient_transport_t transport_;
  std::deque<Bytes> chunks_;
  Bytes written_;
  bool failRead_ = false;
  WriteMode writeMode_ = WriteMode::All;
};

/* What one delivered message looked like, in a form two runs can be compared by. */
struct Delivered {
  std::string text;
  korClient_opaqueMsg_pt kept = nullptr; /* when the recorder kept it */
};

/* Describes the parser's current message. */
static inline std::string describeMessage(const _korClient_kwpParsing_t *p)
{
  const _korClient_msg_t *m = p->rxMsg;
  std::string s;
  char b[256];
  snprintf(b, sizeof(b), "proto=%u flags=%08x iflags=%08x prio=%d ttl=%lld id=%llu", p->protocol, m->msgInfo.flags,
           p->internalFlags, m->priority, (long long)m->timeToLive, (unsigned long long)m->msgInfo.msgId);
  s += b;
  if (p->internalFlags & _KORCLIENT_PARSE_FLAG_CORRELATION_TAG) s += " tag=" + std::to_string(p->correlationTag);
  if (p->internalFlags & _KORCLIENT_PARSE_FLAG_RESPONSE) {
    s += " resp=" + std::to_string(p->responseCode) + ":" + std::string(p->response_a, p->responseTxtSize);
  }
  for (uint32_t i = 0; i < _KORCLIENT_BUFINFO_NUM_PARTS; i++) {
    const korClient_bufInfo_t &part = m->bufInfo_a[i];
    if (part.bufSize == 0) continue;
    s += " p" + std::to_string(i) + "=" + hexRaw(part.buf_p, part.bufSize);
  }
  return s;
}

/* A session record with its shared segment and a main connection on a scripted layer. */
class TestSession {
public:
  explicit TestSession(uint32_t initialBuffer = 0, uint32_t maxMsgSize = 0)
  {
    s_ = static_cast<_korClient_session_pt>(calloc(1, sizeof(_korClient_session_t)));
    _korClient_handleSessionDefaultProps(s_);
    _korClient_mutexInit(&s_->shared_p->sessionMutex);
    snprintf(s_->debugName_a, sizeof(s_->debugName_a), "(c1,s1)");
    snprintf(s_->shared_p->sessionProps.clientName_a, sizeof(s_->shared_p->sessionProps.clientName_a), "client1");
    s_->shared_p->sessionProps.initialReceiveBufferSize = initialBuffer;
    s_->shared_p->sessionProps.maxMsgSize = maxMsgSize;
    s_->rtrCapabilities.kwpV3 = true;
    s_->curHost = -1;
    s_->directSendSeqNum = 1;
    s_->opaqueSession_p = (korClient_opaqueSession_pt)_korClient_safePtr_alloc(s_, _SESSION_PTR_TYPE);
    s_->pubData.transport_p = layer_.transport();
    s_->pubData.name_p = "pubData";
    s_->pubData.state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
    /* an established session as the send path sees it */
    s_->sessionState = _KORCLIENT_SESSION_STATE_ESTABLISHED;
    s_->pubData.parser.session_p = s_;
    s_->shared_p->sessionProps.txBufferSize = 90000;
    std::lock_guard<std::mutex> g(registryMutex());
    registry()[s_] = this;
  }
  ~TestSession()
  {
    {
      std::lock_guard<std::mutex> g(registryMutex());
      registry().erase(s_);
    }
    if (parserUp_) _korClient_cleanUpParse(&s_->pubData.parser);
    _korClient_freeTxBufferedData(&s_->pubData.txData);
    for (Delivered &d : delivered_) {
      if (d.kept != nullptr) korClient_msg_free(&d.kept);
    }
    if (s_->opaqueSession_p != nullptr) _korClient_safePtr_free(s_->opaqueSession_p);
    _korClient_mutexDestroy(&s_->shared_p->sessionMutex);
    free(s_->shared_p);
    free(s_);
  }
  TestSession(const TestSession &) = delete;
  TestSession &operator=(const TestSession &) = delete;

  /* Sets up the main connection's parser with the recorder as its callback. */
  void startParser()
  {
    ASSERT_EQ(KORCLIENT_OK, _korClient_initParse(&s_->pubData.parser, s_, &TestSession::onMessage, 1,
                                                 KORCLIENT_LOG_ERROR, "ClientdataParser"));
    s_->pubData.parser.callback_p = &TestSession::onMessage;
    parserUp_ = true;
  }

  _korClient_session_pt rec() const { return s_; }
  korClient_opaqueSession_pt h() const { return s_->opaqueSession_p; }
  ScriptedLayer &layer() { return layer_; }
  _korClient_kwpParsing_pt parser() { return &s_->pubData.parser; }
  _korClient_connectionData_pt conn() { return &s_->pubData; }
  std::vector<Delivered> &delivered() { return delivered_; }
  std::vector<std::string> texts() const
  {
    std::vector<std::string> t;
    for (const Delivered &d : delivered_) t.push_back(d.text);
    return t;
  }
  uint64_t rxStat(korClient_stats_rx_t i) const { return s_->rxStats[i]; }

  /* Which messages the callback keeps (by delivery number from 0); none by default. */
  std::function<bool(size_t)> keep = [](size_t) { return false; };
  /* Runs in the callback after the message was recorded. */
  std::function<void(_korClient_kwpParsing_pt)> inspect;
  korClient_returnCode_t callbackResult = KORCLIENT_OK;

  /* Queues bytes and reads until the layer has nothing left; the last result. */
  korClient_returnCode_t feed(const Bytes &bytes, size_t chunk = 0)
  {
    if (chunk == 0) chunk = bytes.size();
    for (size_t i = 0; i < bytes.size(); i += chunk) {
      layer_.queue(Bytes(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + chunk)));
    }
    korClient_returnCode_t rc = KORCLIENT_OK;
    int guard = 0;
    while (!layer_.empty() && rc == KORCLIENT_OK && guard++ < 1000000) rc = _korClient_readAndParse(&s_->pubData);
    return rc;
  }

private:
  static korClient_returnCode_t onMessage(void *owner_p, void *parser_p)
  {
    _korClient_kwpParsing_pt p = static_cast<_korClient_kwpParsing_pt>(parser_p);
    TestSession *self;
    {
      std::lock_guard<std::mutex> g(registryMutex());
      self = registry()[p->session_p];
    }
    (void)owner_p;
    Delivered d;
    d.text = describeMessage(p);
    if (self->keep(self->delivered_.size())) {
      d.kept = p->opaqueRxMsg;
      p->appOwnsMessage = 1;
    }
    self->delivered_.push_back(d);
    if (self->inspect) self->inspect(p);
    return self->callbackResult;
  }

  static std::mutex &registryMutex()
  {
    static std::mutex m;
    return m;
  }
  static std::map<_korClient_session_pt, TestSession *> &registry()
  {
    static std::map<_korClient_session_pt, TestSession *> r;
    return r;
  }
  _korClient_session_pt s_;
  ScriptedLayer layer_;
  std::vector<Delivered> delivered_;
  bool parserUp_ = false;
};

#endif /* KWP_TEST_UTIL_H */
