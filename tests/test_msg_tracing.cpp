/*
 * Trace contexts and baggage: the bytes a field write leaves in the transport context (part 12)
 * and in the creation context (the header map's "ctx"), short and long contexts, the trace
 * state limits, the baggage copy, and the argument checks.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "_korClientContainer.h"
#include "meta_test_util.h"

namespace {

// Checks message trace contexts by writing fields through the public calls, then comparing both
// the raw stored bytes and the values read back. Contexts live in two places, a buffer part for
// the transport one and a header-map entry for the creation one, and contextOf hides that
// difference so the same expectations can run on both. putCreationContext goes the other way and
// plants bytes that the setters would not produce, such as short or overlong contexts. Each test
// gets a new fixture, so no message or context carries over between tests.
class MsgTracing : public ::testing::Test {
protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no message call runs when the
  // library did not start.
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  // As a fixture member it outlives the messages, which are locals of the test bodies and are
  // therefore released before it.
  LibraryScope lib_;
};

constexpr uint32_t kTrace = _KORCLIENT_BUFINFO_TRANSPORT_TRACE_PART;
// Tests that loop over this array expect identical bytes and return codes from both storage
// places; SCOPED_TRACE then tells which of the two failed.
const korClient_msg_tracing_context_type_t kBoth[] = {TRANSPORT_CONTEXT, CREATION_CONTEXT};

// The bytes count upwards and share no value with kSpanId, so a field written at a wrong offset or
// in a wrong order shows up in the comparison.
const uint8_t kTraceId[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t kSpanId[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};

/* The bytes of a context as they are stored. */
Bytes contextOf(korClient_opaqueMsg_pt h, korClient_msg_tracing_context_type_t ctx)
{
  // An absent context comes back as empty Bytes on the creation path, and so does a failed lookup.
  // ASSERT macros need a void function, hence the plain test of the return code here.
  if (ctx == TRANSPORT_CONTEXT) return partOf(h, kTrace);
  korClient_uint8_t *p = nullptr;
  size_t n = 0;
  if (_korClient_msgHeaderMap_getByteArray(h, &p, &n, "ctx") != KORCLIENT_OK) return {};
  return Bytes(p, p + n);
}

/* Gives a message a creation context of exactly these bytes. */
void putCreationContext(korClient_opaqueMsg_pt h, const Bytes &b)
{
  // Works on the internal record behind the handle, because the bytes must reach the header map
  // without passing through the tracing setters. An ASSERT that fails here only leaves this
  // helper, and the calling test carries on.
  _korClient_msg_pt m = _korClient_msg_resolve(h);
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_getOrCreateHeaderMaps(m, 1));
  ASSERT_EQ(KORCLIENT_OK,
            korClient_container_addByteArray(m->hdrMap_p->opaqueContainer_p, b.data(), (uint32_t)b.size(), "ctx"));
}

