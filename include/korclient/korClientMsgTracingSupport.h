/*
 * korClientMsgTracingSupport.h: the types of a message's distributed-tracing data.
 *
 * A message carries two trace contexts for an outside tracing library: the transport
 * context, which travels as a header parameter of the message, and the creation context,
 * which travels in the message's header map. Both have one layout (integers big-endian):
 *
 *   offset  size  field
 *        0     1  version byte: 0x10, with bit 0x04 set when the trace is sampled
 *        1    16  trace id
 *       17     8  span id
 *       25     1  injection standard (korClient_msg_tracing_injection_standard_type_t)
 *       26     4  zeros
 *       30     2  trace state length
 *       32  0-512 trace state text, without a terminating NUL
 *
 * The library stores, carries and hands out these bytes; it creates no ids and does not
 * interpret the trace state or the baggage text.
 *
 * Plain C (C99 and later) and usable from C++. Included by korClientMsg.h.
 */
#ifndef KORCLIENT_MSG_TRACING_SUPPORT_H
#define KORCLIENT_MSG_TRACING_SUPPORT_H

#include "korClient.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which trace context a call works on; every value other than 0 selects the creation context. */
typedef enum korClient_msg_tracing_context_type KORCLIENT_ENUM_INT {
  TRANSPORT_CONTEXT = 0, /* travels as a header parameter of the message */
  CREATION_CONTEXT = 1   /* travels in the header map, set where the message was made */
} korClient_msg_tracing_context_type_t;

/* How the context was injected; stored in one byte. */
typedef enum korClient_msg_tracing_injection_standard_type KORCLIENT_ENUM_INT {
  KORCLIENT_INJECTION_STANDARD_KWP = 0,
  KORCLIENT_INJECTION_STANDARD_W3C = 1
} korClient_msg_tracing_injection_standard_type_t;

/* Sizes of the fields of a trace context. */
#define KORCLIENT_TRACING_TRACE_ID_SIZE 16
#define KORCLIENT_TRACING_SPAN_ID_SIZE 8
#define KORCLIENT_TRACING_MAX_TRACE_STATE_SIZE 512

#ifdef __cplusplus
}
#endif

#endif /* KORCLIENT_MSG_TRACING_SUPPORT_H */
