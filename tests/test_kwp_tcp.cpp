/*
 * Messages over a real loopback TCP connection: one session sends through the TCP layer, the
 * other reads through its TCP layer into its stream parser, in whatever pieces the kernel hands
 * over; a peer that closes fails the read with the layer's reason.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "_korClientTransportTcp.h"
#include "kwp_test_util.h"
#include "kwp_vectors.h"

using namespace kwpv;

namespace {

// Joins two test sessions by a connected pair of loopback sockets: tx_ sends on fds_[0], rx_ reads
// and parses from fds_[1]. Both ends run on one thread, so what is sent has to fit the kernel's
// socket buffers until receive() drains it.
class KwpTcp : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(KORCLIENT_OK, lib_.rc());
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port is left 0, so the kernel picks a free one; getsockname reads it back for the
    // connect below.
    ASSERT_EQ(0, bind(lfd, (sockaddr *)&a, sizeof(a)));
    ASSERT_EQ(0, listen(lfd, 1));
    ASSERT_EQ(0, getsockname(lfd, (sockaddr *)&a, &len));
    fds_[0] = socket(AF_INET, SOCK_STREAM, 0);
    // This completes before accept is called because the listening socket's backlog takes the
    // connection.
    ASSERT_EQ(0, connect(fds_[0], (sockaddr *)&a, sizeof(a)));
    fds_[1] = accept(lfd, nullptr, nullptr);
    close(lfd);
    ASSERT_GE(fds_[1], 0);
    // Set after the blocking connect and accept, so that from here a read without data returns at
    // once instead of hanging the test.
    for (int fd : fds_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    attach(tx_, fds_[0]);
    attach(rx_, fds_[1]);
    rx_.startParser();
  }
  void TearDown() override
  {
    // The transport layers go before the descriptors they work on. Tests that close an end
    // themselves set its entry to -1, so it is not closed twice.
    for (_korClient_transport_pt t : tcp_) _korClient_channel_deleteTransport(t);
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  /* Puts a TCP layer over fd under the session's main connection. */
  void attach(TestSession &s, int fd)
  {
    _korClient_connectionData_pt c = s.conn();
    c->transDataSocket.fd = fd;
    c->transDataSocket.state = SOCKET_OPEN;
    c->transport_p = nullptr;
    ASSERT_EQ(KORCLIENT_OK, _korClient_channel_setTransport(&c->transport_p, &_korClient_socketServerFunctions, nullptr,
                                                            s.rec(), &c->transDataSocket, "TCP", KORCLIENT_LOG_NOTICE));
    // The comparison gives 0 for tx_ and 1 for rx_, the same order as fds_.
    tcp_[&s == &rx_] = c->transport_p;
  }
  /* Reads and parses until count messages arrived (bounded wait). */
  void receive(size_t count)
  {
    // Each pass counts as 10 ms even if poll returns early, so the loop ends after at most 500
    // passes. Callers check the number delivered, as running out of time is not reported here.
    for (int waited = 0; rx_.delivered().size() < count && waited < 5000; waited += 10) {
      pollfd p = {fds_[1], POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        ASSERT_EQ(KORCLIENT_OK, _korClient_readAndParse(rx_.conn()));
      }
    }
  }

  LibraryScope lib_;
  LogCapture log_;
  TestSession tx_, rx_;
  int fds_[2] = {-1, -1};
  _korClient_transport_pt tcp_[2] = {nullptr, nullptr};
};

TEST_F(KwpTcp, MessagesSentOnOneSessionArriveWholeOnTheOther)
{
  std::vector<OwnedMsg> msgs(40);
  for (size_t i = 0; i < msgs.size(); i++) {
    // Sizes run from 1 to 1456 bytes and drop back when the product passes 1500: message 15 has
    // 1456, message 16 has 53.
    const std::string payload(i * 97 % 1500 + 1, (char)('a' + i % 26));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(msgs[i].h(), "e2e/topic"));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(msgs[i].h(), payload.data(), (uint32_t)payload.size()));
    ASSERT_EQ(KORCLIENT_OK, korClient_session_sendMsg(tx_.h(), msgs[i].h()));
  }
  receive(msgs.size());
  ASSERT_EQ(msgs.size(), rx_.delivered().size());
  for (size_t i = 0; i < msgs.size(); i++) {
    const std::string payload(i * 97 % 1500 + 1, (char)('a' + i % 26));
    std::string hex;
    for (unsigned char c : payload) {
      char b[3];
      snprintf(b, sizeof(b), "%02x", c);
      hex += b;
    }
    // p1 is the topic "e2e/topic" in hex.
    EXPECT_NE(std::string::npos, rx_.delivered()[i].text.find("p0=" + hex + " p1=6532652f746f706963"));
  }
}

TEST_F(KwpTcp, APeerThatClosesFailsTheRead)
{
  ::send(fds_[0], kR9Publish.data(), kR9Publish.size(), 0);
  // The message has to be taken first, so that the next readable event is the close.
  receive(1);
  ASSERT_EQ(1u, rx_.delivered().size());
  close(fds_[0]);
  fds_[0] = -1;
  pollfd p = {fds_[1], POLLIN, 0};
  // A closed peer makes the socket readable, and the read that follows finds the end of the
  // stream.
  ASSERT_EQ(1, poll(&p, 1, 5000));
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_readAndParse(rx_.conn()));
  EXPECT_EQ(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, lastSubCode());
  EXPECT_TRUE(log_.contains("Read failed from transport 'TCP' of session '(c1,s1)' due to 'Peer closed socket"));
}

} /* namespace */
