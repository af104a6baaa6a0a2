// Socket and address helpers against real loopback peers (IPv4 127.0.0.1 and IPv6 ::1):
// connect, accept, gathered write including partial writes to a peer that does not read,
// read from a peer that closes, refused connects, and the address texts.

#include "_korClientOS.h"
#include "_korClientTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Upper bound in milliseconds for each single poll, not for a whole test.
constexpr int kWaitMs = 5000;

// A timeout and a poll error both give false. Since poll also reports POLLERR and POLLHUP unasked,
// true means that something happened on the descriptor, not that it succeeded; after a connect the
// socket error must still be read.
bool waitFor(int fd, short events)
{
  struct pollfd p = {fd, events, 0};
  return poll(&p, 1, kWaitMs) == 1;
}

// The parameter is the address family, so each TEST_P body runs once for IPv4 and once for IPv6.
// The fixture holds both ends of one connection, and a test starts with connectPair or, if it
// needs no peer, listenOnLoopback.
class Sockets : public ::testing::TestWithParam<int> {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_EQ(korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr), KORCLIENT_OK);
    // Without this, a write to a closed peer could raise SIGPIPE and end the process before
    // PeerCloseFailsTheRead sees an error code.
    ASSERT_EQ(_korClient_noSigPipe(), KORCLIENT_OK);
  }
  static void TearDownTestSuite() { korClient_cleanup(); }

  void TearDown() override
  {
    // Runs after a failed assertion too, when some descriptors may still be -1; closing -1 is
    // accepted as a success.
    for (int *fd_p : {&listenFd, &clientFd, &serverFd}) _korClient_closeSocket(fd_p);
    // The accept call leaves this text to the caller to free. It is null if the test never
    // accepted, and free ignores null.
    free(remote.host_p);
  }

  int family() const { return GetParam(); }
  // IPv6 needs the brackets so that the colons of the address are not mixed up with the one before
  // the port.
  const char *loopback() const { return family() == AF_INET ? "127.0.0.1" : "[::1]"; }

  // A listening socket on the loopback address of the family, on a free port.
  void listenOnLoopback()
  {
    // The entry names no port, so the port really bound has to be read back with getsockname. It
    // comes in network byte order, hence the ntohs.
    std::string entry = std::string("listen://") + loopback();
    memset(&bindAddr, 0, sizeof(bindAddr));
    ASSERT_EQ(_korClient_initInetSocketStruct(entry.c_str(), &bindAddr, 1), KORCLIENT_OK);
    listenFd = _korClient_createSocket(_KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN, family(), &bindAddr, 1);
    ASSERT_GE(listenFd, 0) << korClient_getLastErrorInfo()->errorStr;
    ASSERT_EQ(_korClient_listenSocket(listenFd), KORCLIENT_OK);
    _korClient_sockAddr_storage_t local;
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(listenFd, (struct sockaddr *)&local, &len), 0);
    port = ntohs(_korClient_sockaddr_port(&local));
  }

  // Connects a client to the listener and accepts it; both ends are non-blocking.
  void connectPair()
  {
    listenOnLoopback();
    connectText = std::string(loopback()) + ":" + std::to_string(port);
    ASSERT_EQ(_korClient_initInetSocketStruct(connectText.c_str(), &target, 1), KORCLIENT_OK);
    clientFd = _korClient_createSocket(_KORCLIENT_TRANSPORT_PROTOCOL_TCP, family(), nullptr, 0);
    ASSERT_GE(clientFd, 0);
    // A non-blocking connect may finish at once or still be under way; the steps below handle
    // both.
    korClient_returnCode_t rc = _korClient_connectSocket(clientFd, &target);
    ASSERT_TRUE(rc == KORCLIENT_OK || rc == KORCLIENT_IN_PROGRESS) << rc;
    ASSERT_TRUE(waitFor(clientFd, POLLOUT));
    // A failed connect makes the socket writable too, so POLLOUT alone proves nothing; only a
    // socket error of 0 means connected.
    ASSERT_EQ(_korClient_getAndStoreSocketErrorInfo(clientFd), 0);
    // Waits until the connection is in the listener's queue, so that the accept has something to
    // take.
    ASSERT_TRUE(waitFor(listenFd, POLLIN));
    memset(&remote, 0, sizeof(remote));
    ASSERT_EQ(_korClient_acceptSocket(listenFd, &serverFd, &remote), KORCLIENT_OK);
    ASSERT_GE(serverFd, 0);
    // Set explicitly because on Linux an accepted socket does not inherit the flag. The tests read
    // from the server end when nothing is there and expect an immediate answer.
    ASSERT_EQ(_korClient_setNonBlocking(serverFd, 1), KORCLIENT_OK);
    clientSock.fd = clientFd;
    clientSock.socketFailLogLevel = KORCLIENT_LOG_NOTICE;
    // The layers point at members of this fixture, so they are valid only as long as the fixture
    // is.
    clientLayer.transData_p = &clientSock;
    clientLayer.name_p = "TCP";
    serverSock.fd = serverFd;
    serverSock.socketFailLogLevel = KORCLIENT_LOG_INFO;
    serverLayer.transData_p = &serverSock;
    serverLayer.name_p = "peer";
  }

  // Reads what the server end has, until want bytes arrived.
  std::string drainServer(size_t want)
  {
    std::string got;
    std::vector<korClient_uint8_t> buf(65536);
    // Stops early on a failed read or when nothing arrives in time, and the caller's comparison
    // then shows the shortage. It may also return more than want, since a read takes up to the
    // whole buffer.
    while (got.size() < want && waitFor(serverFd, POLLIN)) {
      // The count goes in as the room in the buffer and comes back as the number of bytes read.
      korClient_uint32_t n = (korClient_uint32_t)buf.size();
      if (_korClient_read(&serverLayer, buf.data(), &n) != KORCLIENT_OK) break;
      got.append((const char *)buf.data(), n);
    }
    return got;
  }

  // -1 marks a descriptor not opened yet, so TearDown can run however far the set-up got.
  int listenFd = -1, clientFd = -1, serverFd = -1;
  int port = 0;
  std::string connectText;
  _korClient_sockAddr_t bindAddr{}, target{}, remote{};
  _korClient_transportSocket_t clientSock{}, serverSock{};
  _korClient_transport_t clientLayer{}, serverLayer{};
};

