/*
 * korClientZip.cpp: the zlib wrapper: the raw deflate streams of a connection's compression
 * layer (created, ended, and run over I/O vectors and receive buffers), zlib results as text,
 * and one-shot compression and decompression of a message's binary attachment.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "_korClientMsgMeta.h"
#include "_korClientOS.h"
#include "_korClientRecvBuffer.h"
#include "_korClientSession.h"
#include "_korClientZip.h"

namespace {

/* The egress stream: an 8 KB window and memory level 6 keep the per-connection state small;
 * the ingress stream accepts any window up to 32 KB. */
constexpr int kDeflateWindowBits = -13;
// A negative windowBits value tells zlib to use raw deflate, with no header and no checksum
// trailer. The magnitude is the base-two logarithm of the window: 13 gives 8192 bytes, 15 gives
// 32768. An inflate window smaller than the one the sender compressed with would make distant
// back-references fail, so this one stays at the maximum.
constexpr int kInflateWindowBits = -15;
constexpr int kDeflateMemLevel = 6;
constexpr int kDeflateMethod = Z_DEFLATED;
constexpr int kDeflateStrategy = Z_DEFAULT_STRATEGY;

// Formats a zlib result while it is being constructed, so a temporary can stand directly among the
// arguments of a log call. The text lives inside the object, so its pointer must not be kept past
// the full expression that created it.
struct ZipText {
  char text[_KORCLIENT_ZIP_ERROR_TEXT_SIZE];
  explicit ZipText(int rc) { _korClient_zipErrorCode(rc, text, sizeof(text)); }
};

// Stands in an empty string for a missing name, because the result goes to a "%s" conversion,
// where a null pointer is undefined behaviour.
const char *nameOf(const _korClient_connectionData_t *c_p)
{
  return c_p->name_p != nullptr ? c_p->name_p : "";
}

const char *sessionNameOf(const _korClient_compressing_t *comp_p)
{
  return comp_p->session_p != nullptr ? comp_p->session_p->debugName_a : "";
}

// The level comes from the session properties. Both the session and its shared part may be absent,
// and then zlib's own default level is used instead of dereferencing null.
int levelOf(const _korClient_compressing_t *comp_p)
{
  const _korClient_session_t *s_p = comp_p->session_p;
  return s_p != nullptr && s_p->shared_p != nullptr ? s_p->shared_p->sessionProps.compressionLevel
                                                    : Z_DEFAULT_COMPRESSION;
}

// Running out of memory keeps its own subcode so that callers can tell it apart; the other zlib
// results are reported as internal errors.
korClient_subCode_t subCodeOf(int zlibResult)
{
  return zlibResult == Z_MEM_ERROR ? KORCLIENT_SUBCODE_OUT_OF_MEMORY : KORCLIENT_SUBCODE_INTERNAL_ERROR;
}

// The flag rx picks the array, so index has to be a constant of the matching direction. Without a
// session the count is dropped, which lets the stream functions run on a connection that has none.
void addStat(_korClient_session_t *session_p, bool rx, int index, uint64_t n)
{
  if (session_p == nullptr) return;
  if (rx) {
    _korClient_statAdd(session_p->rxStats[index], n);
  } else {
    _korClient_statAdd(session_p->txStats[index], n);
  }
}

/* The receive bytes of rxData as a receive buffer, and back. */
_korClient_recvBuffer heldOf(const _korClient_session_rxData_t *rx_p)
{
  // Rebuilds the buffer state from the two stored numbers: everything up to the end of the unread
  // bytes is committed, then the part already read is consumed. With readOffset 100 and bytesInBuf
  // 40, 140 bytes are committed and 100 consumed, which leaves 40 unread bytes starting at buf_p +
  // 100.
  _korClient_recvBuffer rb(rx_p->buf_p, rx_p->bufSize);
  rb.commit((size_t)rx_p->readOffset + rx_p->bytesInBuf);
  rb.consume(rx_p->readOffset);
  return rb;
}

// The counterpart of heldOf(): it must be given a buffer built over the same buf_p, since the
// offset is found by pointer subtraction. An emptied buffer goes back to offset 0 instead of
// keeping the position at which it ran dry.
void storeHeld(_korClient_session_rxData_t *rx_p, const _korClient_recvBuffer &rb)
{
  rx_p->bytesInBuf = (uint32_t)rb.size();
  rx_p->readOffset = rb.isEmpty() ? 0 : (uint32_t)(rb.data() - rx_p->buf_p);
}