TEST_F(MsgTracing, AFirstWriteMakesTheNewContext)
{
  for (korClient_msg_tracing_context_type_t ctx : kBoth) {
    SCOPED_TRACE(ctx);
    OwnedMsg msg;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceIdByte(msg.h(), ctx, kTraceId, sizeof(kTraceId)));
    // The fixed part is 32 bytes: byte 0 is the version byte, 1 to 16 the trace id, 17 to 24 the
    // span id, 25 the injection standard, and 30 to 31 the trace state length, high byte first.
    // Writing just the trace id must already create all of it, with 0x10 in byte 0 and 1 in byte
    // 25.
    EXPECT_EQ(hexOf(hexBytes("10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 00 00 00 00 00 00 00 00 01 "
                             "00 00 00 00 00 00")),
              hexOf(contextOf(msg.h(), ctx)));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setSpanIdByte(msg.h(), ctx, kSpanId, 3)); /* zeros up to 8 */
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setSampled(msg.h(), ctx, 1));
    ASSERT_EQ(KORCLIENT_OK,
              korClient_msg_tracing_setInjectionStandardByte(msg.h(), ctx, KORCLIENT_INJECTION_STANDARD_KWP));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceState(msg.h(), ctx, "k=v"));
    // Four later writes changed only their own fields: sampling turned 0x10 into 0x14, the
    // standard turned byte 25 from 1 to 0, and "k=v" set the length to 3 and added three bytes
    // without a terminator, 35 bytes in all.
    EXPECT_EQ(hexOf(hexBytes("14 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f a0 a1 a2 00 00 00 00 00 00 "
                             "00 00 00 00 00 03 6b 3d 76")),
              hexOf(contextOf(msg.h(), ctx)));
    /* and read back */
    uint8_t id[20];
    // The filler makes a write past the 16 bytes of the trace id visible, since the call is told
    // that it has room for 20.
    memset(id, 0xEE, sizeof(id));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getTraceIdByte(msg.h(), ctx, id, sizeof(id)));
    EXPECT_EQ(0, memcmp(id, kTraceId, 16));
    EXPECT_EQ(0xEE, id[16]); /* at most 16 bytes copied */
    // A destination smaller than the field gets the leading bytes and the call still succeeds.
    uint8_t four[4];
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getTraceIdByte(msg.h(), ctx, four, sizeof(four)));
    EXPECT_EQ(0, memcmp(four, kTraceId, 4));
    korClient_bool_t sampled = 0;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_isSampled(msg.h(), ctx, &sampled));
    EXPECT_EQ(1, sampled);
    // Starts at the other standard, so the match below can only come from a value the getter
    // wrote.
    korClient_msg_tracing_injection_standard_type_t std_ = KORCLIENT_INJECTION_STANDARD_W3C;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getInjectionStandardByte(msg.h(), ctx, &std_));
    EXPECT_EQ(KORCLIENT_INJECTION_STANDARD_KWP, std_);
    const char *state = nullptr;
    size_t len = 0;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getTraceStatePtr(msg.h(), ctx, &state, &len));
    // The stored trace state has no NUL at its end, so the text must be built from pointer and
    // length.
    EXPECT_EQ("k=v", std::string(state, len));
  }
}

TEST_F(MsgTracing, TraceStateLimitsAndLength)
{
  const std::string max(512, 'm');
  for (korClient_msg_tracing_context_type_t ctx : kBoth) {
    SCOPED_TRACE(ctx);
    OwnedMsg msg;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceStatePtr(msg.h(), ctx, max.data(), max.size()));
    Bytes b = contextOf(msg.h(), ctx);
    // 32 fixed bytes plus the 512 of the longest trace state give 544, the largest context a write
    // leaves.
    ASSERT_EQ(544u, b.size());
    // The length 512 is 0x0200, stored high byte first: 0x02 in byte 30 and 0x00 in byte 31.
    EXPECT_EQ(0x02, b[30]);
    EXPECT_EQ(0x00, b[31]);
    // One byte over the limit. Reading 513 bytes from max would still stay within the string, as
    // its terminating NUL follows the 512 characters.
    EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_tracing_setTraceStatePtr(msg.h(), ctx, max.data(), 513));
    EXPECT_EQ("Trace State can not be longer than 512 bytes: 513", lastErrorText());
    EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
    EXPECT_EQ(b, contextOf(msg.h(), ctx)); /* unchanged */

    /* the trace id written after a trace state keeps it */
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceIdByte(msg.h(), ctx, kTraceId, 16));
    EXPECT_EQ(544u, contextOf(msg.h(), ctx).size());

    /* NULL cuts the context to its fixed part with length 0; a later field keeps it there */
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceState(msg.h(), ctx, nullptr));
    b = contextOf(msg.h(), ctx);
    ASSERT_EQ(32u, b.size());
    // The OR is zero only if both length bytes are zero.
    EXPECT_EQ(0, b[30] | b[31]);
    EXPECT_EQ(0, memcmp(b.data() + 1, kTraceId, 16));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setSpanIdByte(msg.h(), ctx, kSpanId, 8));
    EXPECT_EQ(32u, contextOf(msg.h(), ctx).size());
    const char *state = nullptr;
    // The odd start value proves that the getter stores the 0. A context that has its length field
    // answers OK with an empty trace state, not NOT_FOUND.
    size_t len = 99;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getTraceStatePtr(msg.h(), ctx, &state, &len));
    EXPECT_EQ(0u, len);

    /* sampled off replaces the whole version byte */
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setSampled(msg.h(), ctx, 1));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setSampled(msg.h(), ctx, 0));
    EXPECT_EQ(0x10, contextOf(msg.h(), ctx)[0]);
  }
}