TEST_P(Sockets, ConnectAcceptAndExchange)
{
  connectPair();
  std::string expectHost = std::string("client - ") + (family() == AF_INET ? "127.0.0.1" : "::1");
  EXPECT_STREQ(remote.host_p, expectHost.c_str());
  // Both names are the same pointer, so the single free in TearDown is enough; freeing each would
  // be a double free.
  EXPECT_EQ(remote.hostname_p, remote.host_p);
  EXPECT_EQ(remote.transProto, _KORCLIENT_TRANSPORT_PROTOCOL_TCP);

  // A vector of 3000 one-byte segments spans three system-call chunks; it goes out whole and in order.
  std::string payload;
  // The letters repeat every 26 bytes, so lost or swapped segments change the text and not just
  // its length.
  for (int i = 0; i < 3000; ++i) payload.push_back((char)('a' + i % 26));
  std::vector<_korClient_ioVector_t> v(payload.size());
  // The segments point into payload, so it must be complete first: a later push_back could move
  // its storage.
  for (size_t i = 0; i < payload.size(); ++i) v[i] = {&payload[i], 1};
  // Goes in as the total number of bytes and comes back as the number not taken; 0 means that all
  // went out.
  korClient_uint32_t left = (korClient_uint32_t)payload.size();
  ASSERT_EQ(_korClient_writeVector(&clientLayer, v.data(), (korClient_uint32_t)v.size(), &left), KORCLIENT_OK);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(drainServer(payload.size()), payload);

  // A single plain write goes the same way.
  korClient_uint32_t plain = 3;
  ASSERT_EQ(_korClient_write(clientFd, "xyz", &plain, KORCLIENT_LOG_NOTICE), KORCLIENT_OK);
  EXPECT_EQ(plain, 0u);
  EXPECT_EQ(drainServer(3), "xyz");

  // Nothing to read is not a failure; neither is a read without room.
  korClient_uint8_t b[16];
  korClient_uint32_t n = sizeof(b);
  // OK with a count of 0 means no data yet. A closed peer gives KORCLIENT_FAIL instead, as
  // PeerCloseFailsTheRead checks.
  EXPECT_EQ(_korClient_read(&clientLayer, b, &n), KORCLIENT_OK);
  EXPECT_EQ(n, 0u);
  n = 0;
  EXPECT_EQ(_korClient_read(&clientLayer, b, &n), KORCLIENT_OK);
  EXPECT_EQ(n, 0u);

  // The texts of the local end and of the entry.
  char text[128];
  ASSERT_EQ(_korClient_getSockNameAsIpPortString(clientFd, &target, text, sizeof(text)), KORCLIENT_OK);
  // The client's own port is picked by the system, so only the start of the text is compared:
  // rfind with position 0 matches there or not at all.
  EXPECT_EQ(std::string(text).rfind(family() == AF_INET ? "IP 127.0.0.1:" : "IP [::1]:", 0), 0u) << text;
  int added = 0;
  ASSERT_EQ(_korClient_getSockAddrAsString(&target, text, sizeof(text), &added), KORCLIENT_OK);
  std::string expect = family() == AF_INET ? "hostname '127.0.0.1' IP 127.0.0.1:" + std::to_string(port)
                                           : "hostname '[::1]' IP [::1]:" + std::to_string(port);
  EXPECT_EQ(text, expect);
  EXPECT_EQ(added, (int)expect.size());
}

