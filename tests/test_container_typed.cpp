/*
 * The typed adds and gets of maps and streams: the conversions of every get (a table of
 * source fields and results), the copying gets, argument checks of adds and gets, and a
 * round trip of every type through a map.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "_korClientContainer.h"
#include "msg_test_util.h"

namespace {

// Checks the typed add and get calls at the level of values, not only bytes. Small builders such
// as u8, i64 and str encode one field by hand, OneField opens it as a stream, and the get under
// test reads it, so reading does not depend on the add calls. The conversion table runs each get
// through a common Get wrapper that turns its result into text. Other tests add and read fields
// through the same container and check failure return codes together with the last error, which
// has to be reset or overwritten by the call being checked.
typedef std::vector<uint8_t> Bytes;

// The library is set up through lib_ before each test. A failure reported by rc() stops the test
// in SetUp, before its body makes any container call.
class ContainerTyped : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  LibraryScope lib_;
};

/* A stream holding one field, encoded by hand, opened for reading. */
class OneField {
public:
  // Puts a stream header in front of the TLV. The length is written into the last of four length
  // bytes only, so the field may have at most 250 bytes: 5 + 250 = 255.
  explicit OneField(const Bytes &tlv)
  {
    bytes_ = {0x2F, 0, 0, 0, (uint8_t)(5 + tlv.size())};
    for (uint8_t b : tlv) bytes_.push_back(b);
    // The stream is opened only after bytes_ is complete, since a later push_back could move the
    // vector's storage away from under it. EXPECT is used because the ASSERT macros return from
    // the function and cannot be used in a constructor.
    EXPECT_EQ(KORCLIENT_OK, korClient_container_openStreamFromPtr(&h_, bytes_.data(), (uint32_t)bytes_.size()));
  }
  // The destructor body runs before the members are destroyed, so the stream is closed while
  // bytes_ still exists.
  ~OneField() { korClient_container_closeMapStream(&h_); }
  korClient_opaqueContainer_pt h() const { return h_; }

private:
  // Backs the open stream. Pointers from the Ptr gets, for instance to a byte array, are used only
  // while the OneField is in scope.
  Bytes bytes_;
  korClient_opaqueContainer_pt h_ = nullptr;
};

// The 3 extra bytes are the type, the length and the final NUL: str("ab") is 1C 05 'a' 'b' 00.
// With a single length byte, s may have at most 252 characters.
Bytes str(const std::string &s)
{
  Bytes b = {0x1C, (uint8_t)(s.size() + 3)};
  for (char c : s) b.push_back((uint8_t)c);
  b.push_back(0);
  return b;
}

