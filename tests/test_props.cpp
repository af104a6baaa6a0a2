/*
 * The property engine over a small table of every kind: values accepted and refused with their
 * exact texts and sub-codes, boundaries, names, the prefix and unknown-key rules, NULL values,
 * secrets, defaults, read-back and modification; and the number parser that every module uses.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "_korClientContext.h"
#include "_korClientProps.h"
#include "runtime_test_util.h"

namespace {

/* ---- the number parser ---- */

TEST(PropsNumber, WholeTextsInCNotation)
{
  struct Case {
    const char *text;
    unsigned syntax;
    bool isInt; /* parsed as int64 (else uint64) */
    bool ok;
    long long value; /* for uint64: the bits */
  } cases[] = {
    {"0", _KORCLIENT_NUM_STRICT, true, true, 0},
    {"10", _KORCLIENT_NUM_STRICT, true, true, 10},
    {"0x1F", _KORCLIENT_NUM_STRICT, true, true, 31},
    {"0X1f", _KORCLIENT_NUM_STRICT, true, true, 31},
    {"017", _KORCLIENT_NUM_STRICT, true, true, 15},
    {"08", _KORCLIENT_NUM_STRICT, true, false, 0},  /* 0 then a character left over */
    {"0x", _KORCLIENT_NUM_STRICT, true, false, 0},  /* 0 then "x" */
    {"0xg", _KORCLIENT_NUM_STRICT, true, false, 0}, /* no hexadecimal digit after the prefix */
    {"1e3", _KORCLIENT_NUM_STRICT, true, false, 0},
    {"5 ", _KORCLIENT_NUM_SIGNED, true, false, 0},
    {"", _KORCLIENT_NUM_STRICT, true, false, 0},
    {"", _KORCLIENT_NUM_SIGNED, true, false, 0},
    {"", _KORCLIENT_NUM_EMPTY_IS_ZERO, true, true, 0},
    {" ", _KORCLIENT_NUM_SIGNED | _KORCLIENT_NUM_EMPTY_IS_ZERO, true, false, 0},
    {" 5", _KORCLIENT_NUM_STRICT, true, false, 0},
    {"\t 5", _KORCLIENT_NUM_SIGNED, true, true, 5},
    {"+5", _KORCLIENT_NUM_STRICT, true, false, 0},
    {"+5", _KORCLIENT_NUM_SIGNED, true, true, 5},
    {"-5", _KORCLIENT_NUM_STRICT, true, false, 0},
    {"-5", _KORCLIENT_NUM_SIGNED, true, true, -5},
    {"-0x10", _KORCLIENT_NUM_SIGNED, true, true, -16},
    {"-", _KORCLIENT_NUM_SIGNED, true, false, 0},
    {"+-1", _KORCLIENT_NUM_SIGNED, true, false, 0},
    {"9223372036854775807", _KORCLIENT_NUM_STRICT, true, true, INT64_MAX},
    {"9223372036854775808", _KORCLIENT_NUM_STRICT, true, false, 0},
    {"-9223372036854775808", _KORCLIENT_NUM_SIGNED, true, true, INT64_MIN},
    {"-9223372036854775809", _KORCLIENT_NUM_SIGNED, true, false, 0},
    {"18446744073709551615", _KORCLIENT_NUM_STRICT, false, true, -1},
    {"0xFFFFFFFFFFFFFFFF", _KORCLIENT_NUM_STRICT, false, true, -1},
    {"18446744073709551616", _KORCLIENT_NUM_STRICT, false, false, 0},
    {"0x10000000000000000", _KORCLIENT_NUM_STRICT, false, false, 0},
    {"99999999999999999999999999", _KORCLIENT_NUM_STRICT, false, false, 0},
    {"-1", _KORCLIENT_NUM_SIGNED, false, false, 0}, /* no negative unsigned values */
    {"-0", _KORCLIENT_NUM_SIGNED, false, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' syntax " + std::to_string(c.syntax));
    if (c.isInt) {
      int64_t v = 12345;
      EXPECT_EQ(_korClient_parseInt64(c.text, c.syntax, INT64_MIN, INT64_MAX, &v), c.ok);
      EXPECT_EQ(v, c.ok ? (int64_t)c.value : 12345);
    } else {
      uint64_t v = 12345;
      EXPECT_EQ(_korClient_parseUint64(c.text, c.syntax, 0, UINT64_MAX, &v), c.ok);
      EXPECT_EQ(v, c.ok ? (uint64_t)c.value : 12345u);
    }
  }
  /* the range is checked in 64 bits, before anything is narrowed */
  int64_t v = 0;
  EXPECT_TRUE(_korClient_parseInt64("10", _KORCLIENT_NUM_STRICT, 10, 10, &v));
  EXPECT_FALSE(_korClient_parseInt64("9", _KORCLIENT_NUM_STRICT, 10, 10, &v));
  EXPECT_FALSE(_korClient_parseInt64("4294967306", _KORCLIENT_NUM_STRICT, 10, 100, &v)); /* 2^32 + 10 */
  uint64_t u = 0;
  EXPECT_FALSE(_korClient_parseUint64("0", _KORCLIENT_NUM_STRICT, 1, 5, &u));
  EXPECT_FALSE(_korClient_parseUint64(nullptr, _KORCLIENT_NUM_STRICT, 0, 5, &u));
}

TEST(PropsNumber, ScanningAtTheFrontOfAText)
{
  struct Case {
    const char *text;
    size_t used;
    uint64_t magnitude;
    bool overflow;
  } cases[] = {
    {"12ab", 2, 12, false},
    {"0x1Fz", 4, 31, false},
    {"0xz", 1, 0, false},
    {"08", 1, 0, false},
    {"0", 1, 0, false},
    {"", 0, 0, false},
    {"|4", 0, 0, false},
    {"0777|1", 4, 511, false},
    {"99999999999999999999;", 20, 0, true}, /* digits after the overflow are still used */
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    _korClient_number_t num;
    EXPECT_EQ(_korClient_scanNumber(c.text, strlen(c.text), _KORCLIENT_NUM_STRICT, &num), c.used);
    EXPECT_EQ(num.overflow, c.overflow);
    if (!c.overflow) {
      EXPECT_EQ(num.magnitude, c.magnitude);
    }
  }
  /* the length bounds the scan: no character after it is read */
  _korClient_number_t num;
  EXPECT_EQ(_korClient_scanNumber("0x1F", 2, _KORCLIENT_NUM_STRICT, &num), 1u);
  EXPECT_EQ(_korClient_scanNumber("123", 2, _KORCLIENT_NUM_STRICT, &num), 2u);
  EXPECT_EQ(num.magnitude, 12u);
}

/* ---- a table of every kind ---- */

struct Rec {
  int32_t level;
  uint32_t count;
  uint8_t byte;
  uint32_t timeout;
  int64_t big;
  int32_t interval;
  bool flag;
  bool lowByte;
  char name[9];
  char *owned;
  char *password;
  bool passwordSet;
  int8_t mode;
  _korClient_cpuMask_t mask;
  char cpus[9];
  int custom;
  char readOnly[16];
  char hosts[128];
  uint32_t port;
  uint32_t portInUse;
  bool locked;
  int32_t unacked;
};

_korClient_propResult_t setCustom(const _korClient_propCall_t *call_p)
{
  int64_t v = 0;
  if (!_korClient_props_number(call_p, &v)) {
    return _KORCLIENT_PROP_INVALID;
  }
  if (v == 13) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING, "Custom refuses %d", (int)v);
    return _KORCLIENT_PROP_FAILED;
  }
  if (v % 2 != 0) {
    return _KORCLIENT_PROP_INVALID;
  }
  ((Rec *)call_p->record_p)->custom = (int)v * 2;
  return _KORCLIENT_PROP_OK;
}

