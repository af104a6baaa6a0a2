/*
 * bench_peer.h: a small, fast stand-in for a router, for the session benchmarks. It listens on
 * loopback, logs every client in (a fixed login answer), confirms tagged subscription requests
 * (the P2P inbox barrier among them), answers keep-alives, and then either routes each direct
 * message to the clients that subscribed its topic (exactly, or a subscription ending in "/>"
 * as a prefix) or discards it. One thread, epoll, non-blocking sockets; the bytes of a routed
 * message are forwarded as they arrived.
 *
 * Written from the wire format for the benchmarks alone: it trusts its clients and checks only
 * what it needs to find message boundaries.
 */
#ifndef BENCH_PEER_H
#define BENCH_PEER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class BenchPeer {
public:
  enum class Mode { Discard, Route };

  explicit BenchPeer(Mode mode);
  ~BenchPeer();
  BenchPeer(const BenchPeer &) = delete;
  BenchPeer &operator=(const BenchPeer &) = delete;

  /* The loopback port it listens on (0 when it could not start). */
  int port() const { return port_; }
  /* "tcp://127.0.0.1:<port>" */
  std::string host() const;
  /* Data messages it has received. */
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }

private:
  void run();

  Mode mode_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

#endif /* BENCH_PEER_H */