/* Field encodings used by the tables. */
const Bytes kTrue = {0x04, 0x03, 0x01};
Bytes u8(uint8_t v)
{
  return {0x0C, 0x03, v};
}
// Differs from u8 in the type byte only; the cast keeps the two's complement bits, so -1 is stored
// as 0xFF.
Bytes i8(int8_t v)
{
  return {0x08, 0x03, (uint8_t)v};
}
// Multi-byte values go high byte first: 256 becomes 01 00.
Bytes u16(uint16_t v)
{
  return {0x0C, 0x04, (uint8_t)(v >> 8), (uint8_t)v};
}
Bytes i16(int16_t v)
{
  // The value is made unsigned before the shift, so no negative number is shifted: -1 gives FF FF.
  return {0x08, 0x04, (uint8_t)((uint16_t)v >> 8), (uint8_t)v};
}
Bytes u32(uint32_t v)
{
  return {0x0C, 0x06, (uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}
Bytes i32(int32_t v)
{
  // A signed field has the same length and value bits as the unsigned one, so only the type byte
  // is replaced. The same is done in i64, and in dbl and flt for floating point.
  Bytes b = u32((uint32_t)v);
  b[0] = 0x08;
  return b;
}
Bytes u64(uint64_t v)
{
  Bytes b = {0x0C, 0x0A};
  // Walks from the top byte (shift 56) down to the lowest (shift 0), which gives big-endian order.
  for (int i = 7; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
  return b;
}
Bytes i64(int64_t v)
{
  Bytes b = u64((uint64_t)v);
  b[0] = 0x08;
  return b;
}
Bytes wc(uint16_t v)
{
  return {0x14, 0x04, (uint8_t)(v >> 8), (uint8_t)v};
}
Bytes dbl(double d)
{
  uint64_t bits;
  // Copies the bit pattern of the double into an integer, so that u64 can write it big-endian. A
  // plain conversion would turn the number 1.5 into 1 instead of keeping its bits.
  memcpy(&bits, &d, sizeof bits);
  Bytes b = u64(bits);
  b[0] = 0x10;
  return b;
}
// Shares type byte 0x10 with dbl; the total length, 6 here and 10 there, is what makes the field a
// float or a double.
Bytes flt(float f)
{
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  Bytes b = u32(bits);
  b[0] = 0x10;
  return b;
}
const Bytes kNull = {0x00, 0x02};
// A well-formed TLV whose type byte is not one of the known types: its length of 3 matches its
// size, so it can be stepped over even though it has no typed value.
const Bytes kUnknown = {0x30, 0x03, 0xAB};

/* One get applied to a field: its result as text ("" when none) and its return code. */
typedef std::function<korClient_returnCode_t(korClient_opaqueContainer_pt, std::string *)> Get;

// T is deduced from the get's value pointer, so one template serves the eight integer gets. The
// name passed is nullptr, which limits the wrapper to streams. The value is widened to 64 bits of
// its own signedness before it becomes text, so UINT64_MAX prints as 18446744073709551615 and -128
// keeps its sign.
template <typename T>
Get integerGet(korClient_returnCode_t (*fn)(korClient_opaqueContainer_pt, T *, const char *))
{
  return [fn](korClient_opaqueContainer_pt c, std::string *out) {
    T v = 0;
    korClient_returnCode_t rc = fn(c, &v, nullptr);
    *out = std::is_signed<T>::value ? std::to_string((long long)v) : std::to_string((unsigned long long)v);
    return rc;
  };
}

const Get getU8 = integerGet(korClient_container_getUint8);
const Get getI8 = integerGet(korClient_container_getInt8);
const Get getU16 = integerGet(korClient_container_getUint16);
const Get getI16 = integerGet(korClient_container_getInt16);
const Get getU32 = integerGet(korClient_container_getUint32);
const Get getI32 = integerGet(korClient_container_getInt32);
const Get getU64 = integerGet(korClient_container_getUint64);
const Get getI64 = integerGet(korClient_container_getInt64);
const Get getBool = [](korClient_opaqueContainer_pt c, std::string *out) {
  // 7 is neither 0 nor 1, so a get that reported success without writing its result would show up
  // as "7".
  korClient_bool_t v = 7;
  korClient_returnCode_t rc = korClient_container_getBoolean(c, &v, nullptr);
  *out = std::to_string(v);
  return rc;
};
// The text is made from the unsigned value, so the character 0xE9 gives "233" whether or not char
// is signed on the platform.
const Get getChar = [](korClient_opaqueContainer_pt c, std::string *out) {
  char v = 0;
  korClient_returnCode_t rc = korClient_container_getChar(c, &v, nullptr);
  *out = std::to_string((unsigned char)v);
  return rc;
};
// Gives the code of the character as a number, which makes the full range up to 65535 comparable
// as text.
const Get getWchar = [](korClient_opaqueContainer_pt c, std::string *out) {
  korClient_wchar_t v = 0;
  korClient_returnCode_t rc = korClient_container_getWchar(c, &v, nullptr);
  *out = std::to_string((unsigned long)v);
  return rc;
};
const Get getFloat = [](korClient_opaqueContainer_pt c, std::string *out) {
  float v = 0;
  korClient_returnCode_t rc = korClient_container_getFloat(c, &v, nullptr);
  char b[32];
  // %g drops trailing zeros and prints infinity as "inf", which is the form the table uses: 2.5f
  // gives "2.5".
  snprintf(b, sizeof b, "%g", (double)v);
  *out = b;
  return rc;
};
const Get getDouble = [](korClient_opaqueContainer_pt c, std::string *out) {
  double v = 0;
  korClient_returnCode_t rc = korClient_container_getDouble(c, &v, nullptr);
  char b[32];
  snprintf(b, sizeof b, "%g", v);
  *out = b;
  return rc;
};

struct ConvCase {
  // Key into the gets map of the test; a name that is not there makes at() throw.
  const char *get;
  Bytes field;
  const char *result; // the value read, or nullptr for a failed conversion
  const char *error;  // the text of a failed conversion
};

TEST_F(ContainerTyped, ConversionsOfTheGets)
{
  // Lets each table row choose its get by name, and the same name appears in the trace when a row
  // fails.
  const std::map<std::string, Get> gets = {
    {"Uint8", getU8},    {"Int8", getI8},     {"Uint16", getU16},    {"Int16", getI16},    {"Uint32", getU32},
    {"Int32", getI32},   {"Uint64", getU64},  {"Int64", getI64},     {"Boolean", getBool}, {"Char", getChar},
    {"Wchar", getWchar}, {"Float", getFloat}, {"Double", getDouble},
  };
  // The rule for integers is the value, not the field's type: an int16 field of 255 reads as
  // Uint8, while 256 and -1 fail. Strings follow C notation, so "0x10" is 16, "010" is 8 and "08"
  // fails because 8 is no octal digit. Leading blanks are accepted, trailing characters are not,
  // and the empty string reads as 0 although a lone blank fails. Float and double fields do not
  // convert to each other, but a string can become either.
  const ConvCase cases[] = {
    // integers convert when the value fits the result
    {"Uint8", i16(-1), nullptr, "Field Type Signed Int (16 bit) could not be converted to 8 bit unsigned integer"},
    {"Uint8", i16(0), "0", nullptr},
    {"Uint8", i16(255), "255", nullptr},
    {"Uint8", i16(256), nullptr, "Field Type Signed Int (16 bit) could not be converted to 8 bit unsigned integer"},
    {"Uint8", i8(0), "0", nullptr},
    {"Uint8", i8(-1), nullptr, "Field Type Signed Int (8 bit) could not be converted to 8 bit unsigned integer"},
    {"Int8", u8(200), nullptr, "Field Type Unsigned Int (8 bit) could not be converted to 8 bit signed integer"},
    {"Int8", u8(127), "127", nullptr},
    {"Int8", i64(-128), "-128", nullptr},
    {"Int8", i64(-129), nullptr, "Field Type Signed Int (64 bit) could not be converted to 8 bit signed integer"},
    {"Uint16", i8(127), "127", nullptr},
    {"Uint16", u32(65535), "65535", nullptr},
    {"Uint16", u32(65536), nullptr,
     "Field Type Unsigned Int (32 bit) could not be converted to 16 bit unsigned integer"},
    {"Int16", u16(32767), "32767", nullptr},
    {"Int16", u16(32768), nullptr, "Field Type Unsigned Int (16 bit) could not be converted to 16 bit signed integer"},
    {"Int16", i32(-32768), "-32768", nullptr},
    {"Uint32", i32(-1), nullptr, "Field Type Signed Int (32 bit) could not be converted to 32 bit unsigned integer"},
    {"Uint32", u64(4294967295u), "4294967295", nullptr},
    {"Uint32", u64(4294967296ull), nullptr,
     "Field Type Unsigned Int (64 bit) could not be converted to 32 bit unsigned integer"},
    {"Int32", u32(2147483647u), "2147483647", nullptr},
    {"Int32", u32(2147483648u), nullptr,
     "Field Type Unsigned Int (32 bit) could not be converted to 32 bit signed integer"},
    {"Int32", i64(INT32_MIN), "-2147483648", nullptr},
    {"Uint64", i64(-1), nullptr, "Field Type Signed Int (64 bit) could not be converted to 64 bit unsigned integer"},
    {"Uint64", u64(UINT64_MAX), "18446744073709551615", nullptr},
    {"Int64", u64(9223372036854775807ull), "9223372036854775807", nullptr},
    {"Int64", u64(9223372036854775808ull), nullptr,
     "Field Type Unsigned Int (64 bit) could not be converted to 64 bit signed integer"},
    {"Uint64", kTrue, "1", nullptr},
    {"Int8", kTrue, "1", nullptr},
    {"Int32", dbl(1.0), nullptr, "Field Type Double could not be converted to 32 bit signed integer"},
    {"Uint16", wc(65), nullptr, "Field Type Unicode Character could not be converted to 16 bit unsigned integer"},
    // strings are read as C integers, whole; a value that does not fit fails instead of being clamped
    {"Uint32", str("4000000000"), "4000000000", nullptr},
    {"Uint32", str("-1"), nullptr, "Field Type String could not be converted to 32 bit unsigned integer"},
    {"Int32", str("0x10"), "16", nullptr},
    {"Int32", str("010"), "8", nullptr},
    {"Int32", str("  -7"), "-7", nullptr},
    {"Int32", str("12abc"), nullptr, "Field Type String could not be converted to 32 bit signed integer"},
    {"Int32", str("12 "), nullptr, "Field Type String could not be converted to 32 bit signed integer"},
    {"Int32", str(""), "0", nullptr},
    {"Int32", str("-"), nullptr, "Field Type String could not be converted to 32 bit signed integer"},
    {"Uint32", str("-0"), "0", nullptr},
    {"Uint16", str("\t+0x1F"), "31", nullptr},
    {"Int32", str("0x"), nullptr, "Field Type String could not be converted to 32 bit signed integer"},
    {"Int32", str("08"), nullptr, "Field Type String could not be converted to 32 bit signed integer"},
    {"Int32", str(" "), nullptr, "Field Type String could not be converted to 32 bit signed integer"},
    {"Int32", str("+-1"), nullptr, "Field Type String could not be converted to 32 bit signed integer"},
    {"Int32", str("2147483648"), nullptr, "Field Type String could not be converted to 32 bit signed integer"},
    {"Uint8", str("255"), "255", nullptr},
    {"Uint8", str("256"), nullptr, "Field Type String could not be converted to 8 bit unsigned integer"},
    {"Int8", str("-128"), "-128", nullptr},
    {"Int64", str("-9223372036854775808"), "-9223372036854775808", nullptr},
    {"Int64", str("-9223372036854775809"), nullptr,
     "Field Type String could not be converted to 64 bit signed integer"},
    {"Uint64", str("18446744073709551615"), "18446744073709551615", nullptr},
    {"Uint64", str("18446744073709551616"), nullptr,
     "Field Type String could not be converted to 64 bit unsigned integer"},
    // booleans
    {"Boolean", str("TRUE"), "1", nullptr},
    {"Boolean", str("False"), "0", nullptr},
    {"Boolean", str("1"), "1", nullptr},
    {"Boolean", str("yes"), nullptr, "Field Type String could not be converted to boolean"},
    {"Boolean", dbl(NAN), "1", nullptr},
    {"Boolean", flt(0.0f), "0", nullptr},
    {"Boolean", i32(-5), "1", nullptr},
    {"Boolean", wc(1), nullptr, "Field Type Unicode Character could not be converted to boolean"},
    // characters
    {"Char", wc(0xE9), "233", nullptr},
    {"Char", wc(0x100), nullptr, "Field Type Unicode Character could not be converted to char"},
    {"Char", u8(200), nullptr, "Field Type Unsigned Int (8 bit) could not be converted to char"},
    {"Char", i8(65), "65", nullptr},
    {"Char", str("Z"), "90", nullptr},
    {"Char", str("ab"), nullptr, "Field Type String could not be converted to char"},
    {"Wchar", wc(0xFFFF), "65535", nullptr},
    {"Wchar", str("\xE9"), "233", nullptr}, // the byte's code, not sign-extended
    {"Wchar", i8(-1), nullptr, "Field Type Signed Int (8 bit) could not be converted to unicode character"},
    // floating point: no conversion between float and double fields
    {"Float", flt(2.5f), "2.5", nullptr},
    {"Float", str("1.5"), "1.5", nullptr},
    {"Float", str("inf"), "inf", nullptr},
    {"Float", dbl(1.0), nullptr, "Field Type Double could not be converted to Float"},
    {"Float", i32(1), nullptr, "Field Type Signed Int (32 bit) could not be converted to Float"},
    {"Double", str("0x1p3"), "8", nullptr},
    {"Double", str(""), "0", nullptr},
    {"Double", str("1.5x"), nullptr, "Field Type String could not be converted to double"},
    {"Double", flt(1.0f), nullptr, "Field Type Float could not be converted to double"},
    // an unknown field converts to nothing
    {"Int32", kUnknown, nullptr, "Field Type Unknown could not be converted to 32 bit signed integer"},
    {"Boolean", kUnknown, nullptr, "Field Type Unknown could not be converted to boolean"},
  };
  for (const ConvCase &c : cases) {
    SCOPED_TRACE(std::string(c.get) + " <- " + ::testing::PrintToString(c.field));
    // Each row needs its own stream, because a get moves past the field it reads even when the
    // conversion fails.
    OneField one(c.field);
    std::string out;
    // Clears the error left by earlier rows, so that the text compared below can only come from
    // this get.
    korClient_resetLastErrorInfo();
    const korClient_returnCode_t rc = gets.at(c.get)(one.h(), &out);
    if (c.result != nullptr) {
      EXPECT_EQ(KORCLIENT_OK, rc);
      // The text is compared only on success; after a failure the wrapper has still written the
      // start value of its variable there, which means nothing.
      EXPECT_EQ(std::string(c.result), out);
    } else {
      EXPECT_EQ(KORCLIENT_FAIL, rc);
      EXPECT_EQ(std::string(c.error), lastErrorText());
      EXPECT_EQ(KORCLIENT_SUBCODE_INVALID_DATA_CONVERSION, lastSubCode());
    }
  }
}

TEST_F(ContainerTyped, AFailedConversionLeavesTheResultAndConsumesTheStreamField)
{
  char mem[64];
  korClient_opaqueContainer_pt s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&s, mem, sizeof mem));
  // 300 is outside the range of a uint8, 30 is inside it. Both are stored as int16, so only the
  // value makes the first get below fail.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt16(s, 300, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt16(s, 30, nullptr));
  korClient_uint8_t v = 77;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getUint8(s, &v, nullptr));
  // The failed get must not touch the caller's variable, so the start value 77 is still there.
  EXPECT_EQ(77, v);
  // Succeeds with the second field: the failed get has already consumed the 300. A caller
  // therefore cannot retry the same stream field with a wider type simply by calling another get.
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getUint8(s, &v, nullptr));
  EXPECT_EQ(30, v);
  // Both fields are used up, and the end of the stream is a return code of its own, not
  // KORCLIENT_FAIL.
  EXPECT_EQ(KORCLIENT_EOS, korClient_container_getUint8(s, &v, nullptr));
  EXPECT_EQ(KORCLIENT_SUBCODE_INVALID_DATA_CONVERSION, lastSubCode()); // EOS stores nothing
  korClient_container_closeMapStream(&s);
}

