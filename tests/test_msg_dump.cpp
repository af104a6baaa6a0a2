/*
 * The message dump: the exact text for a table of messages (in the UTC time zone), texts from
 * a remote peer written escaped, cutting at every buffer size (the address sanitizer sees
 * every byte beyond the buffer), standard output, and the last error the dump leaves.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "_korClientContainer.h"
#include "_korClientMsgDump.h"
#include "meta_test_util.h"

namespace {

// Compares the message dump with exact expected text and checks the state it leaves behind.
// Builder functions fill a message through the public setters, dumpOf() returns its dump as a
// string, and expectations are put together from pad() and kCosDm. stdoutDumpOf() captures the
// variant without a buffer by running it in a child process. deeplyNestedBlock() assembles
// received bytes by hand, for nesting far deeper than the builders make.
class MsgDump : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The dump prints a timestamp as calendar time as well, so the expected text holds in one zone
    // only. tzset() applies the changed variable at once.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(KORCLIENT_OK, lib_.rc());
  }
  LibraryScope lib_;
};

/* A label as the dump pads it. */
std::string pad(const std::string &label)
{
  // Values start at column 40: "Priority:" has 9 characters and gets 31 blanks. The size test
  // keeps the unsigned subtraction from wrapping for a longer label, which gets no blank at all.
  return label + std::string(label.size() < 40 ? 40 - label.size() : 0, ' ');
}

// The two lines that even an untouched message shows, so most expectations contain them. The class
// is printed one higher than the value set: headerAndFlags() sets 1 and expects COS_2.
const std::string kCosDm = pad("Class Of Service:") + "COS_1\n" + pad("DeliveryMode: ") + "DIRECT\n";

std::string dumpOf(korClient_opaqueMsg_pt h, korClient_uint32_t flags, size_t size = 16384)
{
  // The string ends at the first zero byte, so this relies on the dump terminating its text. A
  // text longer than size - 1 comes back cut, which the tests with deep nesting make use of.
  std::unique_ptr<char[]> buf(new char[size]);
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_dumpExt(h, buf.get(), size, flags));
  return std::string(buf.get());
}

// Rising values make a wrong byte order visible in the hex text, and the two ids use different
// ranges so that one cannot pass for the other.
const uint8_t kTraceId[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t kSpanId[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};

// Gives the 15 bytes that the brief dump reports: 5 for the map's tag and length, 4 for the key
// "a" and 6 for the 32-bit integer. Like the other builders it returns void, which the fatal
// ASSERT macros require; a failure leaves only the builder, not the calling test.
void mapAttachmentA7(korClient_opaqueMsg_pt h)
{
  korClient_opaqueContainer_pt map = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createBinaryAttachmentMap(h, &map, 64));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(map, 7, "a"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
}

// The calls need not follow the order of the text: the reply-to is set second but printed after
// the reply flag. The flags appear as a padded label without a value.
void headerAndFlags(korClient_opaqueMsg_pt h)
{
  korClient_destination_t topic = {KORCLIENT_TOPIC_DESTINATION, "a/b"};
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDestination(h, &topic, sizeof(topic)));
  korClient_destination_t q = {KORCLIENT_QUEUE_DESTINATION, "rq"};
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setReplyTo(h, &q, sizeof(q)));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setClassOfService(h, 1));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDeliveryMode(h, KORCLIENT_DELIVERY_MODE_PERSISTENT));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTimeToLive(h, 5000));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDMQEligible(h, 1));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setElidingEligible(h, 1));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setAsReplyMsg(h, 1));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDeliverToOne(h, 1));
}

void traceAndBaggage(korClient_opaqueMsg_pt h)
{
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceIdByte(h, CREATION_CONTEXT, kTraceId, 16));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setSpanIdByte(h, CREATION_CONTEXT, kSpanId, 8));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setSampled(h, CREATION_CONTEXT, 1));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceState(h, CREATION_CONTEXT, "k=v"));
  // This context gets a trace id and nothing else, so its line shows the defaults: a span id of
  // zeros, sampled=false and an empty trace state.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceIdByte(h, TRANSPORT_CONTEXT, kTraceId, 16));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setBaggage(h, "k1=v1"));
}