int getCustom(const _korClient_propCall_t *call_p, char *buf_p, size_t size)
{
  return snprintf(buf_p, size, "custom=%d", ((const Rec *)call_p->record_p)->custom);
}

/* A standard row with code around its rule: refused while locked, also copied elsewhere. */
_korClient_propResult_t setPort(const _korClient_propCall_t *call_p)
{
  Rec *rec_p = (Rec *)call_p->record_p;
  if (rec_p->locked) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_CANNOT_MODIFY_WHILE_NOT_IDLE, KORCLIENT_LOG_WARNING,
                         "Cannot modify %s while locked", call_p->row_p->name_p);
    return _KORCLIENT_PROP_FAILED;
  }
  _korClient_propResult_t result = _korClient_props_standardSet(call_p);
  if (result == _KORCLIENT_PROP_OK) {
    rec_p->portInUse = rec_p->port;
  }
  return result;
}

int getPort(const _korClient_propCall_t *call_p, char *buf_p, size_t size)
{
  const Rec *rec_p = (const Rec *)call_p->record_p;
  return snprintf(buf_p, size, "%u", rec_p->port != 0 ? rec_p->port : 55555u);
}

constexpr _korClient_propName_t kModes[] = {{"OFF", -1}, {"LOW", 0}, {"HIGH", 2}, {"HI", 2}};

constexpr _korClient_propRefusal_t kReadOnlyPlain = {"Owner '%s' property '%s' is a read-only property", 0};

constexpr unsigned R = _KORCLIENT_PROP_READABLE;