/* Ends and frees one stream of the pair, if it is there. */
void endStream(z_stream **stream_pp, int (*end_p)(z_streamp))
{
  // Takes the address of the connection's pointer so that it can be cleared here, which makes a
  // second call harmless. The zlib end function has to run before free(), because the internal
  // state it releases is reachable only through the z_stream.
  if (*stream_pp == nullptr) return;
  end_p(*stream_pp);
  free(*stream_pp);
  *stream_pp = nullptr;
}

} // namespace

/* ==== zlib results ==== */

extern "C" const char *_korClient_zipErrorCode(int zlibResult, char *buf_p, size_t bufSize)
{
  // Each format must hold exactly one "%d", since they all share the single snprintf() call below.
  const char *format_p;
  switch (zlibResult) {
    case Z_OK:
      format_p = "ok (%d)";
      break;
    case Z_STREAM_END:
      format_p = "stream end (%d)";
      break;
    case Z_NEED_DICT:
      format_p = "need dictionary (%d)";
      break;
    case Z_ERRNO:
      format_p = "file error (%d)";
      break;
    case Z_STREAM_ERROR:
      format_p = "stream error (%d)";
      break;
    case Z_DATA_ERROR:
      format_p = "data error (%d)";
      break;
    case Z_MEM_ERROR:
      format_p = "insufficient memory (%d)";
      break;
    case Z_BUF_ERROR:
      format_p = "buffer error (%d)";
      break;
    case Z_VERSION_ERROR:
      format_p = "incompatible version (%d)";
      break;
    default:
      format_p = "unexpected (%d)";
      break;
  }
  // A text longer than the buffer is cut and still terminated. With a null or zero-sized buffer
  // nothing is written, and buf_p is returned as it came, so the result is null when buf_p was.
  if (buf_p != nullptr && bufSize != 0) snprintf(buf_p, bufSize, format_p, zlibResult);
  return buf_p;
}

/* ==== the connection's streams ==== */

extern "C" korClient_returnCode_t _korClient_initZipStream(struct _korClient_connectionData *connection_p)
{
  // Builds the pair in order, ingress first and then egress, and either leaves both streams in
  // place or neither. Every failure after the ingress stream is stored goes through
  // _korClient_destroyZipStream() to take it down again.
  _korClient_compressing_t *comp_p = &connection_p->transDataComp;
  // Drops any pair left from an earlier initialization; otherwise the assignments below would
  // overwrite the pointers and leak the old streams.
  _korClient_destroyZipStream(connection_p);
  // The zeroed structure matters: null zalloc, zfree and opaque members select zlib's default
  // allocator, and the init call reads them.
  z_stream *in_p = (z_stream *)calloc(1, sizeof(z_stream));
  if (in_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
      "Failed initializing ingress decompression stream for conn '%s' on session '%s', error: out of memory",
      nameOf(connection_p), sessionNameOf(comp_p));
  }
  int rc = inflateInit2(in_p, kInflateWindowBits);
  if (rc != Z_OK) {
    // After a failed init zlib holds no state for this stream, so the structure is just freed,
    // without an end call.
    free(in_p);
    return _KORCLIENT_FAIL_TEXT(subCodeOf(rc), KORCLIENT_LOG_ERROR,
                                "Failed initializing ingress decompression stream for conn '%s' on session '%s', "
                                "error: %s",
                                nameOf(connection_p), sessionNameOf(comp_p), ZipText(rc).text);
  }
  // Stored before the egress stream is attempted, so that the failure paths below can leave the
  // cleanup to _korClient_destroyZipStream().
  comp_p->ingressZStream_p = in_p;
  int level = levelOf(comp_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Initializing egress compression stream for level %d ", level);
  z_stream *out_p = (z_stream *)calloc(1, sizeof(z_stream));
  if (out_p == nullptr) {
    _korClient_destroyZipStream(connection_p);
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
      "Failed initializing egress compression stream for conn '%s' on session '%s', error: out of memory",
      nameOf(connection_p), sessionNameOf(comp_p));
  }
  rc = deflateInit2(out_p, level, kDeflateMethod, kDeflateWindowBits, kDeflateMemLevel, kDeflateStrategy);
  if (rc != Z_OK) {
    // out_p has not been stored in the connection yet, so the destroy call that follows cannot
    // reach it and it is freed separately.
    free(out_p);
    _korClient_destroyZipStream(connection_p);
    return _KORCLIENT_FAIL_TEXT(subCodeOf(rc), KORCLIENT_LOG_ERROR,
                                "Failed initializing egress compression stream for session '%s' conn '%s', error: %s",
                                sessionNameOf(comp_p), nameOf(connection_p), ZipText(rc).text);
  }
  comp_p->egressZStream_p = out_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "Compression streams initialized for conn '%s' on session '%s', compressionLevel=%d "
                     "windowBits(deflate=%d inflate=%d), memLevel=%d, strategy=%d",
                     nameOf(connection_p), sessionNameOf(comp_p), level, kDeflateWindowBits, kInflateWindowBits,
                     kDeflateMemLevel, kDeflateStrategy);
  return KORCLIENT_OK;
}

