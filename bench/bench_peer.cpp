/*
 * bench_peer.cpp: the benchmarks' stand-in router (see bench_peer.h).
 */
#include "bench_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One thread runs an epoll loop that accepts loopback clients, cuts their byte streams into
// messages and answers or forwards each one. Bytes go from receive through handle to an answer or
// to route, and both end in sendTo, which only appends to the destination's queue; the queues are
// flushed at the end of the pass. The clients and subscription tables are locals of run and need
// no lock, while the stop flag and the message counter are atomics shared with other threads. The
// constructor has every descriptor ready before it starts the thread, and the destructor joins the
// thread before closing them.
constexpr uint8_t kProtoKeepAlive = 11;
constexpr uint8_t kProtoClientCtl = 12;
constexpr uint8_t kProtoData = 13;
constexpr uint8_t kProtoSmp = 15;
constexpr size_t kReadChunk = 256 * 1024;

/* The login answer of a router named "r1" (virtual router "v:r1", VPN "default") with its
 * standard capabilities. */
const Bytes kLoginAnswer = {
  0x03, 0x8C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x8A, 0x08, 0x08, 0x00, 0x00, 0x00, 0xC8,
  0x4F, 0x4B, 0x81, 0x00, 0x00, 0x00, 0x00, 0x76, 0x00, 0x00, 0x00, 0x00, 0x09, 0x31, 0x2E, 0x30, 0x00, 0x01,
  0x00, 0x00, 0x00, 0x10, 0x32, 0x30, 0x32, 0x37, 0x2D, 0x30, 0x31, 0x2D, 0x30, 0x31, 0x00, 0x02, 0x00, 0x00,
  0x00, 0x0F, 0x73, 0x69, 0x6D, 0x72, 0x6F, 0x75, 0x74, 0x65, 0x72, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x08, 0x72,
  0x31, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x0A, 0x76, 0x3A, 0x72, 0x31, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0D, 0x64,
  0x65, 0x66, 0x61, 0x75, 0x6C, 0x74, 0x00, 0x09, 0x00, 0x00, 0x00, 0x1C, 0x1B, 0xF7, 0xFF, 0xFF, 0xE0, 0x02,
  0x00, 0x00, 0x00, 0x09, 0x00, 0x98, 0x96, 0x80, 0x03, 0x00, 0x00, 0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x13,
  0x00, 0x00, 0x00, 0x0D, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x01, 0x04};

/* The 20-byte keep-alive response. */
const Bytes kKeepAliveAnswer = {0x03, 0x8B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
                                0x00, 0x14, 0x08, 0x08, 0x00, 0x00, 0x00, 0xC8, 0x4F, 0x4B};