TEST_F(MsgTracing, ShortAndLongContextsAreRead)
{
  /* a creation context of 20 bytes: full trace id, 3 bytes of span id */
  Bytes twenty(20);
  // Each byte is 0x40 plus its offset, so the values read tell where they came from: the trace id
  // is 0x41 to 0x50, and the span id starts at offset 17 with 0x51.
  for (size_t i = 0; i < twenty.size(); i++) twenty[i] = (uint8_t)(0x40 + i);
  OwnedMsg msg;
  putCreationContext(msg.h(), twenty);
  uint8_t id[16], span[8];
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getTraceIdByte(msg.h(), CREATION_CONTEXT, id, 16));
  EXPECT_EQ(0, memcmp(id, twenty.data() + 1, 16));
  memset(span, 0xEE, sizeof(span));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getSpanIdByte(msg.h(), CREATION_CONTEXT, span, 8));
  // Offsets 17 to 19 hold the last three bytes of the context; the getter fills the other five
  // with zeros instead of leaving the 0xEE.
  EXPECT_EQ(hexOf(hexBytes("51 52 53 00 00 00 00 00")), hexOf(Bytes(span, span + 8)));
  korClient_msg_tracing_injection_standard_type_t s = KORCLIENT_INJECTION_STANDARD_W3C;
  // A field that starts beyond the end is missing altogether: the standard sits at byte 25 and the
  // trace state length at 30, but the context ends at 19. Only a field that is partly there is
  // padded.
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_tracing_getInjectionStandardByte(msg.h(), CREATION_CONTEXT, &s));
  const char *state = nullptr;
  size_t len = 0;
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_tracing_getTraceStatePtr(msg.h(), CREATION_CONTEXT, &state, &len));

  /* a stored trace-state length beyond the context is cut to what is there */
  OwnedMsg lying;
  // The length bytes 01 00 claim 256 bytes of trace state, while only 61 62 follow the fixed part.
  // The getter must return 2 bytes and not read past the entry.
  putCreationContext(lying.h(), hexBytes("10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                         "01 00 00 00 00 01 00 61 62"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getTraceStatePtr(lying.h(), CREATION_CONTEXT, &state, &len));
  EXPECT_EQ("ab", std::string(state, len));

  /* a write to a context longer than 544 bytes keeps its first 544 */
  OwnedMsg big;
  Bytes huge(600, 0x33);
  putCreationContext(big.h(), huge);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setSampled(big.h(), CREATION_CONTEXT, 0));
  Bytes b = contextOf(big.h(), CREATION_CONTEXT);
  ASSERT_EQ(544u, b.size());
  // Byte 0 was 0x33, which does not have the 0x04 sampled bit. Clearing that bit alone would have
  // left 0x33, so 0x10 shows that the whole byte was rewritten.
  EXPECT_EQ(0x10, b[0]);
  EXPECT_EQ(0x33, b[543]);
  /* the entry was replaced, not added */
  korClient_opaqueContainer_pt hdr = _korClient_msg_resolve(big.h())->hdrMap_p->opaqueContainer_p;
  // Reading fields moves the container's cursor, so the count has to begin from a rewound one.
  korClient_container_rewind(hdr);
  int entries = 0;
  korClient_field_t f;
  const char *name = nullptr;
  while (korClient_container_getNextField(hdr, &f, sizeof(f), &name) == KORCLIENT_OK) entries++;
  EXPECT_EQ(1, entries);
}

TEST_F(MsgTracing, AMessageWithoutContextAnswersNotFound)
{
  OwnedMsg msg;
  // Clears any earlier error so that the subcode check at the end covers the calls in this test: a
  // missing context or baggage is an ordinary answer and must not leave error information.
  korClient_resetLastErrorInfo();
  uint8_t buf[16];
  // Starts at 1 because isSampled must store 0 even when it answers NOT_FOUND.
  korClient_bool_t b = 1;
  korClient_msg_tracing_injection_standard_type_t s;
  const char *state = nullptr;
  size_t len = 0;
  for (korClient_msg_tracing_context_type_t ctx : kBoth) {
    SCOPED_TRACE(ctx);
    EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_tracing_getTraceIdByte(msg.h(), ctx, buf, 16));
    EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_tracing_getSpanIdByte(msg.h(), ctx, buf, 8));
    EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_tracing_isSampled(msg.h(), ctx, &b));
    EXPECT_EQ(0, b);
    EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_tracing_getInjectionStandardByte(msg.h(), ctx, &s));
    EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_tracing_getTraceStatePtr(msg.h(), ctx, &state, &len));
    // Deleting is idempotent: with nothing to remove it still returns OK.
    EXPECT_EQ(KORCLIENT_OK, korClient_msg_tracing_deleteContext(msg.h(), ctx));
  }
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_tracing_getBaggagePtr(msg.h(), &state, &len));
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_tracing_deleteBaggage(msg.h()));
  EXPECT_EQ(KORCLIENT_SUBCODE_OK, lastSubCode());
}