TEST_P(Sockets, PartialWriteToAPeerThatDoesNotRead)
{
  connectPair();
  // Fixed buffers (no autotuning), still larger than loopback's segment size so that window
  // updates flow at once, and far smaller than the stream.
  ASSERT_EQ(_korClient_setSendBufSize(clientFd, 65536), KORCLIENT_OK);
  ASSERT_EQ(_korClient_setRcvBufSize(serverFd, 262144), KORCLIENT_OK);
  // In segments of uneven size.
  std::string stream;
  std::vector<size_t> sizes;
  for (int i = 0; stream.size() < 8 * 1024 * 1024; ++i) {
    // Lengths run from 1 to 5000 in a scattered order: i = 0 gives 1, i = 1 gives 2920 and i = 2
    // gives 839. A partial write is thus likely to stop inside a segment.
    size_t len = 1 + (size_t)(i * 7919) % 5000;
    sizes.push_back(len);
    for (size_t k = 0; k < len; ++k) stream.push_back((char)(i + k));
  }
  // Built in a second pass because the segments hold pointers into stream, which may move while it
  // still grows.
  std::vector<_korClient_ioVector_t> v;
  size_t off = 0;
  for (size_t len : sizes) {
    v.push_back({&stream[off], len});
    off += len;
  }
  korClient_uint32_t left = (korClient_uint32_t)stream.size();
  // A full socket is not an error here: the call returns OK and reports the rest in left.
  ASSERT_EQ(_korClient_writeVector(&clientLayer, v.data(), (korClient_uint32_t)v.size(), &left), KORCLIENT_OK);
  ASSERT_GT(left, 0u) << "the peer does not read, so the socket cannot take everything";
  size_t written = stream.size() - left;
  // The count of bytes not taken is exact: the peer receives precisely the first `written` bytes.
  EXPECT_EQ(drainServer(written), stream.substr(0, written));
  // One more read must find nothing, which shows that no byte beyond the reported count was sent.
  korClient_uint8_t extra[1];
  korClient_uint32_t n = sizeof(extra);
  EXPECT_EQ(_korClient_read(&serverLayer, extra, &n), KORCLIENT_OK);
  EXPECT_EQ(n, 0u);

  // The caller writes the tail later, starting at the first byte not taken.
  std::string received = stream.substr(0, written);
  while (left > 0) {
    ASSERT_TRUE(waitFor(clientFd, POLLOUT));
    size_t sent = stream.size() - left;
    // Finds the segment holding the first unsent byte. With lengths 1, 2920, 839 and sent = 3000,
    // the loop stops at idx = 2 and acc = 2921, so tail[0] moves on by 79 bytes and keeps 760. As
    // left is above 0, sent is below the total and idx stays inside v.
    size_t idx = 0, acc = 0;
    while (acc + v[idx].len <= sent) acc += v[idx++].len;
    // A copy, so that shifting its first segment leaves v intact for the offsets worked out in the
    // next round.
    std::vector<_korClient_ioVector_t> tail(v.begin() + (long)idx, v.end());
    tail[0].base_p = (char *)tail[0].base_p + (sent - acc);
    tail[0].len -= sent - acc;
    korClient_uint32_t before = left;
    ASSERT_EQ(_korClient_writeVector(&clientLayer, tail.data(), (korClient_uint32_t)tail.size(), &left), KORCLIENT_OK);
    // before - left is what this round sent. Reading it at the server frees buffer space, without
    // which the next wait for POLLOUT could time out.
    received += drainServer(before - left);
  }
  EXPECT_TRUE(received == stream);
}

