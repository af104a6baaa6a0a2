/*
 * korClientMsgDump.cpp: the message dump, one field per line, into a caller's buffer or to
 * standard output, and the bounded writers under it.
 *
 * The dump reads the message only through its public getters. Texts that come from the
 * message (header strings, names, keys, string fields, the trace state) may come from a remote
 * publisher: bytes that are not printable in the C locale are written escaped ("\xhh"), so a
 * dump that reaches a log or a terminal carries no control characters, and a NULL text is
 * written as "(null)", never handed to the formatter. A character field outside printable
 * ASCII is written as its code ("U+00E9") instead of through the locale, so one odd character
 * cannot end the dump early.
 */
#include "_korClientMsgDump.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "_korClientContainer.h"
#include "_korClientMsg.h"
#include "_korClientOS.h"

namespace {

/* Printable in the C locale's sense, whatever locale the application has set. */
inline bool isPrintable(unsigned char c)
{
  // Tab, newline and DEL (0x7F) fall outside the range, so the writers below escape them or show
  // them as a dot. A byte such as 0xE9 arrives as 233 because the parameter is unsigned, and it
  // fails the upper bound.
  return c >= 0x20 && c <= 0x7E;
}

/* The output state passed through the writers. */
struct Out {
  // Start of the caller's buffer, or NULL when the output goes to stdout. The buffer is not owned
  // here.
  char *buf_p;
  // Total size of buf_p, the place for the final NUL included. The write position is computed from
  // it, so it must stay the same through the whole dump.
  size_t size;
  // Characters that still fit, shared by every writer through this pointer. The next character
  // goes to buf_p[size - 1 - *left_p], so this one counter is both the room left and the position.
  size_t *left_p;

  // Output to stdout is never full. For a buffer, zero left is final: the writers store nothing
  // more, and the loops test this to stop early instead of formatting text that would be dropped.
  bool full() const { return buf_p != nullptr && *left_p == 0; }
};

// Expands to three arguments, in the order in which the dump functions take buffer, size and room
// left. The argument is evaluated three times, so pass a plain variable.
#define OUT(o) (o).buf_p, (o).size, (o).left_p

/* Longest run handed to the formatter at once ("%.*s" takes an int). */
constexpr size_t kMaxRun = 65536;

/* Writes len bytes of a text from a message, escaping what is not printable. */
void dumpEscaped(const Out &o, const char *s_p, size_t len)
{
  // Alternates between a run of printable bytes, written in one call, and one escaped byte. "ab\n"
  // with len 3 gives "ab" and then "\x0a". The length rules, not a terminator, so a NUL inside the
  // text comes out as "\x00".
  size_t i = 0;
  while (i < len && !o.full()) {
    size_t j = i;
    while (j < len && j - i < kMaxRun && isPrintable((unsigned char)s_p[j])) j++;
    // The precision bounds the read, because the run is not NUL-terminated. The cast to int is
    // exact since a run ends at kMaxRun bytes.
    if (j > i) _korClient_dump(OUT(o), 0, "%.*s", (int)(j - i), s_p + i);
    // A run can also end at kMaxRun or at the end of the text, with nothing to escape. The test
    // tells these cases apart, and the next round goes on with the following run. If the run was
    // empty, the byte at i is unprintable and is consumed here, so each round moves forward.
    if (j < len && !isPrintable((unsigned char)s_p[j])) {
      // The cast through unsigned char keeps a byte such as 0xE9 from being sign-extended, which
      // would print as "ffffffe9".
      _korClient_dump(OUT(o), 0, "\\x%02x", (unsigned)(unsigned char)s_p[j]);
      j++;
    }
    i = j;
  }
}

/* A NUL-terminated text from a message; NULL is written as "(null)". */
void dumpText(const Out &o, const char *s_p)
{
  if (s_p == nullptr) {
    _korClient_dump(OUT(o), 0, "(null)");
    return;
  }
  dumpEscaped(o, s_p, strlen(s_p));
}

/* "%-40s%s\n" with a text from the message. */
void dumpLabelText(const Out &o, const char *label_p, const char *text_p)
{
  // Only the label, a constant of this file, goes through a format directly. The message's text
  // takes the escaping path, and being written apart it has no width limit.
  _korClient_dump(OUT(o), 0, "%-40s", label_p);
  dumpText(o, text_p);
  _korClient_dump(OUT(o), 0, "\n");
}

// Writes two lowercase digits per byte, high half first, so 0x3F becomes "3f". out_p must hold 2 *
// n + 1 characters; the callers size their arrays that way.
void hexString(const korClient_uint8_t *b_p, size_t n, char *out_p)
{
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out_p[2 * i] = kHex[b_p[i] >> 4];
    out_p[2 * i + 1] = kHex[b_p[i] & 0x0F];
  }
  out_p[2 * n] = '\0';
}

} /* namespace */

/* ===================================================================================== */
/* ==== the bounded writer                                                            ==== */
/* ===================================================================================== */

extern "C" int _korClient_vdump(char *buffer_p, size_t bufferSize, size_t *sizeLeft_p, int indent, const char *format_p,
                                va_list ap)
{
  // A NULL buffer selects stdout, where bufferSize and sizeLeft_p are not looked at and nothing is
  // counted.
  if (buffer_p == nullptr) {
    for (int i = 0; i < indent; i++) fputc(' ', stdout);
    return vfprintf(stdout, format_p, ap);
  }
  if (bufferSize == 0 || sizeLeft_p == nullptr) return 0;
  // Clamps a counter that is too large to an empty buffer's value. Without it bufferSize - 1 -
  // *sizeLeft_p would wrap below zero and the write would land outside the buffer.
  if (*sizeLeft_p >= bufferSize) *sizeLeft_p = bufferSize - 1;
  // Indent blanks are stored one by one and counted like text. If they use up the room, the call
  // ends here without a terminator; korClient_msg_dumpExt puts its own NUL at the final position.
  for (int i = 0; i < indent; i++) {
    if (*sizeLeft_p == 0) return 0;
    buffer_p[bufferSize - 1 - *sizeLeft_p] = ' ';
    (*sizeLeft_p)--;
  }
  if (*sizeLeft_p == 0) return 0;
  char *pos_p = buffer_p + (bufferSize - 1 - *sizeLeft_p);
  // vsnprintf counts the terminator within the size it is given, so at most *sizeLeft_p - 1
  // characters are stored. The next call starts on that NUL and overwrites it, which joins the
  // pieces into one string.
  int len = vsnprintf(pos_p, *sizeLeft_p, format_p, ap);
  // A formatter error and a text that was cut both mark the buffer as full. With bufferSize 8 and
  // 7 left, "abc" goes to offset 0 and leaves 4; a following "defg" has length 4, which is not
  // below 4, so only "def" is stored and the room drops to 0.
  if (len < 0 || (size_t)len >= *sizeLeft_p) {
    *sizeLeft_p = 0;
  } else {
    *sizeLeft_p -= (size_t)len;
  }
  // The length the whole text would have had, without the indent, even if it was cut; a buffer
  // already full gives 0. It is not a count of stored characters, so progress must be read from
  // *sizeLeft_p.
  return len;
}

// The variadic front of _korClient_vdump, through which the dump functions here write. format_p
// must be a literal of the program; text from a message may only be passed as an argument.
extern "C" int _korClient_dump(char *buffer_p, size_t bufferSize, size_t *sizeLeft_p, int indent, const char *format_p,
                               ...)
{
  va_list ap;
  va_start(ap, format_p);
  int len = _korClient_vdump(buffer_p, bufferSize, sizeLeft_p, indent, format_p, ap);
  va_end(ap);
  return len;
}

/* ===================================================================================== */
/* ==== hex, character and destination dumps                                          ==== */
/* ===================================================================================== */

extern "C" void _korClient_hex_dump(const korClient_uint8_t *data_p, korClient_uint32_t length, char *buffer_p,
                                    size_t bufferSize, size_t *sizeLeft_p, int indent, bool newLineAtEnd)
{
  // Empty or NULL input writes nothing at all, neither the "len=" line nor the closing newline.
  if (length == 0 || data_p == nullptr) return;
  const Out o{buffer_p, bufferSize, sizeLeft_p};
  static const char kHex[] = "0123456789abcdef";
  // The offset is 64 bits wide because a 32-bit one would wrap to 0 after the last row of a length
  // close to 4 GiB, and the loop would never end.
  for (uint64_t off = 0; off < length; off += 16) {
    if (off == 0) {
      _korClient_dump(OUT(o), 0, "len=%u\n", (unsigned)length);
    } else {
      // The newline comes before each later row, not after each row. The last row therefore stays
      // open, and newLineAtEnd decides whether it is closed here or by the caller, as
      // dumpFieldValue does.
      _korClient_dump(OUT(o), 0, "\n");
    }
    if (o.full()) return;
    /* 16 columns of "%02x " (a blank before the 9th), five blanks, then the characters
     * (three blanks before the 9th) */
    char row[16 * 3 + 1 + 5 + 3 + 16 + 1];
    // Next free place in row. A full row takes 48 hex columns, 1 blank, 5 blanks, 3 blanks and 16
    // characters, which is 73, and the terminator makes 74, exactly the array's size. Any change
    // of the layout must change that sum too.
    size_t r = 0;
    for (uint32_t c = 0; c < 16; c++) {
      if (c == 8) row[r++] = ' ';
      if (off + c < length) {
        const korClient_uint8_t b = data_p[off + c];
        row[r++] = kHex[b >> 4];
        row[r++] = kHex[b & 0x0F];
        row[r++] = ' ';
      } else {
        // A short last row is padded to full width so that its characters line up with the rows
        // above. With 3 bytes the hex part still takes 49 columns, and the characters begin at
        // column 54.
        row[r++] = ' ';
        row[r++] = ' ';
        row[r++] = ' ';
      }
    }
    for (int i = 0; i < 5; i++) row[r++] = ' ';
    for (uint32_t c = 0; c < 16 && off + c < length; c++) {
      if (c == 8) {
        row[r++] = ' ';
        row[r++] = ' ';
        row[r++] = ' ';
      }
      const korClient_uint8_t b = data_p[off + c];
      row[r++] = isPrintable(b) ? (char)b : '.';
    }
    row[r] = '\0';
    _korClient_dump(OUT(o), indent, "%s", row);
  }
  if (newLineAtEnd) _korClient_dump(OUT(o), 0, "\n");
}