constexpr _korClient_propRow_t kRows[] = {
  _korClient_propInt("TEST_LEVEL", _KORCLIENT_PROP_AT(Rec, level), 10, 100, "50", R),
  _korClient_propInt("TEST_COUNT", _KORCLIENT_PROP_AT(Rec, count), 1, UINT32_MAX, "1"),
  _korClient_propInt("TEST_BYTE", _KORCLIENT_PROP_AT(Rec, byte), 0, 255, "7", R | _KORCLIENT_PROP_WRAP),
  _korClient_propInt("TEST_TIMEOUT", _KORCLIENT_PROP_AT(Rec, timeout), 1000, UINT32_MAX, "10000",
                     R | _KORCLIENT_PROP_WRAP),
  _korClient_propInt("TEST_BIG", _KORCLIENT_PROP_AT(Rec, big), INT64_MIN, INT64_MAX, "-1", R),
  _korClient_propInt("TEST_INTERVAL", _KORCLIENT_PROP_AT(Rec, interval), 50, INT32_MAX, "3000",
                     R | _KORCLIENT_PROP_ZERO_OK),
  _korClient_propBool("TEST_FLAG", _KORCLIENT_PROP_AT(Rec, flag), "1", R),
  _korClient_propBool("TEST_LOW_BYTE", _KORCLIENT_PROP_AT(Rec, lowByte), "0", R | _KORCLIENT_PROP_WRAP),
  _korClient_propText("TEST_NAME", _KORCLIENT_PROP_AT(Rec, name), 1, 8, "anon", R | _KORCLIENT_PROP_MODIFIABLE),
  _korClient_propText("TEST_OWNED", _KORCLIENT_PROP_AT(Rec, owned), 0, 20, nullptr, R | _KORCLIENT_PROP_EMPTY_KEEPS),
  _korClient_propText("TEST_PASSWORD", _KORCLIENT_PROP_AT(Rec, password), 0, 8, nullptr,
                      R | _KORCLIENT_PROP_SECRET | _KORCLIENT_PROP_MODIFIABLE)
    .setsFlag(_KORCLIENT_PROP_AT(Rec, passwordSet)),
  _korClient_propEnum("TEST_MODE", _KORCLIENT_PROP_AT(Rec, mode), kModes, "LOW", R),
  _korClient_propCpuMask("TEST_MASK", _KORCLIENT_PROP_AT(Rec, mask), "0", R | _KORCLIENT_PROP_EMPTY_KEEPS),
  _korClient_propCpuList("TEST_CPUS", _KORCLIENT_PROP_AT(Rec, cpus), 8, "", "TEST_CPUS_LABEL", R),
  _korClient_propCustom("TEST_CUSTOM", _korClient_propNoField, setCustom, getCustom, 0, 100, "2", R)
    .withNote("Custom now %s"),
  _korClient_propText("TEST_READ_ONLY", _KORCLIENT_PROP_AT(Rec, readOnly), 0, 15, "router",
                      R | _KORCLIENT_PROP_READ_ONLY),
  _korClient_propText("TEST_READ_ONLY_PLAIN", _KORCLIENT_PROP_AT(Rec, readOnly), 0, 15, nullptr,
                      _KORCLIENT_PROP_READ_ONLY)
    .refusedWith(&kReadOnlyPlain),
  _korClient_propText("TEST_HOST", _KORCLIENT_PROP_AT(Rec, hosts), 0, 127, "", R | _KORCLIENT_PROP_HOSTS),
  _korClient_propIgnored("TEST_IGNORED"),
  _korClient_propInt("TEST_PORT", _KORCLIENT_PROP_AT(Rec, port), 1, 65535, "0", R | _KORCLIENT_PROP_MODIFIABLE)
    .setWith(setPort)
    .readWith(getPort),
  _korClient_propInt("TEST_UNACKED", _KORCLIENT_PROP_AT(Rec, unacked), -1, INT32_MAX, "-1",
                     R | _KORCLIENT_PROP_NOT_ZERO),
};

/* Texts name the owner at the front, in the middle and at the end. */
constexpr _korClient_propTexts_t kTexts = {
  .noProps = {"No properties specified for owner '%s'", 0, KORCLIENT_LOG_WARNING},
  .nullValue = {"Owner '%s' property: '%s' has null data value pointer", 0},
  .setting = {"Setting owner '%s' property '%s', value '%s'", 0},
  .unknown = {"Ignoring unknown property '%s' for owner '%s' ", 1},
  .invalid = {"Owner '%s' property '%s' has invalid value '%s'", 0},
  .tooLong = {"Owner '%s' property '%s' with value '%s' of string length %u exceeds maximum length of %u", 0},
  .readOnly = {"Attempt to set owner '%s' read-only property '%s' to value '%s'", 0},
  .noMemory = {"Could not allocate memory for owner '%s' property '%s'", 0},
  .skipped = {"Ignored %d owner '%s' properties that did not start with '%s'", 1},
};

constexpr _korClient_propTexts_t kModifyTexts = {
  .flags = _KORCLIENT_PROPS_UNKNOWN_FAILS,
  .nullValue = {"Attempt to modify property '%s' with null data value for owner '%s'", 1},
  .setting = {"Modifying property '%s', value '%s' for owner '%s'", 2},
  .unknown = {"Attempt to modify unknown property '%s' for owner '%s'", 1},
  .invalid = {"Owner '%s' property '%s' has invalid value '%s'", 0},
  .tooLong = {"Owner '%s' property '%s' with value '%s' of string length %u exceeds maximum length of %u", 0},
};

constexpr _korClient_propReadTexts_t kReadTexts = {
  .unknown = {"Unknown property '%s' for owner '%s'", 1},
  .tooSmall = {"Property '%s' for owner '%s' needed %d bytes and could not fit in provided buffer of size %d", 1},
  .badValue = {"Unkown value %d for property '%s' for owner '%s'", 2},
};

constexpr _korClient_propTable_t kTable = {"TEST_", kRows,         std::size(kRows), _KORCLIENT_NUM_SIGNED,
                                           &kTexts, &kModifyTexts, &kReadTexts};

const _korClient_propOwner_t kOwner = {"own", 7};

class PropsTest : public testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    reset();
  }
  void TearDown() override { _korClient_props_free(&kTable, &rec_); }

  /* A fresh record with the table's defaults. */
  void reset()
  {
    _korClient_props_free(&kTable, &rec_);
    memset((void *)&rec_, 0, sizeof(rec_));
    ASSERT_EQ(_korClient_props_setDefaults(&kTable, &rec_, nullptr), KORCLIENT_OK);
    korClient_resetLastErrorInfo();
  }

  korClient_returnCode_t read(std::vector<const char *> props)
  {
    props.push_back(nullptr);
    props.push_back(nullptr);
    return _korClient_props_read(&kTable, &rec_, props.data(), &kOwner, nullptr);
  }
  korClient_returnCode_t modify(std::vector<const char *> props)
  {
    props.push_back(nullptr);
    props.push_back(nullptr);
    return _korClient_props_modify(&kTable, &rec_, props.data(), &kOwner, nullptr);
  }
  std::string get(const char *name_p)
  {
    char buf_a[256];
    if (_korClient_props_format(&kTable, &rec_, name_p, buf_a, sizeof(buf_a), &kOwner, nullptr) != KORCLIENT_OK) {
      return "FAIL: " + lastText();
    }
    return buf_a;
  }
  static std::string lastText() { return korClient_getLastErrorInfo()->errorStr; }
  static korClient_subCode_t lastSubCode() { return korClient_getLastErrorInfo()->subCode; }

  LibraryScope lib_{KORCLIENT_LOG_DEBUG};
  Rec rec_ = {};
};

