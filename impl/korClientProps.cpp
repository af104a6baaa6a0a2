/*
 * korClientProps.cpp: the property engine: reading a property array against a table of rows,
 * the defaults, reading values back as text, and the texts of every rule.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <tuple>
#include <utility>

#include "_korClientProps.h"

namespace {

using Row = _korClient_propRow_t;
using Table = _korClient_propTable_t;
using Texts = _korClient_propTexts_t;
using Owner = _korClient_propOwner_t;
using Args = _korClient_propTextArgs;

/* A text is as long as a log line at the most. */
constexpr size_t kTextSize = 2048;

/* Texts of failures for a table that gives none of its own. */
constexpr _korClient_propMsg<Args::kName, KORCLIENT_LOG_WARNING> kNullValue{
  "Property '%s' has null data value pointer"};
constexpr _korClient_propMsg<Args::kName, KORCLIENT_LOG_WARNING> kUnknown{"Unknown property '%s'"};
constexpr _korClient_propMsg<Args::kNameValue, KORCLIENT_LOG_WARNING> kInvalid{"Property '%s' has invalid value '%s'"};
// Declared with name and value although the wording uses only the name: applyPair hands every
// refusal the same pair of arguments, and a row's own refusal text may show the value too.
constexpr _korClient_propMsg<Args::kNameValue, KORCLIENT_LOG_WARNING> kReadOnly{
  "Property '%s' is a read-only property"};
constexpr _korClient_propMsg<Args::kName, KORCLIENT_LOG_CRITICAL> kNoMemory{
  "Could not allocate memory for property '%s'"};
constexpr _korClient_propMsg<Args::kNameNeeded, KORCLIENT_LOG_WARNING> kTooSmall{
  "Property '%s' needed %d bytes and could not fit in provided buffer of size %d"};
// The value comes before the name here, so renderValue passes the number first.
constexpr _korClient_propMsg<Args::kValueName, KORCLIENT_LOG_WARNING> kBadValue{"Unknown value %d for property '%s'"};

/* For a table without texts of its own. */
constexpr _korClient_propTexts_t kNoTexts = {};

// A text counts as given when it has a format. The result refers to one of the two arguments, so
// both must outlive its use; T also forces the fallback to take the same arguments and level as
// the table's text.
template <typename T>
const T &orElse(const T &text, const T &fallback)
{
  return text.format_p != nullptr ? text : fallback;
}

/* ---- texts ---- */

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

/* snprintf with the owner inserted before the K-th argument. */
template <size_t K, typename O, typename Tuple, size_t... Before, size_t... After>
int formatSplit(char *buf_p, const char *format_p, O owner, const Tuple &args, std::index_sequence<Before...>,
                std::index_sequence<After...>)
{
  // After counts from 0, hence the shift by K. With K = 1 and three arguments the order is
  // argument 0, owner, argument 1, argument 2.
  return snprintf(buf_p, kTextSize, format_p, std::get<Before>(args)..., owner, std::get<K + After>(args)...);
}

// The position is known only at run time but formatSplit needs it as a constant, so the fold tries
// each K and stops at the first match. K runs from 0 to the number of arguments, so the owner may
// also come last. A larger position matches nothing and leaves the buffer as render emptied it.
template <typename O, typename... A, size_t... K>
void formatOwnerAt(char *buf_p, const char *format_p, size_t at, O owner, const std::tuple<A...> &args,
                   std::index_sequence<K...>)
{
  (void)((at == K ? (formatSplit<K>(buf_p, format_p, owner, args, std::make_index_sequence<K>(),
                                    std::make_index_sequence<sizeof...(A) - K>()),
                     true)
                  : false) ||
         ...);
}

/* The text with its arguments, the owner where the text names it. The text's conversions were
 * checked against the arguments when its table compiled; arguments it leaves off at the end
 * are passed and not read. */
template <Args kArgs, korClient_log_level_t kLevel, typename... A>
void render(char *buf_p, const _korClient_propMsg<kArgs, kLevel> &text, const Owner *owner_p, A... args)
{
  buf_p[0] = '\0';
  if (text.ownerAt < 0) {
    snprintf(buf_p, kTextSize, text.format_p, args...);
    return;
  }
  std::tuple<A...> tuple(args...);
  auto order = std::make_index_sequence<sizeof...(A) + 1>();
  // Number and name need separate calls because each goes into snprintf's variable arguments with
  // its own type, which must match the conversion in the text. A missing owner shows as 0 or as an
  // empty name.
  if (text.ownerIsNumber) {
    formatOwnerAt(buf_p, text.format_p, (size_t)text.ownerAt, owner_p != nullptr ? owner_p->number : 0u, tuple, order);
  } else {
    const char *name_p = owner_p != nullptr && owner_p->name_p != nullptr ? owner_p->name_p : "";
    formatOwnerAt(buf_p, text.format_p, (size_t)text.ownerAt, name_p, tuple, order);
  }
}