/* Texts a remote publisher chose: a terminal escape, a character outside ASCII, a string
 * element without text, and a field behind them that must still be shown. */
void hostileTexts(korClient_opaqueMsg_pt h)
{
  // The line feed must come out as \x0a, or the text could start a line of its own and pass for
  // another item of the dump.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(h, "x\ny"));
  korClient_opaqueContainer_pt map = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createBinaryAttachmentMap(h, &map, 64));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addString(map, "a\x1b[31mb", "s"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addWchar(map, 0xE9, "w"));
  // A string element whose length of 2 counts just its own tag and length bytes, leaving no room
  // even for a terminator. The dump shows (null) and has to go on to the field "z" behind it.
  const uint8_t noText[] = {0x1C, 0x02};
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUnknownField(map, noText, sizeof(noText), "n"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(map, 1, "z"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
}

TEST_F(MsgDump, TextOfEachMessage)
{
  const std::string traceLines =
    pad("Tracing CreationContext:") +
    " {traceId=000102030405060708090a0b0c0d0e0f, spanId=a0a1a2a3a4a5a6a7, sampled=true, traceState=k=v}\n" +
    pad("Trace Context KWP Parameter:") +
    " {traceId=000102030405060708090a0b0c0d0e0f, spanId=0000000000000000, sampled=false, traceState=}\n";
  struct Case {
    const char *what;
    std::function<void(korClient_opaqueMsg_pt)> build;
    // The full text is compared for each case. An empty brief does not mean that nothing is
    // printed; it skips the brief comparison.
    std::string full;
    std::string brief;
  } cases[] = {
    {"new message", [](korClient_opaqueMsg_pt) {}, kCosDm, kCosDm},
    {"priority 5", [](korClient_opaqueMsg_pt h) { ASSERT_EQ(KORCLIENT_OK, korClient_msg_setPriority(h, 5)); },
     pad("Priority:") + "5\n" + kCosDm, pad("Priority:") + "5\n" + kCosDm},
    {"20 bytes of user data",
     [](korClient_opaqueMsg_pt h) {
       // Sixteen bytes fill a line in two groups of eight. The second line holds only four, so 13
       // columns of hex are followed by 43 blanks to bring its text to column 56, below that of
       // the first line.
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(h, "ABCDEFGHIJKLMNOPQRST", 20));
     },
     kCosDm + pad("User Data:") + "len=20\n" +
       "  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50      ABCDEFGH   IJKLMNOP\n" + "  51 52 53 54" +
       std::string(43, ' ') + "QRST\n",
     ""},
    {"map attachment", mapAttachmentA7, kCosDm + pad("Binary Attachment Map:") + "\n  Key 'a' (INT32) 7\n",
     kCosDm + pad("Binary Attachment Map:") + "len=15\n"},
    {"eleven consumer ids",
     [](korClient_opaqueMsg_pt h) {
       uint8_t ids[44] = {0};
       // Each id takes four bytes with the lowest last, so only every fourth byte is set: the
       // first id reads 00000001 and the eleventh 0000000b. The dump puts eight on a line.
       for (int i = 0; i < 11; i++) ids[4 * i + 3] = (uint8_t)(i + 1);
       ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(_korClient_msg_resolve(h), KORCLIENT_BUFINFO_CONSUMER_ID_PART,
                                                         ids, sizeof(ids), 0));
     },
     kCosDm + "Consumer ID Count: 11\n    00000001,  00000002,  00000003,  00000004,  00000005,  00000006,  00000007,"
              "  00000008,\n    00000009,  0000000a,  0000000b\n",
     ""},
    {"header strings and a timestamp",
     [](korClient_opaqueMsg_pt h) {
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(h, "me"));
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_setApplicationMessageId(h, "id1"));
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_setCorrelationId(h, "c"));
       // The value is in milliseconds. The calendar part uses the whole seconds, 1700000000, and
       // the remaining 123 show only in the raw number.
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderTimestamp(h, 1700000000123LL));
     },
     pad("SenderId:") + "me\n" + pad("ApplicationMessageId:") + "id1\n" + pad("CorrelationId:") + "c\n" +
       pad("SenderTimestamp:") + "1700000000123 (Tue Nov 14 2023 22:13:20)\n" + kCosDm,
     ""},
    {"destination, reply-to and flags", headerAndFlags,
     pad("Destination:") + "Topic 'a/b'\n" + pad("Class Of Service:") + "COS_2\n" + pad("DeliveryMode: ") +
       "PERSISTENT\n" + pad("TimeToLive:") + "5000\n" + pad("DMQ Eligible") + "\n" + pad("Eliding Eligible") + "\n" +
       pad("Reply Message") + "\n" + pad("Reply To:") + "Queue 'rq'\n" + pad("Deliver To One") + "\n",
     ""},
    {"trace contexts and baggage", traceAndBaggage, kCosDm + traceLines + pad("Trace Baggage:") + "len=5\n  k1=v1\n",
     kCosDm + traceLines + pad("Trace: Baggage:") + "len=5\n"},
    {"texts from a peer", hostileTexts,
     pad("SenderId:") + "x\\x0ay\n" + kCosDm + pad("Binary Attachment Map:") +
       "\n  Key 's' (STRING) a\\x1b[31mb\n  Key 'w' (WCHAR) U+00E9\n  Key 'n' (STRING) (null)\n  Key 'z' (INT8) 1\n",
     ""},
    {"every integer width at its extremes",
     [](korClient_opaqueMsg_pt h) {
       korClient_opaqueContainer_pt s = nullptr;
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_createBinaryAttachmentStream(h, &s, 256));
       // A value printed through a type of the wrong width or sign shows up here, for example
       // UINT64_MAX as -1. Stream fields have no name, so null is passed and the lines carry no
       // Key part.
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint8(s, UINT8_MAX, nullptr));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(s, INT8_MIN, nullptr));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint16(s, UINT16_MAX, nullptr));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt16(s, INT16_MIN, nullptr));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint32(s, UINT32_MAX, nullptr));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(s, INT32_MIN, nullptr));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint64(s, UINT64_MAX, nullptr));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt64(s, INT64_MIN, nullptr));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&s));
     },
     kCosDm + pad("Binary Attachment Stream:") +
       "\n  (UINT8) 255\n  (INT8) -128\n  (UINT16) 65535\n  (INT16) -32768\n  (UINT32) 4294967295\n"
       "  (INT32) -2147483648\n  (UINT64) 18446744073709551615\n  (INT64) -9223372036854775808\n",
     ""},
    {"nested stream",
     [](korClient_opaqueMsg_pt h) {
       korClient_opaqueContainer_pt s = nullptr, sub = nullptr;
       ASSERT_EQ(KORCLIENT_OK, korClient_msg_createBinaryAttachmentStream(h, &s, 64));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(s, 1, nullptr));
       // The map inside the stream checks that its field is indented two columns more and that the
       // next field of the stream returns to the outer indent.
       ASSERT_EQ(KORCLIENT_OK, korClient_container_openSubMap(s, &sub, nullptr));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(sub, 1, "k"));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&sub));
       const uint8_t three[] = {1, 2, 3};
       ASSERT_EQ(KORCLIENT_OK, korClient_container_addByteArray(s, three, 3, nullptr));
       ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&s));
     },
     kCosDm + pad("Binary Attachment Stream:") + "\n  (INT8) 1\n  (MAP)\n    Key 'k' (BOOL) TRUE\n" +
       "  (BYTE ARRAY) len=3\n    01 02 03" + std::string(46, ' ') + "...\n",
     ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new message for each case keeps settings from leaking into the next. The brief dump runs
    // on the message already dumped in full, so the first dump must leave it readable.
    OwnedMsg msg;
    c.build(msg.h());
    EXPECT_EQ(c.full, dumpOf(msg.h(), KORCLIENT_MSGDUMP_FULL));
    if (!c.brief.empty()) {
      EXPECT_EQ(c.brief, dumpOf(msg.h(), KORCLIENT_MSGDUMP_BRIEF));
    }
  }
}

