/*
 * The compression layer's throughput beside zlib's own deflate and inflate at the same settings,
 * in the same run, on compressible and on random data.
 *
 * Deflate: messages written through the layer (START given) over a bottom layer that takes every
 * byte, beside zlib deflate of the same messages with the layer's parameters (raw, window bits
 * 13, memory level 6, level 6, a sync flush per message) into a buffer. Inflate: the layer's read
 * over a bottom layer that hands out a stream compressed beforehand, in reads of 16 KiB, beside
 * zlib inflate of the same stream, taken in by the same reads of 64 KiB, into a 16 KiB buffer. The ways alternate in rotating order;
 * the counters give each way's throughput (uncompressed MiB/s) and the ratio of the layer's time
 * to zlib's (1.00 is zlib's own speed).
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "_korClientSession.h"
#include "_korClientZip.h"

namespace {

constexpr size_t kMessage = 16384;
constexpr size_t kPhaseBytes = 8u << 20;
constexpr int kLevel = 6;
constexpr size_t kRxBuffer = 65536; /* the layer's receive buffer, "SESSION_RX_DECOMPRESS_BUFFER_SIZE" */

std::string makeData(bool compressible)
{
  std::mt19937 r(9);
  std::string s(kPhaseBytes, '\0');
  if (compressible) {
    static const char *words[] = {"temperature ", "21.5 ", "pressure ", "1013 ", "plant/hall/7 ", "ok\n"};
    s.clear();
    while (s.size() < kPhaseBytes) s += words[r() % 6];
    s.resize(kPhaseBytes);
  } else {
    for (char &c : s) c = (char)r();
  }
  return s;
}

/* A bottom layer that takes every byte written and hands out a prepared stream when read. */
struct MemoryEnd {
  uint64_t taken = 0;
  const std::string *in = nullptr;
  size_t inOffset = 0;