extern "C" void _korClient_char_dump(const korClient_uint8_t *data_p, korClient_uint32_t length, char *buffer_p,
                                     size_t bufferSize, size_t *sizeLeft_p)
{
  const Out o{buffer_p, bufferSize, sizeLeft_p};
  // The stated length is written before data_p is looked at. With a NULL data_p the loop below
  // does not run, and this line and the two blanks are the whole output.
  _korClient_dump(OUT(o), 0, "len=%u\n", (unsigned)length);
  _korClient_dump(OUT(o), 0, "  ");
  /* a line is gathered and written at once; it ends once it reaches 60 columns */
  char line[64 + 8];
  // used is the fill of line and count its width in columns. They grow alike, by 1 for a printable
  // byte and by 6 for one written as " 0x0a ".
  size_t used = 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < length && data_p != nullptr; i++) {
    const korClient_uint8_t b = data_p[i];
    if (isPrintable(b)) {
      line[used++] = (char)b;
      count += 1;
    } else {
      used += (size_t)snprintf(line + used, sizeof(line) - used, " 0x%02x ", (unsigned)b);
      count += 6;
    }
    // Checked after each byte, so a line can pass 60: at 59 columns an escaped byte brings it to
    // 65. The terminator still fits in the 72 bytes of line, and so does the one snprintf writes.
    if (count >= 60) {
      line[used] = '\0';
      _korClient_dump(OUT(o), 0, "%s\n  ", line);
      used = 0;
      count = 0;
      if (o.full()) return;
    }
  }
  // What remains after the last full line. If the data ended exactly at a line break, nothing is
  // pending.
  if (count > 0) {
    line[used] = '\0';
    _korClient_dump(OUT(o), 0, "%s\n", line);
  }
}

extern "C" void _korClient_destination_dump(const korClient_destination_t *dest_p, char *buffer_p, size_t bufferSize,
                                            size_t *sizeLeft_p)
{
  const Out o{buffer_p, bufferSize, sizeLeft_p};
  // Stays NULL for a type not in the switch. Such a destination is still written, with the number
  // of its type and its name, so an unexpected value stays visible in the dump.
  const char *kind_p = nullptr;
  switch (dest_p->destType) {
    case KORCLIENT_TOPIC_DESTINATION:
      kind_p = "Topic";
      break;
    case KORCLIENT_QUEUE_DESTINATION:
      kind_p = "Queue";
      break;
    case KORCLIENT_TOPIC_TEMP_DESTINATION:
      kind_p = "Temp topic";
      break;
    case KORCLIENT_QUEUE_TEMP_DESTINATION:
      kind_p = "Temp queue";
      break;
    case KORCLIENT_NULL_DESTINATION:
      // Returns before dest is read, since this kind is written without a name.
      _korClient_dump(OUT(o), 0, "Null destination");
      return;
    default:
      break;
  }
  if (kind_p != nullptr) {
    _korClient_dump(OUT(o), 0, "%s '", kind_p);
  } else {
    _korClient_dump(OUT(o), 0, "Unknown type (%d) '", (int)dest_p->destType);
  }
  dumpText(o, dest_p->dest);
  _korClient_dump(OUT(o), 0, "'");
}

/* ===================================================================================== */
/* ==== container dump                                                                ==== */
/* ===================================================================================== */