/* A message with something in every kind of item. */
void richMessage(korClient_opaqueMsg_pt h)
{
  headerAndFlags(h);
  traceAndBaggage(h);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(h, "sender"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderTimestamp(h, 1700000000123LL));
  // The literal is split after \x01 because a hex escape takes in all hex digits that follow, and
  // the first letters of "data" are such digits.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(h,
                                                    "user\x01"
                                                    "data with more than sixteen bytes",
                                                    37));
  // The length of 62 counts the 61 characters and the terminating zero.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setXml(h, "<x>some xml that is longer than one line of sixty columns</x>", 62));
  korClient_opaqueContainer_pt props = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createUserPropertyMap(h, &props, 64));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addDouble(props, 1.5, "d"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addString(props, "text", "t"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&props));
  mapAttachmentA7(h);
}

TEST_F(MsgDump, EveryBufferSizeGivesATerminatedPrefix)
{
  OwnedMsg msg;
  richMessage(msg.h());
  // The reference text must not be cut itself, hence the large buffer. The check below makes sure
  // it is long enough for the loop to cut inside many different items.
  const std::string full = dumpOf(msg.h(), KORCLIENT_MSGDUMP_FULL, 1 << 16);
  ASSERT_GT(full.size(), 600u);
  // Starts at 1, where only the terminator fits, and ends at the exact fit. Size 0 is left out
  // because a buffer of size 0 is an argument error.
  for (size_t size = 1; size <= full.size() + 1; size++) {
    SCOPED_TRACE(size);
    /* exactly size bytes on the heap: a byte written beyond them is reported */
    std::unique_ptr<char[]> buf(new char[size]);
    // With no zero byte in the buffer beforehand, strnlen() finds only a terminator the dump
    // wrote. Without one, len equals size and the test stops before the buffer is read as a
    // string.
    memset(buf.get(), 'Z', size);
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_dumpExt(msg.h(), buf.get(), size, KORCLIENT_MSGDUMP_FULL));
    const size_t len = strnlen(buf.get(), size);
    ASSERT_LT(len, size); /* terminated inside the buffer */
    ASSERT_EQ(0, full.compare(0, len, buf.get()));
    /* cut where the space ends (the formatter's bound may cost one character) */
    EXPECT_GE(len + 1, std::min(full.size(), size - 1));
  }
}