TEST_F(ContainerTyped, StringGets)
{
  OneField five(str("abcde"));
  char buf[8];
  // Filled with a character that is in none of the texts, so the NUL seen after "abc" must have
  // been written by the get.
  memset(buf, 'X', sizeof buf);
  // A text that does not fit is cut to the buffer, and the get says so.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getString(five.h(), buf, 4, nullptr));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, lastSubCode());
  OneField fits(str("abcde"));
  // Size 6 is the exact fit: five characters and the NUL.
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getString(fits.h(), buf, 6, nullptr));
  EXPECT_STREQ("abcde", buf);
  OneField empty(str(""));
  // A buffer of one byte is enough for the empty string, since only the NUL is stored.
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getString(empty.h(), buf, 1, nullptr));
  EXPECT_STREQ("", buf);
  // A string TLV without a value: the get succeeds and the pointer is null, so callers of
  // getStringPtr have to expect null even with KORCLIENT_OK.
  OneField noText({0x1C, 0x02});
  const char *p = "unset";
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getStringPtr(noText.h(), &p, nullptr));
  EXPECT_EQ(nullptr, p);

  // Two streams, because each holds a single field and both kinds of get are tried. The pointer
  // get can express a null field as a null pointer; the copying get has no such result and reports
  // a failed conversion.
  OneField null1(kNull), null2(kNull);
  p = "unset";
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getStringPtr(null1.h(), &p, nullptr));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getString(null2.h(), buf, sizeof buf, nullptr));
  EXPECT_EQ("Field Type Null could not be converted to string", lastErrorText());
  // The only field of null2 was consumed by the get before, so reading on would give
  // KORCLIENT_EOS. Getting KORCLIENT_FAIL with the length message shows that the buffer size is
  // checked before any field is read.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getString(null2.h(), buf, 0, nullptr));
  EXPECT_EQ("Bad string length of 0 in korClient_container_getString", lastErrorText());
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
}