extern "C" void _korClient_destroyZipStream(struct _korClient_connectionData *connection_p)
{
  _korClient_compressing_t *comp_p = &connection_p->transDataComp;
  // Returns early so that nothing is logged when there was no stream, as on the first
  // initialization of a connection. If just one of the two exists, endStream() skips the missing
  // one.
  if (comp_p->ingressZStream_p == nullptr && comp_p->egressZStream_p == nullptr) return;
  endStream(&comp_p->ingressZStream_p, inflateEnd);
  endStream(&comp_p->egressZStream_p, deflateEnd);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Compression streams destroyed for conn '%s' on session '%s'",
                     nameOf(connection_p), sessionNameOf(comp_p));
}

/* ==== deflate into the transmit chain ==== */

extern "C" korClient_returnCode_t _korClient_doCompressionTo(struct _korClient_connectionData *connection_p,
                                                             korClient_uint32_t bytesToWrite,
                                                             _korClient_ioVector_pt ioVector,
                                                             korClient_uint32_t vectorCount,
                                                             _korClient_session_txData_t *txData_p)
{
  // Compresses the segments one after another into the tail block of the transmit chain, adding
  // blocks as they fill. The stream's dictionary carries over from call to call, so the produced
  // bytes must be sent completely and in order. On a failure part way through, output already
  // written stays in the chain and the statistic is not updated.
  _korClient_compressing_t *comp_p = &connection_p->transDataComp;
  z_stream *z_p = comp_p->egressZStream_p;
  if (z_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Error in egress compression stream for conn '%s' on session '%s', error: %s, %s",
                                nameOf(connection_p), sessionNameOf(comp_p), "no stream",
                                _korClient_getNetworkInfoString(comp_p->session_p));
  }
  // bytesToWrite serves just to size new blocks; what gets compressed is decided by the segment
  // lengths in ioVector.
  uint64_t unconsumed = bytesToWrite;
  uint64_t produced = 0;
  for (korClient_uint32_t i = 0; i < vectorCount; i++) {
    uInt segLen = (uInt)ioVector[i].len;
    bool last = i + 1 == vectorCount;
    // The last segment is always flushed to a byte boundary, so the peer can decode all of this
    // write without waiting for later data. Large segments are flushed as well, while smaller ones
    // in the middle may stay inside zlib and be merged with what follows, which compresses better.
    int flush = (last || segLen > _KORCLIENT_COMPRESSION_SYNC_FLUSH_MIN_SEGMENT) ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    z_p->next_in = (Bytef *)ioVector[i].base_p;
    z_p->avail_in = segLen;
    do {
      _korClient_datab_pt tail_p = txData_p->tail_p;
      // A partly filled tail block is continued first, so several small writes can share one
      // block.
      if (tail_p == nullptr || txData_p->bytesInLastBuf >= tail_p->dbSize) {
        /* room for what is left of the vector (deflate rarely produces more; a further block
         * follows when it does) */
        uint64_t want = unconsumed + 64;
        // Block sizes are 32 bits wide, so the 64-bit wish is clamped. With 1000 bytes still to
        // compress, the request is for 1064; the extra 64 leaves space for flush output even when
        // unconsumed has reached 0.
        uint32_t size = want > UINT32_MAX ? UINT32_MAX : (uint32_t)want;
        _korClient_datab_pt db_p = nullptr;
        korClient_returnCode_t rc = _korClient_datablock_alloc(&db_p, size);
        if (rc != KORCLIENT_OK) {
          _korClient_logAndStoreSubCodeAndErrorString(
            KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
            "Could not allocate data block for compression, size requested = %u, vector %u of %u for session '%s'",
            size, (unsigned)i + 1, (unsigned)vectorCount, sessionNameOf(comp_p));
          return rc;
        }
        // From here the chain holds the block, so the error return further down does not release
        // it. The room computed next relies on bytesInLastBuf describing this new tail.
        _korClient_appendTxBlock(txData_p, db_p);
        tail_p = db_p;
      }
      uInt room = tail_p->dbSize - txData_p->bytesInLastBuf;
      z_p->next_out = tail_p->dbData_p + txData_p->bytesInLastBuf;
      z_p->avail_out = room;
      uInt inBefore = z_p->avail_in;
      int zrc = deflate(z_p, flush);
      // Z_BUF_ERROR means that no progress was possible, for instance when a further call finds
      // nothing left to write after the output was filled exactly. It is not fatal and the stream
      // remains usable.
      if (zrc != Z_OK && zrc != Z_BUF_ERROR) {
        return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                    "Error in egress compression stream for conn '%s' on session '%s', error: %s, %s",
                                    nameOf(connection_p), sessionNameOf(comp_p), ZipText(zrc).text,
                                    _korClient_getNetworkInfoString(comp_p->session_p));
      }
      // The output is measured as the drop in avail_out. bytesInLastBuf tracks the position in the
      // tail block, bytesInBuf the total over the chain, and both must grow by the same amount.
      uInt out = room - z_p->avail_out;
      txData_p->bytesInLastBuf += out;
      txData_p->bytesInBuf += out;
      produced += out;
      uInt in = inBefore - z_p->avail_in;
      // Stops at 0 instead of wrapping around when the segments hold more than bytesToWrite; a
      // wrapped value would ask for a block of the maximum size.
      unconsumed = unconsumed > in ? unconsumed - in : 0;
    } while (z_p->avail_out == 0);
  }
  addStat(comp_p->session_p, false, KORCLIENT_STATS_TX_COMPRESSED_BYTES, produced);
  return KORCLIENT_OK;
}