inline uint32_t be32(const uint8_t *p)
{
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void putBe32(Bytes &b, uint32_t v)
{
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

/* What the header parameters of one message say: its correlation tag and topic. */
struct Header {
  bool hasTag = false;
  uint32_t tag = 0;
  // Valid only while the receive buffer is neither moved nor resized, so it has to be used before
  // handle returns.
  std::string_view topic; /* into the message */
};

// Walks the parameters from byte 12 up to hdrLen and stops at the first one that does not fit,
// keeping what it found before it. The caller has already checked that hdrLen lies within the
// message.
Header readHeader(const uint8_t *msg, uint32_t hdrLen)
{
  Header h;
  uint32_t i = 12;
  while (i < hdrLen) {
    const uint8_t first = msg[i];
    if ((first & 0x3F) == 0) { /* padding */
      i++;
      continue;
    }
    if ((first & 0x20) != 0) { /* lightweight: type in bits 4-2, length in bits 1-0 */
      const uint32_t type = (first >> 2) & 0x7, len = first & 0x3;
      if (i + 1 + len > hdrLen) break;
      // The tag parameter starts with 0x23: bit 0x20 is set, (0x23 >> 2) & 7 gives type 0 and 0x23
      // & 3 gives 3 value bytes.
      if (type == 0 && len == 3) {
        h.hasTag = true;
        h.tag = (uint32_t(msg[i + 1]) << 16) | (uint32_t(msg[i + 2]) << 8) | msg[i + 3];
      }
      i += 1 + len;
      continue;
    }
    if (i + 2 > hdrLen) break;
    uint32_t len = msg[i + 1];
    if (len == 0) {
      if (i + 6 > hdrLen) break;
      len = be32(msg + i + 2);
    }
    // The length counts the whole parameter, its type and length bytes included, so less than 2 is
    // malformed and i += len lands on the next one.
    if (len < 2 || i + len > hdrLen) break;
    // With a one-byte length, 3 covers the type byte, the length byte and the closing NUL: "a/b"
    // arrives with len 6 and gives a view of 3 characters.
    if ((first & 0x1F) == 24 && len > 3) h.topic = std::string_view((const char *)msg + i + 2, len - 3);
    i += len;
  }
  return h;
}

/* A response of the protocol with the request's tag, code 200 "OK" and the request's payload. */
Bytes okAnswer(uint8_t proto, const Header &h, const uint8_t *payload, uint32_t payloadLen)
{
  Bytes b = {0x03, uint8_t(0x80 | proto), 0x00, 0x01};
  // 12 fixed bytes, 4 for a tag and 8 for the response parameter: with a tag and a 10-byte payload
  // the header is 24 and the total 34.
  const uint32_t hdrLen = 12 + (h.hasTag ? 4 : 0) + 8;
  putBe32(b, hdrLen);
  putBe32(b, hdrLen + payloadLen);
  if (h.hasTag) {
    b.push_back(0x23);
    b.push_back(uint8_t(h.tag >> 16));
    b.push_back(uint8_t(h.tag >> 8));
    b.push_back(uint8_t(h.tag));
  }
  const uint8_t resp[] = {0x08, 0x08, 0x00, 0x00, 0x00, 0xC8, 'O', 'K'};
  b.insert(b.end(), resp, resp + sizeof(resp));
  b.insert(b.end(), payload, payload + payloadLen);
  return b;
}

struct Client {
  int fd = -1;
  Bytes in;         /* received bytes, a partial message at most after a pass */
  // The size of in is its capacity; only the first inLen bytes are received data.
  size_t inLen = 0; /* of in */
  Bytes out;        /* what was queued or the socket did not take yet, from outOff on */
  size_t outOff = 0;
  // Mirrors whether EPOLLOUT is registered for fd, so that setWrite can skip needless epoll_ctl
  // calls.
  bool wantWrite = false;
  bool queued = false; /* in the pass's list of clients to flush */

  size_t pending() const { return out.size() - outOff; }
};

} // namespace

// Binds to port 0 so that the kernel picks a free port, which getsockname then reads back. When a
// socket step fails it returns early, with port_ still 0 and no thread running.
BenchPeer::BenchPeer(Mode mode) : mode_(mode)
{
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (listenFd_ < 0 || bind(listenFd_, (sockaddr *)&a, sizeof(a)) != 0 || listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, (sockaddr *)&a, &len) != 0) {
    return;
  }
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.fd = wakeFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

// The write to the eventfd ends a blocked epoll_wait at once instead of after its timeout. The
// thread is joined before the descriptors are closed because it uses them until it exits.
BenchPeer::~BenchPeer()
{
  stop_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, epollFd_, wakeFd_}) {
    if (fd >= 0) close(fd);
  }
}

std::string BenchPeer::host() const
{
  return "tcp://127.0.0.1:" + std::to_string(port_);
}