TEST_P(Sockets, SmallSegmentsToAPeerThatDoesNotReadStopAtTheExactByte)
{
  connectPair();
  ASSERT_EQ(_korClient_setSendBufSize(clientFd, 65536), KORCLIENT_OK);
  ASSERT_EQ(_korClient_setRcvBufSize(serverFd, 262144), KORCLIENT_OK);
  // Vectors of small and empty segments, a few kilobytes each, written until the socket is
  // full: each call's count of bytes not taken is exact.
  std::string stream, block;
  std::vector<_korClient_ioVector_t> v;
  korClient_uint32_t left = 0;
  // Stops at the first call that is not taken whole. The limit of 100000 calls only keeps the loop
  // finite should the socket never fill.
  for (int call = 0; left == 0 && call < 100000; ++call) {
    block.clear();
    // Each block has 90 runs of 1 to 80 equal bytes; in the first call the runs start with lengths
    // 1, 18 and 35. The fill byte shifts with each call, so neighbouring blocks differ.
    for (int i = 0; i < 90; ++i) block.append((size_t)(1 + (call * 31 + i * 17) % 80), (char)(call + i));
    v.clear();
    for (size_t off = 0, i = 0; off < block.size(); ++i) {
      // Segment lengths climb 1, 2, 3 up to 80 and start over, with the last one cut to what the
      // block has left.
      size_t len = std::min(block.size() - off, (size_t)(1 + i % 80));
      v.push_back({&block[off], len});
      // An empty segment goes in at i = 0, 7, 14 and so on. It adds nothing to the total, so it
      // must not disturb the count of bytes not taken.
      if (i % 7 == 0) v.push_back({&block[off], 0});
      off += len;
    }
    left = (korClient_uint32_t)block.size();
    ASSERT_EQ(_korClient_writeVector(&clientLayer, v.data(), (korClient_uint32_t)v.size(), &left), KORCLIENT_OK);
    // Keeps only the part that was taken, so that stream is exactly what the peer should find.
    // This matters for the last call, which stops partway.
    stream += block.substr(0, block.size() - left);
  }
  ASSERT_GT(left, 0u) << "the peer does not read, so the socket cannot take everything";
  EXPECT_TRUE(drainServer(stream.size()) == stream);
  korClient_uint8_t extra[1];
  korClient_uint32_t n = sizeof(extra);
  EXPECT_EQ(_korClient_read(&serverLayer, extra, &n), KORCLIENT_OK);
  EXPECT_EQ(n, 0u);
}

