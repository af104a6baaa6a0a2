/*
 * _korClientProps.h: the property engine, and the library's one number parser.
 *
 * Every object the application configures (the library, a context, a session, a flow, an
 * endpoint, a cache session, a transacted session) takes a property array: pairs of name and
 * value, ended by a NULL name. Each object kind describes its keys once, in a constant table of
 * rows, and this engine reads the array against it, writes each value into the object's
 * property record, applies the defaults, reads values back as text and frees what it copied.
 * The rules are written here once:
 *
 * - a NULL value fails the read (or, where the table says so, is logged and skipped);
 * - a name without the table's prefix (compared without regard to case) is counted and
 *   skipped; the count is logged at the end;
 * - a name with the prefix that no row knows is logged and skipped;
 * - names are compared whole and without regard to case;
 * - a value a row refuses fails the read with the table's invalid-value text (an over-long
 *   text with its length text), stored as the last error with KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE
 *   (or only logged, where the table says so); the pairs before it stay applied;
 * - a secret row's value appears in no text: every log line, error text and read-back shows
 *   it through _korClient_maskSecret; a host-list row shows it with the user information of
 *   its proxies masked.
 *
 * Numbers are C notation: decimal, 0x hexadecimal or leading-0 octal, the whole text consumed,
 * read and range-checked in 64 bits before they are narrowed to their field.
 *
 * Writing a table (the record, the texts and the rows live in the module of the object):
 *
 *   namespace {
 *   using Props = _korClient_cacheSession_props_t;
 *   constexpr _korClient_propTexts_t kTexts = {
 *     .flags = _KORCLIENT_PROPS_NULL_SKIPS,
 *     .noProps = {"No properties specified for cacheSession in sesion '%s'", 0, KORCLIENT_LOG_WARNING},
 *     .nullValue = {"Ignoring cacheSession in session '%s' configuration property: '%s'  with null data value", 0},
 *     .setting = {"Setting cacheSession property '%s', value '%s'on session '%s'", 2},
 *     .unknown = {"Ignoring unknown cacheSession configuration property '%s' for session '%s' ", 1},
 *     .invalid = {"Session '%s' cacheSession configuration property '%s' has invalid value '%s'", 0},
 *     .tooLong = {"Session '%s' cacheSession configuration property '%s' with value '%s' has length=%u which "
 *                 "exceeds maximum length of %u", 0},
 *     .skipped = {"Ignored %d cacheSession configuration properties that did not start with '%s'"},
 *   };
 *   constexpr _korClient_propRow_t kRows[] = {
 *     _korClient_propText("CACHESESSION_CACHE_NAME", _KORCLIENT_PROP_AT(Props, cacheName_a), 1, 217, nullptr),
 *     _korClient_propInt("CACHESESSION_MAX_MSGS", _KORCLIENT_PROP_AT(Props, maxMsgPerTopic), 0, INT32_MAX, "1"),
 *     _korClient_propInt("CACHESESSION_RR_TIMEOUT_MS", _KORCLIENT_PROP_AT(Props, timeoutMs), 3000, INT32_MAX, "10000"),
 *     _korClient_propBool("CACHESESSION_INCLUDE_CLUSTERS", _KORCLIENT_PROP_AT(Props, includeCluster), "1",
 *                         _KORCLIENT_PROP_WRAP),
 *     _korClient_propText("CACHESESSION_REPLY_TO", _KORCLIENT_PROP_AT(Props, replyTo_a), 0, 250, ""),
 *   };
 *   constexpr _korClient_propTable_t kTable = {"CACHESESSION_", kRows, std::size(kRows),
 *                                              _KORCLIENT_NUM_SIGNED, &kTexts};
 *   } // namespace
 *
 *   _korClient_propOwner_t owner = {session_p->debugName_a, 0};
 *   if (_korClient_props_setDefaults(&kTable, &cache_p->props, nullptr) != KORCLIENT_OK ||
 *       _korClient_props_read(&kTable, &cache_p->props, props, &owner, session_p) != KORCLIENT_OK) { ... }
 *
 * A text names its owner (the session, the context number) where its owner position says: the
 * index of that conversion among the text's conversions ("%s" for the owner's name, "%u" for
 * its number); -1 (the default) for none. The other conversions are fixed by the text's use
 * (see _korClient_propTextArgs) and checked when the table compiles, as are the rows' ranges
 * against their fields: a table that does not fit does not build.
 *
 * Rows are built by the _korClient_prop<Kind> functions below; .setsFlag(field) makes a row set
 * a bool when its key is given, .withNote(text) logs a DEBUG line with the stored value after
 * it is set, .refusedWith(&text) gives the row its own refusal text. A row whose rule is code
 * (a conflict between keys, a value stored outside the record, a derived value) is a custom
 * row: its setter returns _KORCLIENT_PROP_INVALID or _KORCLIENT_PROP_TOO_LONG for the table's
 * texts, or reports its own failure and returns _KORCLIENT_PROP_FAILED.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_PROPS_H
#define _KORCLIENT_PROPS_H

#include <stddef.h>
#include <stdint.h>

#include <iterator>
#include <limits>
#include <type_traits>

#include "_korClientOS.h"

/* ==== numbers ==== */