  static MemoryEnd *of(_korClient_transport_t *t) { return (MemoryEnd *)t->transData_p; }
  static korClient_returnCode_t open(struct _korClient_session *, _korClient_transport_t *, _korClient_sockAddr_t *)
  {
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t ok(_korClient_transport_t *) { return KORCLIENT_OK; }
  static korClient_returnCode_t write(_korClient_transport_t *t, _korClient_ioVector_pt v, korClient_uint32_t n,
                                      korClient_uint32_t *bytes_p)
  {
    for (korClient_uint32_t i = 0; i < n; i++) of(t)->taken += v[i].len;
    *bytes_p = 0;
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t read(_korClient_transport_t *t, korClient_uint8_t *buf, korClient_uint32_t *bytes_p)
  {
    MemoryEnd *m = of(t);
    size_t n = std::min<size_t>(*bytes_p, m->in->size() - m->inOffset);
    memcpy(buf, m->in->data() + m->inOffset, n);
    m->inOffset += n;
    *bytes_p = (korClient_uint32_t)n;
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t events(struct _korClient_session *, _korClient_transport_t *, korClient_fdEvent_t)
  {
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t control(_korClient_transport_t *, korClient_uint64_t, void *) { return KORCLIENT_FAIL; }
};

const _korClient_transport_methods_t kMemoryEnd = {
  MemoryEnd::open,   MemoryEnd::ok,     MemoryEnd::ok,      MemoryEnd::write, MemoryEnd::read,
  MemoryEnd::events, MemoryEnd::events, MemoryEnd::control, nullptr,
};

/* A session with the compression layer over a memory end, started. */
struct Chain {
  _korClient_session_pt session_p;
  MemoryEnd end;
  _korClient_transport_t *head_p = nullptr;

  Chain()
  {
    session_p = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
    _korClient_handleSessionDefaultProps(session_p);
    session_p->shared_p->sessionProps.compressionLevel = kLevel;
    session_p->shared_p->sessionProps.rxDecompressBufferSize = kRxBuffer;
    session_p->curHost = -1;
    _korClient_channel_setTransport(&head_p, &kMemoryEnd, nullptr, nullptr, &end, "MEM", KORCLIENT_LOG_NOTICE);
    _korClient_channel_addTransport(&head_p, &_korClient_compressionFunctions, &session_p->pubData.transDataComp,
                                    "compression");
    _korClient_sockAddr_t addr{};
    head_p->methods.openFunction_p(session_p, head_p, &addr);
    head_p->methods.tCntlFunction_p(head_p, _KORCLIENT_COMPRESSION_CMD_START, nullptr);
    head_p->methods.registerFunction_p(session_p, head_p, KORCLIENT_FD_EVENT_READ);
  }
  ~Chain()
  {
    head_p->methods.closeFunction_p(head_p);
    _korClient_compression_cleanUp(&session_p->pubData.transDataComp);
    _korClient_channel_deleteTransport(head_p);
    free(session_p->shared_p);
    free(session_p);
  }
};

/* zlib with the layer's egress settings: one stream, a sync flush per message. */
struct ZlibDeflate {
  z_stream z{};
  std::vector<unsigned char> out = std::vector<unsigned char>(2 * kMessage + 1024);
  ZlibDeflate() { deflateInit2(&z, kLevel, Z_DEFLATED, -13, 6, Z_DEFAULT_STRATEGY); }
  ~ZlibDeflate() { deflateEnd(&z); }
  uint64_t message(const char *p, size_t n)
  {
    uint64_t produced = 0;
    z.next_in = (Bytef *)p;
    z.avail_in = (uInt)n;
    do {
      z.next_out = out.data();
      z.avail_out = (uInt)out.size();
      deflate(&z, Z_SYNC_FLUSH);
      produced += out.size() - z.avail_out;
    } while (z.avail_out == 0);
    return produced;
  }
};

std::string compressStream(const std::string &data)
{
  ZlibDeflate d;
  std::string s;
  for (size_t off = 0; off < data.size(); off += kMessage) {
    d.z.next_in = (Bytef *)data.data() + off;
    d.z.avail_in = (uInt)std::min(kMessage, data.size() - off);
    do {
      d.z.next_out = d.out.data();
      d.z.avail_out = (uInt)d.out.size();
      deflate(&d.z, Z_SYNC_FLUSH);
      s.append((const char *)d.out.data(), d.out.size() - d.z.avail_out);
    } while (d.z.avail_out == 0);
  }
  return s;
}

/* Runs the layer's way (0) and zlib's (1) once per iteration, in rotating order, and reports
 * each way's throughput in uncompressed MiB/s and the ratio of the layer's time to zlib's. */
template <typename Run>
void layerBesideZlib(benchmark::State &state, size_t bytes, Run &&run)
{
  double seconds[2] = {0, 0};
  uint64_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; k++) {
      int way = (int)((round + (uint64_t)k) % 2);
      auto t0 = std::chrono::steady_clock::now();
      run(way);
      seconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    round++;
  }
  double mib = (double)bytes * (double)state.iterations() / (1024.0 * 1024.0);
  state.counters["layer_MiBps"] = mib / seconds[0];
  state.counters["zlib_MiBps"] = mib / seconds[1];
  state.counters["layer_vs_zlib"] = seconds[0] / seconds[1];
}

void BM_DeflateLayerBesideZlib(benchmark::State &state)
{
  korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr);
  const std::string data = makeData(state.range(0) != 0);
  uint64_t out[2] = {0, 0};
  layerBesideZlib(state, data.size(), [&](int way) {
    if (way == 0) {
      Chain chain;
      for (size_t off = 0; off < data.size(); off += kMessage) {
        _korClient_ioVector_t v = {(void *)(data.data() + off), std::min(kMessage, data.size() - off)};
        korClient_uint32_t left = (korClient_uint32_t)v.len;
        chain.head_p->methods.writeFunction_p(chain.head_p, &v, 1, &left);
      }
      out[0] = chain.end.taken;
    } else {
      ZlibDeflate z;
      uint64_t n = 0;
      for (size_t off = 0; off < data.size(); off += kMessage) {
        n += z.message(data.data() + off, std::min(kMessage, data.size() - off));
      }
      out[1] = n;
    }
  });
  state.counters["ratio_out_in"] = (double)out[0] / (double)data.size();
  if (out[0] != out[1]) state.SkipWithError("the layer and zlib produced streams of different lengths");
}

void BM_InflateLayerBesideZlib(benchmark::State &state)
{
  korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr);
  const std::string data = makeData(state.range(0) != 0);
  const std::string stream = compressStream(data);
  std::vector<korClient_uint8_t> buf(kMessage);
  std::vector<korClient_uint8_t> rxBuf(kRxBuffer);
  uint64_t produced[2] = {0, 0};
  layerBesideZlib(state, data.size(), [&](int way) {
    uint64_t total = 0;
    if (way == 0) {
      Chain chain;
      chain.end.in = &stream;
      while (total < data.size()) {
        korClient_uint32_t n = (korClient_uint32_t)buf.size();
        if (chain.head_p->methods.readFunction_p(chain.head_p, buf.data(), &n) != KORCLIENT_OK || n == 0) break;
        total += n;
      }
    } else {
      /* the same bytes arriving the same way: read into a buffer of the layer's size, then
       * inflated from there */
      z_stream z{};
      inflateInit2(&z, -15);
      size_t offset = 0;
      int rc = Z_OK;
      while (total < data.size() && rc == Z_OK) {
        if (z.avail_in == 0) {
          size_t n = std::min(rxBuf.size(), stream.size() - offset);
          memcpy(rxBuf.data(), stream.data() + offset, n);
          offset += n;
          z.next_in = rxBuf.data();
          z.avail_in = (uInt)n;
        }
        z.next_out = buf.data();
        z.avail_out = (uInt)buf.size();
        rc = inflate(&z, Z_SYNC_FLUSH);
        total += buf.size() - z.avail_out;
      }
      inflateEnd(&z);
    }
    produced[way] = total;
  });
  if (produced[0] != data.size() || produced[1] != data.size()) state.SkipWithError("an inflate came out short");
}

/* 0: random bytes, 1: compressible text */
BENCHMARK(BM_DeflateLayerBesideZlib)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_InflateLayerBesideZlib)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace
