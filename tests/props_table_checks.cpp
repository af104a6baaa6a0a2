/*
 * Tables that do not fit do not build: compiled (without linking) once as a table that fits and
 * once for each kind of mistake, which must fail (see tests/CMakeLists.txt).
 */
#include "_korClientProps.h"

namespace {

// Fields of different types and sizes, so that each row below can either fit its target or miss it
// in one way.
struct Rec {
  int32_t level;
  uint8_t small;
  bool flag;
  // Holds 8 characters and the terminating NUL, so a row may allow a length of 8 but not 9.
  char name[9];
  int mode;
};

// The fitting table gives its default as "off", so names match whatever their case; "MAYBE"
// matches neither entry.
constexpr _korClient_propName_t kModes[] = {{"ON", 1}, {"OFF", 0}};

// The number after a format is the zero-based place of the owner among its conversions: 1 picks %u
// in the skipped text, after %d.
constexpr _korClient_propTexts_t kTexts = {
#if defined(BAD_TEXT_CONVERSION)
  .invalid = {"Owner '%s' property '%s' has invalid value %d", 0},
#elif defined(BAD_OWNER_POSITION)
  .invalid = {"Property '%s' has invalid value '%s'", 2},
#elif defined(BAD_TEXT_ORDER)
  .skipped = {"Ignored names without '%s': %d"},
#else
  .invalid = {"Owner '%s' property '%s' has invalid value '%s'", 0},
  .skipped = {"Ignored %d properties of thing %u that did not start with '%s'", 1},
#endif
};

// At most one macro is set per compile, leaving a single faulty row. The fitting rows sit on the
// limits: -5 is both minimum and default, and 255 is the largest uint8_t.
constexpr _korClient_propRow_t kRows[] = {
#if defined(BAD_RANGE)
  _korClient_propInt("T_SMALL", _KORCLIENT_PROP_AT(Rec, small), 0, 256, "0"),
#elif defined(BAD_NEGATIVE_FOR_UNSIGNED)
  _korClient_propInt("T_SMALL", _KORCLIENT_PROP_AT(Rec, small), -1, 255, "0"),
#elif defined(BAD_NUMBER_DEFAULT)
  _korClient_propInt("T_LEVEL", _KORCLIENT_PROP_AT(Rec, level), 0, 10, "ten"),
#elif defined(BAD_TEXT_DEFAULT)
  _korClient_propText("T_NAME", _KORCLIENT_PROP_AT(Rec, name), 0, 8, "123456789"),
#elif defined(BAD_TEXT_FIELD)
  _korClient_propText("T_NAME", _KORCLIENT_PROP_AT(Rec, name), 0, 9, ""),
#elif defined(BAD_BOOL_FIELD)
  _korClient_propBool("T_LEVEL", _KORCLIENT_PROP_AT(Rec, level), "0"),
#elif defined(BAD_ENUM_DEFAULT)
  _korClient_propEnum("T_MODE", _KORCLIENT_PROP_AT(Rec, mode), kModes, "MAYBE"),
#elif defined(BAD_FLAG_FIELD)
  _korClient_propInt("T_LEVEL", _KORCLIENT_PROP_AT(Rec, level), 0, 10, "0").setsFlag(_KORCLIENT_PROP_AT(Rec, small)),
#else
  _korClient_propInt("T_LEVEL", _KORCLIENT_PROP_AT(Rec, level), -5, 10, "-5").setsFlag(_KORCLIENT_PROP_AT(Rec, flag)),
  _korClient_propInt("T_SMALL", _KORCLIENT_PROP_AT(Rec, small), 0, 255, "0x10"),
  _korClient_propText("T_NAME", _KORCLIENT_PROP_AT(Rec, name), 0, 8, "12345678").withNote("Name %s"),
  _korClient_propEnum("T_MODE", _KORCLIENT_PROP_AT(Rec, mode), kModes, "off"),
#endif
};

} // namespace

const _korClient_propTable_t *checkedTable(void)
{
  // Being constexpr, the table is evaluated by the compiler; being static, it outlives the call
  // that returns its address.
  static constexpr _korClient_propTable_t kTable = {"T_", kRows, std::size(kRows), _KORCLIENT_NUM_SIGNED, &kTexts};
  return &kTable;
}