TEST_P(Sockets, PeerCloseFailsTheRead)
{
  connectPair();
  ASSERT_EQ(_korClient_closeSocket(&serverFd), KORCLIENT_OK);
  EXPECT_EQ(serverFd, -1);
  // The close makes the client end readable, with end of stream in place of data.
  ASSERT_TRUE(waitFor(clientFd, POLLIN));
  korClient_uint8_t b[16];
  korClient_uint32_t n = sizeof(b);
  EXPECT_EQ(_korClient_read(&clientLayer, b, &n), KORCLIENT_FAIL);
  EXPECT_EQ(n, 0u);
  korClient_errorInfo_pt e = korClient_getLastErrorInfo();
  EXPECT_EQ(e->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_EQ(std::string(e->errorStr), "Peer closed socket, fd " + std::to_string(clientFd) + ", cannot read");

  // Writing on until the system notices the close fails the write, and does not end the process.
  std::string data(65536, 'x');
  _korClient_ioVector_t v = {&data[0], data.size()};
  korClient_returnCode_t rc = KORCLIENT_OK;
  // The first writes can still succeed, because the kernel takes the data before it learns that
  // the peer is gone. The loop therefore writes until one fails, at most 100 times.
  for (int i = 0; i < 100 && rc == KORCLIENT_OK; ++i) {
    korClient_uint32_t left = (korClient_uint32_t)data.size();
    rc = _korClient_writeVector(&clientLayer, &v, 1, &left);
  }
  EXPECT_EQ(rc, KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_EQ(std::string(korClient_getLastErrorInfo()->errorStr).rfind("Could not vector write to socket ", 0), 0u);
}

TEST_P(Sockets, RefusedConnectReportsTheError)
{
  listenOnLoopback();
  // Binding first and then closing gives a port that was free a moment ago, so the connect below
  // should be refused.
  _korClient_closeSocket(&listenFd); // nobody listens on that port any more
  connectText = std::string(loopback()) + ":" + std::to_string(port);
  ASSERT_EQ(_korClient_initInetSocketStruct(connectText.c_str(), &target, 1), KORCLIENT_OK);
  clientFd = _korClient_createSocket(_KORCLIENT_TRANSPORT_PROTOCOL_TCP, family(), nullptr, 0);
  ASSERT_GE(clientFd, 0);
  korClient_returnCode_t rc = _korClient_connectSocket(clientFd, &target);
  // The refusal can come from the connect itself or later through the socket error. Both ways must
  // leave the same stored error, which is why the checks after the branches are shared.
  if (rc == KORCLIENT_IN_PROGRESS) {
    ASSERT_TRUE(waitFor(clientFd, POLLOUT));
    EXPECT_EQ(_korClient_getAndStoreSocketErrorInfo(clientFd), ECONNREFUSED);
  } else {
    EXPECT_EQ(rc, KORCLIENT_FAIL);
  }
  korClient_errorInfo_pt e = korClient_getLastErrorInfo();
  EXPECT_EQ(e->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_EQ(std::string(e->errorStr), "TCP connection failure for fd " + std::to_string(clientFd) +
                                        ", error = Connection refused (" + std::to_string(ECONNREFUSED) + ")");
}

// The name generator makes the two runs readable as IPv4 and IPv6 in the test list instead of by
// index.
INSTANTIATE_TEST_SUITE_P(Loopback, Sockets, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param == AF_INET ? "IPv4" : "IPv6"; });

// For helpers that need the library initialised but neither a connected pair nor a family
// parameter; its tests close and free what they open themselves.
class SocketHelpers : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr), KORCLIENT_OK); }
  static void TearDownTestSuite() { korClient_cleanup(); }
};

TEST_F(SocketHelpers, DualStackListenerTakesBothFamilies)
{
  _korClient_sockAddr_t any;
  memset(&any, 0, sizeof(any));
  // The family has to be set before the wildcard call, which picks the form of the address by it.
  any.addr_storage.ss_family = AF_INET6;
  _korClient_sockaddr_setany(&any.addr_storage);
  int lfd = _korClient_createSocket(_KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN, AF_INET6, &any, 1);
  ASSERT_GE(lfd, 0) << korClient_getLastErrorInfo()->errorStr;
  ASSERT_EQ(_korClient_listenSocket(lfd), KORCLIENT_OK);
  _korClient_sockAddr_storage_t local;
  socklen_t len = sizeof(local);
  ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&local, &len), 0);
  int port = ntohs(_korClient_sockaddr_port(&local));
  for (const char *host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    std::string entry = std::string(host) + ":" + std::to_string(port);
    _korClient_sockAddr_t target;
    ASSERT_EQ(_korClient_initInetSocketStruct(entry.c_str(), &target, 1), KORCLIENT_OK);
    int cfd = _korClient_createSocket(_KORCLIENT_TRANSPORT_PROTOCOL_TCP, target.addr_storage.ss_family, nullptr, 0);
    ASSERT_GE(cfd, 0);
    korClient_returnCode_t rc = _korClient_connectSocket(cfd, &target);
    ASSERT_TRUE(rc == KORCLIENT_OK || rc == KORCLIENT_IN_PROGRESS);
    ASSERT_TRUE(waitFor(lfd, POLLIN));
    int sfd = -1;
    _korClient_sockAddr_t peer;
    memset(&peer, 0, sizeof(peer));
    ASSERT_EQ(_korClient_acceptSocket(lfd, &sfd, &peer), KORCLIENT_OK);
    // Only a part of the text is looked for: it has a "client - " prefix, and an IPv4 peer reaches
    // an IPv6 socket as a mapped address, which may be written with more in front.
    EXPECT_NE(std::string(peer.host_p).find(host[0] == '[' ? "::1" : "127.0.0.1"), std::string::npos) << peer.host_p;
    // This peer is a local of the loop, so its host text is freed here in each round and not by a
    // fixture.
    free(peer.host_p);
    _korClient_closeSocket(&sfd);
    _korClient_closeSocket(&cfd);
  }
  _korClient_closeSocket(&lfd);
}

