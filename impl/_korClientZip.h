/*
 * _korClientZip.h: the zlib wrapper (korClientZip.cpp): the two raw deflate streams of a
 * connection's compression layer, and one-shot zlib streams for single message payloads.
 *
 * Payload compression deflates a message's binary attachment before it is sent (when the
 * session's "SESSION_PAYLOAD_COMPRESSION_LEVEL" is above 0) and marks it in the header map with
 * the content encoding "deflate"; the receiving side inflates it again, never beyond the
 * session's receive-size ceiling. Neither direction ever leaves a message half changed.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_ZIP_H
#define _KORCLIENT_ZIP_H

#include "_korClientCompression.h"
#include "_korClientMsg.h"

struct _korClient_connectionData;

extern "C" {

/* ==== the zlib wrapper ==== */

/* A zlib result as text ("ok (0)", "data error (-3)", ...) in buf_p (80 characters suffice). */
const char *_korClient_zipErrorCode(int zlibResult, char *buf_p, size_t bufSize);
#define _KORCLIENT_ZIP_ERROR_TEXT_SIZE 80

/* Creates the inflate stream (window bits -15) and the deflate stream (the session's
 * "SESSION_COMPRESSION_LEVEL", method 8, window bits -13, memory level 6, default strategy) of
 * the connection's compression state. On failure (stored) none is left. */
korClient_returnCode_t _korClient_initZipStream(struct _korClient_connectionData *connection_p);
/* Ends and frees whichever of the two streams exists. */
void _korClient_destroyZipStream(struct _korClient_connectionData *connection_p);
/* Deflates the whole vector into txData: a sync flush after every segment longer than 512
 * bytes and after the last one. Adds the output to KORCLIENT_STATS_TX_COMPRESSED_BYTES. */
korClient_returnCode_t _korClient_doCompressionTo(struct _korClient_connectionData *connection_p,
                                                  korClient_uint32_t bytesToWrite, _korClient_ioVector_pt ioVector,
                                                  korClient_uint32_t vectorCount,
                                                  _korClient_session_txData_t *txData_p);
/* Inflates the bytes of rxData into dest_p; *destSize_p: room in, bytes produced out. OK: all
 * input used; KORCLIENT_IN_PROGRESS: the room is full and input is left; KORCLIENT_EOS: the peer
 * ended its stream (the bytes before the end are delivered); FAIL: a corrupt stream. */
korClient_returnCode_t _korClient_doDecompressionFromTo(struct _korClient_connectionData *connection_p,
                                                        _korClient_session_rxData_t *rxData_p,
                                                        korClient_uint8_t *dest_p, korClient_uint32_t *destSize_p);

/* ==== payload compression ==== */

/* Deflates the message's binary attachment (part 0) into a zlib stream at level and puts it in
 * the attachment's place, with "ce" (content encoding) set to "deflate", or the earlier encoding
 * followed by ", deflate", and bit 0x40 of binAttachmentType set. "ce" is set before the
 * attachment changes; on every failure the message is left as it was (a payload that does not
 * shrink travels uncompressed). OK, KORCLIENT_NOT_FOUND (no attachment) or FAIL. */
korClient_returnCode_t _korClient_payloadCompression(_korClient_msg_pt msg_p, int level);
/* Inflates a zlib-stream attachment in place. The inflated payload may not exceed maxSize bytes
 * (the session's receive-size ceiling); a stream that is corrupt, cut short, followed by other
 * bytes or too large fails, and the message keeps the bytes it had. OK, KORCLIENT_NOT_FOUND (no
 * attachment) or FAIL. "ce" and binAttachmentType are the caller's to update. */
korClient_returnCode_t _korClient_payloadDecompression(_korClient_msg_pt msg_p, uint64_t maxSize);

} /* extern "C" */

#endif /* _KORCLIENT_ZIP_H */