namespace {

/* An integer field, UINT8 to INT64: the types go up in pairs, unsigned then signed, each pair
 * twice as wide as the one before. */
void dumpInteger(const Out &o, int indent, const korClient_field_t &field)
{
  // The order of the names must match the order of the field types, because the index is the
  // distance from KORCLIENT_UINT8. The caller passes only the eight integer types; another type
  // would index outside the table.
  constexpr const char *kNames_a[] = {"UINT8", "INT8", "UINT16", "INT16", "UINT32", "INT32", "UINT64", "INT64"};
  // For KORCLIENT_INT32 kind is 5: odd, so signed, and 5 / 2 gives width 2, which selects v.int32
  // and the name "INT32".
  const int kind = (int)field.type - (int)KORCLIENT_UINT8;
  const int width = kind / 2;
  const auto &v = field.value;
  if (kind % 2 != 0) {
    // Reads the union member that matches the stored width, then widens it with its sign, so an
    // INT8 of -1 prints as -1 and not as 255.
    const int64_t s = width == 0 ? v.int8 : width == 1 ? v.int16 : width == 2 ? v.int32 : v.int64;
    _korClient_dump(OUT(o), indent, "(%s) %lld", kNames_a[kind], (long long)s);
  } else {
    const uint64_t u = width == 0 ? v.uint8 : width == 1 ? v.uint16 : width == 2 ? v.uint32 : v.uint64;
    _korClient_dump(OUT(o), indent, "(%s) %llu", kNames_a[kind], (unsigned long long)u);
  }
}

/* The value text of one field; the fields of a nested map or stream follow it. */
void dumpFieldValue(const Out &o, korClient_field_t &field, bool inMap, int indent)
{
  // In a map the value continues the line that already holds "Key '...' ", so it gets no indent of
  // its own. In a stream the value opens the line.
  const int valueIndent = inMap ? 0 : indent;
  switch (field.type) {
    case KORCLIENT_BOOL:
      _korClient_dump(OUT(o), valueIndent, "(BOOL) %s", field.value.boolean ? "TRUE" : "FALSE");
      break;
    case KORCLIENT_UINT8:
    case KORCLIENT_INT8:
    case KORCLIENT_UINT16:
    case KORCLIENT_INT16:
    case KORCLIENT_UINT32:
    case KORCLIENT_INT32:
    case KORCLIENT_UINT64:
    case KORCLIENT_INT64:
      dumpInteger(o, valueIndent, field);
      break;
    case KORCLIENT_WCHAR:
      // The range is tested before the cast, because the cast keeps only the low byte: 0x0141
      // would become 0x41 and print as "A". As written it prints as "U+0141".
      if (field.value.wchar < 0x80 && isPrintable((unsigned char)field.value.wchar)) {
        _korClient_dump(OUT(o), valueIndent, "(WCHAR) %c", (char)field.value.wchar);
      } else {
        _korClient_dump(OUT(o), valueIndent, "(WCHAR) U+%04X", (unsigned)field.value.wchar);
      }
      break;
    case KORCLIENT_STRING:
      _korClient_dump(OUT(o), valueIndent, "(STRING) ");
      dumpText(o, field.value.string);
      break;
    case KORCLIENT_BYTEARRAY:
      _korClient_dump(OUT(o), valueIndent, "(BYTE ARRAY) ");
      // The rows are asked for without a closing newline, since the end of this function writes
      // it. A byte array of length 0 therefore still gets its line, with only the type on it.
      _korClient_hex_dump(field.value.bytearray, field.length, OUT(o), indent + 2, false);
      break;
    case KORCLIENT_FLOAT:
      _korClient_dump(OUT(o), valueIndent, "(FLOAT) %f", (double)field.value.float32);
      break;
    case KORCLIENT_DOUBLE:
      _korClient_dump(OUT(o), valueIndent, "(DOUBLE) %f", field.value.float64);
      break;
    case KORCLIENT_MAP:
      // The newline is part of this text because the nested fields start lines of their own. The
      // walk in _korClient_container_dump delivers them next, so nothing is descended into here.
      _korClient_dump(OUT(o), valueIndent, "(MAP)\n");
      return; /* no newline after a nested container */
    case KORCLIENT_STREAM:
      _korClient_dump(OUT(o), valueIndent, "(STREAM)\n");
      return;
    case KORCLIENT_NULL:
      _korClient_dump(OUT(o), valueIndent, "(NULL)");
      break;
    case KORCLIENT_DESTINATION:
      _korClient_dump(OUT(o), valueIndent, "(DESTINATION) ");
      _korClient_destination_dump(&field.value.dest, OUT(o));
      break;
    case KORCLIENT_KWP:
      _korClient_dump(OUT(o), valueIndent, "(KWP) ");
      _korClient_hex_dump(field.value.kwp, field.length, OUT(o), inMap ? 2 : indent + 2, false);
      break;
    case KORCLIENT_UNKNOWN:
      _korClient_dump(OUT(o), valueIndent, "(UNKNOWN) ");
      _korClient_hex_dump(field.value.unknownField, field.length, OUT(o), indent + 2, false);
      break;
    default:
      // For a type unknown here only the number and the length are written. The value is not read,
      // as it is not known which union member holds it.
      _korClient_dump(OUT(o), valueIndent, "(unknown type %d) len=%u", (int)field.type, (unsigned)field.length);
      break;
  }
  _korClient_dump(OUT(o), 0, "\n");
}

} /* namespace */

// Writes one line per field, nested ones included, with two blanks more for each level. A handle
// that does not resolve stores an error and writes nothing, and the caller is not told through a
// return value.
extern "C" void _korClient_container_dump(korClient_opaqueContainer_pt opaqueCont_p, char *buffer_p, size_t bufferSize,
                                          size_t *sizeLeft_p, int indent)
{
  _korClient_container_pt cont_p = _korClient_container_resolve(opaqueCont_p);
  if (cont_p == nullptr) {
    _KORCLIENT_FAIL_NULL("Bad Container '%p'", opaqueCont_p);
    return;
  }
  const Out o{buffer_p, bufferSize, sizeLeft_p};
  /* The nested maps and streams are walked with a stack of the walk's own, not by recursion:
   * a received message decides how deep they nest. Nothing is opened, so the read positions of
   * the containers stay where they are. */
  _korClient_containerWalk_t walk;
  _korClient_container_walkBegin(&walk, cont_p);
  korClient_field_t field;
  const char *name_p = nullptr;
  // Fullness is tested first, so a large container is not walked on once its text no longer fits.
  // Any result other than KORCLIENT_OK ends the walk, whether it is the end of the fields or a
  // failure; the lines written so far stay.
  while (!o.full() && _korClient_container_walkNext(&walk, &field, &name_p) == KORCLIENT_OK) {
    // Past the limit deeper fields are still written, but with the indent of the deepest level
    // allowed. This keeps the number of blanks per line bounded however deep the containers nest.
    const uint32_t depth =
      walk.fieldDepth < _KORCLIENT_DUMP_MAX_INDENT_DEPTH ? walk.fieldDepth : _KORCLIENT_DUMP_MAX_INDENT_DEPTH;
    // Computed in 64 bits and then capped, so that a large indent from the caller cannot overflow
    // int. With indent 2, a field at depth 1 starts at column 4.
    const int64_t at64 = (int64_t)indent + 2 * (int64_t)depth;
    const int at = at64 < INT32_MAX ? (int)at64 : INT32_MAX;
    if (walk.fieldInMap) {
      _korClient_dump(OUT(o), at, "Key '");
      dumpText(o, name_p);
      _korClient_dump(OUT(o), 0, "' ");
    }
    dumpFieldValue(o, field, walk.fieldInMap, at);
  }
  // Reached from both ends of the loop, a full buffer included, so a walk that was begun is also
  // ended. Keep it so if another exit is added to the loop.
  _korClient_container_walkEnd(&walk);
}

