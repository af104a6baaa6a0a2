/*
 * Header fields and flags of a message: part setters and getters, destinations, the string
 * attachment, ranges of the scalar fields, flags, receive information, consumer ids and
 * replication group message ids.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "_korClientSession.h"
#include "msg_test_util.h"

namespace {

// The library is brought up once per test: gtest builds a new fixture object for each TEST_F, so
// no last error, handle or message setting is carried from one test to the next through the
// fixture.
class MsgFields : public ::testing::Test {
protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to create messages
  // when the library did not start.
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  // It is constructed before SetUp runs and destroyed with the fixture, after the body's locals
  // are gone. Messages held in a body are therefore released while the library is still up.
  LibraryScope lib_;
};

// Reads a part straight from the message record, by its size and not up to a NUL, so a size that
// wrongly counts the terminator shows as a difference. A part of size 0 gives "" without touching
// buf_p, which may be null; an absent part and an empty one look the same here.
std::string partText(const OwnedMsg &m, uint32_t part)
{
  const korClient_bufInfo_t &b = m.rec()->bufInfo_a[part];
  return b.bufSize == 0 ? std::string() : std::string((const char *)b.buf_p, b.bufSize);
}

/* ---- parts ---- */

TEST_F(MsgFields, PartSettersCopyOrPointAndGettersReturnThePart)
{
  // The three signatures shared by the four part families, which let one loop run the same steps
  // on each. The pointer setter takes a non-const pointer, so the test data has to be a writable
  // array and not a string literal.
  typedef korClient_returnCode_t (*CopySetter)(korClient_opaqueMsg_pt, const void *, korClient_uint32_t);
  typedef korClient_returnCode_t (*PtrSetter)(korClient_opaqueMsg_pt, void *, korClient_uint32_t);
  typedef korClient_returnCode_t (*Getter)(korClient_opaqueMsg_pt, korClient_opaquePointer_pt, korClient_uint32_t *);
  // One row per part. The name must be spelled exactly as the copying setter, because it is also
  // searched for in the error text further down.
  struct Case {
    const char *name;
    uint32_t part;
    CopySetter copy;
    PtrSetter ptr;
    Getter get;
  } cases[] = {
    {"korClient_msg_setUserData", KORCLIENT_BUFINFO_USER_DATA_PART, korClient_msg_setUserData,
     korClient_msg_setUserDataPtr, korClient_msg_getUserDataPtr},
    {"korClient_msg_setXml", KORCLIENT_BUFINFO_XML_PART, korClient_msg_setXml, korClient_msg_setXmlPtr,
     korClient_msg_getXmlPtr},
    {"korClient_msg_setCorrelationTag", KORCLIENT_BUFINFO_CORRELATION_TAG_PART, korClient_msg_setCorrelationTag,
     korClient_msg_setCorrelationTagPtr, korClient_msg_getCorrelationTagPtr},
    {"korClient_msg_setBinaryAttachment", KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, korClient_msg_setBinaryAttachment,
     korClient_msg_setBinaryAttachmentPtr, korClient_msg_getBinaryAttachmentPtr},
  };
  // One dead handle serves every row; it is only passed to calls that must refuse it.
  korClient_opaqueMsg_pt stale = staleMsgHandle();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OwnedMsg m;
    // The array has 11 bytes with its NUL. The tests pass 10 or 4, so the terminator is never part
    // of the stored data.
    char data[] = "some bytes";
    void *p = nullptr;
    korClient_uint32_t size = 0;
    // A part that was never set is reported as not found, which is a different result from the
    // failure given for bad arguments.
    EXPECT_EQ(KORCLIENT_NOT_FOUND, c.get(m.h(), &p, &size));

    ASSERT_EQ(KORCLIENT_OK, c.copy(m.h(), data, 10));
    ASSERT_EQ(KORCLIENT_OK, c.get(m.h(), &p, &size));
    // A different address with equal bytes shows that the setter made its own copy.
    EXPECT_NE((void *)data, p);
    EXPECT_EQ("some bytes", std::string((char *)p, size));
    // The data block entry is non-null while the message itself owns the memory of the part; the
    // pointer setter below must bring it back to null.
    EXPECT_NE(nullptr, m.rec()->bufDatab_p[c.part]);
    EXPECT_NE(0u, m.rec()->internalFlags & _KORCLIENT_MSG_IFLAG_CHANGED);

    // Replaces an owned copy by the caller's memory on the same message. This is the transition
    // where the old block could leak or stay in use, and the shorter size of 4 shows that the size
    // is replaced too.
    ASSERT_EQ(KORCLIENT_OK, c.ptr(m.h(), data, 4));
    ASSERT_EQ(KORCLIENT_OK, c.get(m.h(), &p, &size));
    EXPECT_EQ((void *)data, p);
    EXPECT_EQ(4u, size);
    EXPECT_EQ(nullptr, m.rec()->bufDatab_p[c.part]); // the copy's block was released

    // Size 0 empties the part even with a valid pointer, after which the getter answers as on a
    // new message.
    ASSERT_EQ(KORCLIENT_OK, c.copy(m.h(), data, 0));
    EXPECT_EQ(KORCLIENT_NOT_FOUND, c.get(m.h(), &p, &size));
    // A null pointer with a non-zero size is refused by both setters.
    EXPECT_EQ(KORCLIENT_FAIL, c.copy(m.h(), nullptr, 3));
    EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, lastSubCode());
    EXPECT_EQ(KORCLIENT_FAIL, c.ptr(m.h(), nullptr, 3)); // never a part that points at nothing
    EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, lastSubCode());

    EXPECT_EQ(KORCLIENT_FAIL, c.copy(stale, data, 1));
    // The copying setters name themselves in the error, while the four getters all report the
    // common function korClient_msg_getBufinfoPtr, so the getter checks use one fixed text for all
    // rows.
    EXPECT_NE(std::string::npos, lastErrorText().find(std::string("' in ") + c.name));
    EXPECT_EQ(KORCLIENT_FAIL, c.get(stale, &p, &size));
    EXPECT_NE(std::string::npos, lastErrorText().find("' in korClient_msg_getBufinfoPtr"));
    // Either output pointer being null is an error with its own text, so the two are tested one at
    // a time with the other one valid.
    EXPECT_EQ(KORCLIENT_FAIL, c.get(m.h(), nullptr, &size));
    EXPECT_EQ("Null bufPtr_p pointer in korClient_msg_getBufinfoPtr", lastErrorText());
    EXPECT_EQ(KORCLIENT_FAIL, c.get(m.h(), &p, nullptr));
    EXPECT_EQ("Null size_p pointer in korClient_msg_getBufinfoPtr", lastErrorText());
  }
}

/* ---- destinations ---- */