/* How a number may be written, besides its C notation. */
#define _KORCLIENT_NUM_STRICT 0x0        /* digits only: no blanks, no sign */
#define _KORCLIENT_NUM_SIGNED 0x1        /* leading blanks and one '+' or '-' first, as strtol reads them */
#define _KORCLIENT_NUM_EMPTY_IS_ZERO 0x2 /* the empty text reads as 0 */

typedef struct _korClient_number {
  uint64_t magnitude; /* the digits' value (meaningless when overflow) */
  bool negative;      /* a '-' came first */
  bool overflow;      /* the digits' value does not fit 64 bits */
} _korClient_number_t;

static constexpr int _korClient_digitValue(char c)
{
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

/* Reads a number at the front of the len characters at text_p: decimal, "0x" or "0X" and
 * hexadecimal digits, or a leading 0 and octal digits. Returns the characters used (0 when
 * there are no digits); digits after an overflow are still used, so the caller sees how far the
 * number goes. "0x" without a hexadecimal digit after it is the number 0 followed by "x", and
 * "08" is 0 followed by "8", as strtoull reads them. */
static constexpr size_t _korClient_scanNumber(const char *text_p, size_t len, unsigned syntax,
                                              _korClient_number_t *num_p)
{
  *num_p = {0, false, false};
  size_t i = 0;
  if ((syntax & _KORCLIENT_NUM_SIGNED) != 0) {
    while (i < len && (text_p[i] == ' ' || (text_p[i] >= '\t' && text_p[i] <= '\r'))) {
      i++;
    }
    if (i < len && (text_p[i] == '+' || text_p[i] == '-')) {
      num_p->negative = text_p[i] == '-';
      i++;
    }
  }
  unsigned base = 10;
  if (i < len && text_p[i] == '0') {
    if (i + 2 < len && (text_p[i + 1] == 'x' || text_p[i + 1] == 'X') && _korClient_digitValue(text_p[i + 2]) >= 0) {
      base = 16;
      i += 2;
    } else {
      base = 8;
    }
  }
  size_t first = i;
  for (; i < len; i++) {
    int d = _korClient_digitValue(text_p[i]);
    if (d < 0 || (unsigned)d >= base) {
      break;
    }
    uint64_t m = num_p->magnitude;
    if (m > (UINT64_MAX - (unsigned)d) / base) {
      num_p->overflow = true;
    }
    num_p->magnitude = m * base + (unsigned)d;
  }
  return i > first ? i : 0;
}

/* The whole text as a number; false when a character is left over, there are no digits or
 * the value does not fit 64 bits. */
static constexpr bool _korClient_parseNumber(const char *text_p, unsigned syntax, _korClient_number_t *num_p)
{
  size_t len = 0;
  while (text_p[len] != '\0') {
    len++;
  }
  if (len == 0) {
    *num_p = {0, false, false};
    return (syntax & _KORCLIENT_NUM_EMPTY_IS_ZERO) != 0;
  }
  return _korClient_scanNumber(text_p, len, syntax, num_p) == len && !num_p->overflow;
}

/* The number as a signed 64-bit value, when it is one. */
static constexpr bool _korClient_numberToInt64(const _korClient_number_t &num, int64_t *out_p)
{
  if (num.overflow || num.magnitude > (num.negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX)) {
    return false;
  }
  *out_p = (int64_t)(num.negative ? 0 - num.magnitude : num.magnitude);
  return true;
}

/* The whole text as a number in [lo, hi]; false for any other text. *out_p is written only on
 * success. */
static constexpr bool _korClient_parseInt64(const char *text_p, unsigned syntax, int64_t lo, int64_t hi, int64_t *out_p)
{
  _korClient_number_t num;
  int64_t v = 0;
  if (text_p == nullptr || !_korClient_parseNumber(text_p, syntax, &num) || !_korClient_numberToInt64(num, &v) ||
      v < lo || v > hi) {
    return false;
  }
  *out_p = v;
  return true;
}

static constexpr bool _korClient_parseUint64(const char *text_p, unsigned syntax, uint64_t lo, uint64_t hi,
                                             uint64_t *out_p)
{
  _korClient_number_t num;
  if (text_p == nullptr || !_korClient_parseNumber(text_p, syntax, &num) || (num.negative && num.magnitude != 0) ||
      num.magnitude < lo || num.magnitude > hi) {
    return false;
  }
  *out_p = num.magnitude;
  return true;
}

/* ==== texts ==== */

/* What a text receives, in order, besides its owner: s a text, d an int, u an unsigned. A
 * text may leave off arguments at the end (a read-only text that does not repeat the value). */
enum class _korClient_propTextArgs : uint8_t {
  kNone,            /* "": the owner alone, or nothing */
  kName,            /* "s": the property name as the application wrote it */
  kNameValue,       /* "ss": the name and the value as texts may show it */
  kNameValueLength, /* "ssuu": the name, the value, its length and the maximum length */
  kCount,           /* "ds": the number of names skipped and the table's prefix */
  kNameNeeded,      /* "sdd": the name, the bytes its text needs with the NUL, the buffer's size */
  kValueName,       /* "ds": an enumerated value no name stands for, and the property name */
  kValue,           /* "s": the value as stored, rendered as text */
};

constexpr const char *_korClient_propTextSignature(_korClient_propTextArgs args)
{
  constexpr const char *kSignatures[] = {"", "s", "ss", "ssuu", "ds", "sdd", "ds", "s"};
  return kSignatures[(int)args];
}

/* Not constexpr: called while a table compiles, it stops the build where a text or a row does
 * not fit (the compiler names this function and the argument). */
static inline void _korClient_propTableError(const char *why_p)
{
  (void)why_p;
}

/* One text of a table: a printf format, the position of its owner among its conversions, and
 * its log level. The format's conversions are checked against kArgs when the table compiles:
 * only %s, %d and %u, with flags and a width, in the order kArgs gives. */
template <_korClient_propTextArgs kArgs, korClient_log_level_t kLevel>
struct _korClient_propMsg {
  const char *format_p = nullptr; /* NULL: the table has no such text (nothing is logged) */
  int8_t ownerAt = -1;            /* index of the owner's conversion, -1 none */
  bool ownerIsNumber = false;     /* the owner is named with %u (its number), else %s (its name) */
  korClient_log_level_t level = kLevel;

  constexpr _korClient_propMsg() = default;
  consteval _korClient_propMsg(const char *format, int ownerIndex = -1, korClient_log_level_t logLevel = kLevel)
      : format_p(format), ownerAt((int8_t)ownerIndex), level(logLevel)
  {
    const char *signature_p = _korClient_propTextSignature(kArgs);
    size_t next = 0;
    int index = 0;
    bool ownerSeen = false;
    for (const char *p = format; *p != '\0'; p++) {
      if (*p != '%') {
        continue;
      }
      p++;
      if (*p == '%') {
        continue;
      }
      while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || (*p >= '0' && *p <= '9') || *p == '.') {
        p++;
      }
      char conversion = *p;
      if (conversion != 's' && conversion != 'd' && conversion != 'u') {
        _korClient_propTableError("a text takes only %s, %d and %u");
      }
      if (index == ownerIndex) {
        if (conversion == 'd') {
          _korClient_propTableError("the owner is named with %s or %u");
        }
        ownerIsNumber = conversion == 'u';
        ownerSeen = true;
      } else if (signature_p[next] != conversion) {
        _korClient_propTableError("the text's conversions do not match what it receives");
      } else {
        next++;
      }
      index++;
      if (conversion == '\0') {
        break;
      }
    }
    if (ownerIndex >= 0 && !ownerSeen) {
      _korClient_propTableError("the owner position is past the text's conversions");
    }
  }
};