std::string invalid(const char *name_p, const char *value_p)
{
  return std::string("Owner 'own' property '") + name_p + "' has invalid value '" + value_p + "'";
}

TEST_F(PropsTest, EachKindTakesGoodValuesAndRefusesBadOnesWithTheTableTexts)
{
  struct Case {
    const char *name;
    const char *value;
    const char *readBack; /* what the property reads back as afterwards */
    std::string error;    /* the last error of a refused value ("" when accepted) */
  } cases[] = {
    {"TEST_LEVEL", "10", "10", ""},
    {"TEST_LEVEL", "100", "100", ""},
    {"TEST_LEVEL", "0x20", "32", ""},
    {"TEST_LEVEL", " +20", "20", ""}, /* the table's notation: blanks and a sign first */
    {"test_level", "020", "16", ""},  /* names without regard to case; leading 0 octal */
    {"TEST_LEVEL", "9", "50", invalid("TEST_LEVEL", "9")},
    {"TEST_LEVEL", "101", "50", invalid("TEST_LEVEL", "101")},
    {"TEST_LEVEL", "4294967306", "50", invalid("TEST_LEVEL", "4294967306")}, /* 2^32 + 10 is not 10 */
    {"TEST_LEVEL", "50ms", "50", invalid("TEST_LEVEL", "50ms")},
    {"TEST_LEVEL", "", "50", invalid("TEST_LEVEL", "")},
    {"TEST_COUNT", "-1", "", invalid("TEST_COUNT", "-1")},
    {"TEST_COUNT", "0", "", invalid("TEST_COUNT", "0")},
    {"TEST_COUNT", "4294967296", "", invalid("TEST_COUNT", "4294967296")},
    {"TEST_BYTE", "0x1FF", "255", ""}, /* cut to the field, as a C cast would */
    {"TEST_BYTE", "-1", "255", ""},
    {"TEST_BYTE", "256", "0", ""},
    {"TEST_TIMEOUT", "-1", "4294967295", ""}, /* its unsigned 32-bit form is checked */
    {"TEST_TIMEOUT", "1000", "1000", ""},
    {"TEST_TIMEOUT", "4294968296", "1000", ""},
    {"TEST_TIMEOUT", "999", "10000", invalid("TEST_TIMEOUT", "999")},
    {"TEST_TIMEOUT", "4294967296", "10000", invalid("TEST_TIMEOUT", "4294967296")},
    {"TEST_BIG", "-9223372036854775808", "-9223372036854775808", ""},
    {"TEST_BIG", "0x7fffffffffffffff", "9223372036854775807", ""},
    {"TEST_BIG", "9223372036854775808", "-1", invalid("TEST_BIG", "9223372036854775808")},
    {"TEST_INTERVAL", "0", "0", ""},
    {"TEST_INTERVAL", "50", "50", ""},
    {"TEST_INTERVAL", "49", "3000", invalid("TEST_INTERVAL", "49")},
    {"TEST_FLAG", "0", "0", ""},
    {"TEST_FLAG", "-2", "1", ""},
    {"TEST_FLAG", "yes", "1", invalid("TEST_FLAG", "yes")},
    {"TEST_FLAG", "9223372036854775808", "1", invalid("TEST_FLAG", "9223372036854775808")},
    {"TEST_LOW_BYTE", "256", "0", ""}, /* only the low byte counts */
    {"TEST_LOW_BYTE", "257", "1", ""},
    {"TEST_NAME", "12345678", "12345678", ""},
    {"TEST_NAME", "", "anon", invalid("TEST_NAME", "")},
    {"TEST_NAME", "123456789", "anon",
     "Owner 'own' property 'TEST_NAME' with value '123456789' of string length 9 exceeds maximum length of 8"},
    {"TEST_OWNED", "copied", "copied", ""},
    {"TEST_MODE", "high", "HIGH", ""},
    {"TEST_MODE", "Hi", "HIGH", ""}, /* another name of the same value: the first reads back */
    {"TEST_MODE", "OFF", "OFF", ""}, /* a negative value in a signed field */
    {"TEST_MODE", "MEDIUM", "LOW", invalid("TEST_MODE", "MEDIUM")},
    {"TEST_MASK", "0x3", "3", ""},
    {"TEST_MASK", "0x100000000", "0", invalid("TEST_MASK", "0x100000000")},
    {"TEST_MASK", "-1", "0", invalid("TEST_MASK", "-1")},
    {"TEST_CPUS", "0-1,3", "0-1,3", ""},
    {"TEST_CPUS", "1,,2", "", invalid("TEST_CPUS", "1,,2")},
    {"TEST_CPUS", "0,1,2,3,4", "", invalid("TEST_CPUS", "0,1,2,3,4")},
    {"TEST_CUSTOM", "4", "custom=8", ""},
    {"TEST_CUSTOM", "3", "custom=4", invalid("TEST_CUSTOM", "3")},
    {"TEST_CUSTOM", "102", "custom=4", invalid("TEST_CUSTOM", "102")}, /* the row's range */
    {"TEST_CUSTOM", "13", "custom=4", "Custom refuses 13"},
    {"TEST_READ_ONLY", "mine", "router",
     "Attempt to set owner 'own' read-only property 'TEST_READ_ONLY' to value 'mine'"},
    {"TEST_READ_ONLY_PLAIN", "mine", "", "Owner 'own' property 'TEST_READ_ONLY_PLAIN' is a read-only property"},
    {"TEST_IGNORED", "anything at all", "FAIL: Unknown property 'TEST_IGNORED' for owner 'own'", ""},
    {"TEST_PORT", "0x50", "80", ""},
    {"TEST_PORT", "0", "55555", invalid("TEST_PORT", "0")}, /* the default reads back through the getter */
    {"TEST_PORT", "65536", "55555", invalid("TEST_PORT", "65536")},
    {"TEST_UNACKED", "-1", "-1", ""},
    {"TEST_UNACKED", "1", "1", ""},
    {"TEST_UNACKED", "0", "-1", invalid("TEST_UNACKED", "0")},
    {"TEST_UNACKED", "-2", "-1", invalid("TEST_UNACKED", "-2")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "='" + c.value + "'");
    reset();
    LogCapture log;
    korClient_returnCode_t rc = read({c.name, c.value});
    if (c.error.empty()) {
      EXPECT_EQ(rc, KORCLIENT_OK) << lastText();
      EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_OK);
    } else {
      EXPECT_EQ(rc, KORCLIENT_FAIL);
      EXPECT_EQ(lastText(), c.error);
      EXPECT_EQ(lastSubCode(), c.error == "Custom refuses 13" ? KORCLIENT_SUBCODE_PARAM_CONFLICT
                                                              : KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
      EXPECT_EQ(log.levelOf(c.error), (int)KORCLIENT_LOG_WARNING);
    }
    EXPECT_TRUE(log.contains(std::string("Setting owner 'own' property '") + c.name + "', value '" + c.value + "'"));
    if (c.readBack[0] != '\0') {
      EXPECT_EQ(get(c.name), c.readBack);
    }
  }
}

