// Fuzzes the shared-memory rings as the other process can leave them: the input is a segment
// image (its headers and sizes) followed by a script of operations on the attaching side's
// pair, with changes the other process makes to the segment between them. No operation may
// copy outside the segment or beyond the room it is given, and a layout is accepted only when
// its rings fit the segment.

#include "_korClientSharedMem.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  return 0;
}

static void check(bool ok)
{
  if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2) return 0;
  size_t imageSize = ((size_t)data[0] << 8 | data[1]) % 4096;
  data += 2;
  size -= 2;
  if (imageSize > size) imageSize = size;
  /* an exact-size segment, so that any access outside it is caught */
  uint32_t segSize = imageSize < 52 ? 52 : (uint32_t)imageSize;
  uint8_t *seg = (uint8_t *)aligned_alloc(64, (segSize + 63) & ~63u);
  if (seg == nullptr) return 0;
  memset(seg, 0, segSize);
  memcpy(seg, data, imageSize);
  const uint8_t *op = data + imageSize;
  const uint8_t *end = data + size;

  _korClient_fifo_biDir_t pair;
  memset((void *)&pair, 0, sizeof(pair));
  if (_korClient_fifo_layOutRings(&pair, seg, segSize, false, 0, 0) == KORCLIENT_OK) {
    uint32_t sizeA = pair.rxFifo.queueSize;
    uint32_t sizeB = pair.txFifo.queueSize;
    check(sizeA >= 2 && sizeB >= 2 && sizeA + sizeB + 48 == segSize);
    check((uint8_t *)pair.rxFifo.fifo_p == seg);
    check((uint8_t *)pair.txFifo.fifo_p == seg + ((sizeA + 28) & ~7u));
    _korClient_transport_t *t = nullptr;
    _korClient_channel_setTransport(&t, &_korClient_fifoFunctions, nullptr, nullptr, &pair, "SHM",
                                    KORCLIENT_LOG_NOTICE);
    t->methods.openFunction_p(nullptr, t, nullptr);
    uint8_t buf[300];
    while (op < end) {
      uint8_t code = *op++;
      switch (code % 6) {
        case 0: { /* read into a room of 0 to 255 bytes; the byte after it must stay */
          uint32_t room = op < end ? *op++ : 17;
          buf[room] = 0x5c;
          uint32_t n = room;
          t->methods.readFunction_p(t, buf, &n);
          check(n <= room && buf[room] == 0x5c);
          break;
        }
        case 1: { /* a two-entry write */
          uint32_t len = op < end ? *op++ : 9;
          _korClient_ioVector_t v[2] = {{buf, len / 2}, {buf + len / 2, len - len / 2}};
          uint32_t left = len;
          t->methods.writeFunction_p(t, v, 2, &left);
          check(left <= len);
          break;
        }
        case 2: { /* the other process changes a byte of the segment */
          if (end - op < 3) {
            op = end;
            break;
          }
          uint32_t at = ((uint32_t)op[0] << 8 | op[1]) % segSize;
          seg[at] = op[2];
          op += 3;
          break;
        }
        case 3:
          korClient_fifo_writeNoLongerBlocked(&pair);
          break;
        case 4:
          _korClient_fifo_registerForWriteEvents(&pair);
          break;
        default:
          _korClient_fifo_generateWriteEvent(&pair);
          break;
      }
    }
    _korClient_channel_deleteTransport(t);
  }
  free(seg);
  return 0;
}