/* Policies of a read (the flags of _korClient_propTexts_t). */
#define _KORCLIENT_PROPS_NULL_SKIPS 0x01     /* a NULL value is logged and its pair skipped */
#define _KORCLIENT_PROPS_INVALID_LOGGED 0x02 /* a refused value is logged but not stored as the last error */
#define _KORCLIENT_PROPS_UNKNOWN_FAILS 0x04  /* an unknown name fails the read */
#define _KORCLIENT_PROPS_LOG_EVERY_PAIR 0x08 /* the setting line is logged for every pair, prefix or not */
#define _KORCLIENT_PROPS_MODIFYING 0x10      /* after creation: every name is looked up, modifiable rows only */

/* The texts and policies of one way of reading an array: at creation, or modifying later. A
 * text whose format is NULL is not logged; without tooLong the invalid text serves. Tables
 * name the fields they give with designated initializers, in this order. */
typedef struct _korClient_propTexts {
  unsigned flags;
  _korClient_propMsg<_korClient_propTextArgs::kNone, KORCLIENT_LOG_DEBUG> noProps;     /* no array at all */
  _korClient_propMsg<_korClient_propTextArgs::kName, KORCLIENT_LOG_WARNING> nullValue; /* PARAM_NULL_PTR */
  _korClient_propMsg<_korClient_propTextArgs::kName, KORCLIENT_LOG_DEBUG> noPrefix;    /* each name skipped */
  _korClient_propMsg<_korClient_propTextArgs::kNameValue, KORCLIENT_LOG_INFO> setting;
  _korClient_propMsg<_korClient_propTextArgs::kName, KORCLIENT_LOG_WARNING> unknown;
  _korClient_propMsg<_korClient_propTextArgs::kNameValue, KORCLIENT_LOG_WARNING> invalid;
  _korClient_propMsg<_korClient_propTextArgs::kNameValueLength, KORCLIENT_LOG_WARNING> tooLong;
  _korClient_propMsg<_korClient_propTextArgs::kNameValue, KORCLIENT_LOG_WARNING> readOnly;
  _korClient_propMsg<_korClient_propTextArgs::kName, KORCLIENT_LOG_CRITICAL> noMemory; /* OUT_OF_MEMORY */
  _korClient_propMsg<_korClient_propTextArgs::kCount, KORCLIENT_LOG_DEBUG> skipped;    /* after the array */
} _korClient_propTexts_t;