void BenchPeer::run()
{
  std::map<int, std::unique_ptr<Client>> clients;
  // std::less<> lets route look up a string_view without building a string for each message.
  std::map<std::string, std::set<int>, std::less<>> exact;  /* topic -> clients */
  std::map<std::string, std::set<int>, std::less<>> prefix; /* "a/b/" of "a/b/>" -> clients */
  std::vector<int> toFlush; /* clients with queued output, written once at the end of a pass */
  epoll_event events[64];

  // EPOLLOUT is registered only while output is left over: epoll is level-triggered here, and an
  // idle writable socket would otherwise wake every wait.
  auto setWrite = [&](Client &c, bool on) {
    if (c.wantWrite == on) return;
    c.wantWrite = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.fd = c.fd;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
  };
  // Sends until the queue is empty or the socket takes no more. If 200 of 300 queued bytes go out,
  // outOff becomes 200 and the remaining 100 wait for EPOLLOUT. A closed connection is not dropped
  // here but in receive.
  auto flush = [&](Client &c) {
    while (c.pending() != 0) {
      ssize_t n = send(c.fd, c.out.data() + c.outOff, c.pending(), MSG_NOSIGNAL);
      if (n <= 0) break;
      c.outOff += (size_t)n;
    }
    if (c.pending() == 0) {
      c.out.clear();
      c.outOff = 0;
    }
    setWrite(c, c.pending() != 0);
  };
  /* Queues the bytes; the pass writes every client's queue with one call. */
  auto sendTo = [&](Client &c, const uint8_t *p, size_t n) {
    c.out.insert(c.out.end(), p, p + n);
    // A client waiting for EPOLLOUT is flushed by that event, so it is not listed again.
    if (!c.queued && !c.wantWrite) {
      c.queued = true;
      toFlush.push_back(c.fd);
    }
  };
  // The descriptor must leave both tables before the client is erased, since route dereferences
  // clients[fd] for every entry it finds. References to the client are dead afterwards.
  auto drop = [&](int fd) {
    for (auto &t : exact) t.second.erase(fd);
    for (auto &t : prefix) t.second.erase(fd);
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    clients.erase(fd);
  };
  auto route = [&](std::string_view topic, const uint8_t *msg, uint32_t len) {
    auto it = exact.find(topic);
    if (it != exact.end()) {
      for (int fd : it->second) sendTo(*clients[fd], msg, len);
    }
    for (auto &p : prefix) {
      // The stored prefix keeps its slash, so "a/b/" matches "a/b/c" but neither "a/bc" nor "a/b".
      if (topic.compare(0, p.first.size(), p.first) == 0) {
        for (int fd : p.second) sendTo(*clients[fd], msg, len);
      }
    }
  };
  /* One complete message of a client. */
  auto handle = [&](Client &c, const uint8_t *msg, uint32_t total) {
    const uint8_t proto = msg[1] & 0x3F;
    const uint32_t hdrLen = be32(msg + 4);
    if (hdrLen < 12 || hdrLen > total) return;
    if (proto == kProtoData) {
      received_.fetch_add(1, std::memory_order_relaxed);
      if (mode_ == Mode::Route) route(readHeader(msg, hdrLen).topic, msg, total);
      return;
    }
    // Bit 0x80 marks a response; SMP and client control messages are handled even when it is set.
    if ((msg[1] & 0x80) != 0 && proto != kProtoSmp && proto != kProtoClientCtl) return; /* a response */
    if (proto == kProtoKeepAlive) {
      sendTo(c, kKeepAliveAnswer.data(), kKeepAliveAnswer.size());
    } else if (proto == kProtoClientCtl) {
      sendTo(c, kLoginAnswer.data(), kLoginAnswer.size());
    } else if (proto == kProtoSmp) {
      const Header h = readHeader(msg, hdrLen);
      const uint8_t *payload = msg + hdrLen;
      const uint32_t payloadLen = total - hdrLen;
      // Six bytes precede the topic, so 8 is the least that holds one character and its NUL. The
      // final NUL also keeps the string construction below inside the payload.
      if (payloadLen >= 8 && payload[payloadLen - 1] == '\0') {
        const bool add = (payload[0] & 0x7F) == 0;
        std::string topic((const char *)payload + 6);
        const bool isPrefix = topic.size() >= 2 && topic.compare(topic.size() - 2, 2, "/>") == 0;
        auto &table = isPrefix ? prefix : exact;
        // "a/b/>" is stored in prefix as "a/b/"; a topic without that ending is stored unchanged
        // in exact.
        const std::string key = isPrefix ? topic.substr(0, topic.size() - 1) : topic;
        if (add) {
          table[key].insert(c.fd);
        } else {
          table[key].erase(c.fd);
        }
      }
      if (h.hasTag) {
        Bytes answer = okAnswer(kProtoSmp, h, payload, payloadLen);
        sendTo(c, answer.data(), answer.size());
      }
    }
  };
  /* Reads what the socket holds into the client's buffer and handles the whole messages in it;
   * a partial one moves to the front. False when the client is gone. */
  auto receive = [&](Client &c) {
    // Copied because drop destroys the client that c refers to.
    const int fd = c.fd;
    for (;;) {
      // Keeps at least 128 KiB free for each recv: the first call allocates 256 KiB, later ones
      // double the buffer, so a message of larger size can still be completed.
      if (c.in.size() - c.inLen < kReadChunk / 2) c.in.resize(std::max(c.in.size() * 2, kReadChunk));
      ssize_t got = recv(fd, c.in.data() + c.inLen, c.in.size() - c.inLen, 0);
      if (got <= 0) {
        // Zero means the peer closed. EAGAIN and EINTR keep the client, and epoll reports the
        // socket again if data remains.
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          drop(fd);
          return false;
        }
        return true;
      }
      c.inLen += (size_t)got;
      const uint8_t *p = c.in.data();
      size_t used = 0;
      // The total length sits in bytes 8 to 11, so nothing can be decided with fewer than 12.
      while (c.inLen - used >= 12) {
        const uint32_t total = be32(p + used + 8);
        // A total below 12 cannot cover the fixed header, and zero would keep this loop from
        // advancing. Message boundaries are lost either way, so the client is dropped.
        if ((p[used] & 0x07) != 3 || total < 12) {
          drop(fd);
          return false;
        }
        if (c.inLen - used < total) break;
        handle(c, p + used, total);
        used += total;
      }
      // With 1000 bytes holding two messages of 400, used is 800 and the last 200 move to the
      // front. This waits until the loop ends because p and used refer to the old layout.
      if (used != 0) {
        memmove(c.in.data(), p + used, c.inLen - used);
        c.inLen -= used;
      }
      if ((size_t)got < kReadChunk / 2) return true; /* the socket is most likely empty */
    }
  };

  while (!stop_) {
    int n = epoll_wait(epollFd_, events, 64, 100);
    for (int i = 0; i < n; i++) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd_) continue;
      if (fd == listenFd_) {
        for (;;) {
          int cfd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          int one = 1;
          setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          auto c = std::make_unique<Client>();
          c->fd = cfd;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = cfd;
          epoll_ctl(epollFd_, EPOLL_CTL_ADD, cfd, &ev);
          clients[cfd] = std::move(c);
        }
        continue;
      }
      auto it = clients.find(fd);
      if (it == clients.end()) continue;
      Client &c = *it->second;
      // Flushing comes before receiving because receive may destroy the client.
      if ((events[i].events & EPOLLOUT) != 0) flush(c);
      // Hang-ups and errors also go to receive, where recv reports the end and the client is
      // dropped.
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) continue;
      receive(c);
    }
    for (int fd : toFlush) {
      auto it = clients.find(fd);
      // A client can be queued and then dropped later in the same pass.
      if (it == clients.end()) continue;
      it->second->queued = false;
      flush(*it->second);
    }
    toFlush.clear();
  }
  for (auto &c : clients) close(c.first);
}