TEST_F(PropsTest, ACpuListTooLongIsNamedByItsLabelFirst)
{
  LogCapture log;
  EXPECT_EQ(read({"TEST_CPUS", "0,1,2,3,4"}), KORCLIENT_FAIL);
  EXPECT_EQ(log.levelOf("TEST_CPUS_LABEL too long: 9 characters. Maximum allowed: 8"), (int)KORCLIENT_LOG_WARNING);
  EXPECT_EQ(lastText(), invalid("TEST_CPUS", "0,1,2,3,4"));
}

TEST_F(PropsTest, PairsApplyInOrderUntilTheFirstRefusal)
{
  /* a later pair wins; the pairs before a refused one stay applied; the rest is not read */
  EXPECT_EQ(read({"TEST_LEVEL", "20", "TEST_LEVEL", "30", "TEST_NAME", "ok", "TEST_LEVEL", "9", "TEST_FLAG", "0"}),
            KORCLIENT_FAIL);
  EXPECT_EQ(get("TEST_LEVEL"), "30");
  EXPECT_EQ(get("TEST_NAME"), "ok");
  EXPECT_EQ(get("TEST_FLAG"), "1");
  /* an owned copy is replaced, not leaked; the empty text leaves it (or a number) as it is */
  EXPECT_EQ(read({"TEST_OWNED", "first", "TEST_OWNED", "second", "TEST_OWNED", "", "TEST_MASK", "5", "TEST_MASK", ""}),
            KORCLIENT_OK);
  EXPECT_EQ(get("TEST_OWNED"), "second");
  EXPECT_EQ(get("TEST_MASK"), "5");
}

TEST_F(PropsTest, ARowsSetterWrapsItsKindsRule)
{
  EXPECT_EQ(read({"TEST_PORT", "8080"}), KORCLIENT_OK);
  EXPECT_EQ(rec_.portInUse, 8080u);
  rec_.locked = true;
  EXPECT_EQ(modify({"TEST_PORT", "9090"}), KORCLIENT_FAIL);
  EXPECT_EQ(lastText(), "Cannot modify TEST_PORT while locked");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_CANNOT_MODIFY_WHILE_NOT_IDLE);
  rec_.locked = false;
  EXPECT_EQ(modify({"TEST_PORT", "99999"}), KORCLIENT_FAIL); /* the kind's rule, with the table's text */
  EXPECT_EQ(lastText(), invalid("TEST_PORT", "99999"));
  EXPECT_EQ(get("TEST_PORT"), "8080");
  EXPECT_EQ(rec_.portInUse, 8080u);
}

TEST_F(PropsTest, NamesWithoutThePrefixAreCountedAndUnknownNamesAreLogged)
{
  LogCapture log;
  EXPECT_EQ(read({"SESSION_HOST", "h", "TEST_NOPE", "1", "test", "2", "TEST_LEVEL", "20"}), KORCLIENT_OK);
  EXPECT_EQ(log.levelOf("Ignoring unknown property 'TEST_NOPE' for owner 'own' "), (int)KORCLIENT_LOG_WARNING);
  EXPECT_EQ(log.levelOf("Ignored 2 owner 'own' properties that did not start with 'TEST_'"), (int)KORCLIENT_LOG_DEBUG);
  EXPECT_FALSE(log.contains("'SESSION_HOST'")); /* skipped without a setting line */
  EXPECT_TRUE(log.contains("Setting owner 'own' property 'TEST_NOPE', value '1'"));
  EXPECT_EQ(get("TEST_LEVEL"), "20");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_OK);

  log.clear();
  EXPECT_EQ(read({"TEST_LEVEL", "20"}), KORCLIENT_OK);
  EXPECT_FALSE(log.contains("did not start with")); /* nothing skipped, no count */

  EXPECT_EQ(_korClient_props_read(&kTable, &rec_, nullptr, &kOwner, nullptr), KORCLIENT_OK);
  EXPECT_EQ(log.levelOf("No properties specified for owner 'own'"), (int)KORCLIENT_LOG_WARNING);
}