/* The texts of reading a value back; all fail with PARAM_OUT_OF_RANGE. */
typedef struct _korClient_propReadTexts {
  _korClient_propMsg<_korClient_propTextArgs::kName, KORCLIENT_LOG_WARNING> unknown;
  _korClient_propMsg<_korClient_propTextArgs::kNameNeeded, KORCLIENT_LOG_WARNING> tooSmall;
  _korClient_propMsg<_korClient_propTextArgs::kValueName, KORCLIENT_LOG_WARNING> badValue;
} _korClient_propReadTexts_t;

/* ==== rows ==== */

typedef enum _korClient_propKind : uint8_t {
  _KORCLIENT_PROP_KIND_INT,        /* an integer in [lo, hi] into an integer field (signed or not) */
  _KORCLIENT_PROP_KIND_BOOL,       /* a signed 64-bit integer into a bool: true when not 0 */
  _KORCLIENT_PROP_KIND_TEXT,       /* lo to hi characters into a char array */
  _KORCLIENT_PROP_KIND_OWNED_TEXT, /* lo to hi characters into an allocated copy (char *) the record owns */
  _KORCLIENT_PROP_KIND_ENUM,       /* one of the row's names into an integer or enum field */
  _KORCLIENT_PROP_KIND_CPU_MASK,   /* a CPU mask the OS layer accepts, in [lo, hi] */
  _KORCLIENT_PROP_KIND_CPU_LIST,   /* a CPU list of at most hi characters the OS layer accepts */
  _KORCLIENT_PROP_KIND_IGNORED,    /* accepted; the value is not read */
  _KORCLIENT_PROP_KIND_CUSTOM      /* the row's setter and getter do the work */
} _korClient_propKind_t;

/* Row flags. */
#define _KORCLIENT_PROP_SECRET 0x0001     /* the value appears in no text, and reads back masked */
#define _KORCLIENT_PROP_READ_ONLY 0x0002  /* set by the library only: giving it fails */
#define _KORCLIENT_PROP_MODIFIABLE 0x0004 /* may be changed after creation */
#define _KORCLIENT_PROP_READABLE 0x0008   /* can be read back as text */
/* integer: cut to the field's width first (as a C cast would), then range-checked; bool: only
 * the low byte counts */
#define _KORCLIENT_PROP_WRAP 0x0010
#define _KORCLIENT_PROP_ZERO_OK 0x0020     /* integer: 0 is accepted besides [lo, hi] */
#define _KORCLIENT_PROP_EMPTY_KEEPS 0x0040 /* the empty text leaves the field as it is */
#define _KORCLIENT_PROP_HOSTS 0x0080       /* a host list: the user information of its proxies is masked in texts */
#define _KORCLIENT_PROP_NOT_ZERO 0x0100    /* integer: 0 is refused although [lo, hi] holds it ("-1, or 1 and above") */
#define _KORCLIENT_PROP_SIGNED_FIELD 0x8000 /* set by the builders: the field is of a signed type */

/* One name of an enumerated row and the value it stands for. A value may have several names;
 * the first one is what reads back. */
typedef struct _korClient_propName {
  const char *name_p;
  int64_t value;
} _korClient_propName_t;

/* The index of the name that equals text (without regard to case), or -1. */
static constexpr int _korClient_propNameIndex(const _korClient_propName_t *names_p, size_t numNames, const char *text_p)
{
  for (size_t n = 0; n < numNames; n++) {
    const char *a_p = names_p[n].name_p;
    const char *b_p = text_p;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; };
    while (*a_p != '\0' && lower(*a_p) == lower(*b_p)) {
      a_p++;
      b_p++;
    }
    if (*a_p == '\0' && *b_p == '\0') {
      return (int)n;
    }
  }
  return -1;
}

/* The owner of a record, as the texts name it. */
typedef struct _korClient_propOwner {
  const char *name_p; /* for texts that name it with %s (NULL reads as "") */
  unsigned number;    /* for texts that name it with %u */
} _korClient_propOwner_t;