TEST_F(SocketHelpers, FailuresStoreTheirText)
{
  EXPECT_EQ(_korClient_createSocket((_korClient_transportProtocol_t)7, AF_INET, nullptr, 0), -1);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr, "Unknown protocol type 7");
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_INTERNAL_ERROR);

  EXPECT_EQ(_korClient_setNoSweep(0), KORCLIENT_FAIL);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr,
               "Setting TPF_NOSWEEP socket option is not supported on this platform.");

  int fd = -1;
  EXPECT_EQ(_korClient_closeSocket(&fd), KORCLIENT_OK);
  _korClient_sockAddr_t peer;
  // Starts at 0, itself a valid descriptor number, so that the check for -1 shows the failed
  // accept really set it.
  int newFd = 0;
  EXPECT_EQ(_korClient_acceptSocket(-1, &newFd, &peer), KORCLIENT_FAIL);
  EXPECT_EQ(newFd, -1);
  EXPECT_EQ(std::string(korClient_getLastErrorInfo()->errorStr),
            "Could not accept on socket, error = Bad file descriptor (9)");
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_OS_ERROR);

  EXPECT_EQ(_korClient_setNonBlocking(-1, 1), KORCLIENT_FAIL);
  EXPECT_EQ(std::string(korClient_getLastErrorInfo()->errorStr),
            "Could not get socket flags for fd -1, error = Bad file descriptor (9)");
}

TEST_F(SocketHelpers, EntriesWithoutAPortTakeTheGivenOne)
{
  _korClient_sockAddr_t entries[_KORCLIENT_MAX_HOSTS];
  // Zeroing leaves entry 2 without host text, and that ends the list for the update call. Entry 0
  // has no port and gets 55555, entry 1 keeps its 7, and entry 3 lies behind the gap and stays at
  // 0.
  memset(entries, 0, sizeof(entries));
  char a[] = "a", b[] = "b:7", c[] = "c";
  entries[0].host_p = a;
  entries[1].host_p = b;
  // The port is kept twice: in host order in this field and in network order inside the address,
  // so both are set.
  entries[1].port = 7;
  *_korClient_sockaddr_port_p(&entries[1].addr_storage) = htons(7);
  entries[3].host_p = c; // after the first entry without host text: untouched
  _korClient_updateSockAddr(entries, 55555);
  EXPECT_EQ(ntohs(_korClient_sockaddr_port(&entries[0].addr_storage)), 55555);
  EXPECT_EQ(ntohs(_korClient_sockaddr_port(&entries[1].addr_storage)), 7);
  EXPECT_EQ(ntohs(_korClient_sockaddr_port(&entries[3].addr_storage)), 0);

  // A descriptor whose error cannot be read.
  EXPECT_EQ(_korClient_getAndStoreSocketErrorInfo(-1), -1);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr, "TCP connection failure for fd -1");
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
}

TEST_F(SocketHelpers, NonBlockingSwitch)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(_korClient_setNonBlocking(fd, 1), KORCLIENT_OK);
  // Asks the system for the flag directly, so the switch is checked without relying on the
  // library.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(_korClient_setNonBlocking(fd, 0), KORCLIENT_OK);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(_korClient_setNoDelay(fd), KORCLIENT_OK);
  close(fd);
}

