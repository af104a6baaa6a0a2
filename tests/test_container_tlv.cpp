/*
 * Structured data encoding: the bytes every typed add writes, the width rule of lengths, the
 * decoding of one value TLV and of a key, and the refusal of malformed TLVs without reading
 * beyond the room. Every expected byte sequence here is worked out by hand from the encoding
 * rules (type byte = code << 2 | (width - 1), big-endian length of the whole TLV, value).
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "_korClientContainer.h"
#include "msg_test_util.h"

namespace {

// Checks the byte encoding of container fields in both directions against literal byte sequences.
// One group of tests builds streams and maps through the add calls, takes the finalised bytes with
// encodingOf and compares them with expected bytes, which cat and text help to assemble. The other
// group hands raw bytes straight to _korClient_getTLV and _korClient_getTLVstring and checks the
// returned length, type and value, or the stored error. Boundary cases sit on both sides of the
// totals 255, 65535 and 16777215, where the length field grows by a byte.
typedef std::vector<uint8_t> Bytes;

// Each test gets a fresh fixture, so lib_ is constructed before SetUp asks it for its return code.
// A failed ASSERT in SetUp keeps the test body from running, so no container call is made when
// rc() is not KORCLIENT_OK.
class ContainerTlv : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  LibraryScope lib_;
};

/* The finalised encoding of a container. */
Bytes encodingOf(korClient_opaqueContainer_pt c)
{
  void *p = nullptr;
  korClient_uint32_t size = 0;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getContainerPtr(c, &p, &size));
  // A null pointer gives an empty vector, so a failed call shows up as a mismatch in the caller's
  // comparison instead of a read through null. Otherwise the bytes are copied, and the result
  // stays usable after the container is closed.
  return p == nullptr ? Bytes() : Bytes((uint8_t *)p, (uint8_t *)p + size);
}

// Joins the parts in order, so that an expected encoding can mix literal headers with long texts
// made by text().
Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes &b : parts) {
    for (uint8_t x : b) out.push_back(x);
  }
  return out;
}

// The NUL is appended by default because it is part of an encoded string and counts in its length:
// text("t") gives two bytes, and a destination around it has length 5 (type, length, kind, 't',
// NUL).
Bytes text(const std::string &s, bool withNul = true)
{
  Bytes b(s.begin(), s.end());
  if (withNul) b.push_back(0);
  return b;
}

/* ---- what each add writes ---- */