TEST_F(ContainerTyped, AStringGetLeavesTheBuffersLastByteNul)
{
  // The texts have 0, 3 and 7 characters; the last one fills the buffer of 8 exactly, together
  // with its NUL.
  for (const char *text : {"", "abc", "abcdefg"}) {
    SCOPED_TRACE(text);
    OneField field(str(text));
    char buf[8];
    memset(buf, 'X', sizeof buf);
    ASSERT_EQ(KORCLIENT_OK, korClient_container_getString(field.h(), buf, sizeof buf, nullptr));
    EXPECT_STREQ(text, buf);
    // For "abc" the string already ends at index 3, so the byte at index 7 would still be 'X' if
    // the get stopped at the text's own NUL.
    EXPECT_EQ('\0', buf[sizeof buf - 1]);
  }
}

TEST_F(ContainerTyped, ByteArrayAndKwpGets)
{
  const Bytes five = {1, 2, 3, 4, 5};
  struct Case {
    const char *what;
    Bytes tlv;
    // The byte array and KWP gets have the same signatures, so one pointer type holds either and
    // the same checks run for both kinds of field.
    decltype(&korClient_container_getByteArray) copy;
    decltype(&korClient_container_getByteArrayPtr) ptr;
    const char *copyError;
  } cases[] = {
    {"byte array",
     {0x18, 0x07, 1, 2, 3, 4, 5},
     korClient_container_getByteArray,
     korClient_container_getByteArrayPtr,
     "Field Type Byte Array could not be copied to byte array"},
    {"kwp",
     {0x24, 0x07, 1, 2, 3, 4, 5},
     korClient_container_getKwp,
     korClient_container_getKwpPtr,
     "Field Type KWP could not be copied to byte kwp"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t buf[8] = {0};
    // The length goes both ways: on entry it is the room in the buffer, on success it is the
    // number of bytes delivered. It has to be set again before each copying get.
    korClient_uint32_t len = 3;
    OneField a(c.tlv);
    EXPECT_EQ(KORCLIENT_FAIL, c.copy(a.h(), buf, &len, nullptr)); // buffer too small: filled, then fails
    EXPECT_EQ(std::string(c.copyError), lastErrorText());
    // Three bytes were copied and the fourth is still the initial 0, so nothing was written beyond
    // the stated room of 3, although the array itself is larger.
    EXPECT_EQ(Bytes({1, 2, 3, 0}), Bytes(buf, buf + 4));
    OneField b(c.tlv);
    len = 5;
    EXPECT_EQ(KORCLIENT_OK, c.copy(b.h(), buf, &len, nullptr));
    EXPECT_EQ(5u, len);
    EXPECT_EQ(five, Bytes(buf, buf + 5));
    OneField d(c.tlv);
    korClient_uint8_t *p = nullptr;
    // No room is passed in for the pointer get: len is only a result here, and p points into the
    // stream instead of at a copy.
    EXPECT_EQ(KORCLIENT_OK, c.ptr(d.h(), &p, &len, nullptr));
    EXPECT_EQ(5u, len);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(five, Bytes(p, p + 5));
    // A null field is a success for both gets, with length 0. This is unlike getString, which
    // refuses a null field.
    OneField n(kNull), n2(kNull);
    EXPECT_EQ(KORCLIENT_OK, c.ptr(n.h(), &p, &len, nullptr));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, len);
    // The pointer get has just set len to 0, so the room has to be given again before the copy.
    len = 8;
    EXPECT_EQ(KORCLIENT_OK, c.copy(n2.h(), buf, &len, nullptr));
    EXPECT_EQ(0u, len);
  }
  // A string reads as a byte array, its NUL included; a KWP message does not.
  OneField s(str("ab"));
  korClient_uint8_t *p = nullptr;
  korClient_uint32_t len = 0;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getByteArrayPtr(s.h(), &p, &len, nullptr));
  // The length is 3 for the text "ab", because the whole value of the string field is handed out.
  EXPECT_EQ(Bytes({'a', 'b', 0}), Bytes(p, p + len));
  OneField k(str("ab"));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getKwpPtr(k.h(), &p, &len, nullptr));
  EXPECT_EQ("Field Type String could not be converted to byte kwp", lastErrorText());
  // The empty array written from a null pointer reads as a null pointer of length 0.
  char mem[16];
  korClient_opaqueContainer_pt st = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&st, mem, sizeof mem));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addByteArray(st, nullptr, 0, nullptr));
  // Any value other than 0 would do; it shows that the get writes the length even when there is
  // nothing to return.
  len = 9;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getByteArrayPtr(st, &p, &len, nullptr));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(0u, len);
  korClient_container_closeMapStream(&st);
}