TEST(AddressHelpers, Pton)
{
  unsigned char dest[16];
  // The fill value makes bytes that were not written recognisable, and shows that the 1 below was
  // really stored.
  memset(dest, 0xAA, sizeof(dest));
  // The result is the number of address bytes written, 16 or 4, and 0 for failure, unlike the 1
  // that inet_pton returns.
  EXPECT_EQ(_korClient_pton(AF_INET6, "::1", dest, 16), 16);
  EXPECT_EQ(dest[15], 1);
  EXPECT_EQ(_korClient_pton(AF_INET, "10.1.2.3", dest, 4), 4);
  EXPECT_EQ(dest[0], 10);
  memset(dest, 0xAA, sizeof(dest));
  // Three bytes cannot hold an IPv4 address, so the call must refuse before it touches the buffer.
  EXPECT_EQ(_korClient_pton(AF_INET, "127.0.0.1", dest, 3), 0);
  EXPECT_EQ(dest[0], 0xAA); // nothing written
  EXPECT_EQ(_korClient_pton(AF_INET, "not-an-address", dest, 4), 0);
  EXPECT_EQ(_korClient_pton(AF_INET6, "1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17:18", dest, 16), 0); // over 45
  EXPECT_EQ(_korClient_pton(AF_UNIX, "::1", dest, 16), 0);
  EXPECT_EQ(_korClient_pton(AF_INET, nullptr, dest, 4), 0);
}

