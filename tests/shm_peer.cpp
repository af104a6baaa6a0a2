/*
 * shm_peer: the other process of the two-process shared-memory tests. It plays the connecting
 * side that creates the ring pair:
 *
 *   shm_peer <port> <ring bytes> <stream bytes> <spin>
 *
 * connects to 127.0.0.1:<port>, creates its context (CONTEXT_IPC_SHM_SPIN <spin>: -1 polls, else
 * semaphores) and a ring pair of <ring bytes> each way, sends "<base name> <session> <seq>" over
 * the socket as the login would, reads the peer's base name back, attaches to the peer's
 * semaphore, moves to the "SHM" chain and streams <stream bytes> each way. Then it prints
 *   "result <tx bytes> <rx bytes> <tx hash> <rx hash> <mismatches> <failure or ->"
 * on standard output, waits for a line on standard input, removes its channel and frees the pair.
 * Any step that fails prints "error <text>" and exits 1.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "_korClientContext.h"
#include "session_test_util.h"
#include "shm_test_util.h"

namespace {

int fail(const char *what)
{
  printf("error %s: %s\n", what, korClient_getLastErrorInfo()->errorStr);
  fflush(stdout);
  return 1;
}

/* One line from a socket, bounded in time. */
std::string readLine(int fd)
{
  std::string line;
  char c;
  while (line.size() < 256) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0 || read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 5) {
    fprintf(stderr, "usage: shm_peer <port> <ring bytes> <stream bytes> <spin>\n");
    return 2;
  }
  int port = atoi(argv[1]);
  uint32_t ring = (uint32_t)strtoul(argv[2], nullptr, 10);
  uint64_t bytes = strtoull(argv[3], nullptr, 10);
  const char *spin_p = argv[4];
  if (korClient_initialize(KORCLIENT_LOG_WARNING, nullptr) != KORCLIENT_OK) return fail("initialize");
  const char *props[] = {KORCLIENT_CONTEXT_PROP_IPC_SHM_SPIN, spin_p, nullptr};
  korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  korClient_opaqueContext_pt opaqueContext = nullptr;
  if (korClient_context_create((korClient_propertyArray_pt)props, &opaqueContext, &info, sizeof(info)) !=
      KORCLIENT_OK) {
    return fail("context");
  }
  _korClient_context_pt context_p = _korClient_context_fromHandle(opaqueContext);
  if (_korClient_contextAllocShmSemaphore(context_p) != KORCLIENT_OK) return fail("semaphore");

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) return fail("connect");

  int rc = 0;
  {
    kortest::BareSession session(context_p, 7, "(peer)");
    session.useSocket(fd);
    _korClient_fifo_biDir_t *pair_p = &session.s->pubData.transDataSHM;
    char base[_KORCLIENT_SHM_NAME_SIZE];
    _korClient_setTransportName(base, sizeof(base), context_p->contextNum, context_p->shmCollection.shmNameSeqNum, 0);
    uint32_t seq = _korClient_fifo_nextShmSeqNum();
    if (_korClient_fifo_allocSharedMemBiDirFifo(session.s, base, session.s->sessionNum, seq, true, pair_p, ring, ring,
                                                context_p->shmCollection.theSem_p,
                                                context_p->shmCollection.useSem) != KORCLIENT_OK) {
      return fail("allocate");
    }
    std::string hello =
      std::string(base) + " " + std::to_string(session.s->sessionNum) + " " + std::to_string(seq) + "\n";
    if (write(fd, hello.data(), hello.size()) != (ssize_t)hello.size()) return fail("send names");
    std::string peerBase = readLine(fd);
    snprintf(session.s->peerTransInfo.transBaseName, sizeof(session.s->peerTransInfo.transBaseName), "%s",
             peerBase.c_str());
    session.s->peerTransInfo.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_SHM;
    if (_korClient_fifo_attachToPeerSem(session.s, pair_p, peerBase.c_str()) != KORCLIENT_OK) {
      return fail("attach to the peer's semaphore");
    }
    /* The rings carry the connection from here; the socket stays open only as the peer check's
     * witness, outside the chain. */
    session.dropChain();
    kortest::StreamEndpoint endpoint(session.s, 2, 1, bytes, bytes);
    if (endpoint.attach() != KORCLIENT_OK) return fail("SHM chain");
    if (_korClient_contextSharedMemAddChan(context_p, pair_p) != KORCLIENT_OK) return fail("add channel");
    endpoint.waitDone(280000);
    kortest::StreamEndpoint::Result r = endpoint.result();
    printf("result %llu %llu %llx %llx %llu %s\n", (unsigned long long)r.txBytes, (unsigned long long)r.rxBytes,
           (unsigned long long)r.txHash, (unsigned long long)r.rxHash, (unsigned long long)r.mismatches,
           r.failure.empty() ? "-" : r.failure.c_str());
    fflush(stdout);
    char line[64];
    if (fgets(line, sizeof(line), stdin) == nullptr) rc = 1;
    _korClient_contextSharedMemDelChan(context_p, pair_p);
    endpoint.detach();
    _korClient_fifo_freeSharedMemBiDirFifo(session.s, base, session.s->sessionNum, seq, pair_p);
  }
  korClient_context_destroy(&opaqueContext);
  korClient_cleanup();
  return rc;
}