/* ===================================================================================== */
/* ==== message dump                                                                  ==== */
/* ===================================================================================== */

namespace {

// Room for the text _korClient_formatTime produces; its size is passed along with the array.
constexpr size_t kTimeTextSize = 80;

/* "%-40s%lld %s\n": milliseconds and the local time of their whole seconds. */
void dumpTimestamp(const Out &o, const char *label_p, korClient_int64_t ms)
{
  char time_a[kTimeTextSize];
  // The division drops the milliseconds towards zero: 1999 ms is shown as the time of second 1.
  // The full number stands beside it, so nothing is lost.
  _korClient_formatTime(ms / 1000, time_a, sizeof(time_a));
  _korClient_dump(OUT(o), 0, "%-40s%lld %s\n", label_p, (long long)ms, time_a);
}

/* A map or stream of the message: in full its fields, else its encoded size; then closed. */
void dumpContainerItem(const Out &o, const char *label_p, korClient_opaqueContainer_pt cont_p, bool full)
{
  // The handle belongs to this function from here on: the getters that supply it either open a
  // container or raise the refCount of an open one. It is closed below for both forms of output.
  if (full) {
    _korClient_dump(OUT(o), 0, "%-40s\n", label_p);
    _korClient_container_dump(cont_p, OUT(o), 2);
  } else {
    // Starts at 0 because the result of the size call is not checked; if the call stores nothing,
    // the line says "len=0".
    size_t size = 0;
    korClient_container_getSize(cont_p, &size);
    _korClient_dump(OUT(o), 0, "%-40slen=%u\n", label_p, (unsigned)size);
  }
  // Closes through the parameter's own copy, so the caller's variable still holds the old handle
  // and must not be used after the call.
  korClient_container_closeMapStream(&cont_p);
}

void dumpTraceContext(const Out &o, korClient_opaqueMsg_pt msg_p, korClient_msg_tracing_context_type_t ctx,
                      const char *label_p)
{
  korClient_uint8_t traceId[KORCLIENT_TRACING_TRACE_ID_SIZE];
  // The trace id decides whether the context counts as present. Without it the line is left out
  // entirely, so a message without tracing shows no empty entry.
  if (korClient_msg_tracing_getTraceIdByte(msg_p, ctx, traceId, sizeof(traceId)) != KORCLIENT_OK) return;
  // The results of the span id and sampled calls are not checked. The initial values, zeros and
  // false, are what appears if a call stores nothing.
  korClient_uint8_t spanId[KORCLIENT_TRACING_SPAN_ID_SIZE] = {0};
  korClient_msg_tracing_getSpanIdByte(msg_p, ctx, spanId, sizeof(spanId));
  korClient_bool_t sampled = 0;
  korClient_msg_tracing_isSampled(msg_p, ctx, &sampled);
  const char *state_p = nullptr;
  size_t stateLen = 0;
  // A failed call forces the length to 0, and below the pointer is used only with a length above
  // 0. The state is written by its length, so it needs no terminator.
  if (korClient_msg_tracing_getTraceStatePtr(msg_p, ctx, &state_p, &stateLen) != KORCLIENT_OK) stateLen = 0;
  char traceHex[2 * sizeof(traceId) + 1];
  char spanHex[2 * sizeof(spanId) + 1];
  hexString(traceId, sizeof(traceId), traceHex);
  hexString(spanId, sizeof(spanId), spanHex);
  _korClient_dump(OUT(o), 0, "%-40s {traceId=%s, spanId=%s, sampled=%s, traceState=", label_p, traceHex, spanHex,
                  sampled ? "true" : "false");
  if (stateLen != 0) dumpEscaped(o, state_p, stateLen);
  _korClient_dump(OUT(o), 0, "}\n");
}

void dumpConsumerIds(const Out &o, korClient_opaqueMsg_pt msg_p)
{
  korClient_uint32_t count = 0;
  // No ids and a failed count are treated alike: not even the heading is written.
  if (korClient_msg_getConsumerIdCount(msg_p, &count) != KORCLIENT_OK || count == 0) return;
  _korClient_dump(OUT(o), 0, "Consumer ID Count: %u", (unsigned)count);
  for (korClient_uint32_t i = 0; i < count && !o.full(); i++) {
    // Opens a new row before ids 0, 8, 16 and so on. With 10 ids the first row holds 8 and the
    // second 2, and the last id goes without a comma.
    if (i % 8 == 0) _korClient_dump(OUT(o), 0, "\n  ");
    korClient_consumerId_t id = 0;
    korClient_msg_getConsumerId(msg_p, i, &id);
    _korClient_dump(OUT(o), 0, i + 1 == count ? "  %08x" : "  %08x,", (unsigned)id);
  }
  _korClient_dump(OUT(o), 0, "\n");
}

/* How dumpBytes shows bytes in full. */
enum class BytesAs { Hex, Chars };

/* Bytes of the message: in full as a hex or character dump, else by their count. */
void dumpBytes(const Out &o, const char *label_p, const void *buf_p, korClient_uint32_t size, bool full, BytesAs as)
{
  // The short form needs only the size and never reads buf_p.
  if (!full) {
    _korClient_dump(OUT(o), 0, "%-40slen=%u\n", label_p, (unsigned)size);
    return;
  }
  _korClient_dump(OUT(o), 0, "%-40s", label_p);
  const korClient_uint8_t *b_p = static_cast<const korClient_uint8_t *>(buf_p);
  if (as == BytesAs::Hex) {
    _korClient_hex_dump(b_p, size, OUT(o), 2, true);
  } else {
    _korClient_char_dump(b_p, size, OUT(o));
  }
}

void dumpBinaryAttachment(const Out &o, korClient_opaqueMsg_pt msg_p, bool full)
{
  // The getters are tried from the most specific form to the raw bytes, and the first that
  // succeeds ends the search, so the attachment appears at most once. Trying for the wrong
  // container kind costs nothing: that getter answers not found and leaves cont_p unset.
  korClient_opaqueContainer_pt cont_p = nullptr;
  if (korClient_msg_getBinaryAttachmentStream(msg_p, &cont_p) == KORCLIENT_OK) {
    dumpContainerItem(o, "Binary Attachment Stream:", cont_p, full);
    return;
  }
  if (korClient_msg_getBinaryAttachmentMap(msg_p, &cont_p) == KORCLIENT_OK) {
    dumpContainerItem(o, "Binary Attachment Map:", cont_p, full);
    return;
  }
  const char *text_p = nullptr;
  // Success with a NULL text falls through to the raw bytes. strlen leaves the terminator out of
  // the bytes shown.
  if (korClient_msg_getBinaryAttachmentString(msg_p, &text_p) == KORCLIENT_OK && text_p != nullptr) {
    dumpBytes(o, "Binary Attachment String:", text_p, (korClient_uint32_t)strlen(text_p), full, BytesAs::Hex);
    return;
  }
  void *buf_p = nullptr;
  korClient_uint32_t size = 0;
  if (korClient_msg_getBinaryAttachmentPtr(msg_p, &buf_p, &size) == KORCLIENT_OK) {
    dumpBytes(o, "Binary Attachment:", buf_p, size, full, BytesAs::Hex);
  }
}

/* Every item of the dump, in order. */
void dumpItems(const Out &o, korClient_opaqueMsg_pt msg_p, bool full)
{
  // The variables here are reused from getter to getter. Each is read only after its own getter
  // returned KORCLIENT_OK, so a value left over from an earlier item is not printed. An item whose
  // getter fails is simply left out.
  korClient_destination_t dest;
  if (korClient_msg_getDestination(msg_p, &dest, sizeof(dest)) == KORCLIENT_OK) {
    _korClient_dump(OUT(o), 0, "%-40s", "Destination:");
    _korClient_destination_dump(&dest, OUT(o));
    _korClient_dump(OUT(o), 0, "\n");
  }
  const char *text_p = nullptr;
  if (korClient_msg_getSenderId(msg_p, &text_p) == KORCLIENT_OK) dumpLabelText(o, "SenderId:", text_p);
  if (korClient_msg_getApplicationMsgType(msg_p, &text_p) == KORCLIENT_OK) {
    dumpLabelText(o, "ApplicationMsgType:", text_p);
  }
  if (korClient_msg_getApplicationMessageId(msg_p, &text_p) == KORCLIENT_OK) {
    dumpLabelText(o, "ApplicationMessageId:", text_p);
  }
  korClient_int64_t i64 = 0;
  if (korClient_msg_getSequenceNumber(msg_p, &i64) == KORCLIENT_OK) {
    _korClient_dump(OUT(o), 0, "%-40s%lld\n", "SequenceNumber:", (long long)i64);
  }
  if (korClient_msg_getTopicSequenceNumber(msg_p, &i64) == KORCLIENT_OK) {
    _korClient_dump(OUT(o), 0, "%-40s%lld\n", "TopicSequenceNumber:", (long long)i64);
  }
  korClient_int32_t i32 = 0;
  // A priority of -1 is taken as not set and gets no line, although the getter succeeded.
  if (korClient_msg_getPriority(msg_p, &i32) == KORCLIENT_OK && i32 != -1) {
    _korClient_dump(OUT(o), 0, "%-40s%d\n", "Priority:", (int)i32);
  }
  if (korClient_msg_getDeliveryCount(msg_p, &i32) == KORCLIENT_OK) {
    _korClient_dump(OUT(o), 0, "%-40s%d\n", "DeliveryCount:", (int)i32);
  }
  if (korClient_msg_getCorrelationId(msg_p, &text_p) == KORCLIENT_OK) dumpLabelText(o, "CorrelationId:", text_p);
  if (korClient_msg_getHttpContentType(msg_p, &text_p) == KORCLIENT_OK) {
    dumpLabelText(o, "HTTP Content Type:", text_p);
  }
  if (korClient_msg_getHttpContentEncoding(msg_p, &text_p) == KORCLIENT_OK) {
    dumpLabelText(o, "HTTP Content Encoding:", text_p);
  }
  if (korClient_msg_getSenderTimestamp(msg_p, &i64) == KORCLIENT_OK) dumpTimestamp(o, "SenderTimestamp:", i64);
  if (korClient_msg_getRcvTimestamp(msg_p, &i64) == KORCLIENT_OK) dumpTimestamp(o, "RcvTimestamp:", i64);
  korClient_uint32_t u32 = 0;
  if (korClient_msg_getClassOfService(msg_p, &u32) == KORCLIENT_OK) {
    _korClient_dump(OUT(o), 0, "%-40s", "Class Of Service:");
    // Values count from 0 but names from 1: 0 is written as "COS_1" and 2 as "COS_3". Larger
    // values are written as they are.
    if (u32 <= 2) {
      _korClient_dump(OUT(o), 0, "COS_%u\n", (unsigned)u32 + 1u);
    } else {
      _korClient_dump(OUT(o), 0, "Unknown (%u)\n", (unsigned)u32);
    }
  }
  if (korClient_msg_getDeliveryMode(msg_p, &u32) == KORCLIENT_OK) {
    _korClient_dump(OUT(o), 0, "%-40s", "DeliveryMode: ");
    switch (u32) {
      case KORCLIENT_DELIVERY_MODE_DIRECT:
        _korClient_dump(OUT(o), 0, "DIRECT\n");
        break;
      case KORCLIENT_DELIVERY_MODE_PERSISTENT:
        _korClient_dump(OUT(o), 0, "PERSISTENT\n");
        break;
      case KORCLIENT_DELIVERY_MODE_NONPERSISTENT:
        _korClient_dump(OUT(o), 0, "NON-PERSISTENT\n");
        break;
      default:
        _korClient_dump(OUT(o), 0, "Unknown (%u)\n", (unsigned)u32);
        break;
    }
  }
  korClient_msgId_t msgId = 0;
  if (korClient_msg_getMsgId(msg_p, &msgId) == KORCLIENT_OK) {
    _korClient_dump(OUT(o), 0, "%-40s%llu\n", "Message Id:", (unsigned long long)msgId);
  }
  // Zero is left out here and for the expiration below. korClient_msg_getExpiration returns
  // KORCLIENT_OK with 0 when the message has none, so its return code alone would not do.
  if (korClient_msg_getTimeToLive(msg_p, &i64) == KORCLIENT_OK && i64 > 0) {
    _korClient_dump(OUT(o), 0, "%-40s%lld\n", "TimeToLive:", (long long)i64);
  }
  if (korClient_msg_getExpiration(msg_p, &i64) == KORCLIENT_OK && i64 > 0) dumpTimestamp(o, "Expiration:", i64);

  // Flags that have no value: the line is just the label, written if the test is true. A new flag
  // of this kind needs only a row here, and the rows give the order in the dump.
  static const struct {
    korClient_bool_t (*test)(korClient_opaqueMsg_pt);
    const char *text_p;
  } kFlags[] = {
    {korClient_msg_isDMQEligible, "DMQ Eligible"},
    {korClient_msg_isRedelivered, "Message Re-delivered"},
    {korClient_msg_isDiscardIndication, "Discard Indication"},
    {korClient_msg_isAckImmediately, "ACK Immediately"},
    {korClient_msg_isElidingEligible, "Eliding Eligible"},
    {korClient_msg_isReplyMsg, "Reply Message"},
  };
  for (const auto &f : kFlags) {
    if (f.test(msg_p)) _korClient_dump(OUT(o), 0, "%-40s\n", f.text_p);
  }
  if (korClient_msg_getReplyTo(msg_p, &dest, sizeof(dest)) == KORCLIENT_OK) {
    _korClient_dump(OUT(o), 0, "%-40s", "Reply To:");
    _korClient_destination_dump(&dest, OUT(o));
    _korClient_dump(OUT(o), 0, "\n");
  }
  if (korClient_msg_isDeliverToOne(msg_p)) _korClient_dump(OUT(o), 0, "%-40s\n", "Deliver To One");
  const korClient_cacheStatus_t cache = korClient_msg_isCacheMsg(msg_p);
  if (cache == KORCLIENT_CACHE_MESSAGE || cache == KORCLIENT_CACHE_SUSPECT_MESSAGE) {
    _korClient_dump(OUT(o), 0, "%-40s\n", "Message from cache");
  }
  korClient_uint64_t u64 = 0;
  if (korClient_msg_getCacheRequestId(msg_p, &u64) == KORCLIENT_OK) {
    _korClient_dump(OUT(o), 0, "%-40s%llu\n", "Cache Request Id:", (unsigned long long)u64);
  }
  korClient_opaqueContainer_pt cont_p = nullptr;
  // The map comes with a reference that dumpContainerItem gives back, in the short form as well.
  if (korClient_msg_getUserPropertyMap(msg_p, &cont_p) == KORCLIENT_OK) {
    dumpContainerItem(o, "User Property Map:", cont_p, full);
  }
  dumpConsumerIds(o, msg_p);
  void *buf_p = nullptr;
  korClient_uint32_t size = 0;
  /* shown in full in both modes */
  if (korClient_msg_getCorrelationTagPtr(msg_p, &buf_p, &size) == KORCLIENT_OK) {
    dumpBytes(o, "Correlation Tag Pointer:", buf_p, size, true, BytesAs::Hex);
  }
  if (korClient_msg_getUserDataPtr(msg_p, &buf_p, &size) == KORCLIENT_OK) {
    dumpBytes(o, "User Data:", buf_p, size, true, BytesAs::Hex);
  }
  korClient_replicationGroupMessageId_t rgmid;
  if (korClient_msg_getReplicationGroupMessageId(msg_p, &rgmid, sizeof(rgmid)) == KORCLIENT_OK) {
    char rgmid_a[KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_STRING_SIZE];
    if (korClient_replicationGroupMessageId_toString(&rgmid, sizeof(rgmid), rgmid_a, sizeof(rgmid_a)) == KORCLIENT_OK) {
      _korClient_dump(OUT(o), 0, "%-40s%s\n", "Replication Group Message Id: ", rgmid_a);
    }
  }
  dumpTraceContext(o, msg_p, CREATION_CONTEXT, "Tracing CreationContext:");
  dumpTraceContext(o, msg_p, TRANSPORT_CONTEXT, "Trace Context KWP Parameter:");
  const char *bag_p = nullptr;
  size_t bagLen = 0;
  // The dump leaves out the last of the bagLen bytes. The check for more than 0 keeps bagLen - 1
  // from wrapping, and a length of 1 has nothing to show, so it takes the "len=" form with 0 even
  // in a full dump. A length of 12 shows 11 characters.
  if (korClient_msg_tracing_getBaggagePtr(msg_p, &bag_p, &bagLen) == KORCLIENT_OK && bagLen > 0) {
    if (full && bagLen >= 2) {
      _korClient_dump(OUT(o), 0, "%-40s", "Trace Baggage:");
      _korClient_char_dump(reinterpret_cast<const korClient_uint8_t *>(bag_p), (korClient_uint32_t)(bagLen - 1),
                           OUT(o));
    } else {
      _korClient_dump(OUT(o), 0, "%-40slen=%zu\n", "Trace: Baggage:", bagLen - 1);
    }
  }
  dumpBinaryAttachment(o, msg_p, full);
  if (korClient_msg_getXmlPtr(msg_p, &buf_p, &size) == KORCLIENT_OK) {
    dumpBytes(o, "XML:", buf_p, size, full, BytesAs::Chars);
  }
}

} /* namespace */