TEST_F(MsgFields, SetDestinationStoresEachKindInItsParts)
{
  // The name limit is 250 characters: one string sits exactly on it and the other one past it.
  const std::string n250(250, 't'), n251(251, 't');
  // The prefix has 9 characters, so this name is 260 long in total and its bare queue name, after
  // the prefix, is 251, one over the limit.
  const std::string q251 = "#P2P/QUE/" + std::string(251, 'q');
  // Rows that expect a failure give only the first three members; the rest are value-initialised
  // and not read, since the loop leaves those rows early.
  struct Case {
    korClient_destinationType_t type;
    std::string name;
    korClient_returnCode_t rc;
    std::string topic, queue, prefix; // parts 1, 6, 11 afterwards
    bool temp;
    korClient_destinationType_t gotType; // from getDestination and the caller's record
    std::string gotName;
  } cases[] = {
    {KORCLIENT_TOPIC_DESTINATION, "a/b", KORCLIENT_OK, "a/b", "", "", false, KORCLIENT_TOPIC_DESTINATION, "a/b"},
    {KORCLIENT_TOPIC_DESTINATION, n250, KORCLIENT_OK, n250, "", "", false, KORCLIENT_TOPIC_DESTINATION, n250},
    {KORCLIENT_TOPIC_TEMP_DESTINATION, "#P2P/TTMP/r/x", KORCLIENT_OK, "#P2P/TTMP/r/x", "", "", true,
     KORCLIENT_TOPIC_TEMP_DESTINATION, "#P2P/TTMP/r/x"},
    {KORCLIENT_QUEUE_DESTINATION, "q1", KORCLIENT_OK, "", "q1", "", false, KORCLIENT_QUEUE_DESTINATION, "q1"},
    {KORCLIENT_QUEUE_DESTINATION, "#P2P/QUE/q", KORCLIENT_OK, "", "q", "#P2P/QUE/", false, KORCLIENT_QUEUE_DESTINATION,
     "q"},
    {KORCLIENT_QUEUE_TEMP_DESTINATION, "#P2P/QTMP/h/q", KORCLIENT_OK, "", "#P2P/QTMP/h/q", "", true,
     KORCLIENT_QUEUE_TEMP_DESTINATION, "#P2P/QTMP/h/q"},
    // a temporary-queue name is a temporary queue whatever the type given
    {KORCLIENT_TOPIC_DESTINATION, "#P2P/QTMP/h/q", KORCLIENT_OK, "", "#P2P/QTMP/h/q", "", true,
     KORCLIENT_QUEUE_TEMP_DESTINATION, "#P2P/QTMP/h/q"},
    {KORCLIENT_TOPIC_DESTINATION, n251, KORCLIENT_FAIL},
    {KORCLIENT_QUEUE_DESTINATION, "#P2P/QUE/", KORCLIENT_FAIL},
    {KORCLIENT_QUEUE_DESTINATION, q251, KORCLIENT_FAIL},
    {KORCLIENT_QUEUE_DESTINATION, "", KORCLIENT_FAIL},
    {(korClient_destinationType_t)7, "x", KORCLIENT_FAIL},
    {KORCLIENT_NULL_DESTINATION, "x", KORCLIENT_FAIL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + "/" + std::to_string(c.type));
    OwnedMsg m;
    // Every row starts from a message that already has a prefixed queue, stored as "old" and
    // "#P2P/QUE/". A topic row then proves that the setter clears the queue parts, and a refused
    // row has something that could be damaged.
    korClient_destination_t before = {KORCLIENT_QUEUE_DESTINATION, "#P2P/QUE/old"};
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDestination(m.h(), &before, sizeof(before)));
    // The record is not const: setDestination may write the type it recognised back into it. The
    // row with type topic and name "#P2P/QTMP/h/q" comes back as a temporary queue.
    korClient_destination_t d = {c.type, c.name.c_str()};
    ASSERT_EQ(c.rc, korClient_msg_setDestination(m.h(), &d, sizeof(d)));
    // On a refusal the caller's record keeps the type it was given, valid or not.
    if (c.rc == KORCLIENT_FAIL) {
      EXPECT_EQ(c.type, d.destType);
      // a refused destination leaves the message as it was
      EXPECT_EQ("", partText(m, KORCLIENT_BUFINFO_TOPIC_PART));
      EXPECT_EQ("old", partText(m, KORCLIENT_BUFINFO_QUEUENAME_PART));
      EXPECT_EQ("#P2P/QUE/", partText(m, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART));
      continue;
    }
    EXPECT_EQ(c.gotType, d.destType);
    EXPECT_EQ(c.topic, partText(m, KORCLIENT_BUFINFO_TOPIC_PART));
    EXPECT_EQ(c.queue, partText(m, KORCLIENT_BUFINFO_QUEUENAME_PART));
    EXPECT_EQ(c.prefix, partText(m, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART));
    // Compared as a bool in both directions, so a temporary flag that is wrongly set on a plain
    // destination is caught as well as a missing one.
    EXPECT_EQ(c.temp, (m.rec()->msgInfo.flags & _KORCLIENT_MSG_FLAG_TEMP_DESTINATION) != 0);
    // Starts as the null destination, so the values checked below must come from the call. For
    // "#P2P/QUE/q" the name read back is the bare "q", without the prefix that was given.
    korClient_destination_t got = {KORCLIENT_NULL_DESTINATION, nullptr};
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_getDestination(m.h(), &got, sizeof(got)));
    EXPECT_EQ(c.gotType, got.destType);
    EXPECT_STREQ(c.gotName.c_str(), got.dest);
  }
}

// Walks through the argument checks of the destination setter and getter one by one. Each bad call
// differs from a good one in a single argument, so the stored error text tells which check
// answered.
TEST_F(MsgFields, SetDestinationChecksItsArguments)
{
  OwnedMsg m;
  korClient_destination_t d = {KORCLIENT_TOPIC_DESTINATION, "t"};
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setDestination(m.h(), nullptr, sizeof(d)));
  EXPECT_EQ("Null korClient_destination_t pointer in korClient_msg_setDestination", lastErrorText());
  // The structure size acts as a version check: the setter accepts the known size and names both
  // the received and the expected one when it refuses.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setDestination(m.h(), &d, 4));
  EXPECT_EQ("Unsupported destination structure size (received 4, expected " + std::to_string(sizeof(d)) +
              ") in korClient_msg_setDestination",
            lastErrorText());
  // A null name is refused for a real destination type, but the null destination type just below
  // takes it as the way to clear the destination.
  korClient_destination_t noName = {KORCLIENT_TOPIC_DESTINATION, nullptr};
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setDestination(m.h(), &noName, sizeof(noName)));
  EXPECT_EQ("Null dest pointer in korClient_msg_setDestination", lastErrorText());
  korClient_destination_t clear = {KORCLIENT_NULL_DESTINATION, nullptr};
  // A real destination is set first, so that the not-found result further down is the effect of
  // clearing and not merely the state of a new message.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDestination(m.h(), &d, sizeof(d)));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDestination(m.h(), &clear, sizeof(clear)));
  // The last error still holds the earlier refusals. Without this reset the subcode check below
  // would read their value instead of the result of getDestination.
  korClient_resetLastErrorInfo();
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getDestination(m.h(), &d, sizeof(d)));
  EXPECT_EQ(KORCLIENT_SUBCODE_OK, lastSubCode()); // not found is no failure
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getDestination(m.h(), nullptr, sizeof(d)));
  EXPECT_EQ("Null dest_p pointer in korClient_msg_getDestination", lastErrorText());
  // A size that is too large is refused like one that is too small.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getDestination(m.h(), &d, 16 + sizeof(d)));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
}

