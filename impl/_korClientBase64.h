/*
 * _korClientBase64.h: base64 (standard alphabet "+/" with "=" padding, and the URL-safe
 * alphabet "-_") and the random strings made from it.
 *
 * The encoders write the text and, when room is left after it, a terminating zero. An output
 * that exactly fills its buffer has no terminator: a caller that uses the text as a C string
 * sizes its buffer with _korClient_b64EncodedSize (the text and its terminator).
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_BASE64_H
#define _KORCLIENT_BASE64_H

#include <stddef.h>
#include <stdint.h>

#include "_korClientCommonTypes.h"

extern "C" {

/* 4 * ((inLen + 2) / 3): the encoded length of inLen bytes with padding (SIZE_MAX when it
 * would not fit a size_t). */
size_t _korClient_b64EncodedLen(size_t inLen);

/* Standard alphabet with padding. Writes at most outLen characters; fails (-1) when input is
 * left that the output has no room for. An output that ends inside the last group keeps what
 * fits and succeeds when every input byte is in it. */
korClient_returnCode_t _korClient_b64EncodeNetworkString(const void *in_p, size_t inLen, char *out_p, size_t outLen);
/* The same with the URL-safe alphabet. */
korClient_returnCode_t _korClient_b64URLEncodeString(const void *in_p, size_t inLen, char *out_p, size_t outLen);

/* Decodes standard base64 ("=" padding only as the last one or two characters). *outLen_p is
 * the output's capacity on entry and the decoded length on return (0 after a failure); a zero
 * byte follows the decoded bytes when there is room. Empty input gives 0 bytes. */
korClient_returnCode_t _korClient_b64Decode(const char *in_p, size_t inLen, uint8_t *out_p, size_t *outLen_p);

/* size - 1 random URL-safe base64 characters and a terminating zero (size 1: the terminator
 * only; 0 or below: nothing). KORCLIENT_OK, or the failure of the random source. */
korClient_returnCode_t _korclient_generateRandomString(char *dest_p, int size);

} /* extern "C" */

/* Room for the text of inLen encoded bytes and its terminator. */
static inline size_t _korClient_b64EncodedSize(size_t inLen)
{
  size_t n = _korClient_b64EncodedLen(inLen);
  return n == SIZE_MAX ? SIZE_MAX : n + 1;
}

#endif /* _KORCLIENT_BASE64_H */