extern "C" korClient_returnCode_t korClient_msg_dumpExt(korClient_opaqueMsg_pt opaqueMsg_p, char *buffer_p,
                                                        size_t bufferSize, korClient_uint32_t flags)
{
  // Failures from both entry points carry the name "korClient_msg_dump", since that one forwards
  // to this function.
  if (_korClient_msg_resolveChecked(opaqueMsg_p, "korClient_msg_dump") == nullptr) return KORCLIENT_FAIL;
  // Only NULL with size 0 means stdout. The two mixed forms are refused before anything is
  // written, and the size check also guarantees that bufferSize - 1 below cannot wrap.
  if (buffer_p == nullptr && bufferSize != 0) {
    return _KORCLIENT_FAIL_IN("korClient_msg_dump", KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                              "Non-zero buffer size with NULL buffer");
  }
  if (buffer_p != nullptr && bufferSize == 0) {
    return _KORCLIENT_FAIL_IN("korClient_msg_dump", KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                              "Zero buffer size with non-NULL buffer");
  }
  // One byte is held back for the terminator. A buffer of size 1 starts out full and ends as an
  // empty string. For stdout the counter is never used; SIZE_MAX is just a value that is not 0.
  size_t left = buffer_p != nullptr ? bufferSize - 1 : SIZE_MAX;
  // Makes the buffer a valid empty string even if no item writes anything.
  if (buffer_p != nullptr) buffer_p[0] = '\0';
  const Out o{buffer_p, bufferSize, &left};
  dumpItems(o, opaqueMsg_p, (flags & KORCLIENT_MSGDUMP_FULL) != 0);
  if (buffer_p != nullptr) {
    // Ends the text at the final write position: with size 100 and 69 left, 30 characters were
    // written and the NUL goes to offset 30. It also covers the case where an indent filled the
    // buffer and left no terminator.
    buffer_p[bufferSize - 1 - left] = '\0';
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_msg_dumpExt: created string %d bytes",
                       (int)(bufferSize - 1 - left));
  } else {
    fflush(stdout);
  }
  /* the getters above store their not-found failures; the dump leaves none behind */
  korClient_resetLastErrorInfo();
  // A text that was cut is reported as success too, so the return code does not tell a caller
  // whether the buffer was large enough.
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_dump(korClient_opaqueMsg_pt opaqueMsg_p, char *buffer_p,
                                                     size_t bufferSize)
{
  // The same dump with containers and payloads in full; use korClient_msg_dumpExt with other flags
  // to get only their sizes.
  return korClient_msg_dumpExt(opaqueMsg_p, buffer_p, bufferSize, KORCLIENT_MSGDUMP_FULL);
}