TEST_F(ContainerTyped, CharactersAndDestinations)
{
  char mem[600];
  korClient_opaqueContainer_pt s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&s, mem, sizeof mem));
  // The same character is added twice so that it can be read once as a wide character and once as
  // a char; each get consumes one field.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addChar(s, 0x41, nullptr));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addChar(s, 0x41, nullptr));
  // Only codes up to 0x7F are accepted. The refused add must leave the stream as it was, and the
  // offset used for the next field below depends on that.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_addChar(s, (char)0x80, nullptr));
  EXPECT_EQ("Non Ascii characters may not be sent in korClient_container_addChar", lastErrorText());
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
  // The first field begins at offset 5, behind the stream header, and a char is stored in two
  // bytes.
  EXPECT_EQ(Bytes({0x14, 0x04, 0x00, 0x41}), Bytes(mem + 5, mem + 9));
  korClient_wchar_t w = 0;
  char c = 0;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getWchar(s, &w, nullptr));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getChar(s, &c, nullptr));
  EXPECT_EQ((korClient_wchar_t)0x41, w);
  EXPECT_EQ(0x41, c);

  // Names on either side of the limit. The NUL counts: 249 characters take 250 bytes and are
  // accepted, 250 characters take 251 and are refused.
  const std::string n249(249, 'd'), n250(250, 'd');
  korClient_destination_t d249 = {KORCLIENT_QUEUE_DESTINATION, n249.c_str()};
  korClient_destination_t d250 = {KORCLIENT_TOPIC_DESTINATION, n250.c_str()};
  // Where the next field will be written: 5 bytes of stream header and two character fields of 4
  // bytes each make 13.
  uint8_t *at = (uint8_t *)mem + 13;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addDestination(s, &d249, sizeof d249, nullptr));
  EXPECT_EQ(Bytes({0x20, 0xFD, 0x01, 'd'}), Bytes(at, at + 4)); // a TLV of 253 bytes
  // The TLV has 1 + 1 + 1 + 249 + 1 = 253 bytes for type, length, kind, name and NUL, so index 252
  // is its last byte.
  EXPECT_EQ(0, at[252]);
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_addDestination(s, &d250, sizeof d250, nullptr));
  EXPECT_EQ("Attempt to add destination field in excess of 250 bytes", lastErrorText());
  korClient_destination_t back = {KORCLIENT_NULL_DESTINATION, nullptr};
  // The two characters have been read, so the destination is next in the stream. The refused
  // longer one came after it and is not involved.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getDestination(s, &back, sizeof back, nullptr));
  EXPECT_EQ(KORCLIENT_QUEUE_DESTINATION, back.destType);
  EXPECT_EQ(n249, back.dest);
  korClient_container_closeMapStream(&s);
}