TEST_F(MsgTracing, ContextsAreDeletedAndSharedOnesCopied)
{
  OwnedMsg msg;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceIdByte(msg.h(), TRANSPORT_CONTEXT, kTraceId, 16));
  OwnedMsg dup;
  ASSERT_EQ(KORCLIENT_OK, dupInto(dup, msg.h()));
  // The duplicate must get its own copy of the context before the write; otherwise the version
  // byte of the original would change to 0x14 too.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setSampled(dup.h(), TRANSPORT_CONTEXT, 1));
  EXPECT_EQ(0x10, contextOf(msg.h(), TRANSPORT_CONTEXT)[0]);
  EXPECT_EQ(0x14, contextOf(dup.h(), TRANSPORT_CONTEXT)[0]);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_deleteContext(dup.h(), TRANSPORT_CONTEXT));
  EXPECT_TRUE(contextOf(dup.h(), TRANSPORT_CONTEXT).empty());
  // Deleting from the duplicate drops only its own context, and the original keeps all 32 bytes.
  EXPECT_EQ(32u, contextOf(msg.h(), TRANSPORT_CONTEXT).size());

  /* a received creation context goes even when the header map was not read yet */
  Bytes ctx(32, 0);
  ctx[0] = 0x10;
  const Bytes hdr = cat({hexBytes("1C 04 68 00 2B 00 00 00 2D 1C 06 63 74 78 00 18 22"), ctx});
  Bytes block = cat({hexBytes("01 00 00 00 00 2F 00 00 00 00 18 04 80 00 2B 00 00 00 00"), hdr});
  OwnedMsg rx;
  receiveBlock(rx.h(), block);
  // No tracing or header-map call comes before this one on the received message, so the delete
  // itself has to deal with a header map that is still unread.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_deleteContext(rx.h(), CREATION_CONTEXT));
  uint8_t id[16];
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_tracing_getTraceIdByte(rx.h(), CREATION_CONTEXT, id, 16));
}

TEST_F(MsgTracing, BaggageIsCopiedNulTerminated)
{
  OwnedMsg msg;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setBaggage(msg.h(), "abcdef"));
  // The internal flag follows the presence of baggage: set here by the setter and cleared again by
  // the delete at the end of the test.
  EXPECT_NE(0u, msg.rec()->internalFlags & _KORCLIENT_MSG_IFLAG_BAGGAGE);
  // The size counts the terminating NUL, so size 4 holds "abc", 7 is the first that fits all of
  // "abcdef", and 1 leaves room for the NUL alone. Truncation is not an error.
  struct Case {
    size_t size;
    const char *text;
  } cases[] = {{4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {64, "abcdef"}, {1, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    char buf[64];
    // With X in every byte, a missing terminator would show as extra characters in the text.
    memset(buf, 'X', sizeof(buf));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getBaggage(msg.h(), buf, c.size));
    EXPECT_STREQ(c.text, buf);
  }
  // Size 0 has no room even for the NUL, so the call fails and must not touch the destination.
  char untouched = 'X';
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_tracing_getBaggage(msg.h(), &untouched, 0));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
  EXPECT_EQ('X', untouched);

  /* NULL stores an empty text */
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setBaggage(msg.h(), nullptr));
  const char *text = nullptr;
  size_t size = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getBaggagePtr(msg.h(), &text, &size));
  EXPECT_STREQ("", text);
  // The baggage size includes the NUL, so an empty text has size 1 and differs from deleted
  // baggage, which is NOT_FOUND. The trace state length has no such extra byte.
  EXPECT_EQ(1u, size);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_deleteBaggage(msg.h()));
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_tracing_getBaggagePtr(msg.h(), &text, &size));
  EXPECT_EQ(0u, msg.rec()->internalFlags & _KORCLIENT_MSG_IFLAG_BAGGAGE);
}