/* ==== inflate from the receive buffer ==== */

extern "C" korClient_returnCode_t _korClient_doDecompressionFromTo(struct _korClient_connectionData *connection_p,
                                                                   _korClient_session_rxData_t *rxData_p,
                                                                   korClient_uint8_t *dest_p,
                                                                   korClient_uint32_t *destSize_p)
{
  // Runs one inflate() step from the receive buffer into dest_p. The caller repeats the call while
  // it returns KORCLIENT_IN_PROGRESS; KORCLIENT_OK means that more received data is needed before
  // there is further output.
  _korClient_compressing_t *comp_p = &connection_p->transDataComp;
  z_stream *z_p = comp_p->ingressZStream_p;
  // destSize_p goes in as the capacity of dest_p and comes out as the number of bytes produced. It
  // is cleared at once so that the "no stream" return reports 0.
  korClient_uint32_t room = *destSize_p;
  *destSize_p = 0;
  if (z_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Error in ingress decompression stream for conn '%s' on session '%s', error: %s, %s",
                                nameOf(connection_p), sessionNameOf(comp_p), "no stream",
                                _korClient_getNetworkInfoString(comp_p->session_p));
  }
  _korClient_recvBuffer held = heldOf(rxData_p);
  /* The stream reads the unread bytes in place; what it takes is consumed from the buffer. */
  z_p->next_in = (Bytef *)held.data();
  z_p->avail_in = (uInt)held.size();
  z_p->next_out = dest_p;
  z_p->avail_out = room;
  int zrc = inflate(z_p, Z_SYNC_FLUSH);
  // avail_in now holds what inflate() left over, so the difference is what it took. The buffer
  // position, output size and statistic are all updated before the result is examined, so they are
  // also right when the stream ends or fails.
  size_t consumed = held.size() - z_p->avail_in;
  held.consume(consumed);
  storeHeld(rxData_p, held);
  *destSize_p = room - z_p->avail_out;
  addStat(comp_p->session_p, true, KORCLIENT_STATS_RX_COMPRESSED_BYTES, consumed);
  // The stream outlives this call but the two buffers belong to the caller, so no pointers to them
  // are kept. avail_out is left alone because it is still tested below.
  z_p->next_in = nullptr;
  z_p->next_out = nullptr;
  if (zrc == Z_STREAM_END) {
    /* The peer's stream is one endless raw deflate stream: a final block ends the connection's
     * compressed data. What came before it is delivered. */
    return KORCLIENT_EOS;
  }
  // Z_BUF_ERROR is tolerated because it merely reports that no progress was possible, as with an
  // empty receive buffer.
  if (zrc != Z_OK && zrc != Z_BUF_ERROR) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_ERROR,
                                "Error in ingress decompression stream for conn '%s' on session '%s', error: %s, %s",
                                nameOf(connection_p), sessionNameOf(comp_p), ZipText(zrc).text,
                                _korClient_getNetworkInfoString(comp_p->session_p));
  }
  if (z_p->avail_out != 0) {
    /* room left over: every input byte was taken */
    rxData_p->bytesInBuf = 0;
    rxData_p->readOffset = 0;
    return KORCLIENT_OK;
  }
  // The output was filled to the last byte, so zlib may still hold decoded data even if no input
  // is left. The caller has to empty dest_p and call again before it waits for more from the
  // network.
  return KORCLIENT_IN_PROGRESS;
}

