/*
 * meta_test_util.h: helpers for the tests of the binary meta block, header map, trace context
 * and message dump: byte vectors written as hex text, a message's parts, and a message that
 * holds a block as it arrives from the network.
 */
#ifndef META_TEST_UTIL_H
#define META_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "_korClientMsg.h"
#include "_korClientMsgMeta.h"
#include "msg_test_util.h"

using Bytes = std::vector<uint8_t>;

/* "01 00 2f" -> {0x01, 0x00, 0x2f}; blanks are ignored. */
static inline Bytes hexBytes(const std::string &hex)
{
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back((uint8_t)(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

static inline Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/* The bytes of one part of a message. */
static inline Bytes partOf(korClient_opaqueMsg_pt h, uint32_t part)
{
  _korClient_msg_pt m = _korClient_msg_resolve(h);
  const korClient_bufInfo_t &b = m->bufInfo_a[part];
  if (b.bufSize == 0) return {};
  const uint8_t *p = static_cast<const uint8_t *>(b.buf_p);
  return Bytes(p, p + b.bufSize);
}

/* What the wire carries as the meta element: parts 8, 10 and 7 after the writer ran. */
static inline Bytes metaElement(korClient_opaqueMsg_pt h)
{
  return cat({partOf(h, _KORCLIENT_BUFINFO_BINARY_META_PART), partOf(h, _KORCLIENT_BUFINFO_HDR_MAP_PART),
              partOf(h, KORCLIENT_BUFINFO_USER_PROPERTY_PART)});
}

/* Gives a message a meta block as the receive path leaves it: in part 8, read-only. */
static inline void receiveBlock(korClient_opaqueMsg_pt h, const Bytes &block)
{
  _korClient_msg_pt m = _korClient_msg_resolve(h);
  ASSERT_EQ(KORCLIENT_OK,
            _korClient_msg_setBufinfo(m, _KORCLIENT_BUFINFO_BINARY_META_PART, block.data(), (uint32_t)block.size(), 0));
  m->internalFlags |= _KORCLIENT_MSG_IFLAG_RO_BINARY_META;
}

/* Makes dst (a holder that owns a fresh message) the duplicate of src. */
static inline korClient_returnCode_t dupInto(OwnedMsg &dst, korClient_opaqueMsg_pt src)
{
  korClient_msg_free(dst.addr());
  return korClient_msg_dup(src, dst.addr());
}

static inline std::string hexOf(const Bytes &b)
{
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ' ';
    s += k[b[i] >> 4];
    s += k[b[i] & 15];
  }
  return s;
}

#endif /* META_TEST_UTIL_H */
