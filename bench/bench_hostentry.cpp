// Host-list entry parsing (no resolution) and the gathered write of a many-segment vector
// over loopback.

#include "_korClientOS.h"
#include "_korClientTransport.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Times two client internals through Google Benchmark: parsing a host entry string into an address
// record, and writing a vector of small segments to a local socket pair. Each benchmark brings the
// library up through a function-local static before its timed loop, so start-up stays out of the
// figures and clean-up waits for process exit.
struct Library {
  Library() { korClient_initialize(KORCLIENT_LOG_ERROR, nullptr); }
  ~Library() { korClient_cleanup(); }
};

void BM_ParseEntry(benchmark::State &state, const char *entry)
{
  static Library lib;
  _korClient_sockAddr_t addr;
  memset(&addr, 0, sizeof(addr));
  addr.host_p = (char *)entry;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_korClient_initInetSocketStruct(entry, &addr, 0));
  }
}
BENCHMARK_CAPTURE(BM_ParseEntry, plain, "myrouter.example.com:55555");
BENCHMARK_CAPTURE(BM_ParseEntry, wss_ipv6_path, "wss://[fe80::1%eth0]:443/kwp/session");
BENCHMARK_CAPTURE(BM_ParseEntry, proxied, "tcps://router:55443%socks5://user:password@[::1]:1080");

// Writes a vector of `segments` segments of 64 bytes to a socket pair and reads it back.
void BM_WriteVector(benchmark::State &state)
{
  static Library lib;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  // One thread both writes and reads, so a blocking write that filled the socket buffer would hang
  // before the read loop could drain it.
  _korClient_setNonBlocking(sv[0], 1);
  size_t segments = (size_t)state.range(0);
  std::vector<char> data(segments * 64, 'k');
  std::vector<_korClient_ioVector_t> v(segments);
  for (size_t i = 0; i < segments; ++i) v[i] = {&data[i * 64], 64};
  _korClient_transportSocket_t sock{};
  sock.fd = sv[0];
  _korClient_transport_t layer{};
  layer.transData_p = &sock;
  std::vector<char> sink(data.size());
  for (auto _ : state) {
    // Reset each pass, because the write leaves the unsent byte count here.
    korClient_uint32_t left = (korClient_uint32_t)data.size();
    _korClient_writeVector(&layer, v.data(), (korClient_uint32_t)v.size(), &left);
    size_t got = 0;
    // Drains just what was accepted; sv[1] still blocks, so waiting for unsent bytes would never
    // end.
    while (got < data.size() - left) {
      ssize_t n = read(sv[1], sink.data(), sink.size());
      if (n <= 0) break;
      got += (size_t)n;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
  close(sv[0]);
  close(sv[1]);
}
// 3000 segments make 192000 bytes and exceed the 1024 entries Linux accepts in one writev.
BENCHMARK(BM_WriteVector)->Arg(16)->Arg(1024)->Arg(3000);

} // namespace