struct _korClient_propRow;
struct _korClient_propTable;

/* What a custom row's setter or getter, or a table's final check, is called with. */
typedef struct _korClient_propCall {
  const struct _korClient_propTable *table_p;
  const struct _korClient_propRow *row_p;
  void *record_p;
  const char *name_p;  /* as the application wrote it */
  const char *value_p; /* the value to set; NULL when reading back */
  const _korClient_propOwner_t *owner_p;
  void *user_p;   /* what the caller of the engine passed (the session, the flow ...) */
  bool modifying; /* after creation */
  bool isDefault; /* the row's default is being applied */
} _korClient_propCall_t;

typedef enum _korClient_propResult {
  _KORCLIENT_PROP_OK,
  _KORCLIENT_PROP_INVALID,  /* the engine reports the table's invalid-value text */
  _KORCLIENT_PROP_TOO_LONG, /* the engine reports the table's length text */
  _KORCLIENT_PROP_FAILED    /* the setter has reported its own failure */
} _korClient_propResult_t;

/* Sets the value (call_p->value_p). */
typedef _korClient_propResult_t (*_korClient_propSetter_t)(const _korClient_propCall_t *call_p);
/* Writes the value's text as snprintf does (also with buf_p NULL and size 0) and returns its
 * length without the NUL, or -1 after reporting a failure. */
typedef int (*_korClient_propGetter_t)(const _korClient_propCall_t *call_p, char *buf_p, size_t size);
/* Runs after the whole array (also without one); fails the read after reporting. */
typedef korClient_returnCode_t (*_korClient_propCheck_t)(void *record_p, const _korClient_propOwner_t *owner_p,
                                                         void *user_p);

/* Where a field is and what type it has; made by _KORCLIENT_PROP_AT. */
typedef struct _korClient_propField {
  uint32_t offset;
  uint32_t size;
  uint8_t type; /* _KORCLIENT_PROP_FIELD_... */
  bool isSigned;
  int64_t min; /* of the field's type, for integers */
  uint64_t max;
} _korClient_propField_t;

#define _KORCLIENT_PROP_FIELD_NONE 0
#define _KORCLIENT_PROP_FIELD_INTEGER 1 /* an integer or enum type */
#define _KORCLIENT_PROP_FIELD_BOOL 2
#define _KORCLIENT_PROP_FIELD_CHARS 3   /* char[N] */
#define _KORCLIENT_PROP_FIELD_POINTER 4 /* char * */

#define _KORCLIENT_PROP_NO_OFFSET UINT32_MAX

template <typename T>
consteval _korClient_propField_t _korClient_propFieldOf(size_t offset)
{
  _korClient_propField_t f = {(uint32_t)offset, (uint32_t)sizeof(T), _KORCLIENT_PROP_FIELD_NONE, false, 0, 0};
  if constexpr (std::is_same_v<T, bool>) {
    f.type = _KORCLIENT_PROP_FIELD_BOOL;
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    using I = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    f.type = _KORCLIENT_PROP_FIELD_INTEGER;
    f.isSigned = std::is_signed_v<I>;
    f.min = std::is_signed_v<I> ? (int64_t)std::numeric_limits<I>::min() : 0;
    f.max = (uint64_t)std::numeric_limits<I>::max();
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    f.type = _KORCLIENT_PROP_FIELD_CHARS;
  } else if constexpr (std::is_same_v<T, char *>) {
    f.type = _KORCLIENT_PROP_FIELD_POINTER;
  }
  if (offset >= _KORCLIENT_PROP_NO_OFFSET || sizeof(T) >= UINT32_MAX) {
    _korClient_propTableError("the field is too far into its record, or too large");
  }
  return f;
}

/* The field `member` (a member designator: "ssl.sslLibName_a", "quanta_a[2]") of Record. */
#define _KORCLIENT_PROP_AT(Record, member)                                                                             \
  _korClient_propFieldOf<std::remove_cvref_t<decltype(((Record *)nullptr)->member)>>(offsetof(Record, member))

/* No field: a custom row that keeps its value elsewhere. */
constexpr _korClient_propField_t _korClient_propNoField = {
  _KORCLIENT_PROP_NO_OFFSET, 0, _KORCLIENT_PROP_FIELD_NONE, false, 0, 0};

typedef _korClient_propMsg<_korClient_propTextArgs::kNameValue, KORCLIENT_LOG_WARNING> _korClient_propRefusal_t;
typedef _korClient_propMsg<_korClient_propTextArgs::kValue, KORCLIENT_LOG_DEBUG> _korClient_propNote_t;

/* One key: its name, kind, field, range, default, flags and texts. Build rows with the
 * functions below. */