/* What the full dump of a message writes to standard output, from a child process; reading
 * stops once more than limit bytes came (the child is stopped then). *ok_p: the dump returned
 * OK and the child ended. */
std::string stdoutDumpOf(korClient_opaqueMsg_pt h, size_t limit, bool *ok_p)
{
  *ok_p = false;
  int fds[2];
  if (pipe(fds) != 0) return "";
  // Text still waiting in the stdio buffer would be copied into the child by fork() and written to
  // the pipe ahead of the dump.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // After dup2() standard output is the child's only write end, so the pipe closes when the
    // child ends.
    close(fds[0]);
    close(fds[1]);
    korClient_returnCode_t rc = korClient_msg_dumpExt(h, nullptr, 0, KORCLIENT_MSGDUMP_FULL);
    // _exit() does not flush stdio, so the dump's last text would be lost without this. It is used
    // so that the child leaves without running the exit handlers it inherited from the test
    // program.
    fflush(stdout);
    _exit(rc == KORCLIENT_OK ? 0 : 1);
  }
  // While the parent held this end open, read() would never report the end of the data.
  close(fds[1]);
  std::string got;
  char chunk[1 << 16];
  ssize_t n;
  while (pid > 0 && got.size() <= limit && (n = read(fds[0], chunk, sizeof(chunk))) > 0) got.append(chunk, (size_t)n);
  close(fds[0]);
  // A child that still has text to write is stopped here, so that waitpid() cannot wait on it for
  // long. It then ends by a signal rather than an exit, so *ok_p stays false, as it does when
  // fork() fails.
  if (pid > 0 && got.size() > limit) kill(pid, SIGKILL);
  int status = 0;
  *ok_p = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return got;
}

TEST_F(MsgDump, WithoutBufferTheTextGoesToStandardOutput)
{
  OwnedMsg msg;
  richMessage(msg.h());
  const std::string expected = dumpOf(msg.h(), KORCLIENT_MSGDUMP_FULL, 1 << 16);
  bool ok = false;
  EXPECT_EQ(expected, stdoutDumpOf(msg.h(), 1 << 20, &ok));
  EXPECT_TRUE(ok);
}