/* A copied topic is measured and copied right up to a page the process may not read: names of
 * every length up to one past the limit, ending at the last byte of a page and starting at each
 * of the first bytes after an unreadable one. */
TEST_F(MsgFields, CopiedTopicsOfEveryLengthAndPlaceBesideUnreadablePages)
{
  // Three pages are mapped and the outer two made unreadable, leaving one usable page in the
  // middle. A read of even one byte outside that page raises a fault that ends the test process,
  // so no explicit check for overreads is needed.
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  // mmap reports failure with MAP_FAILED, which is not null, hence the comparison on the next
  // line.
  char *map_p = (char *)mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, (void *)map_p);
  ASSERT_EQ(0, mprotect(map_p, page, PROT_NONE));
  ASSERT_EQ(0, mprotect(map_p + 2 * page, page, PROT_NONE));
  char *data_p = map_p + page;
  // Sets one topic on a new message and checks the outcome that its length calls for. The asserts
  // return only from the lambda, so after a failure the loops go on with the next length; the
  // length is added to each message to tell them apart.
  auto check = [&](const char *name_p, size_t len) {
    OwnedMsg m;
    korClient_destination_t d = {KORCLIENT_TOPIC_DESTINATION, name_p};
    // Lengths 1 to 250 must be stored; only 0 and 251 reach the other branch in these loops.
    if (len >= 1 && len <= KORCLIENT_DESTINATION_MAX_NAME_LEN) {
      ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDestination(m.h(), &d, sizeof(d))) << len;
      // Equality also fixes the part size at len, without the terminator.
      ASSERT_EQ(std::string(name_p, len), partText(m, KORCLIENT_BUFINFO_TOPIC_PART)) << len;
      // The stored copy has a NUL just past its counted size, so the part can be handed out as a C
      // string.
      ASSERT_EQ('\0', ((const char *)m.rec()->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART].buf_p)[len]) << len;
    } else {
      ASSERT_EQ(KORCLIENT_FAIL, korClient_msg_setDestination(m.h(), &d, sizeof(d))) << len;
      // The message is new, so an empty topic part means the refused name left nothing behind.
      ASSERT_EQ("", partText(m, KORCLIENT_BUFINFO_TOPIC_PART)) << len;
      // The two refusals have different texts: an empty name has its own, and a name of 251
      // characters is reported with its length and the maximum.
      ASSERT_EQ(len == 0 ? std::string("Empty string dest pointer in korClient_msg_setDestination")
                         : "Destination string length of " + std::to_string(len) +
                             " exceeds maximum of 250 for destination type " +
                             std::to_string((int)KORCLIENT_TOPIC_DESTINATION) + " in korClient_msg_setDestination",
                lastErrorText());
    }
  };
  const size_t maxLen = KORCLIENT_DESTINATION_MAX_NAME_LEN + 1;
  for (size_t len = 0; len <= maxLen; len++) {
    // The NUL takes the last readable byte and the name grows backwards from it. With length 3 the
    // name starts 4 bytes before the page end, and reading one byte past the NUL would fault.
    char *end_p = data_p + page - 1; /* the NUL */
    char *name_p = end_p - len;
    // The letters shift with the length and the position, so a copy that is displaced or cut
    // differs from the source. Length 3 gives "def".
    for (size_t i = 0; i < len; i++) name_p[i] = (char)('a' + (len + i) % 26);
    *end_p = '\0';
    check(name_p, len);
  }
  // Sixteen start offsets give every alignment within 16 bytes. At offset 0 the byte just before
  // the name is unreadable, which catches reads that begin too early. Together with the 252
  // lengths this makes 4032 messages.
  for (size_t start = 0; start < 16; start++) {
    for (size_t len = 0; len <= maxLen; len++) {
      char *name_p = data_p + start;
      for (size_t i = 0; i < len; i++) name_p[i] = (char)('A' + (start + i) % 26);
      name_p[len] = '\0';
      check(name_p, len);
    }
  }
  // Unmaps the whole range, including the two protected pages.
  munmap(map_p, 3 * page);
}

// These setters store the caller's address instead of copying, so the text must stay alive and
// unchanged for as long as the message refers to it. The test follows one message through a chain
// of calls, and the order matters: several checks depend on what the call before left behind.
TEST_F(MsgFields, PointerDestinationSettersPointAtTheCallersText)
{
  OwnedMsg m;
  // Named strings and not temporaries, because the accepted one stays referenced by the message
  // after the call.
  const std::string topic250(250, 'a'), topic251(251, 'a');
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), topic250.c_str()));
  EXPECT_EQ((const void *)topic250.c_str(), m.rec()->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART].buf_p);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setTopicPtr(m.h(), topic251.c_str()));
  EXPECT_EQ("Topic length of 251 exceeds maximum of 250 in korClient_msg_setTopicPtr", lastErrorText());

  // the queue setter stores the same parts as setDestination for a prefixed name
  const char *queue = "#P2P/QUE/q";
  // One text is split into two parts without copying: the prefix part covers its first 9
  // characters and the name part starts at offset 9. The topic set earlier is dropped, since a
  // message has either a topic or a queue.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setQueueNamePtr(m.h(), queue));
  EXPECT_EQ("", partText(m, KORCLIENT_BUFINFO_TOPIC_PART));
  EXPECT_EQ("q", partText(m, KORCLIENT_BUFINFO_QUEUENAME_PART));
  EXPECT_EQ(queue + 9, m.rec()->bufInfo_a[KORCLIENT_BUFINFO_QUEUENAME_PART].buf_p);
  EXPECT_EQ("#P2P/QUE/", partText(m, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART));
  // A name without a prefix replaces only the name part; the prefix from the previous call stays
  // in place.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setQueueNamePtr(m.h(), "plain"));
  EXPECT_EQ("#P2P/QUE/", partText(m, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART));
  // A temporary queue name is not split. It clears the leftover prefix and sets the temporary
  // flag.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setQueueNamePtr(m.h(), "#P2P/QTMP/x"));
  EXPECT_EQ("", partText(m, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART));
  EXPECT_NE(0u, m.rec()->msgInfo.flags & _KORCLIENT_MSG_FLAG_TEMP_DESTINATION);

  // refusals leave the message unchanged
  const std::string long251 = "#P2P/QUE/" + std::string(251, 'q');
  // Sets a known good state for the refusals that follow. It also has to turn off the temporary
  // flag left by the call before, which the last check of this group confirms.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setQueueNamePtr(m.h(), "#P2P/QUE/keep"));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setQueueNamePtr(m.h(), "#P2P/QUE/"));
  EXPECT_EQ("Invalid string pointer (#P2P/QUE/) in korClient_msg_setQueueNamePtr", lastErrorText());
  // The prefix of a temporary queue counts towards the limit: 10 characters plus 245 make the
  // reported 255. The temporary string ends with this statement, which does no harm as a refused
  // pointer is not kept.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setQueueNamePtr(m.h(), ("#P2P/QTMP/" + std::string(245, 'x')).c_str()));
  EXPECT_EQ("Queue name length of 255 exceeds maximum of 250 in korClient_msg_setQueueNamePtr", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_setQueueNamePtr(m.h(), long251.c_str()));
  EXPECT_EQ("keep", partText(m, KORCLIENT_BUFINFO_QUEUENAME_PART));
  EXPECT_EQ("#P2P/QUE/", partText(m, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART));
  EXPECT_EQ(0u, m.rec()->msgInfo.flags & _KORCLIENT_MSG_FLAG_TEMP_DESTINATION);

  // A null name is accepted and removes the queue, after which the message has no destination at
  // all.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setQueueNamePtr(m.h(), nullptr));
  korClient_destination_t d;
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getDestination(m.h(), &d, sizeof(d)));
}