typedef struct _korClient_propRow {
  const char *name_p;
  _korClient_propKind_t kind;
  uint16_t flags;         /* _KORCLIENT_PROP_... */
  uint32_t size;          /* of the field */
  uint32_t offset;        /* of the field in the record; _KORCLIENT_PROP_NO_OFFSET for none */
  uint32_t setFlagOffset; /* of a bool the key sets to true when given; _KORCLIENT_PROP_NO_OFFSET for none */
  int64_t lo;             /* integers: the smallest value; texts: the fewest characters */
  uint64_t hi;            /* integers: the largest value; texts and CPU lists: the most characters */
  const char *default_p;  /* the default as the application would write it (not range-checked), or NULL */
  const _korClient_propName_t *names_p; /* enumerated rows */
  uint32_t numNames;
  const char *label_p;                       /* CPU lists: the name their "too long" line gives */
  _korClient_propSetter_t set_p;             /* custom rows; for the others, in place of the kind's rule */
  _korClient_propGetter_t get_p;             /* custom rows; for the others, in place of the kind's text */
  const _korClient_propRefusal_t *refusal_p; /* in place of the table's invalid or read-only text */
  _korClient_propNote_t note;                /* DEBUG line after the value is set */

  /* The row also sets the bool field when its key is given ("usernameSet"). */
  consteval _korClient_propRow setsFlag(_korClient_propField_t flag) const
  {
    if (flag.type != _KORCLIENT_PROP_FIELD_BOOL) {
      _korClient_propTableError("the flag a row sets is a bool");
    }
    _korClient_propRow r = *this;
    r.setFlagOffset = flag.offset;
    return r;
  }
  /* After the value is set, a DEBUG line: the text's %s receives the stored value as text. */
  consteval _korClient_propRow withNote(_korClient_propNote_t text) const
  {
    _korClient_propRow r = *this;
    r.note = text;
    return r;
  }
  /* The setter runs in place of the kind's rule (not for the default); it may apply that rule
   * itself with _korClient_props_standardSet, before or after what it adds (a conflict
   * between keys, a value also stored elsewhere). */
  consteval _korClient_propRow setWith(_korClient_propSetter_t setter_p) const
  {
    _korClient_propRow r = *this;
    r.set_p = setter_p;
    return r;
  }
  /* The getter renders the value in place of the kind's text. */
  consteval _korClient_propRow readWith(_korClient_propGetter_t getter_p) const
  {
    _korClient_propRow r = *this;
    r.get_p = getter_p;
    return r;
  }
  /* The row's own refusal text, in place of the table's invalid-value (or read-only) text. */
  consteval _korClient_propRow refusedWith(const _korClient_propRefusal_t *text_p) const
  {
    _korClient_propRow r = *this;
    r.refusal_p = text_p;
    return r;
  }
} _korClient_propRow_t;

constexpr _korClient_propRow_t _korClient_propMakeRow(const char *name_p, _korClient_propKind_t kind,
                                                      _korClient_propField_t f, int64_t lo, uint64_t hi,
                                                      const char *default_p, unsigned flags)
{
  if (name_p == nullptr || name_p[0] == '\0') {
    _korClient_propTableError("a row has a name");
  }
  if ((flags & _KORCLIENT_PROP_SIGNED_FIELD) != 0 || flags > 0xffff) {
    _korClient_propTableError("unknown row flags");
  }
  if (default_p != nullptr) {
    _korClient_number_t num;
    size_t len = 0;
    while (default_p[len] != '\0') {
      len++;
    }
    if ((kind == _KORCLIENT_PROP_KIND_INT || kind == _KORCLIENT_PROP_KIND_BOOL ||
         kind == _KORCLIENT_PROP_KIND_CPU_MASK) &&
        !_korClient_parseNumber(default_p, _KORCLIENT_NUM_SIGNED, &num)) {
      _korClient_propTableError("the default is not a number");
    }
    if ((kind == _KORCLIENT_PROP_KIND_TEXT || kind == _KORCLIENT_PROP_KIND_CPU_LIST) && len > hi) {
      _korClient_propTableError("the default is longer than the row allows");
    }
  }
  return {name_p,  kind,     (uint16_t)(flags | (f.isSigned ? _KORCLIENT_PROP_SIGNED_FIELD : 0)),
          f.size,  f.offset, _KORCLIENT_PROP_NO_OFFSET,
          lo,      hi,       default_p,
          nullptr, 0,        nullptr,
          nullptr, nullptr,  nullptr,
          {}};
}

/* An integer in [lo, hi] (for an unsigned field lo is at least 0). */
consteval _korClient_propRow_t _korClient_propInt(const char *name_p, _korClient_propField_t f, int64_t lo, uint64_t hi,
                                                  const char *default_p, unsigned flags = 0)
{
  if (f.type != _KORCLIENT_PROP_FIELD_INTEGER) {
    _korClient_propTableError("an integer row needs an integer field");
  }
  if (lo < f.min || hi > f.max || (lo >= 0 && (uint64_t)lo > hi)) {
    _korClient_propTableError("the range does not fit the field's type");
  }
  return _korClient_propMakeRow(name_p, _KORCLIENT_PROP_KIND_INT, f, lo, hi, default_p, flags);
}