#pragma GCC diagnostic pop

/* Logs the text at its level (nothing when the table has no such text). */
template <Args kArgs, korClient_log_level_t kLevel, typename... A>
void say(const _korClient_propMsg<kArgs, kLevel> &text, const Owner *owner_p, A... args)
{
  // Tested before rendering, so a text that is switched off costs no formatting and a null format
  // never reaches snprintf.
  if (text.format_p == nullptr || !_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, text.level)) {
    return;
  }
  char buf_a[kTextSize];
  render(buf_a, text, owner_p, args...);
  // The finished text goes through "%s" because it can contain application values, whose percent
  // signs must not be read as conversions.
  _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, text.level, __FILE__, __LINE__, "%s", buf_a);
}

/* Logs the text and stores it with the sub-code as the last error. */
template <Args kArgs, korClient_log_level_t kLevel, typename... A>
korClient_returnCode_t fail(korClient_subCode_t subCode, const _korClient_propMsg<kArgs, kLevel> &text,
                            const Owner *owner_p, A... args)
{
  // Rendered whatever the log level, since the text is also kept as the last error. There is no
  // null test as in say, so the text passed in must have a format.
  char buf_a[kTextSize];
  render(buf_a, text, owner_p, args...);
  return _KORCLIENT_FAIL_TEXT(subCode, text.level, "%s", buf_a);
}

/* A refused value: stored, or only logged where the table says so. */
template <Args kArgs, korClient_log_level_t kLevel, typename... A>
korClient_returnCode_t refuse(const Texts &texts, const _korClient_propMsg<kArgs, kLevel> &text, const Owner *owner_p,
                              A... args)
{
  // In this mode the last error is left alone, yet FAIL is still returned, so readPairs stops at
  // the refused pair just as it does otherwise.
  if ((texts.flags & _KORCLIENT_PROPS_INVALID_LOGGED) != 0) {
    say(text, owner_p, args...);
    return KORCLIENT_FAIL;
  }
  return fail(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, text, owner_p, args...);
}

/* ---- fields ---- */

void *fieldOf(const Row &row, void *record_p)
{
  return (char *)record_p + row.offset;
}

const void *fieldOf(const Row &row, const void *record_p)
{
  return (const char *)record_p + row.offset;
}

// Keeps the low bytes of bits: the 64-bit pattern of -1 stored with size 2 becomes 0xFFFF. Going
// through memcpy makes the store independent of the field's C type and alignment.
void storeBits(void *field_p, uint32_t size, uint64_t bits)
{
  switch (size) {
    case 1: {
      uint8_t v = (uint8_t)bits;
      memcpy(field_p, &v, 1);
      break;
    }
    case 2: {
      uint16_t v = (uint16_t)bits;
      memcpy(field_p, &v, 2);
      break;
    }
    case 4: {
      uint32_t v = (uint32_t)bits;
      memcpy(field_p, &v, 4);
      break;
    }
    // Every size other than 1, 2 and 4 writes eight bytes, so a row's size must agree with its
    // field or the neighbouring field is overwritten.
    default:
      memcpy(field_p, &bits, 8);
      break;
  }
}

/* The field's value widened to 64 bits (sign-extended for a signed field). */
uint64_t loadBits(const void *field_p, uint32_t size, bool isSigned)
{
  switch (size) {
    case 1: {
      uint8_t v;
      memcpy(&v, field_p, 1);
      // The cast through int8_t does the sign extension: byte 0xFF gives -1 for a signed field and
      // 255 for an unsigned one.
      return isSigned ? (uint64_t)(int64_t)(int8_t)v : v;
    }
    case 2: {
      uint16_t v;
      memcpy(&v, field_p, 2);
      return isSigned ? (uint64_t)(int64_t)(int16_t)v : v;
    }
    case 4: {
      uint32_t v;
      memcpy(&v, field_p, 4);
      return isSigned ? (uint64_t)(int64_t)(int32_t)v : v;
    }
    default: {
      uint64_t v;
      memcpy(&v, field_p, 8);
      return v;
    }
  }
}

bool signedField(const Row &row)
{
  return (row.flags & _KORCLIENT_PROP_SIGNED_FIELD) != 0;
}

/* The bits the number's two's complement leaves in a field of the row's width. */
uint64_t cutToField(const Row &row, uint64_t bits)
{
  // Must return here, because a shift by 64 below would be undefined.
  if (row.size >= 8) {
    return bits;
  }
  unsigned width = row.size * 8u;
  // In a one-byte field 300 (0x12C) is cut to 0x2C, which is 44. 200 (0xC8) has the top bit set,
  // so a signed field gets its upper bits filled and reads as -56.
  bits &= (1ull << width) - 1;
  if (signedField(row) && (bits >> (width - 1)) != 0) {
    bits |= ~((1ull << width) - 1);
  }
  return bits;
}

/* The number as the row's field holds it (cut to its width when the row wraps, or for a
 * default); false when the field cannot hold it. */