TEST_F(MsgDump, ArgumentsAndTheLastError)
{
  OwnedMsg msg;
  char buf[16];
  // Buffer and size go together: both given, or null with 0 for standard output. The two mixed
  // forms fail, and the message names korClient_msg_dump although the extended function was
  // called.
  struct Case {
    char *buffer;
    size_t size;
    const char *text;
  } cases[] = {
    {nullptr, 10, "Non-zero buffer size with NULL buffer in korClient_msg_dump"},
    {buf, 0, "Zero buffer size with non-NULL buffer in korClient_msg_dump"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_dumpExt(msg.h(), c.buffer, c.size, KORCLIENT_MSGDUMP_FULL));
    EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_CONFLICT, lastSubCode());
    EXPECT_EQ(c.text, lastErrorText());
  }
  const korClient_opaqueMsg_pt stale = staleMsgHandle();
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_dump(stale, buf, sizeof(buf)));
  char p[32];
  // The handle's value is not known in advance, so the expected text is built at run time with the
  // same %p format.
  snprintf(p, sizeof(p), "%p", stale);
  EXPECT_EQ(std::string("Bad msg_p pointer '") + p + "' in korClient_msg_dump", lastErrorText());

  /* the getters' not-found failures (here: no structured data in a raw attachment) are not
   * left behind, nor an error from before */
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(msg.h(), "raw", 3));
  korClient_int32_t count = 0;
  // This getter is expected to fail and leave an error behind, which the dump below has to clear.
  // That dump also returns OK although its text is cut to 15 characters.
  korClient_msg_getDeliveryCount(msg.h(), &count);
  EXPECT_NE(KORCLIENT_SUBCODE_OK, lastSubCode());
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_dump(msg.h(), buf, sizeof(buf)));
  EXPECT_EQ(KORCLIENT_SUBCODE_OK, lastSubCode());

  /* a stale container in a container dump is reported */
  korClient_opaqueContainer_pt map = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createUserPropertyMap(msg.h(), &map, 16));
  // Closing takes map by address, so the value is kept in a copy for the dump call and for the
  // expected message.
  korClient_opaqueContainer_pt gone = map;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
  // The space left without the terminator, here 15. A dump that fails on the handle must not use
  // any of it.
  size_t left = sizeof(buf) - 1;
  _korClient_container_dump(gone, buf, sizeof(buf), &left, 0);
  snprintf(p, sizeof(p), "%p", gone);
  EXPECT_EQ(std::string("Bad Container '") + p + "' in _korClient_container_dump", lastErrorText());
  EXPECT_EQ(sizeof(buf) - 1, left);
}

TEST_F(MsgDump, TheReadPositionOfAnOpenMapIsKept)
{
  OwnedMsg msg;
  korClient_opaqueContainer_pt props = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createUserPropertyMap(msg.h(), &props, 64));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(props, 1, "first"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(props, 2, "second"));
  korClient_field_t f;
  const char *name = nullptr;
  // Moves the map's read position behind "first". The dump walks the same open map, and if it left
  // the position moved or rewound, the next call would not return "second".
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getNextField(props, &f, sizeof(f), &name));
  EXPECT_STREQ("first", name);
  const std::string text = dumpOf(msg.h(), KORCLIENT_MSGDUMP_FULL);
  EXPECT_NE(std::string::npos,
            text.find(pad("User Property Map:") + "\n  Key 'first' (INT8) 1\n  Key 'second' (INT8) 2\n"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getNextField(props, &f, sizeof(f), &name));
  EXPECT_STREQ("second", name);
  EXPECT_EQ(1, _korClient_container_resolve(props)->refCount); /* the dump's own reference is gone */
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&props));
}

/* A received meta block whose user property map holds {"deep": a stream nested depth deep},
 * the innermost stream holding one boolean. */