TEST_F(MsgFields, ReceivedTopicsAreReadAsTheirKindOfDestination)
{
  // Rows give a topic as it arrives and the destination the getter must derive from it.
  // "#P2P/other" shares only the start of the known prefixes and stays a topic, and "#" is shorter
  // than any of them, so the comparison has to respect the part size.
  struct Case {
    const char *topic;
    korClient_destinationType_t type;
    const char *name;
  } cases[] = {
    {"#P2P/QUE/orders", KORCLIENT_QUEUE_DESTINATION, "orders"},
    {"#P2P/TTMP/r/x", KORCLIENT_TOPIC_TEMP_DESTINATION, "#P2P/TTMP/r/x"},
    {"#P2P/QTMP/r/x", KORCLIENT_QUEUE_TEMP_DESTINATION, "#P2P/QTMP/r/x"},
    {"#P2P/other", KORCLIENT_TOPIC_DESTINATION, "#P2P/other"},
    {"#", KORCLIENT_TOPIC_DESTINATION, "#"},
  };
  for (const Case &c : cases) {
    OwnedMsg m;
    // as the parser leaves it: the part holds exactly the topic (and the block its NUL)
    ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(m.rec(), KORCLIENT_BUFINFO_TOPIC_PART, c.topic,
                                                      (uint32_t)strlen(c.topic) + 1, 0));
    // The copy above included the terminator, and the size is now reduced to leave it just outside
    // the part. For "#" two bytes are stored and the size becomes 1.
    m.rec()->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART].bufSize = (uint32_t)strlen(c.topic);
    korClient_destination_t d;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_getDestination(m.h(), &d, sizeof(d)));
    EXPECT_EQ(c.type, d.destType) << c.topic;
    // For a queue the result is the text behind the prefix; for temporary destinations the full
    // name is kept.
    EXPECT_STREQ(c.name, d.dest);
  }
}

TEST_F(MsgFields, TopicSuffixIsTheTextAfterTheSessionsReplyPrefix)
{
  // a session record behind a real handle, as far as this call reads it
  _korClient_session_t *session_p = (_korClient_session_t *)calloc(1, sizeof(_korClient_session_t));
  // The session argument is an opaque handle with a type tag, so the bare record has to be
  // registered under the session type before the call will accept it.
  korClient_opaqueSession_pt session = _korClient_safePtr_alloc(session_p, _SESSION_PTR_TYPE);
  ASSERT_NE(nullptr, session);
  OwnedMsg m;
  // Starts non-null so that the check after the first lookup can see the call reset it to null
  // when nothing is found.
  const char *suffix = "x";
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), "#P2P/v/client/_/abc"));
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getDestinationTopicSuffix(m.h(), session, &suffix)); // no prefix yet
  EXPECT_EQ(nullptr, suffix);
  // The prefix has no trailing slash, so the slash belongs to the suffix and the result is "/abc".
  snprintf(session_p->p2pReplyTopic, sizeof(session_p->p2pReplyTopic), "#P2P/v/client/_");
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getDestinationTopicSuffix(m.h(), session, &suffix));
  EXPECT_STREQ("/abc", suffix);
  // Three destinations without a suffix: a topic equal to the prefix with nothing after it, a
  // topic under another prefix, and a queue whose name would match if it were a topic.
  struct Case {
    const char *topic;
    bool queue;
  } others[] = {{"#P2P/v/client/_", false}, {"#P2P/v/other/_/abc", false}, {"#P2P/v/client/_/abc", true}};
  for (const Case &c : others) {
    if (c.queue) {
      korClient_msg_setQueueNamePtr(m.h(), c.topic);
    } else {
      korClient_msg_setTopicPtr(m.h(), c.topic);
    }
    EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getDestinationTopicSuffix(m.h(), session, &suffix)) << c.topic;
  }
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getDestinationTopicSuffix(m.h(), session, nullptr));
  EXPECT_EQ("Null reference to suffix pointer in korClient_msg_getDestinationTopicSuffix", lastErrorText());
  // The handle is valid but has the wrong type, so it is the type check that refuses it.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getDestinationTopicSuffix(m.h(), m.h(), &suffix)); // a message is no session
  EXPECT_NE(std::string::npos, lastErrorText().find("Bad session pointer '"));
  // The handle is released before the record behind it, so at no time does a live handle refer to
  // freed memory.
  _korClient_safePtr_free(session);
  free(session_p);
}

/* ---- the attachment as a string ---- */

TEST_F(MsgFields, StringAttachmentIsOneStringField)
{
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentString(m.h(), "abc"));
  // A tag byte, a four-byte length with the highest byte first, the text and its NUL. The length
  // counts the whole field: 1 + 4 + 3 + 1 = 9.
  const uint8_t expected[] = {0x1F, 0, 0, 0, 9, 'a', 'b', 'c', 0};
  void *p;
  korClient_uint32_t size;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentPtr(m.h(), &p, &size));
  ASSERT_EQ(sizeof(expected), size);
  EXPECT_EQ(0, memcmp(expected, p, size));
  EXPECT_EQ(_KORCLIENT_BINATTACH_STRING, m.rec()->binAttachmentType);
  const char *s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentString(m.h(), &s));
  EXPECT_STREQ("abc", s);
  // The same three characters as raw bytes are not a string field, so the string getter finds
  // nothing and the recorded attachment type changes back to raw.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(m.h(), "abc", 3));
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getBinaryAttachmentString(m.h(), &s));
  EXPECT_EQ(_KORCLIENT_BINATTACH_RAW, m.rec()->binAttachmentType);
  // An empty string still makes a field and reads back as "", while a null string, tried next,
  // removes the attachment.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentString(m.h(), ""));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentString(m.h(), &s));
  EXPECT_STREQ("", s);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentString(m.h(), nullptr));
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getBinaryAttachmentPtr(m.h(), &p, &size));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getBinaryAttachmentString(m.h(), nullptr));
  EXPECT_EQ("Null buf pointer in korClient_msg_getBinaryAttachmentString", lastErrorText());
}