bool fieldValue(const Row &row, const _korClient_number_t &num, bool raw, uint64_t *bits_p)
{
  int64_t s = 0;
  // Comes first, so it also holds for wrapping rows and defaults: there is no reliable magnitude
  // to cut.
  if (num.overflow) {
    return false;
  }
  // Subtracting the magnitude from 0 in unsigned arithmetic gives the two's complement, so -1 for
  // an unsigned two-byte field becomes 65535.
  if (raw || (row.flags & _KORCLIENT_PROP_WRAP) != 0) {
    *bits_p = cutToField(row, num.negative ? 0 - num.magnitude : num.magnitude);
  } else if (signedField(row)) {
    // Only the 64-bit range is tested here. For a narrower field it is the row's lo and hi,
    // applied by inRange, that keep the value within its width.
    if (!_korClient_numberToInt64(num, &s)) {
      return false;
    }
    *bits_p = (uint64_t)s;
  } else {
    // "-0" passes, since its magnitude is zero and the sign carries nothing.
    if (num.negative && num.magnitude != 0) {
      return false;
    }
    *bits_p = num.magnitude;
  }
  return true;
}

bool inRange(const Row &row, uint64_t bits)
{
  // The flags decide about zero before the range does. ZERO_OK admits 0 even when lo is 5,
  // NOT_ZERO refuses it even when lo is 0, and ZERO_OK wins if both are set.
  if (bits == 0 && (row.flags & (_KORCLIENT_PROP_ZERO_OK | _KORCLIENT_PROP_NOT_ZERO)) != 0) {
    return (row.flags & _KORCLIENT_PROP_ZERO_OK) != 0;
  }
  if (signedField(row)) {
    int64_t v = (int64_t)bits;
    // lo is signed and hi unsigned. A negative value is below every hi, but cast to unsigned it
    // would look enormous, so it skips the upper comparison.
    return v >= row.lo && (v < 0 || (uint64_t)v <= row.hi);
  }
  // For an unsigned field a lo of zero or less is no lower bound; casting a negative lo to
  // unsigned would otherwise refuse nearly everything.
  return row.lo <= 0 ? bits <= row.hi : bits >= (uint64_t)row.lo && bits <= row.hi;
}

/* The value as a number for the row's field, range-checked unless raw. */
bool numberFor(const Row &row, const char *value_p, unsigned syntax, bool raw, uint64_t *bits_p)
{
  _korClient_number_t num;
  // The order matters: num is filled before fieldValue reads it, and the bits are set before
  // inRange looks at them. A default is parsed with the signed syntax whatever the table allows,
  // so "-1" can stand for the largest value of an unsigned field.
  return _korClient_parseNumber(value_p, raw ? _KORCLIENT_NUM_SIGNED : syntax, &num) &&
         fieldValue(row, num, raw, bits_p) && (raw || inRange(row, *bits_p));
}

/* ---- setting a value ---- */

/* Sets the call's value into its row's field by the row's kind. raw: a default, which is not
 * range-checked. */