consteval _korClient_propRow_t _korClient_propBool(const char *name_p, _korClient_propField_t f, const char *default_p,
                                                   unsigned flags = 0)
{
  if (f.type != _KORCLIENT_PROP_FIELD_BOOL) {
    _korClient_propTableError("a boolean row needs a bool field");
  }
  return _korClient_propMakeRow(name_p, _KORCLIENT_PROP_KIND_BOOL, f, INT64_MIN, INT64_MAX, default_p, flags);
}

/* A text of minLen to maxLen characters: into a char array (which holds maxLen and the NUL),
 * or, for a char * field, into a copy the record owns (free it with _korClient_props_free). */
consteval _korClient_propRow_t _korClient_propText(const char *name_p, _korClient_propField_t f, size_t minLen,
                                                   size_t maxLen, const char *default_p, unsigned flags = 0)
{
  if (f.type == _KORCLIENT_PROP_FIELD_CHARS) {
    if (maxLen + 1 > f.size) {
      _korClient_propTableError("the field cannot hold the longest text");
    }
  } else if (f.type != _KORCLIENT_PROP_FIELD_POINTER) {
    _korClient_propTableError("a text row needs a char array or a char pointer");
  }
  if (minLen > maxLen) {
    _korClient_propTableError("the shortest text is longer than the longest");
  }
  return _korClient_propMakeRow(
    name_p, f.type == _KORCLIENT_PROP_FIELD_CHARS ? _KORCLIENT_PROP_KIND_TEXT : _KORCLIENT_PROP_KIND_OWNED_TEXT, f,
    (int64_t)minLen, maxLen, default_p, flags);
}

/* One of names (compared without regard to case), stored as its value. */
template <size_t kNum>
consteval _korClient_propRow_t _korClient_propEnum(const char *name_p, _korClient_propField_t f,
                                                   const _korClient_propName_t (&names)[kNum], const char *default_p,
                                                   unsigned flags = 0)
{
  if (f.type != _KORCLIENT_PROP_FIELD_INTEGER) {
    _korClient_propTableError("an enumerated row needs an integer or enum field");
  }
  for (const _korClient_propName_t &n : names) {
    if (n.value < f.min || (n.value >= 0 && (uint64_t)n.value > f.max)) {
      _korClient_propTableError("a value of the names does not fit the field's type");
    }
  }
  if (default_p != nullptr && _korClient_propNameIndex(names, kNum, default_p) < 0) {
    _korClient_propTableError("the default is none of the names");
  }
  _korClient_propRow_t r = _korClient_propMakeRow(name_p, _KORCLIENT_PROP_KIND_ENUM, f, 0, 0, default_p, flags);
  r.names_p = names;
  r.numNames = (uint32_t)kNum;
  return r;
}

/* A CPU mask (bit n: CPU n) that _korClient_validateCpuMask accepts. */
consteval _korClient_propRow_t _korClient_propCpuMask(const char *name_p, _korClient_propField_t f,
                                                      const char *default_p, unsigned flags = 0)
{
  if (f.type != _KORCLIENT_PROP_FIELD_INTEGER || f.size != sizeof(_korClient_cpuMask_t) || f.isSigned) {
    _korClient_propTableError("a CPU mask row needs a _korClient_cpuMask_t field");
  }
  return _korClient_propMakeRow(name_p, _KORCLIENT_PROP_KIND_CPU_MASK, f, 0, f.max, default_p, flags);
}

/* A CPU list ("0-3,6") of at most maxLen characters that _korClient_validateCpuList accepts; a
 * longer one is refused after a WARNING line that calls it label_p. */
consteval _korClient_propRow_t _korClient_propCpuList(const char *name_p, _korClient_propField_t f, size_t maxLen,
                                                      const char *default_p, const char *label_p, unsigned flags = 0)
{
  if (f.type != _KORCLIENT_PROP_FIELD_CHARS || maxLen + 1 > f.size) {
    _korClient_propTableError("a CPU list row needs a char array that holds the longest list");
  }
  _korClient_propRow_t r =
    _korClient_propMakeRow(name_p, _KORCLIENT_PROP_KIND_CPU_LIST, f, 0, maxLen, default_p, flags);
  r.label_p = label_p;
  return r;
}

/* A key that is accepted and has no effect. */
consteval _korClient_propRow_t _korClient_propIgnored(const char *name_p)
{
  return _korClient_propMakeRow(name_p, _KORCLIENT_PROP_KIND_IGNORED, _korClient_propNoField, 0, 0, nullptr, 0);
}