TEST_F(MsgFields, StringAttachmentReaderStaysInsideThePart)
{
  // Rows are raw attachment bytes. In the string rows the tag tells how wide the length is: 0x1C
  // has one byte, 0x1D two and 0x1F four. The length covers tag and length bytes as well, so
  // {0x1C, 5, 'a', 'b', 0} is complete and {0x1C, 2} is a header with no text. A part shorter than
  // its field is not found, while one with bytes left over is a failure.
  struct Case {
    std::vector<uint8_t> bytes;
    korClient_returnCode_t rc;
    const char *text; // on success (NULL: a field without text)
    bool lengthError; // "Bad Length in structured data TLV" stored
  } cases[] = {
    {{0x1F}, KORCLIENT_NOT_FOUND, nullptr, true},                       // length bytes missing
    {{0x1F, 0, 0}, KORCLIENT_NOT_FOUND, nullptr, true},                 // length bytes cut short
    {{0x1F, 0, 0, 0, 9, 'a', 'b'}, KORCLIENT_NOT_FOUND, nullptr, true}, // shorter than its length
    {{0x1C, 1}, KORCLIENT_NOT_FOUND, nullptr, true},                    // length below the header
    {{0x1F, 0, 0, 0, 2}, KORCLIENT_NOT_FOUND, nullptr, true},
    {{0x1C, 2}, KORCLIENT_OK, nullptr, false},                                 // no text
    {{0x1C, 5, 'a', 'b', 0}, KORCLIENT_OK, "ab", false},                       // one length byte
    {{0x1D, 0, 6, 'a', 'b', 0}, KORCLIENT_OK, "ab", false},                    // two
    {{0x1F, 0, 0, 0, 8, 'a', 'b', 'c'}, KORCLIENT_NOT_FOUND, nullptr, false},  // no NUL
    {{0x1F, 0, 0, 0, 9, 'a', 0, 'c', 0}, KORCLIENT_NOT_FOUND, nullptr, false}, // NUL inside
    {{0x1F, 0, 0, 0, 8, 'a', 'b', 0, 'x'}, KORCLIENT_FAIL, nullptr, false},    // bytes after the field
    {{0x2B, 0, 0, 0, 5}, KORCLIENT_NOT_FOUND, nullptr, false},                 // a map
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    const Case &c = cases[i];
    // The rows have no names, so the index identifies the one that failed.
    SCOPED_TRACE(i);
    OwnedMsg m;
    // exactly sized heap memory: a read beyond it is caught by the address sanitizer
    std::vector<uint8_t> buf(c.bytes);
    // The pointer setter keeps the reader on this exact heap block. A copying setter could place
    // the bytes in a larger block, where a read past the end might go unnoticed.
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachmentPtr(m.h(), buf.data(), (uint32_t)buf.size()));
    // Clears the previous row's error, as the last check of the loop reads the subcode even where
    // the call does not fail.
    korClient_resetLastErrorInfo();
    const char *s = "unchanged";
    EXPECT_EQ(c.rc, korClient_msg_getBinaryAttachmentString(m.h(), &s));
    if (c.rc == KORCLIENT_OK) {
      // A field without text is a success that sets the string to null, unlike an empty string,
      // which gives "".
      if (c.text == nullptr) {
        EXPECT_EQ(nullptr, s);
      } else {
        EXPECT_STREQ(c.text, s);
      }
    }
    // Checked for every row, so a malformed string or a map must not be reported as a length error
    // either.
    EXPECT_EQ(c.lengthError, lastSubCode() == KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
  }
}

/* ---- scalar fields and flags ---- */