Bytes deeplyNestedBlock(uint32_t depth)
{
  auto be32 = [](Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
  };
  // Each stream needs five bytes, a tag and a four-byte length, and the boolean at the end takes
  // three. Depth 3 gives 18 bytes.
  Bytes streams(5 * (size_t)depth + 3);
  for (uint32_t k = 0; k < depth; k++) {
    streams[5 * k] = 0x2F;
    // All streams end at the same byte, so each length runs from the stream's own tag to the end
    // of the buffer: 18, 13 and 8 for depth 3.
    be32(streams, 5 * k + 1, (uint32_t)(streams.size() - 5 * k));
  }
  const Bytes boolean = {0x04, 0x03, 0x01};
  std::copy(boolean.begin(), boolean.end(), streams.end() - 3);
  Bytes map = cat({hexBytes("2b 00 00 00 00 1c 07 64 65 65 70 00"), streams}); /* key "deep" */
  // The length can be filled in only once the streams are appended. It includes the 12 bytes in
  // front of them, so depth 3 gives 30.
  be32(map, 1, (uint32_t)map.size());
  const Bytes p = cat({hexBytes("1c 04 70 00"), map});
  Bytes block = cat({hexBytes("01 00 00 00 00 2f 00 00 00 00 18 04 80 00 2b 00 00 00 00"), p});
  // The lengths nest as well. For depth 3 the block has 53 bytes: 48 follow the first five, and
  // the element at offset 14 spans 39. The first length has three bytes, which is ample for the
  // roughly 500000 bytes of depth 100000.
  const uint32_t after = (uint32_t)(block.size() - 5);
  block[2] = (uint8_t)(after >> 16);
  block[3] = (uint8_t)(after >> 8);
  block[4] = (uint8_t)after;
  be32(block, 6, after);
  be32(block, 15, (uint32_t)(5 + p.size()));
  return block;
}

TEST_F(MsgDump, AReceivedStreamNestedDeepIsDumpedCopiedAndClosed)
{
  // Code that called itself once per level could run out of stack at the larger depth, so dumping,
  // copying and closing are all tried there.
  for (uint32_t depth : {1200u, 100000u}) {
    SCOPED_TRACE(depth);
    // Taken before the message exists, so the later counts are relative to whatever was open
    // already.
    const uint64_t containers = poolStat(KORCLIENT_MSG_STATS_ALLOC_CONTAINERS);
    OwnedMsg msg;
    receiveBlock(msg.h(), deeplyNestedBlock(depth));

    // Dumped: every level on its own line (the text is cut where the buffer ends).
    const std::string full = dumpOf(msg.h(), KORCLIENT_MSGDUMP_FULL, 65536);
    EXPECT_EQ(
      0u, full.find(kCosDm + pad("User Property Map:") + "\n  Key 'deep' (STREAM)\n    (STREAM)\n      (STREAM)\n"));
    // The text fills the buffer up to its terminator, so the innermost field is cut off. The
    // message of depth 3 below shows that the boolean is reached.
    EXPECT_EQ(65535u, full.size());
    OwnedMsg small;
    receiveBlock(small.h(), deeplyNestedBlock(3));
    EXPECT_EQ(kCosDm + pad("User Property Map:") +
                "\n  Key 'deep' (STREAM)\n    (STREAM)\n      (STREAM)\n        (BOOL) TRUE\n",
              dumpOf(small.h(), KORCLIENT_MSGDUMP_FULL));

    // Every level opened for reading and left open, the innermost given one more field.
    korClient_opaqueContainer_pt props = nullptr, s = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserPropertyMap(msg.h(), &props));
    ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubStream(props, &s, "deep"));
    // The handle of each level is overwritten by the next, so only the innermost stays at hand.
    // With the map that makes depth + 1 open containers, 1201 for the smaller depth.
    for (uint32_t k = 1; k < depth; k++) ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubStream(s, &s, nullptr));
    EXPECT_EQ(containers + 1 + depth, poolStat(KORCLIENT_MSG_STATS_ALLOC_CONTAINERS));

    // Copied while they are open: a duplicate, and the map copied into another message.
    OwnedMsg dup, copy;
    ASSERT_EQ(KORCLIENT_OK, dupInto(dup, msg.h()));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserPropertyMap(copy.h(), props));
    // Taken from the duplicate before the source changes. The field added next must reach the
    // source without altering these bytes.
    const Bytes before = partOf(dup.h(), KORCLIENT_BUFINFO_USER_PROPERTY_PART);
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(s, 7, nullptr));
    korClient_bool_t b = 0;
    korClient_int8_t i = 0;
    // Adding a field does not move the read position, so the original boolean is read first and
    // the new integer after it.
    ASSERT_EQ(KORCLIENT_OK, korClient_container_getBoolean(s, &b, nullptr));
    ASSERT_EQ(KORCLIENT_OK, korClient_container_getInt8(s, &i, nullptr));
    EXPECT_EQ(1, b);
    EXPECT_EQ(7, i);
    EXPECT_EQ(before, partOf(dup.h(), KORCLIENT_BUFINFO_USER_PROPERTY_PART));
    EXPECT_EQ(0u, dumpOf(copy.h(), KORCLIENT_MSGDUMP_FULL, 65536).find(kCosDm + pad("User Property Map:")));

    // Closed: the map and every level open under it.
    ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&props));
    EXPECT_EQ(nullptr, _korClient_container_resolve(s));
    EXPECT_EQ(containers, poolStat(KORCLIENT_MSG_STATS_ALLOC_CONTAINERS));
    // The added integer takes three bytes, a tag, a length and its value, so the source's part is
    // that much longer than the duplicate's.
    EXPECT_EQ(before.size() + 3, partOf(msg.h(), KORCLIENT_BUFINFO_USER_PROPERTY_PART).size());
  }
}