/* A key whose rule is code. The field (or _korClient_propNoField) is the setter's to use; lo
 * and hi are the range _korClient_props_number checks. The default, when there is one, is
 * given to the setter with isDefault set. */
consteval _korClient_propRow_t _korClient_propCustom(const char *name_p, _korClient_propField_t f,
                                                     _korClient_propSetter_t set_p, _korClient_propGetter_t get_p,
                                                     int64_t lo, uint64_t hi, const char *default_p, unsigned flags = 0)
{
  if (set_p == nullptr) {
    _korClient_propTableError("a custom row has a setter");
  }
  if ((flags & _KORCLIENT_PROP_READABLE) != 0 && get_p == nullptr) {
    _korClient_propTableError("a readable custom row has a getter");
  }
  if (f.type == _KORCLIENT_PROP_FIELD_NONE) {
    /* numbers of a row without a field are read as signed 64-bit values */
    f.size = 8;
    f.isSigned = true;
  }
  _korClient_propRow_t r = _korClient_propMakeRow(name_p, _KORCLIENT_PROP_KIND_CUSTOM, f, lo, hi, default_p, flags);
  r.set_p = set_p;
  r.get_p = get_p;
  return r;
}

/* ==== tables ==== */

typedef struct _korClient_propTable {
  const char *prefix_p; /* "CONTEXT_" */
  const _korClient_propRow_t *rows_p;
  size_t numRows;
  unsigned syntax;                               /* how numbers may be written: _KORCLIENT_NUM_... */
  const _korClient_propTexts_t *texts_p;         /* reading at creation */
  const _korClient_propTexts_t *modifyTexts_p;   /* modifying after creation, or NULL */
  const _korClient_propReadTexts_t *readTexts_p; /* reading back, or NULL */
  _korClient_propCheck_t check_p;                /* after the array, before the skipped count; or NULL */
} _korClient_propTable_t;

extern "C" {

/* Writes every row's default into the record (rows without one are left as they are). FAIL
 * only when a copy cannot be allocated (stored) or a default does not fit its row. */
korClient_returnCode_t _korClient_props_setDefaults(const _korClient_propTable_t *table_p, void *record_p,
                                                    void *user_p);

/* Reads a property array (NULL: none) into the record by the table's creation texts; then the
 * table's check. OK, or FAIL after reporting (the pairs before the failing one stay applied). */
korClient_returnCode_t _korClient_props_read(const _korClient_propTable_t *table_p, void *record_p,
                                             korClient_propertyArray_pt props, const _korClient_propOwner_t *owner_p,
                                             void *user_p);

/* The same after creation, by the table's modification texts: only modifiable rows. */
korClient_returnCode_t _korClient_props_modify(const _korClient_propTable_t *table_p, void *record_p,
                                               korClient_propertyArray_pt props, const _korClient_propOwner_t *owner_p,
                                               void *user_p);

/* Writes the readable property's text, with its NUL, into buf_p (size at least 1); a secret's
 * text is masked. A name no readable row has, a value no name stands for and a buffer too
 * small fail with the table's read-back texts and leave the buffer empty. */
korClient_returnCode_t _korClient_props_format(const _korClient_propTable_t *table_p, const void *record_p,
                                               const char *name_p, char *buf_p, size_t size,
                                               const _korClient_propOwner_t *owner_p, void *user_p);

/* Frees the copies the record's owned-text rows hold and clears the pointers. */
void _korClient_props_free(const _korClient_propTable_t *table_p, void *record_p);

/* The row of that name (compared without regard to case), or NULL. */
const _korClient_propRow_t *_korClient_props_find(const _korClient_propTable_t *table_p, const char *name_p);

/* For setters: the value as a number by the table's notation, in the row's range. */
bool _korClient_props_number(const _korClient_propCall_t *call_p, int64_t *out_p);

/* For the setter of a row that is not custom: the kind's own rule (parse, check, store). */
_korClient_propResult_t _korClient_props_standardSet(const _korClient_propCall_t *call_p);

/* The value as texts may show it: masked for a secret row, its proxies' user information
 * masked for a host-list row (written into buf_p), else the value itself. Without a row (a
 * name no row has), as korClient_utils_dumpProperty shows it: the known secrets of every
 * object are masked. */
const char *_korClient_props_shownValue(const _korClient_propRow_t *row_p, const char *name_p, const char *value_p,
                                        char *buf_p, size_t size);

} /* extern "C" */

/* The field of the call's row in the call's record (NULL for a row without a field). */
static inline void *_korClient_props_fieldOf(const _korClient_propCall_t *call_p)
{
  return call_p->row_p->offset == _KORCLIENT_PROP_NO_OFFSET ? nullptr
                                                            : (char *)call_p->record_p + call_p->row_p->offset;
}

#endif /* _KORCLIENT_PROPS_H */