TEST_F(MsgFields, ScalarFieldsKeepTheirRanges)
{
  // The setters take different argument types, so each row holds a callable that already contains
  // its value and needs only the message.
  struct Case {
    const char *what;
    std::function<korClient_returnCode_t(korClient_opaqueMsg_pt)> set;
    korClient_returnCode_t rc;
    const char *text; // on failure
  };
  // These helpers return a setter call to be run later, on the message of its own row. The value
  // is captured by copy because the helper has returned by the time the call is made.
  auto ttl = [](korClient_int64_t v) {
    return [v](korClient_opaqueMsg_pt h) { return korClient_msg_setTimeToLive(h, v); };
  };
  auto prio = [](int v) { return [v](korClient_opaqueMsg_pt h) { return korClient_msg_setPriority(h, v); }; };
  auto cos = [](uint32_t v) { return [v](korClient_opaqueMsg_pt h) { return korClient_msg_setClassOfService(h, v); }; };
  auto mode = [](uint32_t v) { return [v](korClient_opaqueMsg_pt h) { return korClient_msg_setDeliveryMode(h, v); }; };
  // Most fields are tested on both sides of a limit. For the delivery mode, 0x30 has both mode
  // bits and 0x50 is a mode bit with the deliver-to-one bit 0x40 added; the texts show these
  // values in decimal, as 48 and 80.
  std::vector<Case> cases = {
    {"ttl 0", ttl(0), KORCLIENT_OK, nullptr},
    {"ttl max", ttl(315360000000LL), KORCLIENT_OK, nullptr},
    {"ttl max+1", ttl(315360000001LL), KORCLIENT_FAIL, "Invalid time to live value in korClient_msg_setTimeToLive"},
    {"ttl -1", ttl(-1), KORCLIENT_FAIL, "Invalid time to live value in korClient_msg_setTimeToLive"},
    {"prio -1", prio(-1), KORCLIENT_OK, nullptr},
    {"prio 255", prio(255), KORCLIENT_OK, nullptr},
    {"prio -2", prio(-2), KORCLIENT_FAIL, "Invalid priority value: -2"},
    {"prio 256", prio(256), KORCLIENT_FAIL, "Invalid priority value: 256"},
    {"cos 2", cos(2), KORCLIENT_OK, nullptr},
    {"cos 3", cos(3), KORCLIENT_FAIL, "Invalid setting of COS flags (3) in korClient_msg_setClassOfService"},
    {"mode 0x20", mode(0x20), KORCLIENT_OK, nullptr},
    {"mode 0x30", mode(0x30), KORCLIENT_FAIL,
     "Invalid setting of Delivery Mode (48) in korClient_msg_setDeliveryMode "},
    // only the delivery-mode bits: a value with other bits would set unrelated flags
    {"mode 0x50", mode(0x50), KORCLIENT_FAIL,
     "Invalid setting of Delivery Mode (80) in korClient_msg_setDeliveryMode "},
    {"mode id", mode(0x08000010), KORCLIENT_FAIL,
     "Invalid setting of Delivery Mode (134217744) in korClient_msg_setDeliveryMode "},
    {"d-t-o 2", [](korClient_opaqueMsg_pt h) { return korClient_msg_setDeliverToOne(h, 2); }, KORCLIENT_FAIL,
     "Invalid setting of Deliver-To-One (2) in korClient_msg_setDeliveToOne "},
    {"dmq 2", [](korClient_opaqueMsg_pt h) { return korClient_msg_setDMQEligible(h, 2); }, KORCLIENT_FAIL,
     "Invalid setting of Dead Message Queue Eligible (2) in korClient_msg_setDMQEligible "},
    {"discard 2", [](korClient_opaqueMsg_pt h) { return korClient_msg_setDiscardIndication(h, 2); }, KORCLIENT_FAIL,
     "Invalid setting of Discard Indication (2) in korClient_msg_setDiscardIndication "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    OwnedMsg m;
    // Non-zero flags make a setter visible that clears its bits first and checks the value
    // afterwards.
    m.rec()->msgInfo.flags = 0x11; // persistent, class 1
    // A copy of the whole record, so a refused value is shown to change no field, not just the one
    // it was meant for.
    _korClient_msg_t before = *m.rec();
    ASSERT_EQ(c.rc, c.set(m.h()));
    if (c.rc == KORCLIENT_FAIL) {
      EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
      EXPECT_EQ(c.text, lastErrorText());
      EXPECT_EQ(0, memcmp(&before, m.rec(), sizeof(before))); // nothing changed
    }
  }
  OwnedMsg m;
  korClient_int32_t p = 0;
  // A new message reports -1, the value that the table above also accepts as a priority.
  korClient_msg_getPriority(m.h(), &p);
  EXPECT_EQ(-1, p);
  // Mode and class share one flags word, so they are set in turn: 0x10, then 0x12 with class 2,
  // then 0x22. The new mode has to replace the old bit, as merely adding it would give 0x32, and
  // the class must survive.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDeliveryMode(m.h(), KORCLIENT_DELIVERY_MODE_PERSISTENT));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setClassOfService(m.h(), 2));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDeliveryMode(m.h(), KORCLIENT_DELIVERY_MODE_NONPERSISTENT));
  korClient_uint32_t v = 0;
  korClient_msg_getDeliveryMode(m.h(), &v);
  EXPECT_EQ(0x20u, v);
  korClient_msg_getClassOfService(m.h(), &v);
  EXPECT_EQ(2u, v);
  EXPECT_EQ(0x22u, m.rec()->msgInfo.flags);
}

TEST_F(MsgFields, BooleanFlagsSetAndClearTheirBit)
{
  // The getters return the flag itself and have no return code, so an error can be told from a
  // cleared flag only by the last error.
  typedef korClient_returnCode_t (*Setter)(korClient_opaqueMsg_pt, korClient_bool_t);
  typedef korClient_bool_t (*Getter)(korClient_opaqueMsg_pt);
  // Each row pairs a setter and getter with the bit they use in the flags word of the message.
  struct Case {
    const char *getterName;
    Setter set;
    Getter get;
    uint32_t bit;
  } cases[] = {
    {"korClient_msg_isReplyMsg", korClient_msg_setAsReplyMsg, korClient_msg_isReplyMsg, 0x04000000u},
    {"korClient_msg_isElidingEligible", korClient_msg_setElidingEligible, korClient_msg_isElidingEligible, 0x200u},
    {"korClient_msg_isAckImmediately", korClient_msg_setAckImmediately, korClient_msg_isAckImmediately, 0x400u},
    {"korClient_msg_isDiscardIndication", korClient_msg_setDiscardIndication, korClient_msg_isDiscardIndication,
     0x20000000u},
    {"korClient_msg_isDeliverToOne", korClient_msg_setDeliverToOne, korClient_msg_isDeliverToOne, 0x40u},
    {"korClient_msg_isDMQEligible", korClient_msg_setDMQEligible, korClient_msg_isDMQEligible, 0x100u},
  };
  korClient_opaqueMsg_pt stale = staleMsgHandle();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.getterName);
    OwnedMsg m;
    EXPECT_EQ(0, c.get(m.h()));
    ASSERT_EQ(KORCLIENT_OK, c.set(m.h(), 1));
    EXPECT_EQ(1, c.get(m.h()));
    // Compares the whole word, so a setter that also touches a neighbouring bit fails.
    EXPECT_EQ(c.bit, m.rec()->msgInfo.flags);
    EXPECT_EQ(0u, m.rec()->internalFlags); // a flag setter does not mark the parts changed
    ASSERT_EQ(KORCLIENT_OK, c.set(m.h(), 0));
    EXPECT_EQ(0u, m.rec()->msgInfo.flags);
    // A dead handle reads as 0, the same as a flag that is off; the subcode and text checked next
    // are what tell the two apart.
    EXPECT_EQ(0, c.get(stale));
    EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, lastSubCode());
    EXPECT_NE(std::string::npos, lastErrorText().find(std::string("' in ") + c.getterName));
    EXPECT_EQ(KORCLIENT_FAIL, c.set(stale, 1));
  }
  OwnedMsg m;
  // This setter takes 2 as true, whereas the deliver-to-one, dead message queue and discard
  // setters refuse it, as the scalar test shows.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setAsReplyMsg(m.h(), 2)); // any non-zero value sets it
  EXPECT_EQ(1, korClient_msg_isReplyMsg(m.h()));
  EXPECT_EQ(0, korClient_msg_isRedelivered(stale));
  // The cache status has a value of its own for an invalid message, so this getter does not need
  // to fall back on a normal status.
  EXPECT_EQ(KORCLIENT_CACHE_INVALID_MESSAGE, korClient_msg_isCacheMsg(stale));
}