/* A level nested deeper than the indentation bound is indented as one at the bound: the text is
 * unchanged down to the bound, and the dump of a peer's deep nesting grows with its depth only,
 * in a buffer and on standard output alike. */
TEST_F(MsgDump, NestingDeeperThanTheBoundKeepsTheDeepestIndent)
{
  const uint32_t kBound = _KORCLIENT_DUMP_MAX_INDENT_DEPTH;
  OwnedMsg msg;
  // Ten levels past the bound give several lines on which the indent must have stopped growing.
  receiveBlock(msg.h(), deeplyNestedBlock(kBound + 10));
  std::istringstream lines(dumpOf(msg.h(), KORCLIENT_MSGDUMP_FULL, 1 << 20));
  std::string line;
  // Skips the lines in front of the map's field. It also stops when the text runs out, and the
  // comparison below then reports the missing line.
  while (std::getline(lines, line) && line.find("Key 'deep'") == std::string::npos) {
  }
  EXPECT_EQ("  Key 'deep' (STREAM)", line);
  // The key line is the outermost stream, so one stream line fewer than the depth follows. Level 1
  // has four blanks, and from kBound on the number stays at 2 + 2 * kBound.
  for (uint32_t level = 1; level < kBound + 10; level++) {
    ASSERT_TRUE(std::getline(lines, line)) << level;
    EXPECT_EQ(std::string(2 + 2 * std::min(level, kBound), ' ') + "(STREAM)", line) << level;
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(std::string(2 + 2 * kBound, ' ') + "(BOOL) TRUE", line);

  /* 100000 levels on standard output: about 14 MB, where an indent growing with the depth
   * would write 10^10 blanks (the reader gives up well before that) */
  const uint32_t depth = 100000;
  OwnedMsg deep;
  receiveBlock(deep.h(), deeplyNestedBlock(depth));
  // Allows each level the widest indent plus its text. sizeof counts the literal's terminating
  // zero too, one spare byte per line, and the 4096 cover the lines outside the nesting.
  const size_t limit = (size_t)depth * (2 + 2 * kBound + sizeof("(STREAM)\n")) + 4096;
  bool ok = false;
  const size_t written = stdoutDumpOf(deep.h(), limit, &ok).size();
  EXPECT_LE(written, limit);
  // The lower bound catches a dump that stops early: even the narrowest stream line, four blanks
  // and nine characters, is longer than the ten bytes counted per level.
  EXPECT_GT(written, (size_t)depth * sizeof("(STREAM)\n"));
  EXPECT_TRUE(ok);
}

} /* namespace */