TEST_F(ContainerTyped, EveryTypeRoundTripsThroughAMap)
{
  // The sub-map gets memory of its own, because it is built as a separate container and added to m
  // as a finished field.
  char mem[512], inner[32];
  korClient_opaqueContainer_pt m = nullptr, sub = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mem, sizeof mem));
  const uint8_t arr[] = {0, 0xFF, 7};
  const uint8_t kwp[] = {0x10, 0x20};
  korClient_destination_t topic = {KORCLIENT_TOPIC_DESTINATION, "a/b"};
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addNull(m, "null"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addBoolean(m, 1, "bool"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint8(m, 250, "u8"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(m, -100, "i8"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint16(m, 65000, "u16"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt16(m, -30000, "i16"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint32(m, 4000000000u, "u32"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(m, -2000000000, "i32"));
  // One below the largest value, and in the next line one above the smallest, so that all eight
  // bytes matter and a conversion through a narrower type or a double would change the number.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint64(m, UINT64_MAX - 1, "u64"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt64(m, INT64_MIN + 1, "i64"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addWchar(m, 0x263A, "wchar"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addFloat(m, -0.25f, "float"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addDouble(m, 1e300, "double"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addString(m, "text", "string"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addByteArray(m, arr, sizeof arr, "bytes"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addKwp(m, kwp, sizeof kwp, "kwp"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addDestination(m, &topic, sizeof topic, "dest"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&sub, inner, sizeof inner));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt8(sub, 9, "in"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addContainer(m, sub, "map"));
  // The sub-map can be closed once it has been added: its field is read back through m further
  // down.
  korClient_container_closeMapStream(&sub);

  void *p = nullptr;
  korClient_uint32_t size = 0;
  // Finalises the map and gives the exact size of the encoding, which opening it for reading
  // requires; mem is larger than what was used.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getContainerPtr(m, &p, &size));
  korClient_container_closeMapStream(&m);
  // Reuses m for a new container over the same bytes. They lie in this function's buffer, so they
  // are still there after the map that wrote them was closed.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_openMapFromPtr(&m, p, size));
  korClient_bool_t b = 0;
  korClient_uint8_t vu8 = 0;
  korClient_int8_t vi8 = 0;
  korClient_uint16_t vu16 = 0;
  korClient_int16_t vi16 = 0;
  korClient_uint32_t vu32 = 0;
  korClient_int32_t vi32 = 0;
  korClient_uint64_t vu64 = 0;
  korClient_int64_t vi64 = 0;
  korClient_wchar_t vw = 0;
  float vf = 0;
  double vd = 0;
  const char *vs = nullptr;
  korClient_uint8_t *va = nullptr, *vk = nullptr;
  korClient_uint32_t la = 0, lk = 0;
  korClient_destination_t vdest;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getNull(m, "null"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getBoolean(m, &b, "bool"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getUint8(m, &vu8, "u8"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getInt8(m, &vi8, "i8"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getUint16(m, &vu16, "u16"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getInt16(m, &vi16, "i16"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getUint32(m, &vu32, "u32"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getInt32(m, &vi32, "i32"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getUint64(m, &vu64, "u64"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getInt64(m, &vi64, "i64"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getWchar(m, &vw, "wchar"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getFloat(m, &vf, "float"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getDouble(m, &vd, "double"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getStringPtr(m, &vs, "string"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getByteArrayPtr(m, &va, &la, "bytes"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getKwpPtr(m, &vk, &lk, "kwp"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getDestination(m, &vdest, sizeof vdest, "dest"));
  EXPECT_EQ(1, b);
  EXPECT_EQ(250, vu8);
  EXPECT_EQ(-100, vi8);
  EXPECT_EQ(65000, vu16);
  EXPECT_EQ(-30000, vi16);
  EXPECT_EQ(4000000000u, vu32);
  EXPECT_EQ(-2000000000, vi32);
  EXPECT_EQ(UINT64_MAX - 1, vu64);
  EXPECT_EQ(INT64_MIN + 1, vi64);
  EXPECT_EQ((korClient_wchar_t)0x263A, vw);
  // Exact comparison is right for both floating-point values: the bit pattern is stored and
  // restored, and no arithmetic happens in between.
  EXPECT_EQ(-0.25f, vf);
  EXPECT_EQ(1e300, vd);
  EXPECT_STREQ("text", vs);
  EXPECT_EQ(Bytes(arr, arr + 3), Bytes(va, va + la));
  EXPECT_EQ(Bytes(kwp, kwp + 2), Bytes(vk, vk + lk));
  EXPECT_EQ(KORCLIENT_TOPIC_DESTINATION, vdest.destType);
  // Like the string, byte array and KWP results, the name is a pointer and not an array in the
  // structure, so it is checked before the map is closed.
  EXPECT_STREQ("a/b", vdest.dest);
  korClient_opaqueContainer_pt in = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getSubMap(m, &in, "map"));
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getInt8(in, &vi8, "in"));
  EXPECT_EQ(9, vi8);
  // The name exists but the field has the other container type, which is a conversion failure; a
  // name that does not exist gives KORCLIENT_NOT_FOUND in the next check.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_container_getSubStream(m, &in, "map"));
  EXPECT_EQ("Field Type Map could not be converted to Stream", lastErrorText());
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_getInt8(m, &vi8, "absent"));
  korClient_container_closeMapStream(&m);
}

TEST_F(ContainerTyped, AddArgumentChecks)
{
  char mmem[64], smem[64];
  korClient_opaqueContainer_pt m = nullptr, s = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mmem, sizeof mmem));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&s, smem, sizeof smem));
  korClient_opaqueContainer_pt stale = nullptr;
  char tmem[16];
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&stale, tmem, sizeof tmem));
  // Keeps the handle's value across the close, which takes the address of the variable. Putting it
  // back gives a handle to a closed container, whatever the close left in stale.
  korClient_opaqueContainer_pt keep = stale;
  korClient_container_closeMapStream(&stale);
  stale = keep;
  char staleText[128];
  // The message contains the pointer, so the expected text has to be built at run time from the
  // same handle value.
  snprintf(staleText, sizeof staleText, "Bad container pointer '%p' in korClient_container_paramCheck", stale);
  korClient_destination_t dest = {KORCLIENT_TOPIC_DESTINATION, "t"};
  korClient_destination_t badType = {(korClient_destinationType_t)4, "t"};
  korClient_destination_t noName = {KORCLIENT_TOPIC_DESTINATION, nullptr};
  const uint8_t unknown[] = {0x30, 0x03, 0xAB};
  // The type byte 0x31 announces a 2-byte length field, which makes a header of 3 bytes, but only
  // 2 are given.
  const uint8_t cut[] = {0x31, 0x00};
  const uint8_t one[] = {1};
  char sizeText[160];
  snprintf(sizeText, sizeof sizeText,
           "Unsupported destination structure size (received 1, expected %u) in korClient_container_addDestination",
           (unsigned)sizeof(korClient_destination_t));
  // The calls are stored as lambdas and run one at a time in the loop, so each error can be read
  // before the next call replaces it. The rows also fix the order of the checks: the null string
  // is passed with the stale handle, and the expected message is about the string, so the value is
  // examined before the container.
  struct Case {
    const char *what;
    std::function<korClient_returnCode_t()> add;
    korClient_subCode_t subCode;
    std::string text;
  } cases[] = {
    {"stale", [&] { return korClient_container_addInt8(stale, 1, "a"); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR, staleText},
    {"map without name", [&] { return korClient_container_addInt8(m, 1, nullptr); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Attempt to add unnamed field to a map"},
    {"map with empty name", [&] { return korClient_container_addNull(m, ""); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Attempt to add unnamed field to a map"},
    {"stream with name", [&] { return korClient_container_addNull(s, "a"); }, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "Attempt to add named field to a stream"},
    {"null string", [&] { return korClient_container_addString(stale, nullptr, "a"); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null value pointer in korClient_container_addString"},
    {"null byte array", [&] { return korClient_container_addByteArray(s, nullptr, 1, nullptr); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null byte array pointer in korClient_container_addByteArray"},
    {"null kwp", [&] { return korClient_container_addKwp(s, nullptr, 0, nullptr); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null KWP pointer in korClient_container_addKwp"},
    {"null destination", [&] { return korClient_container_addDestination(s, nullptr, sizeof dest, nullptr); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null korClient_destination_t pointer in korClient_container_addDestination"},
    {"destination size", [&] { return korClient_container_addDestination(s, &dest, 1, nullptr); },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, sizeText},
    {"destination type", [&] { return korClient_container_addDestination(s, &badType, sizeof dest, nullptr); },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "Bad destType value of 4 in korClient_container_addDestination"},
    {"destination name", [&] { return korClient_container_addDestination(s, &noName, sizeof dest, nullptr); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null dest pointer in korClient_container_addDestination"},
    {"null unknown field", [&] { return korClient_container_addUnknownField(s, nullptr, 3, nullptr); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null or empty field pointer in korClient_container_addUnknownField"},
    {"empty unknown field", [&] { return korClient_container_addUnknownField(s, unknown, 0, nullptr); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null or empty field pointer in korClient_container_addUnknownField"},
    {"unknown field of another length", [&] { return korClient_container_addUnknownField(s, unknown, 4, nullptr); },
     KORCLIENT_SUBCODE_PARAM_CONFLICT,
     "Bad Format field in korClient_container_addUnknownField, encoded length (3) does not match field length (4)"},
    {"unknown field shorter than its header", [&] { return korClient_container_addUnknownField(s, cut, 2, nullptr); },
     KORCLIENT_SUBCODE_PARAM_CONFLICT,
     "Bad Format field in korClient_container_addUnknownField, field length (2) shorter than its header"},
    {"one-byte unknown field", [&] { return korClient_container_addUnknownField(s, one, 1, nullptr); },
     KORCLIENT_SUBCODE_PARAM_CONFLICT,
     "Bad Format field in korClient_container_addUnknownField, field length (1) shorter than its header"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KORCLIENT_FAIL, c.add());
    EXPECT_EQ(c.subCode, lastSubCode());
    EXPECT_EQ(c.text, lastErrorText());
  }
  // Nothing was written by the failed adds.
  size_t size = 0;
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getSize(m, &size));
  // 5 is the size of an empty container, its header alone. A refused add that had already written
  // a key or part of a value would make it larger.
  EXPECT_EQ(5u, size);
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getSize(s, &size));
  EXPECT_EQ(5u, size);
  // A known type may be added as an unknown field: it reads back as what it is.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUnknownField(s, unknown, sizeof unknown, nullptr));
  korClient_field_t f;
  // This is the first field the stream returns, which confirms once more that the refused adds
  // left nothing in front of it.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getNextField(s, &f, sizeof f, nullptr));
  EXPECT_EQ(KORCLIENT_UNKNOWN, f.type);
  // The length of an unknown field covers the whole TLV, and the pointer checked next is to its
  // type byte at offset 5, so the two together describe a field that can be added again as it is.
  EXPECT_EQ(3u, f.length);
  EXPECT_EQ((uint8_t *)smem + 5, f.value.unknownField);
  korClient_container_closeMapStream(&m);
  korClient_container_closeMapStream(&s);
}

TEST_F(ContainerTyped, GetArgumentChecks)
{
  char mmem[32], smem[32];
  korClient_opaqueContainer_pt m = nullptr, s = nullptr, stale = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createMap(&m, mmem, sizeof mmem));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&s, smem, sizeof smem));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addUint16(m, 1, "a"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_createStream(&stale, smem, 8));
  // The close works on the variable, so the handle value is saved first and restored afterwards to
  // give the gets a container that is no longer open.
  korClient_opaqueContainer_pt keep = stale;
  korClient_container_closeMapStream(&stale);
  stale = keep;
  char staleText[128];
  // The gets report a stale container under their own name, while the adds in the test above name
  // a common parameter check.
  snprintf(staleText, sizeof staleText, "Bad Container '%p' in korClient_container_getUint16", stale);
  char sizeText[160];
  snprintf(sizeText, sizeof sizeText,
           "Unsupported destination structure size (received 3, expected %d) in korClient_container_getDestination",
           (int)sizeof(korClient_destination_t));
  korClient_uint16_t v = 0;
  korClient_uint8_t *p = nullptr;
  korClient_uint32_t len = 0;
  korClient_destination_t d;
  // Three rows pass the stale handle together with another bad argument, a null length or a wrong
  // structure size. The expected message is about that argument, so these are checked before the
  // container. A map needs a name and a stream must have none; the two mistakes have different
  // subcodes.
  struct Case {
    const char *what;
    std::function<korClient_returnCode_t()> get;
    korClient_subCode_t subCode;
    std::string text;
  } cases[] = {
    {"stale", [&] { return korClient_container_getUint16(stale, &v, "a"); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     staleText},
    {"null value", [&] { return korClient_container_getUint16(m, nullptr, "a"); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null value pointer in korClient_container_getUint16"},
    {"map without name", [&] { return korClient_container_getUint16(m, &v, nullptr); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, "No name pointer in korClient_container_getUint16"},
    {"stream with name", [&] { return korClient_container_getUint16(s, &v, "a"); }, KORCLIENT_SUBCODE_PARAM_CONFLICT,
     "Stream with non-NULL name pointer in korClient_container_getUint16"},
    {"null length", [&] { return korClient_container_getByteArrayPtr(stale, &p, nullptr, "a"); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null arrayLength_p in korClient_container_getByteArrayPtr"},
    {"null kwp length", [&] { return korClient_container_getKwp(stale, p, nullptr, "a"); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null kwpLength_p in korClient_container_getKwp"},
    {"null array", [&] { return korClient_container_getByteArray(m, nullptr, &len, "a"); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR, "Null value pointer in korClient_container_getByteArray"},
    {"destination size", [&] { return korClient_container_getDestination(stale, &d, 3, "a"); },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, sizeText},
    {"null sub-map", [&] { return korClient_container_getSubMap(m, nullptr, "a"); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "Null value pointer in korClient_container_getSubMap"},
    {"getNull without name", [&] { return korClient_container_getNull(m, nullptr); }, KORCLIENT_SUBCODE_PARAM_NULL_PTR,
     "No name pointer in korClient_container_getNull"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KORCLIENT_FAIL, c.get());
    EXPECT_EQ(c.subCode, lastSubCode());
    EXPECT_EQ(c.text, lastErrorText());
  }
  // The table leaves an error behind. It is cleared so that the subcode check below can show that
  // the next two results store nothing.
  korClient_resetLastErrorInfo();
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_container_getUint16(m, &v, "b"));
  EXPECT_EQ(KORCLIENT_EOS, korClient_container_getUint16(s, &v, nullptr));
  // A missing name and the end of a stream are normal outcomes for a reader, so code that looks at
  // the last error after them finds nothing new.
  EXPECT_EQ(KORCLIENT_SUBCODE_OK, lastSubCode());               // results, not failures
  EXPECT_EQ(KORCLIENT_OK, korClient_container_getNull(m, "a")); // any type
  korClient_container_closeMapStream(&m);
  korClient_container_closeMapStream(&s);
}

} // namespace