TEST_F(MsgFields, ReceiveInformationFollowsItsFlagBits)
{
  // Expected results for combinations of receive flags. 0x00040000 says that delivery counts are
  // supported and 0x00080000 that this message carries one. With a carried count, redelivered
  // means a count above 1; without support, either 0x00400000 or 0x10000000 is enough. Adding
  // 0x01000000 to the cache bit 0x02000000 turns a cached message into a suspect one.
  struct Case {
    uint32_t flags;
    int32_t deliveryCount;
    korClient_returnCode_t countRc;
    int32_t count;
    korClient_bool_t redelivered;
    korClient_cacheStatus_t cache;
  } cases[] = {
    {0, 5, KORCLIENT_FAIL, 0, 0, KORCLIENT_CACHE_LIVE_MESSAGE},
    {0x00400000, 5, KORCLIENT_FAIL, 0, 1, KORCLIENT_CACHE_LIVE_MESSAGE},
    {0x10000000, 5, KORCLIENT_FAIL, 0, 1, KORCLIENT_CACHE_LIVE_MESSAGE},
    {0x00040000, 5, KORCLIENT_OK, 1, 0, KORCLIENT_CACHE_LIVE_MESSAGE}, // supported, none carried
    {0x00040000 | 0x00080000, 2, KORCLIENT_OK, 2, 1, KORCLIENT_CACHE_LIVE_MESSAGE},
    {0x00040000 | 0x00080000 | 0x10400000, 1, KORCLIENT_OK, 1, 0, KORCLIENT_CACHE_LIVE_MESSAGE}, // count decides
    {0x02000000, 0, KORCLIENT_FAIL, 0, 0, KORCLIENT_CACHE_MESSAGE},
    {0x03000000, 0, KORCLIENT_FAIL, 0, 0, KORCLIENT_CACHE_SUSPECT_MESSAGE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    OwnedMsg m;
    m.rec()->msgInfo.flags = c.flags;
    // Set even when the flags say there is no count. In the row that is supported but carries
    // none, the stored 5 must be ignored and 1 reported.
    m.rec()->deliveryCount = c.deliveryCount;
    korClient_int32_t count = 0;
    EXPECT_EQ(c.countRc, korClient_msg_getDeliveryCount(m.h(), &count));
    if (c.countRc == KORCLIENT_OK) {
      EXPECT_EQ(c.count, count);
    } else {
      EXPECT_EQ(KORCLIENT_SUBCODE_DELIVERY_COUNT_NOT_SUPPORTED, lastSubCode());
    }
    EXPECT_EQ(c.redelivered, korClient_msg_isRedelivered(m.h()));
    EXPECT_EQ(c.cache, korClient_msg_isCacheMsg(m.h()));
  }

  OwnedMsg m;
  // The outputs start at 7, so the zeros checked for the message id and the sequence number must
  // have been written by the calls that found nothing.
  korClient_msgId_t id = 7;
  korClient_int64_t seq = 7, ts = 7;
  korClient_uint64_t req = 7;
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getMsgId(m.h(), &id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getTopicSequenceNumber(m.h(), &seq));
  EXPECT_EQ(0, seq);
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getRcvTimestamp(m.h(), &ts));
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getCacheRequestId(m.h(), &req));
  // The id needs more than 32 bits, so a truncation on the way in or out would show.
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setMsgId(m.h(), 0x123456789ull));
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setTopicSequenceNumber(m.h(), 99));
  m.rec()->msgInfo.rcvTimestamp = 1700000000000ull;
  m.rec()->msgInfo.flags |= 0x02000000;
  m.rec()->cacheRequestId = 55;
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_getMsgId(m.h(), &id));
  EXPECT_EQ(0x123456789ull, id);
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_getTopicSequenceNumber(m.h(), &seq));
  EXPECT_EQ(99, seq);
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_getRcvTimestamp(m.h(), &ts));
  EXPECT_EQ(1700000000000LL, ts);
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_getCacheRequestId(m.h(), &req));
  EXPECT_EQ(55u, req);

  // The calls run while this array is being initialised, in the order written. Only the return
  // codes are kept per entry; each failure overwrites the last error of the one before.
  struct Null {
    korClient_returnCode_t rc;
    const char *text;
  } nulls[] = {
    {korClient_msg_getMsgId(m.h(), nullptr), "Null msgId_p pointer in korClient_msg_getMsgId"},
    {korClient_msg_getTopicSequenceNumber(m.h(), nullptr),
     "Null seqNum_p pointer in korClient_msg_getTopicSequenceNumber"},
    {korClient_msg_getRcvTimestamp(m.h(), nullptr), "Null timestamp_p pointer in korClient_msg_getRcvTimestamp"},
    {korClient_msg_getCacheRequestId(m.h(), nullptr),
     "Null cacheRequestId_p pointer in korClient_msg_getCacheRequestId"},
    {korClient_msg_getDeliveryCount(m.h(), nullptr), "Null count_p pointer in korClient_msg_getDeliveryCount"},
    {korClient_msg_getTimeToLive(m.h(), nullptr), "Null timestamp_p pointer in korClient_msg_getTimeToLive"},
    {korClient_msg_getClassOfService(m.h(), nullptr), "Null cos_p pointer in korClient_msg_getClassOfService"},
    {korClient_msg_getDeliveryMode(m.h(), nullptr), "Null mode_p pointer in korClient_msg_getDeliveryMode"},
    {korClient_msg_getPriority(m.h(), nullptr), "Bad priority pointer '(nil)' in korClient_msg_getPriority"},
  };
  for (const Null &n : nulls) EXPECT_EQ(KORCLIENT_FAIL, n.rc) << n.text;
  // Only the text of the final call is still stored, so the index has to be that of the last
  // entry, 8 of 0 to 8. It must move along when an entry is added.
  EXPECT_EQ(nulls[8].text, lastErrorText());
}

TEST_F(MsgFields, ConsumerIdsAreReadFromTheirPart)
{
  OwnedMsg m;
  // Two ids of four bytes each, highest byte first: 1 and 0xDEADBEEF.
  const uint8_t ids[] = {0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(m.rec(), KORCLIENT_BUFINFO_CONSUMER_ID_PART, ids, 8, 0));
  korClient_uint32_t count = 0;
  korClient_consumerId_t id = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getConsumerIdCount(m.h(), &count));
  EXPECT_EQ(2u, count);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getConsumerId(m.h(), 1, &id));
  EXPECT_EQ(0xDEADBEEFu, id);
  // The index counts from 0, so 2 is the first one past the end. That is not a failure: the call
  // succeeds and hands out the invalid id.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getConsumerId(m.h(), 2, &id)); // beyond the list
  EXPECT_EQ(KORCLIENT_CONSUMER_ID_INVALID, id);
  // Four times 0x40000001 is 0x100000004, which becomes 4 in 32 bits. A bounds check on the
  // wrapped offset would pass and return the second id.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getConsumerId(m.h(), 0x40000001u, &id)); // 4 x index wraps 32 bits
  EXPECT_EQ(KORCLIENT_CONSUMER_ID_INVALID, id);

  // Six bytes are not a whole number of ids, so the part is refused as a whole, even for index 0,
  // whose four bytes are there.
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(m.rec(), KORCLIENT_BUFINFO_CONSUMER_ID_PART, ids, 6, 0));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getConsumerIdCount(m.h(), &count));
  EXPECT_EQ(0u, count);
  // The text names the bufInfo function, as the message call leaves the size check to it.
  EXPECT_EQ("Bad consumer id buffer size of 6 in korClient_bufInfo_getConsumerIdCount", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getConsumerId(m.h(), 0, &id));
  EXPECT_EQ(KORCLIENT_CONSUMER_ID_INVALID, id);
  // A non-zero start value makes it visible that the count is set to 0 even though the part array
  // is null.
  count = 7;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_bufInfo_getConsumerIdCount(nullptr, &count));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_NULL_PTR, lastSubCode());
  EXPECT_EQ(0u, count); /* written where it can be */
  id = 7;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_bufInfo_getConsumerId(nullptr, 0, &id));
  EXPECT_EQ(KORCLIENT_CONSUMER_ID_INVALID, id);

  /* a caller's part array whose consumer-id part claims a size but has no memory is absent */
  korClient_bufInfo_t parts[_KORCLIENT_BUFINFO_NUM_PARTS] = {};
  parts[KORCLIENT_BUFINFO_CONSUMER_ID_PART].bufSize = 8;
  ASSERT_EQ(KORCLIENT_OK, korClient_bufInfo_getConsumerIdCount(parts, &count));
  EXPECT_EQ(0u, count);
  ASSERT_EQ(KORCLIENT_OK, korClient_bufInfo_getConsumerId(parts, 0, &id));
  EXPECT_EQ(KORCLIENT_CONSUMER_ID_INVALID, id);
}

/* ---- replication group message ids ---- */

korClient_replicationGroupMessageId_t countingId()
{
  korClient_replicationGroupMessageId_t id;
  for (int i = 0; i < 16; i++) id.replicationGroupMessageId[i] = (uint8_t)i;
  return id;
}