TEST_F(PropsTest, ANullValueFailsTheRead)
{
  const char *props[] = {"TEST_LEVEL", "20", "TEST_NAME", nullptr, "TEST_FLAG", "0", nullptr, nullptr};
  EXPECT_EQ(_korClient_props_read(&kTable, &rec_, props, &kOwner, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastText(), "Owner 'own' property: 'TEST_NAME' has null data value pointer");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  EXPECT_EQ(get("TEST_LEVEL"), "20");
  EXPECT_EQ(get("TEST_FLAG"), "1");
  /* also for a name without the prefix: the value is tested first */
  const char *foreign[] = {"OTHER_KEY", nullptr, nullptr, nullptr};
  EXPECT_EQ(_korClient_props_read(&kTable, &rec_, foreign, &kOwner, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastText(), "Owner 'own' property: 'OTHER_KEY' has null data value pointer");
}

TEST_F(PropsTest, SecretsAppearInNoTextAndReadBackMasked)
{
  LogCapture log;
  EXPECT_EQ(get("TEST_PASSWORD"), ""); /* unset */
  EXPECT_EQ(read({"TEST_PASSWORD", "hunter2"}), KORCLIENT_OK);
  EXPECT_TRUE(rec_.passwordSet);
  EXPECT_STREQ(rec_.password, "hunter2");
  EXPECT_TRUE(log.contains("Setting owner 'own' property 'TEST_PASSWORD', value '<hidden>'"));
  EXPECT_EQ(get("TEST_PASSWORD"), "<hidden>");
  /* refused: the length text and the invalid text show the mask too */
  EXPECT_EQ(read({"TEST_PASSWORD", "hunter2hunter2"}), KORCLIENT_FAIL);
  EXPECT_EQ(lastText(), "Owner 'own' property 'TEST_PASSWORD' with value '<hidden>' of string length 14 exceeds "
                        "maximum length of 8");
  EXPECT_EQ(modify({"TEST_PASSWORD", "s3cret"}), KORCLIENT_OK);
  EXPECT_TRUE(log.contains("Modifying property 'TEST_PASSWORD', value '<hidden>' for owner 'own'"));
  /* a read-back buffer too small names the masked length, never the secret's */
  char buf_a[8];
  EXPECT_EQ(_korClient_props_format(&kTable, &rec_, "TEST_PASSWORD", buf_a, sizeof(buf_a), &kOwner, nullptr),
            KORCLIENT_FAIL);
  EXPECT_EQ(lastText(), "Property 'TEST_PASSWORD' for owner 'own' needed 9 bytes and could not fit in provided buffer "
                        "of size 8");
  /* a host list shows its proxies without their user information */
  EXPECT_EQ(read({"TEST_HOST", "tcp://h:55555%socks5://user:pass@proxy:1080"}), KORCLIENT_OK);
  for (const LogCapture::Line &l : log.lines()) {
    EXPECT_EQ(l.text.find("hunter2"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("pass@"), std::string::npos) << l.text;
  }
  EXPECT_TRUE(log.contains("Setting owner 'own' property 'TEST_HOST'"));
}

TEST_F(PropsTest, DefaultsAreWrittenWithoutTheirRangeCheck)
{
  const struct {
    const char *name;
    const char *text;
  } defaults[] = {
    {"TEST_LEVEL", "50"},      {"TEST_BYTE", "7"},          {"TEST_TIMEOUT", "10000"},    {"TEST_BIG", "-1"},
    {"TEST_INTERVAL", "3000"}, {"TEST_FLAG", "1"},          {"TEST_LOW_BYTE", "0"},       {"TEST_NAME", "anon"},
    {"TEST_OWNED", ""},        {"TEST_PASSWORD", ""},       {"TEST_MODE", "LOW"},         {"TEST_MASK", "0"},
    {"TEST_CPUS", ""},         {"TEST_CUSTOM", "custom=4"}, {"TEST_READ_ONLY", "router"}, {"TEST_HOST", ""},
  };
  for (const auto &d : defaults) {
    EXPECT_EQ(get(d.name), d.text) << d.name;
  }
  EXPECT_EQ(rec_.count, 1u);
  EXPECT_FALSE(rec_.passwordSet); /* a default sets no flag */
  /* defaults leave what they do not name, and overwrite what they do */
  rec_.level = 99;
  strcpy(rec_.name, "x");
  ASSERT_EQ(_korClient_props_setDefaults(&kTable, &rec_, nullptr), KORCLIENT_OK);
  EXPECT_EQ(rec_.level, 50);
  EXPECT_STREQ(rec_.name, "anon");
}

TEST_F(PropsTest, ReadBackFailsForUnknownNamesSmallBuffersAndValuesNoNameStandsFor)
{
  struct {
    const char *name;
    std::string error;
  } unknown[] = {
    {"TEST_NOPE", "Unknown property 'TEST_NOPE' for owner 'own'"},
    {"TEST_COUNT", "Unknown property 'TEST_COUNT' for owner 'own'"}, /* not readable */
    {"TEST_READ_ONLY_PLAIN", "Unknown property 'TEST_READ_ONLY_PLAIN' for owner 'own'"},
  };
  for (const auto &u : unknown) {
    EXPECT_EQ(get(u.name), "FAIL: " + u.error);
    EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  }
  /* "anon" needs 5 bytes: 5 fit, 4 do not and leave the buffer empty */
  char buf_a[5];
  EXPECT_EQ(_korClient_props_format(&kTable, &rec_, "test_name", buf_a, 5, &kOwner, nullptr), KORCLIENT_OK);
  EXPECT_STREQ(buf_a, "anon");
  EXPECT_EQ(_korClient_props_format(&kTable, &rec_, "TEST_NAME", buf_a, 4, &kOwner, nullptr), KORCLIENT_FAIL);
  EXPECT_STREQ(buf_a, "");
  EXPECT_EQ(lastText(),
            "Property 'TEST_NAME' for owner 'own' needed 5 bytes and could not fit in provided buffer of size 4");
  EXPECT_EQ(_korClient_props_format(&kTable, &rec_, "TEST_CUSTOM", buf_a, 5, &kOwner, nullptr), KORCLIENT_FAIL);
  EXPECT_STREQ(buf_a, "");
  EXPECT_EQ(_korClient_props_format(&kTable, &rec_, "TEST_LEVEL", buf_a, 2, &kOwner, nullptr), KORCLIENT_FAIL);
  EXPECT_STREQ(buf_a, "");
  rec_.mode = 7;
  EXPECT_EQ(get("TEST_MODE"), "FAIL: Unkown value 7 for property 'TEST_MODE' for owner 'own'");
}

TEST_F(PropsTest, ModificationTakesOnlyModifiableRowsAndFailsOnAnyOtherName)
{
  LogCapture log;
  EXPECT_EQ(modify({"TEST_NAME", "renamed"}), KORCLIENT_OK);
  EXPECT_EQ(get("TEST_NAME"), "renamed");
  EXPECT_TRUE(log.contains("Modifying property 'TEST_NAME', value 'renamed' for owner 'own'"));
  struct {
    std::vector<const char *> props;
    std::string error;
    korClient_subCode_t subCode;
  } refused[] = {
    {{"TEST_LEVEL", "20"},
     "Attempt to modify unknown property 'TEST_LEVEL' for owner 'own'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"OTHER_KEY", "1"},
     "Attempt to modify unknown property 'OTHER_KEY' for owner 'own'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"TEST_NAME", ""}, invalid("TEST_NAME", ""), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"TEST_NAME", nullptr},
     "Attempt to modify property 'TEST_NAME' with null data value for owner 'own'",
     KORCLIENT_SUBCODE_PARAM_NULL_PTR},
  };
  for (const auto &r : refused) {
    EXPECT_EQ(modify(r.props), KORCLIENT_FAIL);
    EXPECT_EQ(lastText(), r.error);
    EXPECT_EQ(lastSubCode(), r.subCode);
  }
  EXPECT_EQ(get("TEST_NAME"), "renamed");
  EXPECT_EQ(get("TEST_LEVEL"), "50");
}

/* ---- a second table: a numbered owner and the other policies ---- */

struct Small {
  int32_t value;
  bool checked;
};

bool g_checkFails = false;

korClient_returnCode_t checkSmall(void *record_p, const _korClient_propOwner_t *owner_p, void *)
{
  ((Small *)record_p)->checked = true;
  if (g_checkFails) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Final check of %u failed", owner_p->number);
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

constexpr _korClient_propTexts_t kSmallTexts = {
  .flags = _KORCLIENT_PROPS_NULL_SKIPS | _KORCLIENT_PROPS_INVALID_LOGGED | _KORCLIENT_PROPS_LOG_EVERY_PAIR,
  .nullValue = {"Ignoring property '%s' of thing %u with null data value", 1},
  .noPrefix = {"Ignoring non-small property '%s' for thing %u ", 1},
  .setting = {"Setting thing %u property '%s', value '%s'", 0},
  .invalid = {"Thing %u property '%s' has invalid value '%s'", 0},
};

constexpr _korClient_propRow_t kSmallRows[] = {
  _korClient_propInt("SMALL_VALUE", _KORCLIENT_PROP_AT(Small, value), 0, 9, "5"),
};

constexpr _korClient_propTable_t kSmallTable = {
  "SMALL_", kSmallRows, std::size(kSmallRows), _KORCLIENT_NUM_STRICT, &kSmallTexts, nullptr, nullptr, checkSmall};

TEST(PropsPolicies, NullsSkipRefusalsAreOnlyLoggedAndTheCheckRunsLast)
{
  LibraryScope lib(KORCLIENT_LOG_DEBUG);
  ASSERT_EQ(lib.rc(), KORCLIENT_OK);
  const _korClient_propOwner_t owner = {nullptr, 42};
  Small s = {};
  ASSERT_EQ(_korClient_props_setDefaults(&kSmallTable, &s, nullptr), KORCLIENT_OK);
  EXPECT_EQ(s.value, 5);

  LogCapture log;
  const char *props[] = {"SMALL_VALUE", nullptr,       "OTHER", "x",     "SESSION_PASSWORD",
                         "topsecret",   "SMALL_VALUE", "7",     nullptr, nullptr};
  EXPECT_EQ(_korClient_props_read(&kSmallTable, &s, props, &owner, nullptr), KORCLIENT_OK);
  EXPECT_EQ(s.value, 7);
  EXPECT_TRUE(s.checked);
  EXPECT_EQ(log.levelOf("Ignoring property 'SMALL_VALUE' of thing 42 with null data value"),
            (int)KORCLIENT_LOG_WARNING);
  EXPECT_TRUE(log.contains("Setting thing 42 property 'OTHER', value 'x'")); /* every pair */
  EXPECT_EQ(log.levelOf("Ignoring non-small property 'OTHER' for thing 42 "), (int)KORCLIENT_LOG_DEBUG);
  EXPECT_FALSE(log.contains("Ignored ")); /* the table has no count text */
  /* another object's secret, logged with every pair, is masked all the same */
  EXPECT_TRUE(log.contains("Setting thing 42 property 'SESSION_PASSWORD', value '<hidden>'"));
  EXPECT_FALSE(log.contains("topsecret"));

  /* a refused value fails the read but leaves the last error alone */
  korClient_resetLastErrorInfo();
  const char *bad[] = {"SMALL_VALUE", "-1", nullptr, nullptr}; /* no sign in this table's notation */
  EXPECT_EQ(_korClient_props_read(&kSmallTable, &s, bad, &owner, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(log.levelOf("Thing 42 property 'SMALL_VALUE' has invalid value '-1'"), (int)KORCLIENT_LOG_WARNING);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_OK);
  EXPECT_EQ(s.value, 7);

  /* the check runs without an array too, and its failure fails the read */
  g_checkFails = true;
  s.checked = false;
  EXPECT_EQ(_korClient_props_read(&kSmallTable, &s, nullptr, &owner, nullptr), KORCLIENT_FAIL);
  EXPECT_TRUE(s.checked);
  EXPECT_TRUE(log.contains("Final check of 42 failed"));
  g_checkFails = false;
}

/* ---- the library's and the context's tables keep their notation and defaults ---- */

TEST(PropsTables, GlobalNumbersAreDigitsOnlyAndContextNumbersReadAsStrtolReadsThem)
{
  struct {
    const char *name;
    const char *value;
    bool ok;
  } globals[] = {
    {"GLOBAL_DBQUANTA_SIZE_0", "100", true},   {"GLOBAL_DBQUANTA_SIZE_0", " 100", false},
    {"GLOBAL_DBQUANTA_SIZE_0", "+100", false}, {"GLOBAL_DBQUANTA_SIZE_5", "100", true}, /* unknown: ignored */
    {"GLOBAL_MAXPOOLMEM", "0x10", true},
  };
  for (const auto &g : globals) {
    SCOPED_TRACE(std::string(g.name) + "='" + g.value + "'");
    const char *props[] = {g.name, g.value, nullptr};
    LibraryScope lib(KORCLIENT_LOG_NOTICE, props);
    EXPECT_EQ(lib.rc() == KORCLIENT_OK, g.ok);
  }

  LibraryScope lib(KORCLIENT_LOG_NOTICE);
  ASSERT_EQ(lib.rc(), KORCLIENT_OK);
  struct {
    const char *name;
    const char *value;
    bool ok;
  } contexts[] = {
    {"CONTEXT_TIME_RES_MS", " 20", true},
    {"CONTEXT_TIME_RES_MS", "+20", true},
    {"CONTEXT_TIME_RES_MS", "20 ", false},
    {"CONTEXT_CREATE_THREAD", "-0", true},
    {"CONTEXT_CREATE_THREAD", "9223372036854775808", false}, /* beyond a signed 64-bit value */
    {"CONTEXT_IPC_SHM_SPIN", "2147483648", false},
    {"CONTEXT_THREAD_AFFINITY", "0xffffffff", true},
  };
  for (const auto &c : contexts) {
    SCOPED_TRACE(std::string(c.name) + "='" + c.value + "'");
    const char *props[] = {c.name, c.value, nullptr};
    korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
    korClient_opaqueContext_pt h = nullptr;
    EXPECT_EQ(korClient_context_create(props, &h, &info, sizeof(info)) == KORCLIENT_OK, c.ok);
    if (h != nullptr) {
      EXPECT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
    }
  }

  /* every default, also after a context that set other values */
  korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  for (int round = 0; round < 2; round++) {
    const char *set[] = {"CONTEXT_TIME_RES_MS",
                         "10",
                         "CONTEXT_INTER_THREAD_PROTOCOL",
                         "tcp",
                         "CONTEXT_IPC_SHM_SPIN",
                         "-1",
                         "CONTEXT_THREAD_AFFINITY_CPU_LIST",
                         "0",
                         nullptr};
    korClient_opaqueContext_pt h = nullptr;
    ASSERT_EQ(korClient_context_create(round == 0 ? set : nullptr, &h, &info, sizeof(info)), KORCLIENT_OK);
    const _korClient_context_props_t &p = _korClient_context_fromHandle(h)->contextProps;
    if (round == 0) {
      EXPECT_EQ(p.timerResolutionMs, 10);
      EXPECT_EQ(p.interThreadProtocol, _KORCLIENT_INTER_THREAD_PROTOCOL_TCP);
      EXPECT_EQ(p.ipcShmSpin, -1);
      EXPECT_STREQ(p.contextThreadAffinityList_a, "0");
    } else {
      EXPECT_EQ(p.timerResolutionMs, 50);
      EXPECT_EQ(p.cmdTimeoutMs, 10000);
      EXPECT_EQ(p.interThreadProtocol, _KORCLIENT_INTER_THREAD_PROTOCOL_UNSET);
      EXPECT_EQ(p.ipcShmSpin, 0);
      EXPECT_FALSE(p.createContextThread);
      EXPECT_EQ(p.contextThreadAffinity, 0u);
      EXPECT_STREQ(p.contextThreadAffinityList_a, "");
      EXPECT_STREQ(p.shmThreadAffinityList_a, "");
    }
    EXPECT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
  }
}

} // namespace
