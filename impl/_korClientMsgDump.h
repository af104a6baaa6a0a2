/*
 * _korClientMsgDump.h: the bounded text writer under the message dump (and the session
 * engine's dumps), and the writers of hex, character, container and destination dumps.
 *
 * Output state: the buffer (NULL for standard output), its size and *sizeLeft_p, the bytes
 * still free for text. The next byte goes to position bufferSize - 1 - *sizeLeft_p; the last
 * byte of the buffer is kept for the terminating NUL, which the caller writes at the end. A
 * full buffer ends the text quietly: every later write does nothing. For standard output
 * *sizeLeft_p is never changed.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_MSG_DUMP_H
#define _KORCLIENT_MSG_DUMP_H

#include <stdarg.h>
#include <stddef.h>

#include "_korClientOS.h"
#include "korclient/korClientMsg.h"

extern "C" {

/* Writes indent blanks and the formatted text; returns the formatter's count (the length the
 * text would have had), or a negative value on a formatting error. */
int _korClient_dump(char *buffer_p, size_t bufferSize, size_t *sizeLeft_p, int indent, const char *format_p, ...)
  _KORCLIENT_PRINTF(5, 6);
int _korClient_vdump(char *buffer_p, size_t bufferSize, size_t *sizeLeft_p, int indent, const char *format_p,
                     va_list ap) _KORCLIENT_PRINTF(5, 0);

/* "len=%u\n", then rows of 16 bytes (hex, then the printable ones), each row after the first
 * on a new line and indented; a final newline with newLineAtEnd. Nothing for length 0. */
void _korClient_hex_dump(const korClient_uint8_t *data_p, korClient_uint32_t length, char *buffer_p, size_t bufferSize,
                         size_t *sizeLeft_p, int indent, bool newLineAtEnd);

/* "len=%u\n", then the bytes in lines of about 60 columns indented by 2, a byte that is not
 * printable written as " 0x%02x ". */
void _korClient_char_dump(const korClient_uint8_t *data_p, korClient_uint32_t length, char *buffer_p, size_t bufferSize,
                          size_t *sizeLeft_p);

/* Levels of nesting a container dump indents: a field nested deeper is indented as one at this
 * depth, so that the dump of data nested n deep costs O(n), not O(n^2), whoever nested it. */
#define _KORCLIENT_DUMP_MAX_INDENT_DEPTH 64u

/* Every field of a map or stream, one a line, nested ones indented by 2 more (up to
 * _KORCLIENT_DUMP_MAX_INDENT_DEPTH levels); the container's read position is kept. */
void _korClient_container_dump(korClient_opaqueContainer_pt opaqueCont_p, char *buffer_p, size_t bufferSize,
                               size_t *sizeLeft_p, int indent);

/* "Topic '%s'", "Queue '%s'", ... for one destination. */
void _korClient_destination_dump(const korClient_destination_t *dest_p, char *buffer_p, size_t bufferSize,
                                 size_t *sizeLeft_p);

} /* extern "C" */

#endif /* _KORCLIENT_MSG_DUMP_H */