TEST_F(MsgFields, ReplicationGroupMessageIdTextRoundTrips)
{
  korClient_replicationGroupMessageId_t id = countingId();
  char text[64];
  // The text has 41 characters, so 42 bytes with the NUL is the smallest buffer that works and 41
  // is refused.
  ASSERT_EQ(KORCLIENT_OK, korClient_replicationGroupMessageId_toString(&id, sizeof(id), text, 42));
  // The first eight bytes form the 16 digits 0001020304050607, which are divided after the fifth,
  // in the middle of a byte; the other eight bytes form two groups of eight digits.
  EXPECT_STREQ("rmid1:00010-20304050607-08090a0b-0c0d0e0f", text);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_replicationGroupMessageId_toString(&id, sizeof(id), text, 41));
  EXPECT_EQ("Target buffer '41' bytes is not large enough for Replication Group Messsage Id String", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_replicationGroupMessageId_toString(&id, 15, text, sizeof(text)));
  EXPECT_EQ("Invalid korClient_replicationGroupMessageId_t, received 15 bytes, expected 16 bytes", lastErrorText());

  // Starting from one good text, the rows alter the prefix, the digit case, the dashes or the
  // digits. The prefix must be lower case while hex digits may be of either case.
  struct Case {
    const char *text;
    korClient_returnCode_t rc;
  } cases[] = {
    {"rmid1:00010-20304050607-08090a0b-0c0d0e0f", KORCLIENT_OK},
    {"RMID1:00010-20304050607-08090a0b-0c0d0e0f", KORCLIENT_FAIL},
    {"rmid1:00010-20304050607-08090A0B-0C0D0E0F", KORCLIENT_OK},    // upper-case digits
    {"rmid1:00010-20304050607-08090a0b-0c0d0e-0f", KORCLIENT_FAIL}, // a fourth dash (42 characters)
    {"rmid1:00010-20304050607-08090a0b-0c0d-e0f", KORCLIENT_FAIL},  // a fourth dash instead of a digit
    {"rmid1:00010-20304050607-08090a0b0c0d0e0f0", KORCLIENT_FAIL},  // a dash missing
    {"rmid1:00010-20304050607-08090a0b-0c0d0e0g", KORCLIENT_FAIL},  // not a digit
    {"rmid1:00000-00000000000-08090a0b-0c0d0e0f", KORCLIENT_FAIL},  // no origin
    {"rmid1:0001020304050607-08090a0b0c0d0e0f---", KORCLIENT_FAIL}, // dashes in a row
    {"", KORCLIENT_FAIL},
  };
  for (const Case &c : cases) {
    korClient_replicationGroupMessageId_t got;
    // Fills the result with a value that the expected id does not contain, so a partial write
    // before a refusal can be detected.
    memset(&got, 0xEE, sizeof(got));
    EXPECT_EQ(c.rc, korClient_replicationGroupMessageId_fromString(&got, sizeof(got), c.text)) << c.text;
    if (c.rc == KORCLIENT_OK) {
      // All accepted rows stand for the same id, so the comparison is with the one converted to
      // text above.
      EXPECT_EQ(0, memcmp(&id, &got, sizeof(id))) << c.text;
    } else {
      EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode()) << c.text;
      EXPECT_EQ(0xEE, got.replicationGroupMessageId[0]) << c.text; // written only on success
    }
  }
  EXPECT_EQ(KORCLIENT_FAIL, korClient_replicationGroupMessageId_fromString(&id, sizeof(id), nullptr));
  EXPECT_EQ("Null string pointer in korClient_replicationGroupMessageId_fromString", lastErrorText());
  korClient_replicationGroupMessageId_t zero = {};
  EXPECT_EQ(KORCLIENT_FAIL, korClient_replicationGroupMessageId_toString(&zero, sizeof(zero), text, sizeof(text)));
  EXPECT_EQ("Invalid Replication Group Message Id", lastErrorText());
}

TEST_F(MsgFields, ReplicationGroupMessageIdsCompareWithinOneOrigin)
{
  // Both ids have the same first eight bytes, the origin, which is what makes them comparable. The
  // last eight are the number that is ordered.
  korClient_replicationGroupMessageId_t a = countingId(), b = countingId();
  memset(a.replicationGroupMessageId + 8, 0, 8);
  memset(b.replicationGroupMessageId + 8, 0, 8);
  // The numbers become 0x8000000000000000 and 1. A signed comparison would take the first as
  // negative and put it below the second, so the expected 1 proves that the order is unsigned.
  a.replicationGroupMessageId[8] = 0x80; // only the top bit
  b.replicationGroupMessageId[15] = 1;
  // Starts at a value that is none of -1, 0 and 1, so a result that was not written cannot pass.
  int cmp = 5;
  ASSERT_EQ(KORCLIENT_OK, korClient_replicationGroupMessageId_compare(&a, &b, &cmp));
  EXPECT_EQ(1, cmp);
  ASSERT_EQ(KORCLIENT_OK, korClient_replicationGroupMessageId_compare(&b, &a, &cmp));
  EXPECT_EQ(-1, cmp);
  ASSERT_EQ(KORCLIENT_OK, korClient_replicationGroupMessageId_compare(&a, &a, &cmp));
  EXPECT_EQ(0, cmp);
  // Changes a byte of the origin half only. Ids of different origins have no order, and this gets
  // its own subcode instead of some arbitrary result.
  b.replicationGroupMessageId[0] = 9;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_replicationGroupMessageId_compare(&a, &b, &cmp));
  EXPECT_EQ(KORCLIENT_SUBCODE_MESSAGE_ID_NOT_COMPARABLE, lastSubCode());
  EXPECT_EQ(1, korClient_replicationGroupMessageId_isValid(&a));
  // The counterpart of the valid id above: here the origin is zero and only the number is set.
  korClient_replicationGroupMessageId_t numberOnly = {};
  numberOnly.replicationGroupMessageId[15] = 1;
  EXPECT_EQ(0, korClient_replicationGroupMessageId_isValid(&numberOnly)); // the origin decides

  OwnedMsg m;
  korClient_replicationGroupMessageId_t got;
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getReplicationGroupMessageId(m.h(), &got, sizeof(got)));
  // The record keeps the id as two 64-bit numbers, while the public form is 16 bytes with the
  // highest byte first. These two values must therefore come out as the bytes 0 to 15.
  m.rec()->rgmid.suid = 0x0001020304050607ull;
  m.rec()->rgmid.messageId = 0x08090a0b0c0d0e0full;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getReplicationGroupMessageId(m.h(), &got, sizeof(got)));
  korClient_replicationGroupMessageId_t expected = countingId();
  EXPECT_EQ(0, memcmp(&expected, &got, sizeof(got)));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getReplicationGroupMessageId(m.h(), &got, 8));
  // The size is correct here, so the null pointer is the only thing left to refuse.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_getReplicationGroupMessageId(m.h(), nullptr, 16));
  EXPECT_EQ("Null pointer in korClient_msg_getReplicationGroupMessageId", lastErrorText());
}

} // namespace