/* ==== payload compression ==== */

namespace {

constexpr const char *kDeflate = "deflate";
/* binAttachmentType: the attachment holds a compressed payload. */
constexpr uint8_t kAttachCompressed = 0x40;

/* Part 0 of a message: its bytes, and the block (if any) and the read-only mark that go with
 * them, so that it can be put back exactly as it was. */
struct Attachment {
  korClient_bufInfo_t info;
  _korClient_datab_pt db_p;
  bool readOnly;

  // Copies the pointers without taking a reference on the block, so the snapshot's bytes are valid
  // only until that block is released.
  explicit Attachment(const _korClient_msg_t *msg_p)
      : info(msg_p->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART]),
        db_p(msg_p->bufDatab_p[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART]),
        readOnly((msg_p->internalFlags & _KORCLIENT_MSG_IFLAG_RO_ATTACHMENT) != 0)
  {
  }
};

/* Puts a block of our own in part 0 (len bytes of it) and releases what the part held. */
void replaceAttachment(_korClient_msg_t *msg_p, const Attachment &old, _korClient_datab_pt db_p, uint32_t len)
{
  // The message takes over the caller's reference to db_p, so the caller must not release it
  // afterwards. The read-only mark goes because the part now lies in a block of the message's own.
  msg_p->bufDatab_p[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART] = db_p;
  msg_p->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].buf_p = db_p->dbData_p;
  msg_p->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].bufSize = len;
  msg_p->internalFlags &= ~_KORCLIENT_MSG_IFLAG_RO_ATTACHMENT;
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  // Released last, when the message no longer points into the old block. Bytes that were not
  // backed by a block have nothing to release here.
  if (old.db_p != nullptr) _korClient_datablock_release(old.db_p);
}

} // namespace