_korClient_propResult_t setByKind(const _korClient_propCall_t &call, const Texts *texts_p, bool raw)
{
  const Row &row = *call.row_p;
  const char *value_p = call.value_p;
  unsigned syntax = call.table_p->syntax;
  // Only ignored and custom rows may go without an offset; the other kinds below write through
  // this pointer.
  void *field_p = row.offset != _KORCLIENT_PROP_NO_OFFSET ? fieldOf(row, call.record_p) : nullptr;
  uint64_t bits = 0;
  size_t len = 0;
  switch (row.kind) {
    case _KORCLIENT_PROP_KIND_INT:
      // Nothing is stored until the value has passed, so a refused one leaves the field as it was.
      if (!numberFor(row, value_p, syntax, raw, &bits)) {
        return _KORCLIENT_PROP_INVALID;
      }
      storeBits(field_p, row.size, bits);
      return _KORCLIENT_PROP_OK;
    case _KORCLIENT_PROP_KIND_BOOL: {
      _korClient_number_t num;
      int64_t v = 0;
      if (!_korClient_parseNumber(value_p, raw ? _KORCLIENT_NUM_SIGNED : syntax, &num)) {
        return _KORCLIENT_PROP_INVALID;
      }
      bool b;
      // With WRAP only the lowest byte counts: 256 gives false, 257 and -1 give true. Without it
      // any nonzero number is true, 256 included.
      if ((row.flags & _KORCLIENT_PROP_WRAP) != 0) {
        b = ((num.negative ? 0 - num.magnitude : num.magnitude) & 0xff) != 0;
      } else if (_korClient_numberToInt64(num, &v)) {
        b = v != 0;
      } else {
        return _KORCLIENT_PROP_INVALID;
      }
      memcpy(field_p, &b, sizeof(b));
      return _KORCLIENT_PROP_OK;
    }
    case _KORCLIENT_PROP_KIND_TEXT:
    case _KORCLIENT_PROP_KIND_OWNED_TEXT:
      len = strlen(value_p);
      // hi counts characters without the terminator, so an embedded field needs hi + 1 bytes.
      // Defaults are tested too, because the copy below has no other bound.
      if (len > row.hi) {
        return _KORCLIENT_PROP_TOO_LONG;
      }
      // lo is the least length and must not be negative, as the cast would turn it into a huge
      // one. A default may be shorter, for example empty where the application must give at least
      // one character.
      if (!raw && len < (uint64_t)row.lo) {
        return _KORCLIENT_PROP_INVALID;
      }
      if (row.kind == _KORCLIENT_PROP_KIND_TEXT) {
        memcpy(field_p, value_p, len + 1);
      } else {
        char *copy_p = (char *)malloc(len + 1);
        if (copy_p == nullptr) {
          // Reported here with its own sub-code; the FAILED result then keeps reportRefusal from
          // reporting a second reason over it.
          fail(KORCLIENT_SUBCODE_OUT_OF_MEMORY, orElse(texts_p->noMemory, kNoMemory), call.owner_p, call.name_p);
          return _KORCLIENT_PROP_FAILED;
        }
        memcpy(copy_p, value_p, len + 1);
        // The old text is released only once the copy exists, so a failed allocation keeps the
        // previous value. The field must already hold null or a malloc'ed pointer, which means a
        // new record has to be zeroed before its first value is set.
        char *old_p;
        memcpy(&old_p, field_p, sizeof(old_p));
        free(old_p);
        memcpy(field_p, &copy_p, sizeof(copy_p));
      }
      return _KORCLIENT_PROP_OK;
    case _KORCLIENT_PROP_KIND_ENUM: {
      int n = _korClient_propNameIndex(row.names_p, row.numNames, value_p);
      if (n < 0) {
        return _KORCLIENT_PROP_INVALID;
      }
      storeBits(field_p, row.size, (uint64_t)row.names_p[n].value);
      return _KORCLIENT_PROP_OK;
    }
    case _KORCLIENT_PROP_KIND_CPU_MASK:
      // The mask must pass the numeric range first and then the validator; a default goes through
      // neither test, only the parse and the cut to the field's width.
      if (!numberFor(row, value_p, syntax, raw, &bits) ||
          (!raw && _korClient_validateCpuMask((_korClient_cpuMask_t)bits) != KORCLIENT_OK)) {
        return _KORCLIENT_PROP_INVALID;
      }
      storeBits(field_p, row.size, bits);
      return _KORCLIENT_PROP_OK;
    case _KORCLIENT_PROP_KIND_CPU_LIST:
      len = strlen(value_p);
      // Answers INVALID, not TOO_LONG, so the pair is reported with the invalid-value text after
      // this line even when the table has a too-long text. The limit protects the copy below and
      // so applies to defaults as well.
      if (len > row.hi) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "%s too long: %lu characters. Maximum allowed: %lu", row.label_p,
                           (unsigned long)len, (unsigned long)row.hi);
        return _KORCLIENT_PROP_INVALID;
      }
      if (!raw && _korClient_validateCpuList(value_p, 0, nullptr, nullptr) != KORCLIENT_OK) {
        return _KORCLIENT_PROP_INVALID;
      }
      memcpy(field_p, value_p, len + 1);
      return _KORCLIENT_PROP_OK;
    case _KORCLIENT_PROP_KIND_IGNORED:
      return _KORCLIENT_PROP_OK;
    case _KORCLIENT_PROP_KIND_CUSTOM:
      // setValue calls a row's setter itself and standardSet turns custom rows away, so this case
      // serves setDefaults. The setter can tell by isDefault, and it must exist, as there is no
      // null test.
      return row.set_p(&call);
  }
  return _KORCLIENT_PROP_INVALID;
}

/* Sets a value the application gave: the empty text where it keeps the field, the row's
 * setter where it has one, else the kind's rule. */
_korClient_propResult_t setValue(const _korClient_propCall_t &call, const Texts *texts_p)
{
  const Row &row = *call.row_p;
  // The pair still counts as applied: applyPair raises the set flag and logs the note with the
  // value already stored.
  if (call.value_p[0] == '\0' && (row.flags & _KORCLIENT_PROP_EMPTY_KEEPS) != 0) {
    return _KORCLIENT_PROP_OK;
  }
  // A setter replaces the kind's rule even on a row that is not custom. It can still use that rule
  // through _korClient_props_standardSet, which does not come back here and so cannot loop.
  if (row.set_p != nullptr) {
    return row.set_p(&call);
  }
  return setByKind(call, texts_p, false);
}

/* The texts a call reports by. */
const Texts &textsOf(const Table &table, bool modifying)
{
  // kNoTexts lives as long as the program, so the returned reference stays valid for a table
  // without texts.
  const Texts *texts_p = modifying ? table.modifyTexts_p : table.texts_p;
  return texts_p != nullptr ? *texts_p : kNoTexts;
}