TEST_F(MsgTracing, ArgumentsAreChecked)
{
  OwnedMsg msg;
  const korClient_opaqueMsg_pt stale = staleMsgHandle();
  char p[32];
  // The library puts the handle into its error text in the %p form, so the expected texts are
  // built from the same form.
  snprintf(p, sizeof(p), "%p", stale);
  const char *s = nullptr;
  size_t n = 0;
  uint8_t id[16];
  // The calls are wrapped in functions so that each runs inside the loop, after the error
  // information was reset. The message has no context, yet a NULL destination gives FAIL and not
  // NOT_FOUND, which shows that arguments are checked before the lookup.
  struct Case {
    std::function<korClient_returnCode_t()> call;
    korClient_returnCode_t rc;
    std::string text;
  } cases[] = {
    {[&] { return korClient_msg_tracing_getTraceIdByte(msg.h(), TRANSPORT_CONTEXT, nullptr, 16); }, KORCLIENT_FAIL,
     "Destination pointer  NULL in trace field extraction."},
    {[&] { return korClient_msg_tracing_isSampled(msg.h(), CREATION_CONTEXT, nullptr); }, KORCLIENT_FAIL,
     "Destination pointer  NULL in trace field extraction."},
    {[&] { return korClient_msg_tracing_getTraceStatePtr(msg.h(), CREATION_CONTEXT, &s, nullptr); }, KORCLIENT_FAIL,
     "Destination pointer  NULL in trace field extraction."},
    {[&] { return korClient_msg_tracing_getBaggage(msg.h(), nullptr, 4); }, KORCLIENT_FAIL,
     "Destination pointer  NULL in trace field extraction."},
    {[&] { return korClient_msg_tracing_getSpanIdByte(stale, TRANSPORT_CONTEXT, id, 8); }, KORCLIENT_FAIL,
     std::string("Bad msg_p pointer '") + p + "' in trace field extraction."},
    {[&] { return korClient_msg_tracing_setTraceIdByte(stale, TRANSPORT_CONTEXT, id, 16); }, KORCLIENT_FAIL,
     std::string("Bad msg_p pointer '") + p + "' in _korClient_tracing_setField"},
    {[&] { return korClient_msg_tracing_setSpanIdByte(msg.h(), CREATION_CONTEXT, nullptr, 8); }, KORCLIENT_FAIL,
     "Null value pointer in _korClient_tracing_setField"},
    {[&] { return korClient_msg_tracing_deleteContext(stale, CREATION_CONTEXT); }, KORCLIENT_FAIL,
     std::string("Bad msg_p pointer '") + p + "' in korClient_msg_tracing_deleteContext"},
    {[&] { return korClient_msg_tracing_getBaggagePtr(stale, &s, &n); }, KORCLIENT_NOT_FOUND,
     std::string("Bad msg_p pointer '") + p + "' in _korClient_msgHeaderMap_getString"},
    {[&] { return korClient_msg_tracing_getBaggagePtr(msg.h(), nullptr, &n); }, KORCLIENT_NOT_FOUND,
     "Null string pointer in _korClient_msgHeaderMap_getString"},
    {[&] { return korClient_msg_tracing_setBaggage(stale, "x"); }, KORCLIENT_FAIL,
     std::string("Bad msg_p pointer '") + p + "' in _korClient_msgHeaderMap_setString"},
    {[&] { return korClient_msg_tracing_deleteBaggage(stale); }, KORCLIENT_FAIL,
     std::string("Bad msg_p pointer '") + p + "' in korClient_msgHeaderMap_deleteString"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    korClient_resetLastErrorInfo();
    EXPECT_EQ(c.rc, c.call());
    // Bad handles count as null pointers here as well. getBaggagePtr answers NOT_FOUND both for
    // bad arguments and for missing baggage, so only the subcode tells the two apart.
    EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, lastSubCode());
    EXPECT_EQ(c.text, lastErrorText());
  }
  /* size 0 with a NULL value clears the trace id */
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceIdByte(msg.h(), TRANSPORT_CONTEXT, kTraceId, 16));
  // NULL is refused only together with a non-zero size, as in the span id case of the table. The
  // id written just before makes sure that the zeros come from this call, and the context itself
  // stays, so the read returns OK.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceIdByte(msg.h(), TRANSPORT_CONTEXT, nullptr, 0));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getTraceIdByte(msg.h(), TRANSPORT_CONTEXT, id, 16));
  EXPECT_EQ(Bytes(16, 0), Bytes(id, id + 16));
}

} /* namespace */