extern "C" korClient_returnCode_t _korClient_payloadCompression(_korClient_msg_pt msg_p, int level)
{
  if (msg_p == nullptr) return _KORCLIENT_FAIL_NULL("Null message pointer");
  // The attachment is replaced only after compression and the header update have both succeeded,
  // so every earlier return leaves the original bytes in place. An empty or missing attachment
  // gives KORCLIENT_NOT_FOUND, distinct from KORCLIENT_FAIL.
  Attachment old(msg_p);
  if (old.info.buf_p == nullptr || old.info.bufSize == 0) return KORCLIENT_NOT_FOUND;
  if (msg_p->binaryAttachContainer_p != nullptr) {
    /* an open map or stream still writes into the attachment */
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Payload not compressed: a container is open over it on '%p'",
                       (void *)msg_p->opaqueMsg_p);
    return KORCLIENT_FAIL;
  }

  /* 1. The new content encoding: "deflate", or the earlier one followed by ", deflate". */
  const char *ce_p = nullptr;
  size_t ceLen = 0;
  korClient_returnCode_t rc =
    __korClient_msgHeaderMap_getString(msg_p, &ce_p, &ceLen, _KORCLIENT_HDRMAP_KEY_HTTP_CONTENT_ENCODING);
  if (rc != KORCLIENT_OK && rc != KORCLIENT_NOT_FOUND) return KORCLIENT_FAIL;
  size_t oldLen = rc == KORCLIENT_OK && ce_p != nullptr ? strlen(ce_p) : 0;
  // Room for the old value, the ", " separator, "deflate" and the terminator. An earlier "gzip"
  // needs 4 + 2 + 7 + 1 = 14 bytes for "gzip, deflate"; without an earlier value the two separator
  // bytes stay unused.
  size_t encodingSize = oldLen + 2 + strlen(kDeflate) + 1;
  char *encoding_p = (char *)malloc(encodingSize);
  if (encoding_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for the content encoding of '%p'",
                                (void *)msg_p->opaqueMsg_p);
  }
  size_t at = 0;
  if (oldLen != 0) {
    memcpy(encoding_p, ce_p, oldLen);
    memcpy(encoding_p + oldLen, ", ", 2);
    at = oldLen + 2;
  }
  memcpy(encoding_p + at, kDeflate, strlen(kDeflate) + 1);

  /* 2. Deflate into a block of the uncompressed size: a stream that does not fit there has not
   * shrunk, and the payload travels as it is. */
  _korClient_datab_pt db_p = nullptr;
  rc = _korClient_datablock_alloc(&db_p, old.info.bufSize);
  if (rc != KORCLIENT_OK) {
    free(encoding_p);
    return KORCLIENT_FAIL;
  }
  z_stream z;
  memset(&z, 0, sizeof(z));
  // Unlike the connection streams, this uses the zlib format with header and checksum, which is
  // what inflateInit() in _korClient_payloadDecompression() expects. The two must be changed
  // together.
  int zrc = deflateInit(&z, level);
  uint32_t compressedLen = 0;
  if (zrc == Z_OK) {
    z.next_in = (Bytef *)old.info.buf_p;
    z.avail_in = old.info.bufSize;
    z.next_out = db_p->dbData_p;
    z.avail_out = old.info.bufSize;
    // All input is present, so one Z_FINISH call is enough: Z_STREAM_END means that the complete
    // stream fitted, and Z_OK that the output ran out first.
    zrc = deflate(&z, Z_FINISH);
    compressedLen = old.info.bufSize - z.avail_out;
    // Ends the stream before zrc is looked at, so that its state is freed whether or not the
    // payload fitted. The return value is ignored, which keeps zrc as the result of deflate().
    deflateEnd(&z);
  } else {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_ERROR,
                                                "Failed to create payload compress engine, ret = %d", zrc);
    _korClient_datablock_release(db_p);
    free(encoding_p);
    return KORCLIENT_FAIL;
  }
  if (zrc != Z_STREAM_END) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "Payload failed to compress, ret = %d, original size = %d, compressed size = %d", zrc,
                       (int)old.info.bufSize, (int)compressedLen);
    _korClient_datablock_release(db_p);
    free(encoding_p);
    return KORCLIENT_FAIL;
  }

  /* 3. "ce" first: a message whose bytes are compressed always says so. A failed set keeps the
   * old value, and the attachment is untouched. */
  rc = __korClient_msgHeaderMap_setString(msg_p, encoding_p, _KORCLIENT_HDRMAP_KEY_HTTP_CONTENT_ENCODING,
                                          _KORCLIENT_MSG_IFLAG_HTTP_CONTENT_ENCODING);
  free(encoding_p);
  if (rc != KORCLIENT_OK) {
    _korClient_datablock_release(db_p);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_ERROR,
                                "Unable to set HTTP encoding on '%p' for _korClient_payloadCompression ",
                                (void *)msg_p->opaqueMsg_p);
  }
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_HTTP_CONTENT_ENCODING;

  /* 4. Then the bytes. */
  replaceAttachment(msg_p, old, db_p, compressedLen);
  // Sets just this bit, leaving the rest of the attachment type as it was.
  msg_p->binAttachmentType |= kAttachCompressed;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_payloadDecompression(_korClient_msg_pt msg_p, uint64_t maxSize)
{
  if (msg_p == nullptr) return _KORCLIENT_FAIL_NULL("Null message pointer");
  // Inflates into a block that grows by doubling, up to maxSize, and swaps it into the message
  // only once the whole stream has been decoded. On failure the message keeps its original
  // attachment.
  Attachment old(msg_p);
  if (old.db_p == nullptr && (old.info.buf_p == nullptr || old.info.bufSize == 0)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Request to decompress empty payload");
    return KORCLIENT_NOT_FOUND;
  }
  // Reached with a block but no bytes in it. The block is released and the part cleared, which
  // counts as success because there is nothing to decode.
  if (old.info.bufSize == 0) {
    if (old.db_p != nullptr) {
      _korClient_datablock_release(old.db_p);
      msg_p->bufDatab_p[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART] = nullptr;
      msg_p->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].buf_p = nullptr;
    }
    return KORCLIENT_OK;
  }
  /* What the payload may grow to: the ceiling, and never beyond what a block can hold. */
  uint64_t limit = maxSize < UINT32_MAX ? maxSize : UINT32_MAX;
  // A ceiling of 0 does not mean unlimited: it becomes 1, so that the block and the output room
  // are never empty.
  if (limit == 0) limit = 1;
  // Widened before doubling, since a 3,000,000,000-byte payload would double past 32 bits. The cap
  // that follows brings the result back into the range a block size can hold.
  uint64_t size = (uint64_t)old.info.bufSize * 2;
  if (size > limit) size = limit;

  z_stream z;
  memset(&z, 0, sizeof(z));
  int zrc = inflateInit(&z);
  if (zrc != Z_OK) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_ERROR,
                                "Failed to create payload decompress engine, ret = %d", zrc);
  }
  _korClient_datab_pt db_p = nullptr;
  // If this allocation fails, the loop is skipped and control still passes through inflateEnd(),
  // so the stream's state is freed.
  korClient_returnCode_t rc = _korClient_datablock_alloc(&db_p, (uint32_t)size);
  uint64_t produced = 0;
  z.next_in = (Bytef *)old.info.buf_p;
  z.avail_in = old.info.bufSize;
  while (rc == KORCLIENT_OK) {
    // Recomputed in every round because db_p may be a new, larger block; output resumes right
    // after the bytes already produced.
    z.next_out = db_p->dbData_p + produced;
    z.avail_out = (uInt)(size - produced);
    zrc = inflate(&z, Z_FINISH);
    produced = size - z.avail_out;
    if (zrc == Z_STREAM_END) {
      // Bytes left behind the end of the stream make the whole payload invalid, even though the
      // stream itself decoded completely.
      if (z.avail_in != 0) {
        rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_ERROR,
                                  "Failed to decompress payload, ret = %d (%u bytes follow the stream)", zrc,
                                  (unsigned)z.avail_in);
      }
      break;
    }
    if (zrc == Z_BUF_ERROR && z.avail_out != 0) {
      /* every input byte taken, and no end of stream: the payload was cut short */
      rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_ERROR,
                                "Failed to decompress payload, ret = %d (the stream is cut short)", zrc);
      break;
    }
    if (zrc != Z_OK && zrc != Z_BUF_ERROR) {
      rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_ERROR,
                                "Failed to decompress payload, ret = %d", zrc);
      break;
    }
    /* The output is full: double it, up to the ceiling. */
    if (size >= limit) {
      rc =
        _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE, KORCLIENT_LOG_NOTICE,
                             "Failed to decompress payload: it expands beyond %llu bytes", (unsigned long long)limit);
      break;
    }
    // With a 1000-byte payload and a limit of 5000 the sizes tried are 2000, 4000 and 5000; if the
    // stream still has not ended, the next round fails as too large.
    uint64_t bigger = size * 2 < limit ? size * 2 : limit;
    _korClient_datab_pt next_p = nullptr;
    rc = _korClient_datablock_alloc(&next_p, (uint32_t)bigger);
    // db_p still names the old block here, so the common cleanup below releases it.
    if (rc != KORCLIENT_OK) break;
    memcpy(next_p->dbData_p, db_p->dbData_p, (size_t)produced);
    _korClient_datablock_release(db_p);
    db_p = next_p;
    size = bigger;
  }
  inflateEnd(&z);
  if (rc != KORCLIENT_OK) {
    /* the message is delivered as received */
    if (db_p != nullptr) _korClient_datablock_release(db_p);
    return KORCLIENT_FAIL;
  }
  // Hands db_p over to the message. Only the produced bytes count as the attachment, though the
  // block behind them may be larger.
  replaceAttachment(msg_p, old, db_p, (uint32_t)produced);
  return KORCLIENT_OK;
}
