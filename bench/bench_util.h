/*
 * bench_util.h: pieces the transport benchmarks share: a connected loopback pair, the other end
 * of a phase on a thread of its own, the messages a phase sends, and the walk over a vector's
 * untaken bytes.
 */
#ifndef BENCH_UTIL_H
#define BENCH_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "_korClientTransport.h"

/* A TCP pair on 127.0.0.1: *client_p connects to *server_p, the sending end with TCP_NODELAY,
 * both non-blocking; -1 in both when the pair cannot be made. */
inline void loopbackPair(int *client_p, int *server_p)
{
  *client_p = *server_p = -1;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(l, (sockaddr *)&a, sizeof(a)) != 0 || listen(l, 1) != 0 || getsockname(l, (sockaddr *)&a, &len) != 0) {
    close(l);
    return;
  }
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, (sockaddr *)&a, sizeof(a)) != 0) {
    close(client);
    close(l);
    return;
  }
  int server = accept(l, nullptr, nullptr);
  close(l);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
  fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
  *client_p = client;
  *server_p = server;
}

/* One phase's messages: `entries` entries of `size` bytes each, as many messages as fit the
 * phase's bytes. */
struct PhaseMessages {
  std::vector<char> payload;
  std::vector<_korClient_ioVector_t> msg;
  size_t msgBytes, count, phaseBytes;
  PhaseMessages(size_t size, size_t entries, size_t bytesPerPhase)
      : payload(size * entries, 'k'), msgBytes(size * entries), count(bytesPerPhase / (size * entries)),
        phaseBytes(count * size * entries)
  {
    for (size_t i = 0; i < entries; i++) msg.push_back({payload.data() + i * size, size});
  }
};

/* Skips `taken` bytes at the front of a vector whose first untaken entry is v[first]. */
inline void advance(std::vector<_korClient_ioVector_t> &v, size_t &first, size_t taken)
{
  while (taken > 0) {
    if (taken >= v[first].len) {
      taken -= v[first].len;
      v[first].len = 0;
      first++;
    } else {
      v[first].base_p = (char *)v[first].base_p + taken;
      v[first].len -= taken;
      taken = 0;
    }
  }
}

/* The other end of a phase: start() hands it a way and a byte count, wait() returns once its
 * body has moved them. */
class PhaseWorker {
public:
  /* body(way, bytes) moves one phase's bytes. */
  explicit PhaseWorker(std::function<void(int, size_t)> body) : body_(std::move(body)), t_([this] { run(); }) {}
  ~PhaseWorker()
  {
    {
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void start(int way, size_t bytes)
  {
    std::lock_guard<std::mutex> g(m_);
    way_ = way;
    want_ = bytes;
    busy_ = true;
    cv_.notify_all();
  }
  void wait()
  {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return !busy_; });
  }

private:
  void run()
  {
    for (;;) {
      int way;
      size_t bytes;
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return quit_ || busy_; });
        if (quit_) return;
        way = way_;
        bytes = want_;
      }
      body_(way, bytes);
      std::lock_guard<std::mutex> g(m_);
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::function<void(int, size_t)> body_;
  std::mutex m_;
  std::condition_variable cv_;
  int way_ = -1;
  size_t want_ = 0;
  bool busy_ = false, quit_ = false;
  std::thread t_;
};

#endif /* BENCH_UTIL_H */