/* ---- reading a value back ---- */

/* The stored value as text, in buf_p (size bytes) when it fits; its length, or -1 after a
 * failure has been reported. *text_pp is where the text is (buf_p, or the field's own text). */
int renderValue(const _korClient_propCall_t &call, char *buf_p, size_t size, const char **text_pp)
{
  const Row &row = *call.row_p;
  const void *field_p = row.offset != _KORCLIENT_PROP_NO_OFFSET ? fieldOf(row, (const void *)call.record_p) : nullptr;
  *text_pp = buf_p != nullptr ? buf_p : "";
  // A getter is not told about text_pp, so its text must be in buf_p. Like snprintf, it returns
  // the full length even when that exceeds size, which is how _korClient_props_format notices a
  // short buffer.
  if (row.get_p != nullptr) {
    return row.get_p(&call, buf_p, size);
  }
  switch (row.kind) {
    case _KORCLIENT_PROP_KIND_INT:
    case _KORCLIENT_PROP_KIND_CPU_MASK: {
      uint64_t bits = loadBits(field_p, row.size, signedField(row));
      return signedField(row) ? snprintf(buf_p, size, "%lld", (long long)(int64_t)bits)
                              : snprintf(buf_p, size, "%llu", (unsigned long long)bits);
    }
    case _KORCLIENT_PROP_KIND_BOOL: {
      bool b;
      memcpy(&b, field_p, sizeof(b));
      return snprintf(buf_p, size, "%d", b ? 1 : 0);
    }
    case _KORCLIENT_PROP_KIND_TEXT:
    case _KORCLIENT_PROP_KIND_CPU_LIST:
      *text_pp = (const char *)field_p;
      return (int)strlen(*text_pp);
    case _KORCLIENT_PROP_KIND_OWNED_TEXT: {
      const char *text_p;
      memcpy(&text_p, field_p, sizeof(text_p));
      *text_pp = text_p != nullptr ? text_p : "";
      return (int)strlen(*text_pp);
    }
    case _KORCLIENT_PROP_KIND_ENUM: {
      // The signed flag matters for matching: -1 kept in a one-byte field compares equal to a
      // name's value of -1 only when the row is marked signed, and otherwise reads as 255.
      int64_t v = (int64_t)loadBits(field_p, row.size, signedField(row));
      for (uint32_t n = 0; n < row.numNames; n++) {
        // When several names share a value, the first one listed is what reads back.
        if (row.names_p[n].value == v) {
          *text_pp = row.names_p[n].name_p;
          return (int)strlen(*text_pp);
        }
      }
      const _korClient_propReadTexts_t *rt_p = call.table_p->readTexts_p;
      fail(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, rt_p != nullptr ? orElse(rt_p->badValue, kBadValue) : kBadValue,
           call.owner_p, (int)v, call.name_p);
      return -1;
    }
    case _KORCLIENT_PROP_KIND_CUSTOM:
    case _KORCLIENT_PROP_KIND_IGNORED:
      break;
  }
  // A custom row without a getter reads as the empty text, which is not a failure.
  return snprintf(buf_p, size, "%s", "");
}

/* The stored value as a note shows it: masked for a secret. */
const char *shownStored(const _korClient_propCall_t &call, char *buf_p, size_t size)
{
  const char *text_p = "";
  if (renderValue(call, buf_p, size, &text_p) < 0) {
    return "";
  }
  if ((call.row_p->flags & _KORCLIENT_PROP_SECRET) != 0) {
    // Masked before the wipe, because the text may lie in buf_p.
    text_p = _korClient_maskSecret(text_p);
    explicit_bzero(buf_p, size);
  }
  return text_p;
}

/* ---- reading an array ---- */

bool matchesRow(const Row &row, const char *name_p, bool modifying)
{
  // Names match without regard to case. In a modification a row that is not modifiable does not
  // match at all, so its name is reported as unknown, not as read-only.
  return strcasecmp(row.name_p, name_p) == 0 && (!modifying || (row.flags & _KORCLIENT_PROP_MODIFIABLE) != 0);
}

// The first match wins. Since unmodifiable rows are passed over when modifying, a later row of the
// same name can be the one found then.
const Row *findRow(const Table &table, const char *name_p, bool modifying)
{
  for (size_t i = 0; i < table.numRows; i++) {
    if (matchesRow(table.rows_p[i], name_p, modifying)) {
      return &table.rows_p[i];
    }
  }
  return nullptr;
}

/* Reports a value a row refused; FAIL. */
korClient_returnCode_t reportRefusal(const _korClient_propCall_t &call, const Texts &texts,
                                     _korClient_propResult_t result, const char *shown_p)
{
  const Row &row = *call.row_p;
  // The row's own text goes first, then the table's, then the built-in one.
  const _korClient_propRefusal_t &invalid = row.refusal_p != nullptr ? *row.refusal_p : orElse(texts.invalid, kInvalid);
  if (result == _KORCLIENT_PROP_TOO_LONG && texts.tooLong.format_p != nullptr) {
    // The length is measured on the value itself, since shown_p may be a mask of another length.
    // Without a too-long text the result falls through to the invalid-value text.
    return refuse(texts, texts.tooLong, call.owner_p, call.name_p, shown_p, (unsigned)strlen(call.value_p),
                  (unsigned)row.hi);
  }
  // Silent here, so whoever returns FAILED, a row's setter included, has to have reported the
  // reason.
  if (result == _KORCLIENT_PROP_FAILED) {
    return KORCLIENT_FAIL;
  }
  return refuse(texts, invalid, call.owner_p, call.name_p, shown_p);
}

/* Applies one pair to its row. */
korClient_returnCode_t applyPair(const _korClient_propCall_t &call, const Texts &texts, const char *shown_p)
{
  const Row &row = *call.row_p;
  // Checked before setValue, so a read-only row's setter does not run.
  if ((row.flags & _KORCLIENT_PROP_READ_ONLY) != 0) {
    const _korClient_propRefusal_t &text =
      row.refusal_p != nullptr ? *row.refusal_p : orElse(texts.readOnly, kReadOnly);
    return refuse(texts, text, call.owner_p, call.name_p, shown_p);
  }
  _korClient_propResult_t result = setValue(call, &texts);
  if (result != _KORCLIENT_PROP_OK) {
    return reportRefusal(call, texts, result, shown_p);
  }
  // Raised only after the value is stored. Defaults bypass applyPair, so the flag tells a value
  // the application gave from a default.
  if (row.setFlagOffset != _KORCLIENT_PROP_NO_OFFSET) {
    bool set = true;
    memcpy((char *)call.record_p + row.setFlagOffset, &set, sizeof(set));
  }
  // The level is tested here as well as in say, to avoid rendering the field for nothing. The note
  // shows what was stored, not what was given: 300 in a wrapping unsigned one-byte field is noted
  // as 44.
  if (row.note.format_p != nullptr && _KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, row.note.level)) {
    char buf_a[kTextSize];
    say(row.note, call.owner_p, shownStored(call, buf_a, sizeof(buf_a)));
  }
  return KORCLIENT_OK;
}