TEST(AddressHelpers, IsolateHostForLookup)
{
  // In "host/x:1" the slash already ends the host, so the later colon is not taken for a port. A
  // zone such as %eth0 stays part of the host, and only the bracketed entries set the flag.
  struct {
    const char *in;
    const char *host;
    bool numericV6;
  } cases[] = {
    {"[::1]:55555/path", "::1", true},
    {"[fe80::1%eth0]", "fe80::1%eth0", true},
    {"[::1]", "::1", true},
    {"host:80", "host", false},
    {"host/x:1", "host", false},
    {"host", "host", false},
    {"", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    // The helper takes a non-const pointer, so it gets a copy; a string literal must not be
    // written to.
    std::string copy = c.in;
    korClient_bool_t v6 = 0;
    EXPECT_STREQ(_korClient_isolateHostForLookup(copy.data(), &v6), c.host);
    EXPECT_EQ(!!v6, c.numericV6);
  }
}

TEST(AddressHelpers, DigitsAndWildcards)
{
  EXPECT_EQ(_korClient_digit_to_int('7'), 7);
  EXPECT_EQ(_korClient_digit_to_int('a'), -1);
  EXPECT_EQ(_korClient_hex_to_int('F'), 15);
  EXPECT_EQ(_korClient_hex_to_int('b'), 11);
  EXPECT_EQ(_korClient_hex_to_int('g'), -1);

  _korClient_sockAddr_storage_t s;
  // Filled with ones so that the zero address checked below must have been written by the call.
  memset(&s, 0xFF, sizeof(s));
  s.ss_family = AF_INET;
  _korClient_sockaddr_setany(&s);
  EXPECT_EQ(((struct sockaddr_in *)&s)->sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(_korClient_sockaddr_size(&s), 16u);
  // A family that is not set turns into IPv6, and the call stores that choice in the structure.
  // The sizes 16 and 28 are those of sockaddr_in and sockaddr_in6.
  s.ss_family = 0;
  _korClient_sockaddr_setany(&s);
  EXPECT_EQ(s.ss_family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&((struct sockaddr_in6 *)&s)->sin6_addr));
  EXPECT_EQ(_korClient_sockaddr_size(&s), 28u);
}

TEST_F(SocketHelpers, ResolverAnswers)
{
  // The same list goes through all the calls. Each one replaces its content, as the size of 1
  // after the second lookup shows, and does not append to it.
  _korClient_sockAddrStorage_list_t list = {nullptr, 0};
  ASSERT_EQ(_korClient_getAddrInfo("127.0.0.1:9/x", &list), KORCLIENT_OK);
  ASSERT_EQ(list.size, 1u);
  EXPECT_EQ(list.addr_storage_a[0].ss_family, AF_INET);
  ASSERT_EQ(_korClient_getAddrInfo("[::1]:9", &list), KORCLIENT_OK);
  ASSERT_EQ(list.size, 1u);
  EXPECT_EQ(list.addr_storage_a[0].ss_family, AF_INET6);
  // The lookup gives the address only: the 9 in the entry is not carried over.
  EXPECT_EQ(_korClient_sockaddr_port(&list.addr_storage_a[0]), 0);

  // No answers at all is an empty list, never an all-zero address to connect to.
  ASSERT_EQ(_korClient_sockAddrList_from_ai(&list, nullptr), KORCLIENT_OK);
  EXPECT_EQ(list.size, 0u);
  EXPECT_EQ(list.addr_storage_a, nullptr);

  // Answers of other families are skipped; none left is an empty list too.
  struct sockaddr_un_like {
    sa_family_t family;
    char path[20];
  } unixAddr = {AF_UNIX, "x"};
  struct addrinfo ai;
  // Zeroing also sets ai_next to null, which ends the chain after this one answer.
  memset(&ai, 0, sizeof(ai));
  ai.ai_family = AF_UNIX;
  ai.ai_addr = (struct sockaddr *)&unixAddr;
  ai.ai_addrlen = sizeof(unixAddr);
  ASSERT_EQ(_korClient_sockAddrList_from_ai(&list, &ai), KORCLIENT_OK);
  EXPECT_EQ(list.size, 0u);
  EXPECT_EQ(list.addr_storage_a, nullptr);
  free(list.addr_storage_a);
}

TEST_F(SocketHelpers, EntryTexts)
{
  struct {
    const char *entry;
    const char *text;
  } cases[] = {
    {"tcp://127.0.0.1:55555", "hostname '127.0.0.1' IP 127.0.0.1:55555"},
    {"wss://[::1]:443/path", "hostname '[::1]' IP [::1]:443"},
    {"listen://*:55555", "listen '*'  0.0.0.0:55555"},
    {"shm://x:1", "shared memory"},
    // only the host field is shown, never the port text, path or proxy part of the entry
    {"h:7%socks5://user:secret@p:1080", "hostname 'h' IP 0.0.0.0:7"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    _korClient_sockAddr_t a;
    memset(&a, 0, sizeof(a));
    bool validate = strchr(c.entry, '%') == nullptr && strncmp(c.entry, "shm", 3) != 0;
    ASSERT_EQ(_korClient_initInetSocketStruct(c.entry, &a, validate), KORCLIENT_OK);
    char buf[128];
    int added = -1;
    ASSERT_EQ(_korClient_getSockAddrAsString(&a, buf, sizeof(buf), &added), KORCLIENT_OK);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(added, (int)strlen(c.text));
  }
  // The count reported never runs past the buffer.
  _korClient_sockAddr_t a;
  ASSERT_EQ(_korClient_initInetSocketStruct("127.0.0.1:1", &a, 1), KORCLIENT_OK);
  // Ten bytes hold nine characters and the terminator, so the text is cut to "hostname " and the
  // count is 9, not the full length.
  char small[10];
  int added = -1;
  ASSERT_EQ(_korClient_getSockAddrAsString(&a, small, sizeof(small), &added), KORCLIENT_OK);
  EXPECT_EQ(added, 9);
  EXPECT_STREQ(small, "hostname ");

  a.transProto = (_korClient_transportProtocol_t)9;
  char buf[64];
  EXPECT_EQ(_korClient_getSockAddrAsString(&a, buf, sizeof(buf), &added), KORCLIENT_FAIL);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr, "Bad transport protocol of 9 in _korClient_getSockAddrAsString");
  // The protocol is judged before the descriptor: with protocol 9 the message is about the
  // protocol although -1 is bad as well.
  EXPECT_EQ(_korClient_getSockNameAsIpPortString(-1, &a, buf, sizeof(buf)), KORCLIENT_FAIL);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr,
               "Bad transport protocol of 9 in _korClient_getSockNameAsIpPortString");
  a.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_SHM;
  // Shared memory has no socket address to ask for, so the descriptor of -1 does not matter and
  // the text is fixed.
  EXPECT_EQ(_korClient_getSockNameAsIpPortString(-1, &a, buf, sizeof(buf)), KORCLIENT_OK);
  EXPECT_STREQ(buf, "shm:");
  a.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
  EXPECT_EQ(_korClient_getSockNameAsIpPortString(-1, &a, buf, sizeof(buf)), KORCLIENT_FAIL);
  // On failure the buffer is emptied, so the "shm:" of the call before does not remain.
  EXPECT_STREQ(buf, "");
}

} // namespace