TEST_F(ContainerTlv, EveryAddWritesItsBytesInAStream)
{
  char mem[256];
  korClient_opaqueContainer_pt s = nullptr;
  // Stream fields have no names, which is why each add below passes nullptr as its last argument.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&s, mem, sizeof mem));
  const uint8_t bytes3[] = {1, 2, 3};
  const uint8_t kwp2[] = {9, 8};
  // An unknown field is given as a complete TLV with its own type and length bytes, so the add
  // must copy it without putting another header in front.
  const uint8_t unknown[] = {0x30, 0x03, 0xAB};
  korClient_destination_t queue = {KORCLIENT_QUEUE_DESTINATION, "q/a"};
  korClient_destination_t tempTopic = {KORCLIENT_TOPIC_TEMP_DESTINATION, "t"};
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addNull(s, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(s, 5, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(s, 0, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint8(s, 0xAB, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(s, -2, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint16(s, 0x1234, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt16(s, -2, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint32(s, 0xDEADBEEFu, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(s, -2, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint64(s, 0x0102030405060708ull, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt64(s, -2, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addChar(s, 'A', nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addWchar(s, 0x1E9AB, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addFloat(s, 1.5f, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addDouble(s, -2.0, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addString(s, "hi", nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addString(s, "", nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addByteArray(s, bytes3, 3, nullptr));
  // A null pointer is accepted here because the length is 0; the result is a bare two-byte header,
  // 0x18 0x02.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addByteArray(s, nullptr, 0, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addKwp(s, kwp2, 2, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addDestination(s, &queue, sizeof queue, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addDestination(s, &tempTopic, sizeof tempTopic, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUnknownField(s, unknown, sizeof unknown, nullptr));
  // The length byte counts the whole TLV, header included. For uint16 0x1234 the type byte is 3 <<
  // 2 = 0x0C, the length is 1 + 1 + 2 = 4, and the value follows with its high byte first. Signed
  // and unsigned integers differ in the type byte only, and the length tells the integer sizes
  // apart. The container's own header has a 4-byte length, hence 0x2F = 11 << 2 | 3.
  const Bytes expected = {
    0x2F, 0x00, 0x00, 0x00, 0x75,                               // stream of 117 bytes
    0x00, 0x02,                                                 // null
    0x04, 0x03, 0x01,                                           // boolean 5 -> 1
    0x04, 0x03, 0x00,                                           // boolean 0
    0x0C, 0x03, 0xAB,                                           // uint8
    0x08, 0x03, 0xFE,                                           // int8 -2
    0x0C, 0x04, 0x12, 0x34,                                     // uint16
    0x08, 0x04, 0xFF, 0xFE,                                     // int16 -2
    0x0C, 0x06, 0xDE, 0xAD, 0xBE, 0xEF,                         // uint32
    0x08, 0x06, 0xFF, 0xFF, 0xFF, 0xFE,                         // int32 -2
    0x0C, 0x0A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, // uint64
    0x08, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, // int64 -2
    0x14, 0x04, 0x00, 0x41,                                     // char 'A'
    0x14, 0x04, 0xE9, 0xAB,                                     // wchar: low 16 bits
    0x10, 0x06, 0x3F, 0xC0, 0x00, 0x00,                         // float 1.5
    0x10, 0x0A, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // double -2
    0x1C, 0x05, 'h',  'i',  0x00,                               // string "hi"
    0x1C, 0x03, 0x00,                                           // empty string
    0x18, 0x05, 0x01, 0x02, 0x03,                               // byte array
    0x18, 0x02,                                                 // empty byte array
    0x24, 0x04, 0x09, 0x08,                                     // KWP message
    0x20, 0x07, 0x01, 'q',  '/',  'a',  0x00,                   // queue
    0x20, 0x05, 0x00, 't',  0x00,                               // temporary topic: kind 0
    0x30, 0x03, 0xAB,                                           // unknown field as given
  };
  EXPECT_EQ(expected, encodingOf(s));
  korClient_container_closeMapStream(&s);
}

TEST_F(ContainerTlv, MapFieldsArePrecededByTheirKey)
{
  char mem[64];
  korClient_opaqueContainer_pt m = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, sizeof mem));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(m, 7, "n"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addString(m, "v", "key"));
  // A key is an ordinary string TLV placed directly before its value. "n" takes 4 bytes and its
  // int32 6, "key" takes 6 and "v" 4, so with the 5-byte header the map has 5 + 10 + 10 = 25 =
  // 0x19 bytes.
  const Bytes expected = {
    0x2B, 0x00, 0x00, 0x00, 0x19,                               // map of 25 bytes
    0x1C, 0x04, 'n',  0x00, 0x08, 0x06, 0x00, 0x00, 0x00, 0x07, // "n": int32 7
    0x1C, 0x06, 'k',  'e',  'y',  0x00, 0x1C, 0x04, 'v',  0x00, // "key": "v"
  };
  EXPECT_EQ(expected, encodingOf(m));
  korClient_container_closeMapStream(&m);
}

/* ---- the width rule ---- */

TEST_F(ContainerTlv, LengthWidthFollowsTheTotalLength)
{
  // The total is value length + 1 type byte + width, and the width is the smallest that can hold
  // that total. 253 + 2 = 255 still fits one byte; 254 + 2 = 256 does not, so a second length byte
  // is added and the total becomes 257. Totals of 256, 65536 and 16777216 therefore do not occur.
  // The cases are the last value of each width and the first of the next.
  struct Case {
    uint32_t valueLen, total;
  } cases[] = {
    {0, 2}, {253, 255}, {254, 257}, {65532, 65535}, {65533, 65537}, {16777211, 16777215}, {16777212, 16777217},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.total, _korClient_lenToTLVlength(c.valueLen)) << c.valueLen;
  }
}

TEST_F(ContainerTlv, VariableLengthValuesTakeTheNarrowestLengthField)
{
  // value length -> expected header bytes of a byte array (type 6) carrying it
  struct Case {
    // The number of value bytes. The low two bits of the first header byte hold width - 1, so the
    // type byte climbs from 0x18 to 0x1B as n passes each boundary, and the remaining header bytes
    // are the big-endian total: 65533 + 4 = 65537 = 0x010001.
    uint32_t n;
    Bytes header;
  } cases[] = {
    {253, {0x18, 0xFF}},
    {254, {0x19, 0x01, 0x01}},
    {65532, {0x19, 0xFF, 0xFF}},
    {65533, {0x1A, 0x01, 0x00, 0x01}},
    {16777211, {0x1A, 0xFF, 0xFF, 0xFF}},
    {16777212, {0x1B, 0x01, 0x00, 0x00, 0x01}},
  };
  // Large enough for the biggest case: 5 bytes of stream header, 5 of field header and 16777212 of
  // value make 16777222. The buffer is allocated once and each case creates a new stream over it.
  std::vector<char> mem(16777300);
  Bytes value(16777212, 0x5A);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    korClient_opaqueContainer_pt s = nullptr;
    ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&s, mem.data(), mem.size()));
    ASSERT_EQ(KORCLIENT_OK, korClient_container_addByteArray(s, value.data(), c.n, nullptr));
    void *p = nullptr;
    korClient_uint32_t size = 0;
    ASSERT_EQ(KORCLIENT_OK, korClient_container_getContainerPtr(s, &p, &size));
    // 5 is the size of the stream's own header, so the field header starts at p + 5 and the value
    // right behind it.
    EXPECT_EQ(5 + c.header.size() + c.n, size);
    EXPECT_EQ(c.header, Bytes((uint8_t *)p + 5, (uint8_t *)p + 5 + c.header.size()));
    korClient_uint8_t *back = nullptr;
    korClient_uint32_t backLen = 0;
    korClient_container_rewind(s);
    ASSERT_EQ(KORCLIENT_OK, korClient_container_getByteArrayPtr(s, &back, &backLen, nullptr));
    EXPECT_EQ(c.n, backLen);
    // The pointer get must return an address inside the encoding, just past the field header. An
    // address computed with the wrong width would be off by a byte even though the length was
    // right.
    EXPECT_EQ((uint8_t *)p + 5 + c.header.size(), back);
    korClient_container_closeMapStream(&s);
  }
}

TEST_F(ContainerTlv, StringsAndKeysAtTheWidthBoundary)
{
  char mem[1200];
  korClient_opaqueContainer_pt m = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, sizeof mem));
  // Strings carry a NUL that byte arrays lack, so their boundary lies one lower: 252 characters
  // give 1 + 1 + 252 + 1 = 255 bytes, the largest total that fits one length byte.
  const std::string s252(252, 'a'), s254(254, 'b');
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addString(m, s252.c_str(), "k"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addNull(m, s254.c_str()));
  // 252 characters: one length byte 0xFF (255 bytes); a key of 254 characters: 0x1D 0x01 0x02
  // (258 bytes: 1 + 2 + 254 + 1).
  const Bytes expected = cat({{0x2B, 0x00, 0x00, 0x02, 0x0C}, // 5 + 4 + 255 + 258 + 2 bytes
                              {0x1C, 0x04, 'k', 0x00},
                              {0x1C, 0xFF},
                              text(s252),
                              {0x1D, 0x01, 0x02},
                              text(s254),
                              {0x00, 0x02}});
  EXPECT_EQ(expected, encodingOf(m));
  // Skips the 5-byte map header and the 4-byte key "k", so p is at the string value of 255 bytes
  // and p + 255 at the long key.
  korClient_uint8_t *p = (korClient_uint8_t *)mem + 5 + 4;
  const char *name = nullptr;
  korClient_uint32_t keyLen = 0;
  // The room passed is exactly the 258 bytes of the key, so the decoder has to accept a TLV that
  // ends where its room ends. The key length it reports is that of the whole TLV, not of the text.
  ASSERT_EQ(KORCLIENT_OK, _korClient_getTLVstring(p + 255, 258, &name, &keyLen, 1));
  EXPECT_EQ(258u, keyLen);
  EXPECT_EQ(s254, name);
  korClient_container_closeMapStream(&m);
}

/* ---- decoding one value ---- */

struct DecodeCase {
  // Shown by SCOPED_TRACE, so a failure in the table can be traced to its row.
  const char *what;
  Bytes tlv;
  korClient_int32_t total; // -1: refused
  korClient_fieldType_t type;
  // Bytes of value without the header, checked in both the field and the separate length result.
  // For KORCLIENT_UNKNOWN it is the length of the whole TLV, since the header is then part of what
  // is handed out: {0x28, 0x03, 0xAA} gives 3, not 1.
  korClient_uint32_t length;
  const char *error; // text stored on refusal ("" for none)
};

TEST_F(ContainerTlv, DecodesEveryTypeAndRefusesBadLengths)
{
  // Rows with total -1 must be refused. In the others, a length of 2 means an empty value, which
  // is accepted even for numbers and reported with value length 0. A known code with a length
  // width it may not have, such as a map with a 1-byte length, is not an error but reads as an
  // unknown field. Integers are accepted only with 0, 1, 2, 4 or 8 value bytes, so total lengths
  // 5, 7, 8 and 9 fail.
  const DecodeCase cases[] = {
    {"null", {0x00, 0x02}, 2, KORCLIENT_NULL, 0, nullptr},
    {"bool of length 2", {0x04, 0x02}, 2, KORCLIENT_BOOL, 0, nullptr},
    {"bool", {0x04, 0x03, 0x07}, 3, KORCLIENT_BOOL, 1, nullptr},
    {"int of length 2", {0x08, 0x02}, 2, KORCLIENT_INT8, 0, nullptr},
    {"int8", {0x08, 0x03, 0xFF}, 3, KORCLIENT_INT8, 1, nullptr},
    {"int16", {0x08, 0x04, 0x80, 0x00}, 4, KORCLIENT_INT16, 2, nullptr},
    {"int32", {0x08, 0x06, 0xFF, 0xFF, 0xFF, 0xFE}, 6, KORCLIENT_INT32, 4, nullptr},
    {"uint32", {0x0C, 0x06, 0xFF, 0xFF, 0xFF, 0xFE}, 6, KORCLIENT_UINT32, 4, nullptr},
    {"int64", {0x08, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0}, 10, KORCLIENT_INT64, 8, nullptr},
    {"uint64", {0x0C, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 10, KORCLIENT_UINT64, 8, nullptr},
    {"float of length 2", {0x10, 0x02}, 2, KORCLIENT_FLOAT, 0, nullptr},
    {"float", {0x10, 0x06, 0x3F, 0xC0, 0x00, 0x00}, 6, KORCLIENT_FLOAT, 4, nullptr},
    {"double", {0x10, 0x0A, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, 10, KORCLIENT_DOUBLE, 8, nullptr},
    {"char of length 2", {0x14, 0x02}, 2, KORCLIENT_WCHAR, 0, nullptr},
    {"char", {0x14, 0x04, 0x00, 0xE9}, 4, KORCLIENT_WCHAR, 2, nullptr},
    {"empty byte array", {0x18, 0x02}, 2, KORCLIENT_BYTEARRAY, 0, nullptr},
    {"byte array", {0x18, 0x04, 0x01, 0x02}, 4, KORCLIENT_BYTEARRAY, 2, nullptr},
    {"byte array, 2-byte length", {0x19, 0x00, 0x04, 0x07}, 4, KORCLIENT_BYTEARRAY, 1, nullptr},
    {"string without text", {0x1C, 0x02}, 2, KORCLIENT_STRING, 0, nullptr},
    {"string", {0x1C, 0x04, 'h', 0x00}, 4, KORCLIENT_STRING, 2, nullptr},
    {"null destination", {0x20, 0x02}, 2, KORCLIENT_DESTINATION, 0, nullptr},
    {"queue", {0x20, 0x05, 0x01, 'q', 0x00}, 5, KORCLIENT_DESTINATION, 3, nullptr},
    {"kwp", {0x24, 0x03, 0x55}, 3, KORCLIENT_KWP, 1, nullptr},
    {"empty map", {0x2B, 0x00, 0x00, 0x00, 0x05}, 5, KORCLIENT_MAP, 0, nullptr},
    {"stream", {0x2F, 0x00, 0x00, 0x00, 0x07, 0x00, 0x02}, 7, KORCLIENT_STREAM, 2, nullptr},
    {"map with a 1-byte length", {0x28, 0x03, 0xAA}, 3, KORCLIENT_UNKNOWN, 3, nullptr},
    {"destination with a 3-byte length", {0x22, 0x00, 0x00, 0x05, 0x00}, 5, KORCLIENT_UNKNOWN, 5, nullptr},
    {"bool with a 2-byte length", {0x05, 0x00, 0x04, 0x01}, 4, KORCLIENT_UNKNOWN, 4, nullptr},
    // refused
    {"room of one byte", {0x00}, -1, KORCLIENT_UNKNOWN, 0, ""},
    {"first length byte beyond the room",
     {0x18, 0x09, 1, 2, 3, 4, 5, 6},
     -1,
     KORCLIENT_UNKNOWN,
     0,
     "Bad Length '9' in structured data TLV"},
    {"2-byte length beyond the room",
     {0x19, 0x00, 0x09, 1, 2, 3, 4, 5},
     -1,
     KORCLIENT_UNKNOWN,
     0,
     "Bad length in structured data TLV"},
    {"int of length 5", {0x08, 0x05, 1, 2, 3}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"int of length 7", {0x08, 0x07, 1, 2, 3, 4, 5}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"int of length 8", {0x08, 0x08, 1, 2, 3, 4, 5, 6}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"int of length 9",
     {0x08, 0x09, 1, 2, 3, 4, 5, 6, 7},
     -1,
     KORCLIENT_UNKNOWN,
     0,
     "Bad length in structured data TLV"},
    {"null of length 3", {0x00, 0x03, 0x00}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"bool of length 4", {0x04, 0x04, 0x00, 0x00}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"float of length 4", {0x10, 0x04, 0x00, 0x00}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"char of length 3", {0x14, 0x03, 0x41}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"length below 2", {0x18, 0x01}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"string without NUL", {0x1C, 0x04, 'a', 'b'}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"string with an inner NUL",
     {0x1C, 0x05, 'a', 0x00, 0x00},
     -1,
     KORCLIENT_UNKNOWN,
     0,
     "Bad length in structured data TLV"},
    {"destination without NUL", {0x20, 0x03, 0x01}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"destination name with a NUL",
     {0x20, 0x06, 0x00, 'a', 0x00, 0x00},
     -1,
     KORCLIENT_UNKNOWN,
     0,
     "Bad length in structured data TLV"},
    // length fields that do not fit, and lengths shorter than the TLV's own header
    {"4-byte length cut off", {0x1F, 0x00}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"2-byte length cut off", {0x19, 0x00}, -1, KORCLIENT_UNKNOWN, 0, "Bad length in structured data TLV"},
    {"unknown beyond the room",
     {0x31, 0x00, 0x09, 1, 2, 3},
     -1,
     KORCLIENT_UNKNOWN,
     0,
     "Bad length in structured data TLV"},
    {"byte array shorter than its header",
     {0x19, 0x00, 0x02},
     -1,
     KORCLIENT_UNKNOWN,
     0,
     "Bad length in structured data TLV"},
    {"string shorter than its header",
     {0x1D, 0x00, 0x02},
     -1,
     KORCLIENT_UNKNOWN,
     0,
     "Bad length in structured data TLV"},
    {"map shorter than its header",
     {0x2B, 0x00, 0x00, 0x00, 0x02},
     -1,
     KORCLIENT_UNKNOWN,
     0,
     "Bad length in structured data TLV"},
    {"stream beyond the room",
     {0x2F, 0x00, 0x00, 0x00, 0x07, 0x00},
     -1,
     KORCLIENT_UNKNOWN,
     0,
     "Bad length in structured data TLV"},
  };
  for (const DecodeCase &c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size heap copy: any read beyond the room is caught by the address sanitizer.
    uint8_t *buf = new uint8_t[c.tlv.size()];
    memcpy(buf, c.tlv.data(), c.tlv.size());
    // Clears the error of the previous row. Without this, the row that expects no stored error
    // would see the subcode left by an earlier refusal, and a refusal that stored nothing could
    // pass on old text.
    korClient_resetLastErrorInfo();
    korClient_field_t f;
    memset(&f, 0, sizeof f);
    // A start value that no row expects, so a decoder that forgot to write the length, even a
    // length of 0, would be noticed.
    korClient_uint32_t len = 12345;
    const korClient_int32_t total = _korClient_getTLV(buf, (korClient_uint32_t)c.tlv.size(), &f, &len);
    EXPECT_EQ(c.total, total);
    if (c.total >= 0) {
      EXPECT_EQ(c.type, f.type);
      EXPECT_EQ(c.length, f.length);
      EXPECT_EQ(c.length, len);
      if (c.type == KORCLIENT_UNKNOWN) {
        // An unknown field points at its type byte, so the caller can pass it on whole, header
        // included.
        EXPECT_EQ(buf, f.value.unknownField);
      }
    } else if (c.error[0] == '\0') {
      // The one-byte room is refused without storing an error: there is not even a length byte to
      // report on.
      EXPECT_EQ(KORCLIENT_SUBCODE_OK, lastSubCode());
    } else {
      EXPECT_EQ(std::string(c.error), lastErrorText());
      EXPECT_EQ(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, lastSubCode());
    }
    delete[] buf;
  }
}

TEST_F(ContainerTlv, DecodedValuesAreTheNumbersAndPointersOfTheEncoding)
{
  korClient_field_t f;
  korClient_uint32_t len = 0;
  // The same four value bytes are read twice, as unsigned here and as signed below: 0xFFFFFFFE is
  // 4294967294 in the first case and -2 in the second. Only the type byte, 0x0C or 0x08, decides.
  uint8_t u32[] = {0x0C, 0x06, 0xFF, 0xFF, 0xFF, 0xFE};
  ASSERT_EQ(6, _korClient_getTLV(u32, sizeof u32, &f, &len));
  EXPECT_EQ(4294967294u, f.value.uint32);
  uint8_t i32[] = {0x08, 0x06, 0xFF, 0xFF, 0xFF, 0xFE};
  ASSERT_EQ(6, _korClient_getTLV(i32, sizeof i32, &f, &len));
  EXPECT_EQ(-2, f.value.int32);
  uint8_t i16[] = {0x08, 0x04, 0x80, 0x00};
  ASSERT_EQ(4, _korClient_getTLV(i16, sizeof i16, &f, &len));
  EXPECT_EQ(-32768, f.value.int16);
  uint8_t i64[] = {0x08, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(10, _korClient_getTLV(i64, sizeof i64, &f, &len));
  EXPECT_EQ(INT64_MIN, f.value.int64);
  uint8_t dbl[] = {0x10, 0x0A, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};
  ASSERT_EQ(10, _korClient_getTLV(dbl, sizeof dbl, &f, &len));
  EXPECT_EQ(M_PI, f.value.float64);
  uint8_t flt[] = {0x10, 0x06, 0x3F, 0xC0, 0x00, 0x00};
  ASSERT_EQ(6, _korClient_getTLV(flt, sizeof flt, &f, &len));
  EXPECT_EQ(1.5f, f.value.float32);
  // A boolean byte other than 0 reads as 1, so the 7 must not reach the caller.
  uint8_t boolean[] = {0x04, 0x03, 0x07};
  ASSERT_EQ(3, _korClient_getTLV(boolean, sizeof boolean, &f, &len));
  EXPECT_EQ(1, f.value.boolean);
  uint8_t wc[] = {0x14, 0x04, 0x12, 0xE9};
  ASSERT_EQ(4, _korClient_getTLV(wc, sizeof wc, &f, &len));
  EXPECT_EQ((korClient_wchar_t)0x12E9, f.value.wchar);
  // Strings are not copied: the result points two bytes into str, past the type and length bytes,
  // and is valid only as long as that array.
  uint8_t str[] = {0x1C, 0x04, 'h', 0x00};
  ASSERT_EQ(4, _korClient_getTLV(str, sizeof str, &f, &len));
  EXPECT_EQ((const char *)str + 2, f.value.string);
  // A string TLV with no value has not even a NUL to point at, so it reads as a null pointer. This
  // differs from the empty string, whose value is a single NUL.
  uint8_t emptyStr[] = {0x1C, 0x02};
  ASSERT_EQ(2, _korClient_getTLV(emptyStr, sizeof emptyStr, &f, &len));
  EXPECT_EQ(nullptr, f.value.string);
  // The length field is two bytes wide here, which moves the value to offset 3.
  uint8_t arr[] = {0x19, 0x00, 0x05, 0x07, 0x08};
  ASSERT_EQ(5, _korClient_getTLV(arr, sizeof arr, &f, &len));
  EXPECT_EQ(arr + 3, f.value.bytearray);
}

TEST_F(ContainerTlv, DestinationKindAndTemporaryQueueNames)
{
  // The encoding stores only a kind byte, 0 or 1, so a temporary queue is recognised by its name.
  // "#P2P/QTMP/abc" has 13 characters and gives 2 + 1 + 13 + 1 = 17 = 0x11 bytes. Without the
  // closing slash the prefix does not match and kind 0 stays a topic. A TLV with no value is the
  // null destination, with no name.
  struct Case {
    Bytes tlv;
    korClient_destinationType_t type;
    const char *name;
  } cases[] = {
    {cat({{0x20, 0x05, 0x00}, text("t")}), KORCLIENT_TOPIC_DESTINATION, "t"},
    {cat({{0x20, 0x05, 0x01}, text("q")}), KORCLIENT_QUEUE_DESTINATION, "q"},
    // kind 0 and a name that begins "#P2P/QTMP/": a temporary queue
    {cat({{0x20, 0x11, 0x00}, text("#P2P/QTMP/abc")}), KORCLIENT_QUEUE_TEMP_DESTINATION, "#P2P/QTMP/abc"},
    // nine characters only: a topic
    {cat({{0x20, 0x0D, 0x00}, text("#P2P/QTMP")}), KORCLIENT_TOPIC_DESTINATION, "#P2P/QTMP"},
    {{0x20, 0x02}, KORCLIENT_NULL_DESTINATION, nullptr},
  };
  for (Case &c : cases) {
    korClient_field_t f;
    korClient_uint32_t len = 0;
    ASSERT_EQ((korClient_int32_t)c.tlv.size(), _korClient_getTLV(c.tlv.data(), (uint32_t)c.tlv.size(), &f, &len));
    EXPECT_EQ(KORCLIENT_DESTINATION, f.type);
    EXPECT_EQ(c.type, f.value.dest.destType);
    if (c.name == nullptr) {
      EXPECT_EQ(nullptr, f.value.dest.dest);
    } else {
      EXPECT_STREQ(c.name, f.value.dest.dest);
    }
  }
}

TEST_F(ContainerTlv, EveryTypeByteDecodesAsItsCodeSays)
{
  // For each type byte a TLV with an empty value (total = 1 + width) is valid; the type it
  // reads as follows the table of type codes, every other byte being an unknown field.
  for (int t = 0; t < 256; t++) {
    SCOPED_TRACE(t);
    // The low two bits hold width - 1, so the width runs from 1 to 4 within each group of four
    // type bytes.
    const unsigned w = (t & 3) + 1;
    korClient_fieldType_t want = KORCLIENT_UNKNOWN;
    switch (t) {
      case 0x00:
        want = KORCLIENT_NULL;
        break;
      case 0x04:
        want = KORCLIENT_BOOL;
        break;
      case 0x08:
        want = KORCLIENT_INT8;
        break;
      case 0x0C:
        want = KORCLIENT_UINT8;
        break;
      case 0x10:
        want = KORCLIENT_FLOAT;
        break;
      case 0x14:
        want = KORCLIENT_WCHAR;
        break;
      case 0x18:
      case 0x19:
      case 0x1A:
      case 0x1B:
        want = KORCLIENT_BYTEARRAY;
        break;
      case 0x1C:
      case 0x1D:
      case 0x1E:
      case 0x1F:
        want = KORCLIENT_STRING;
        break;
      // Destinations are known with one or two length bytes only; 0x22 and 0x23 fall to the
      // default and are expected as unknown.
      case 0x20:
      case 0x21:
        want = KORCLIENT_DESTINATION;
        break;
      case 0x24:
      case 0x25:
      case 0x26:
      case 0x27:
        want = KORCLIENT_KWP;
        break;
      // A map is known only with the 4-byte length, as is the stream below, so 0x28 to 0x2A and
      // 0x2C to 0x2E count as unknown.
      case 0x2B:
        want = KORCLIENT_MAP;
        break;
      case 0x2F:
        want = KORCLIENT_STREAM;
        break;
      default:
        break;
    }
    // Builds the smallest TLV for this width: the zero fill supplies the high length bytes and the
    // last one holds the total. For 0x1A, w is 3 and the bytes are 1A 00 00 04.
    Bytes tlv(1 + w, 0);
    tlv[0] = (uint8_t)t;
    tlv[w] = (uint8_t)(1 + w);
    korClient_field_t f;
    korClient_uint32_t len = 0;
    ASSERT_EQ((korClient_int32_t)(1 + w), _korClient_getTLV(tlv.data(), (uint32_t)tlv.size(), &f, &len));
    EXPECT_EQ(want, f.type);
  }
}

/* ---- keys ---- */

TEST_F(ContainerTlv, KeysAreStringsEndingInTheirOnlyNul)
{
  struct Case {
    // Names the row in the trace of a failure.
    const char *what;
    Bytes key;
    korClient_returnCode_t rc;
    // A key of two bytes is accepted and has no name, which is different from a refused key, so rc
    // has to be checked before this is used.
    const char *name; // expected name on success (nullptr: a key without a name)
    korClient_uint32_t keyLen;
    // The type in the first message is the raw type byte in decimal: 0x18 is 24. A length that
    // exceeds the room or is shorter than the header gives one message, a missing final NUL
    // another.
    const char *error;
  } cases[] = {
    {"key without a name", {0x1C, 0x02}, KORCLIENT_OK, nullptr, 2, nullptr},
    {"key", {0x1C, 0x04, 'a', 0x00}, KORCLIENT_OK, "a", 4, nullptr},
    {"key with a 2-byte length", {0x1D, 0x00, 0x05, 'a', 0x00}, KORCLIENT_OK, "a", 5, nullptr},
    {"not a string",
     {0x18, 0x04, 'a', 0x00},
     KORCLIENT_FAIL,
     nullptr,
     0,
     "Invalid type (24) in TLV string in structured data container"},
    {"beyond the room", {0x1C, 0x06, 'a', 0x00}, KORCLIENT_FAIL, nullptr, 0, "Bad Length in structured data TLV"},
    {"without NUL",
     {0x1C, 0x04, 'a', 'b'},
     KORCLIENT_FAIL,
     nullptr,
     0,
     "Invalid length in TLV string in structured data container"},
    {"length field cut off", {0x1F, 0x00}, KORCLIENT_FAIL, nullptr, 0, "Bad Length in structured data TLV"},
    {"shorter than its header", {0x1D, 0x00, 0x02}, KORCLIENT_FAIL, nullptr, 0, "Bad Length in structured data TLV"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The heap block has exactly the size of the key, so a read past the given room leaves the
    // allocation and the address sanitizer can report it.
    uint8_t *buf = new uint8_t[c.key.size()];
    memcpy(buf, c.key.data(), c.key.size());
    // Starts as a non-null text, so the nameless key passes only if the decoder really sets the
    // name to null.
    const char *name = "unset";
    korClient_uint32_t keyLen = 0;
    EXPECT_EQ(c.rc, _korClient_getTLVstring(buf, (korClient_uint32_t)c.key.size(), &name, &keyLen, 1));
    if (c.rc == KORCLIENT_OK) {
      EXPECT_EQ(c.keyLen, keyLen);
      if (c.name == nullptr) {
        EXPECT_EQ(nullptr, name);
      } else {
        EXPECT_STREQ(c.name, name);
      }
    } else {
      EXPECT_EQ(std::string(c.error), lastErrorText());
      EXPECT_EQ(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, lastSubCode());
    }
    delete[] buf;
  }
}

} // namespace