/* The array's pairs, in order. */
korClient_returnCode_t readPairs(const Table &table, const Texts &texts, _korClient_propCall_t &call,
                                 korClient_propertyArray_pt props, int *numSkipped_p)
{
  const bool modifying = call.modifying;
  const Owner *owner_p = call.owner_p;
  const size_t prefixLen = strlen(table.prefix_p);
  // Names sit at even indexes and the first null name ends the array. A null at an odd index is a
  // missing value, not the end, so the array must consist of whole pairs followed by a null name.
  for (size_t i = 0; props[i] != nullptr; i += 2) {
    const char *name_p = props[i];
    const char *value_p = props[i + 1];
    if (value_p == nullptr) {
      if ((texts.flags & _KORCLIENT_PROPS_NULL_SKIPS) != 0) {
        say(texts.nullValue, owner_p, name_p);
        continue;
      }
      return fail(KORCLIENT_SUBCODE_PARAM_NULL_PTR, orElse(texts.nullValue, kNullValue), owner_p, name_p);
    }
    // A modification ignores the prefix, so a foreign name there ends up as unknown instead of
    // being counted as skipped. An empty prefix matches every name.
    const bool prefixed = modifying || strncasecmp(name_p, table.prefix_p, prefixLen) == 0;
    const Row *row_p = prefixed ? findRow(table, name_p, modifying) : nullptr;
    char shownBuf_a[kTextSize];
    // Worked out before anything is logged, and used in place of the value in the texts below, so
    // that secrets appear masked. It may point into shownBuf_a and is good for this pair only.
    const char *shown_p = _korClient_props_shownValue(row_p, name_p, value_p, shownBuf_a, sizeof(shownBuf_a));
    // With this flag a pair is logged before its prefix is judged, foreign pairs included; without
    // it only pairs with the prefix are. Either way a pair is logged at most once.
    const bool everyPair = (texts.flags & _KORCLIENT_PROPS_LOG_EVERY_PAIR) != 0;
    if (everyPair) {
      say(texts.setting, owner_p, name_p, shown_p);
    }
    if (!prefixed) {
      (*numSkipped_p)++;
      say(texts.noPrefix, owner_p, name_p);
      continue;
    }
    if (!everyPair) {
      say(texts.setting, owner_p, name_p, shown_p);
    }
    if (row_p == nullptr) {
      if ((texts.flags & _KORCLIENT_PROPS_UNKNOWN_FAILS) != 0) {
        return fail(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, orElse(texts.unknown, kUnknown), owner_p, name_p);
      }
      say(texts.unknown, owner_p, name_p);
      continue;
    }
    // One call record serves all pairs. Its name is the application's spelling, which may differ
    // in case from the row's.
    call.row_p = row_p;
    call.name_p = name_p;
    call.value_p = value_p;
    // The first refusal ends the reading. Pairs before it stay stored, as nothing is rolled back.
    if (applyPair(call, texts, shown_p) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
  }
  return KORCLIENT_OK;
}

korClient_returnCode_t readArray(const Table &table, const Texts &texts, void *record_p,
                                 korClient_propertyArray_pt props, const Owner *owner_p, void *user_p)
{
  const bool modifying = (texts.flags & _KORCLIENT_PROPS_MODIFYING) != 0;
  _korClient_propCall_t call = {&table, nullptr, record_p, nullptr, nullptr, owner_p, user_p, modifying, false};
  int numSkipped = 0;
  // A missing array is not a failure: the check below still runs, on the record as its defaults
  // left it.
  if (props == nullptr) {
    say(texts.noProps, owner_p);
  } else if (readPairs(table, texts, call, props, &numSkipped) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // Runs after the last pair, so a rule between two fields sees their final values whatever the
  // order in the array. A modification does not run it.
  if (!modifying && table.check_p != nullptr && table.check_p(record_p, owner_p, user_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (numSkipped > 0) {
    say(texts.skipped, owner_p, numSkipped, table.prefix_p);
  }
  return KORCLIENT_OK;
}

} // namespace

extern "C" {

// Rows without a default keep what the record holds, and an owned text's old pointer is freed on
// the way, so a new record must be zeroed first. A failure leaves the earlier rows' defaults in
// place.
korClient_returnCode_t _korClient_props_setDefaults(const _korClient_propTable_t *table_p, void *record_p, void *user_p)
{
  const Texts &texts = textsOf(*table_p, false);
  _korClient_propCall_t call = {table_p, nullptr, record_p, nullptr, nullptr, nullptr, user_p, false, true};
  for (size_t i = 0; i < table_p->numRows; i++) {
    const Row &row = table_p->rows_p[i];
    if (row.default_p == nullptr || row.kind == _KORCLIENT_PROP_KIND_IGNORED) {
      continue;
    }
    call.row_p = &row;
    call.name_p = row.name_p;
    call.value_p = row.default_p;
    // Goes straight to setByKind, so a setter on a row that is not custom is bypassed and no set
    // flag is raised.
    _korClient_propResult_t result = setByKind(call, &texts, true);
    if (result == _KORCLIENT_PROP_FAILED) {
      return KORCLIENT_FAIL;
    }
    // The range is not tested for defaults, so what ends here is a number that does not parse, a
    // text longer than hi, an enum name not in the list or a custom setter's refusal.
    if (result != _KORCLIENT_PROP_OK) {
      return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                             "Default '%s' of property '%s' does not fit its row", row.default_p, row.name_p);
    }
  }
  return KORCLIENT_OK;
}

// Applies no defaults itself. _korClient_props_setDefaults has to run before it, since afterwards
// it would overwrite the application's values.
korClient_returnCode_t _korClient_props_read(const _korClient_propTable_t *table_p, void *record_p,
                                             korClient_propertyArray_pt props, const _korClient_propOwner_t *owner_p,
                                             void *user_p)
{
  return readArray(*table_p, textsOf(*table_p, false), record_p, props, owner_p, user_p);
}

korClient_returnCode_t _korClient_props_modify(const _korClient_propTable_t *table_p, void *record_p,
                                               korClient_propertyArray_pt props, const _korClient_propOwner_t *owner_p,
                                               void *user_p)
{
  // Used when a table has no texts for modification: unknown names fail, and failures are worded
  // by the built-in texts.
  static constexpr _korClient_propTexts_t kModifyTexts = {.flags = _KORCLIENT_PROPS_MODIFYING |
                                                                   _KORCLIENT_PROPS_UNKNOWN_FAILS};
  if (table_p->modifyTexts_p == nullptr) {
    return readArray(*table_p, kModifyTexts, record_p, props, owner_p, user_p);
  }
  // Copied so the flag can be added without touching the shared table; modification therefore
  // works even when the table's flags leave it out.
  _korClient_propTexts_t texts = *table_p->modifyTexts_p;
  texts.flags |= _KORCLIENT_PROPS_MODIFYING;
  return readArray(*table_p, texts, record_p, props, owner_p, user_p);
}

korClient_returnCode_t _korClient_props_format(const _korClient_propTable_t *table_p, const void *record_p,
                                               const char *name_p, char *buf_p, size_t size,
                                               const _korClient_propOwner_t *owner_p, void *user_p)
{
  if (buf_p == nullptr || size == 0) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, "Null or empty buffer");
  }
  // From here on each failure leaves the caller an empty, terminated text.
  buf_p[0] = '\0';
  const _korClient_propReadTexts_t *rt_p = table_p->readTexts_p;
  const Row *row_p = name_p != nullptr ? findRow(*table_p, name_p, false) : nullptr;
  // A row that is not readable, or is ignored, gives the same answer as a name that does not
  // exist.
  if (row_p == nullptr || (row_p->flags & _KORCLIENT_PROP_READABLE) == 0 ||
      row_p->kind == _KORCLIENT_PROP_KIND_IGNORED) {
    return fail(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, rt_p != nullptr ? orElse(rt_p->unknown, kUnknown) : kUnknown,
                owner_p, name_p != nullptr ? name_p : "");
  }
  _korClient_propCall_t call = {table_p, row_p, (void *)record_p, name_p, nullptr, owner_p, user_p, false, false};
  const char *text_p = "";
  int len;
  if ((row_p->flags & _KORCLIENT_PROP_SECRET) != 0) {
    /* A secret is rendered where the caller never sees it, and only its mask is copied. */
    char secret_a[kTextSize];
    len = renderValue(call, secret_a, sizeof(secret_a), &text_p);
    // The mask is taken while the secret is still in place, and then the buffer is wiped.
    text_p = _korClient_maskSecret(len > 0 ? text_p : "");
    explicit_bzero(secret_a, sizeof(secret_a));
    // The length is now the mask's, so the size test and the copy below concern the mask and not
    // the secret.
    len = len < 0 ? -1 : (int)strlen(text_p);
  } else {
    len = renderValue(call, buf_p, size, &text_p);
  }
  if (len < 0) {
    buf_p[0] = '\0';
    return KORCLIENT_FAIL;
  }
  // len leaves out the terminator: ten characters in a buffer of 10 are refused and reported as
  // needing 11. Clearing the buffer also removes the cut text snprintf may have left.
  if ((size_t)len + 1 > size) {
    buf_p[0] = '\0';
    return fail(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, rt_p != nullptr ? orElse(rt_p->tooSmall, kTooSmall) : kTooSmall,
                owner_p, name_p, len + 1, (int)size);
  }
  // Needed when the text lies in the field, the name list or the mask; otherwise it is already in
  // the caller's buffer.
  if (text_p != buf_p) {
    memmove(buf_p, text_p, (size_t)len + 1);
  }
  return KORCLIENT_OK;
}

// Releases only the owned texts, not the record. Each pointer is set to null, so a second call
// frees nothing and the record can be filled again.
void _korClient_props_free(const _korClient_propTable_t *table_p, void *record_p)
{
  for (size_t i = 0; i < table_p->numRows; i++) {
    const Row &row = table_p->rows_p[i];
    if (row.kind == _KORCLIENT_PROP_KIND_OWNED_TEXT) {
      char *text_p;
      memcpy(&text_p, fieldOf(row, record_p), sizeof(text_p));
      free(text_p);
      text_p = nullptr;
      memcpy(fieldOf(row, record_p), &text_p, sizeof(text_p));
    }
  }
}

// Finds a row whatever its flags, so the caller must look at them itself. The result points into
// the table.
const _korClient_propRow_t *_korClient_props_find(const _korClient_propTable_t *table_p, const char *name_p)
{
  return name_p != nullptr ? findRow(*table_p, name_p, false) : nullptr;
}

// Lets a row's setter parse by the row's own syntax, range and wrap rules, with a default treated
// as raw. On failure *out_p is untouched. An unsigned value above INT64_MAX comes out negative.
bool _korClient_props_number(const _korClient_propCall_t *call_p, int64_t *out_p)
{
  uint64_t bits = 0;
  if (!numberFor(*call_p->row_p, call_p->value_p, call_p->table_p->syntax, call_p->isDefault, &bits)) {
    return false;
  }
  *out_p = (int64_t)bits;
  return true;
}

_korClient_propResult_t _korClient_props_standardSet(const _korClient_propCall_t *call_p)
{
  if (call_p->row_p->kind == _KORCLIENT_PROP_KIND_CUSTOM) {
    return _KORCLIENT_PROP_INVALID; /* a custom row has no rule but its setter's */
  }
  return setByKind(*call_p, &textsOf(*call_p->table_p, call_p->modifying), call_p->isDefault);
}

// The result may be value_p itself or lie in buf_p, so it must not be used beyond either of them.
const char *_korClient_props_shownValue(const _korClient_propRow_t *row_p, const char *name_p, const char *value_p,
                                        char *buf_p, size_t size)
{
  if (value_p == nullptr) {
    return _korClient_maskSecret(nullptr);
  }
  if (row_p == nullptr) {
    /* a key of another object, perhaps a secret of its own */
    return korClient_utils_dumpProperty(name_p, value_p);
  }
  // Tested before the host rule, so a row with both flags shows nothing but the mask.
  if ((row_p->flags & _KORCLIENT_PROP_SECRET) != 0) {
    return _korClient_maskSecret(value_p);
  }
  // Without an "@" the entry has no user information to hide and is shown as given.
  if ((row_p->flags & _KORCLIENT_PROP_HOSTS) != 0 && strchr(value_p, '@') != nullptr) {
    return _korClient_maskHostEntry(value_p, buf_p, size);
  }
  return value_p;
}

} /* extern "C" */
