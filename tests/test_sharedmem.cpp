/*
 * The shared-memory transport: ring arithmetic and the wake-up protocol over a real segment
 * (creator and attaching side in this process, each with its own context and semaphore), a
 * reader of the segment written from its layout alone (tests/support/shm_layout.py), segments
 * and indexes a broken or hostile peer leaves behind, the modes of the objects under /dev/shm,
 * the peer check, the context's shared-memory thread with its channels, and two real processes
 * streaming through rings of several sizes (tests/shm_peer.cpp).
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <thread>

#include "context_test_util.h"
#include "session_test_util.h"
#include "shm_test_util.h"
#include "support/child_process.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

namespace {

using kortest::BareSession;
using kortest::ChildProcess;

std::string lastError()
{
  return korClient_getLastErrorInfo()->errorStr;
}

int semValue(_korClient_semaphore_t *sem_p)
{
  int v = -1;
  sem_getvalue(sem_p, &v);
  return v;
}

/* Takes every wake-up a semaphore holds (no thread waits on these), so that the next step shows
 * whether it posts: a wake-up still pending is not posted again. */
void drain(_korClient_semaphore_t *sem_p)
{
  while (sem_trywait(sem_p) == 0) {
  }
}

/* The library and two contexts, "a" (the creator's) and "b" (the attaching side's), each with
 * its semaphore unless spin is -1. */
struct TwoContexts {
  CtxLibrary lib;
  korClient_opaqueContext_pt ha = nullptr, hb = nullptr;
  _korClient_context_pt a = nullptr, b = nullptr;
  explicit TwoContexts(const char *spin = "0", bool ownThreads = false,
                       korClient_log_level_t level = KORCLIENT_LOG_NOTICE)
      : lib(level)
  {
    std::vector<const char *> props = {KORCLIENT_CONTEXT_PROP_IPC_SHM_SPIN, spin};
    if (ownThreads) {
      props.push_back(KORCLIENT_CONTEXT_PROP_CREATE_THREAD);
      props.push_back("1");
    }
    ha = makeContext(props);
    hb = makeContext(props);
    a = _korClient_context_fromHandle(ha);
    b = _korClient_context_fromHandle(hb);
    if (a != nullptr && b != nullptr) {
      _korClient_contextAllocShmSemaphore(a);
      _korClient_contextAllocShmSemaphore(b);
    }
  }
  ~TwoContexts()
  {
    if (ha != nullptr) korClient_context_destroy(&ha);
    if (hb != nullptr) korClient_context_destroy(&hb);
  }
};

std::string baseName(_korClient_context_pt c_p)
{
  char base[_KORCLIENT_SHM_NAME_SIZE];
  return _korClient_setTransportName(base, sizeof(base), c_p->contextNum, c_p->shmCollection.shmNameSeqNum, 0);
}

/* A ring pair as the login would set it up: the creator's session on context a, the attaching
 * side's on context b, their main connections two ends of a loopback TCP connection. */
struct Pairing {
  _korClient_context_pt ca, cb;
  kortest::LoopbackPair sockets;
  BareSession creator, attacher;
  std::string baseA, baseB;
  uint32_t seq;
  korClient_returnCode_t rc = KORCLIENT_FAIL;

  Pairing(TwoContexts &c, uint32_t txSize, uint32_t rxSize)
      : ca(c.a), cb(c.b), creator(c.a, 1, "(a)"), attacher(c.b, 2, "(b)"), baseA(baseName(c.a)), baseB(baseName(c.b)),
        seq(_korClient_fifo_nextShmSeqNum())
  {
    creator.useSocket(sockets.takeA());
    attacher.useSocket(sockets.takeB());
    rc = _korClient_fifo_allocSharedMemBiDirFifo(creator.s, baseA.c_str(), 1, seq, true, &a(), txSize, rxSize,
                                                 ca->shmCollection.theSem_p, ca->shmCollection.useSem);
    if (rc != KORCLIENT_OK) return;
    _korClient_peerTransInfo_t &pb = attacher.s->peerTransInfo;
    pb.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_SHM;
    pb.sessionNum = 1;
    pb.seqNum = seq;
    snprintf(pb.transBaseName, sizeof(pb.transBaseName), "%s", baseA.c_str());
    rc = _korClient_fifo_allocSharedMemBiDirFifo(attacher.s, baseA.c_str(), 1, seq, false, &b(), 0, 0,
                                                 cb->shmCollection.theSem_p, cb->shmCollection.useSem);
    if (rc != KORCLIENT_OK) return;
    snprintf(creator.s->peerTransInfo.transBaseName, sizeof(creator.s->peerTransInfo.transBaseName), "%s",
             baseB.c_str());
    rc = _korClient_fifo_attachToPeerSem(creator.s, &a(), baseB.c_str());
  }
  ~Pairing()
  {
    freeA();
    freeB();
  }
  _korClient_fifo_biDir_t &a() { return creator.s->pubData.transDataSHM; }
  _korClient_fifo_biDir_t &b() { return attacher.s->pubData.transDataSHM; }
  std::string name()
  {
    char n[_KORCLIENT_SHM_NAME_SIZE];
    return _korClient_createShmFifoName(n, sizeof(n), baseA.c_str(), 1, seq);
  }
  void freeA() { _korClient_fifo_freeSharedMemBiDirFifo(creator.s, baseA.c_str(), 1, seq, &a()); }
  void freeB() { _korClient_fifo_freeSharedMemBiDirFifo(attacher.s, baseA.c_str(), 1, seq, &b()); }
};

/* The "SHM" layer over a pair, without a connection callback. */
struct Layer {
  _korClient_fifo_biDir_t &pair;
  _korClient_transport_t *t = nullptr;
  explicit Layer(_korClient_fifo_biDir_t &p) : pair(p)
  {
    _korClient_channel_setTransport(&t, &_korClient_fifoFunctions, nullptr, nullptr, &pair, "SHM",
                                    KORCLIENT_LOG_NOTICE);
    t->methods.openFunction_p(nullptr, t, nullptr);
  }
  ~Layer()
  {
    if (pair.transport_p == t) pair.transport_p = nullptr;
    _korClient_channel_deleteTransport(t);
  }
  korClient_returnCode_t write(const std::string &data, uint32_t *left_p)
  {
    _korClient_ioVector_t v = {(void *)data.data(), data.size()};
    *left_p = (uint32_t)data.size();
    return t->methods.writeFunction_p(t, &v, 1, left_p);
  }
  korClient_returnCode_t read(std::string *out_p, uint32_t room = 4096)
  {
    std::vector<korClient_uint8_t> buf(room + 1, 0xA5);
    uint32_t n = room;
    korClient_returnCode_t rc = t->methods.readFunction_p(t, buf.data(), &n);
    out_p->assign((const char *)buf.data(), n);
    if (buf[room] != 0xA5) ADD_FAILURE() << "read past the room it was given";
    return rc;
  }
};

/*
 * The ring arithmetic, in both directions. Each row sets the indexes of the writer's ring, writes,
 * and then the reader takes everything: room is (read - write - 1) mod size, a ring of n bytes
 * holds n - 1, the copy wraps at the end, a writer left with bytes sets writeFull and posts the
 * reader, and the reader's read then tells the writer that room is free.
 */
TEST(ShmRings, ArithmeticTable)
{
  TwoContexts c;
  ASSERT_NE(c.a, nullptr);
  struct Row {
    uint32_t size, read, write;
    size_t writeLen;
    uint32_t taken;
    bool writeFullBefore;
    bool writeFullAfter;
    bool readerPosted;
  } rows[] = {
    {10, 0, 0, 12, 9, false, true, true}, /* at most size - 1 bytes */
    {10, 8, 2, 12, 5, false, true, true}, /* 5 bytes of room, 4 held already */
    {10, 5, 7, 7, 7, false, false, true}, /* exactly the room, wrapping at the end */
    {10, 3, 2, 4, 0, false, true, true},  /* full: flags the reader once */
    {10, 3, 2, 4, 0, true, true, false},  /* full and flagged already: no second post */
    {1000, 999, 0, 998, 998, false, false, true},
    {1000, 500, 999, 1, 1, false, false, true}, /* write index wraps to 0 */
  };
  for (bool creatorWrites : {true, false}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(testing::Message() << (creatorWrites ? "ring A" : "ring B") << " size " << row.size << " read "
                                      << row.read << " write " << row.write << " len " << row.writeLen);
      Pairing p(c, row.size, row.size);
      ASSERT_EQ(p.rc, KORCLIENT_OK) << lastError();
      _korClient_fifo_biDir_t &w = creatorWrites ? p.a() : p.b();
      _korClient_fifo_biDir_t &r = creatorWrites ? p.b() : p.a();
      _korClient_fifo_t *ring_p = w.txFifo.fifo_p;
      /* one ring, at the same place of both mappings */
      ASSERT_EQ((char *)ring_p - (char *)w.shmBase_p, (char *)r.rxFifo.fifo_p - (char *)r.shmBase_p);
      memset(ring_p->queue, '.', row.size);
      ring_p->readIndex = row.read;
      ring_p->writeIndex = row.write;
      ring_p->writeFull = row.writeFullBefore;
      ring_p->writeableSent = 0;
      std::string held;
      for (uint32_t i = row.read; i != row.write; i = (i + 1) % row.size) held += '.';
      std::string data;
      for (size_t i = 0; i < row.writeLen; i++) data += (char)('a' + i % 26);

      _korClient_semaphore_t *readerSem_p = w.txFifo.readSem_p; /* the reader's context semaphore */
      _korClient_semaphore_t *writerSem_p = r.rxFifo.writeWakeUpSem_p;
      ASSERT_NE(readerSem_p, nullptr);
      ASSERT_NE(writerSem_p, nullptr);
      drain(readerSem_p);
      Layer wl(w), rl(r);
      uint32_t left = 0;
      ASSERT_EQ(wl.write(data, &left), KORCLIENT_OK);
      EXPECT_EQ(row.writeLen - left, row.taken);
      EXPECT_EQ(ring_p->writeFull != 0, row.writeFullAfter);
      EXPECT_EQ(ring_p->writeIndex, (row.write + row.taken) % row.size);
      EXPECT_EQ(semValue(readerSem_p), row.readerPosted ? 1 : 0);

      drain(writerSem_p);
      std::string got;
      ASSERT_EQ(rl.read(&got), KORCLIENT_OK);
      EXPECT_EQ(got, held + data.substr(0, row.taken));
      EXPECT_EQ(ring_p->readIndex, ring_p->writeIndex);
      /* a blocked writer hears of the room once */
      EXPECT_EQ(ring_p->writeableSent != 0, row.writeFullAfter);
      EXPECT_EQ(semValue(writerSem_p), row.writeFullAfter ? 1 : 0);
      EXPECT_EQ(korClient_fifo_writeNoLongerBlocked(&w), row.writeFullAfter);
      EXPECT_FALSE(korClient_fifo_writeNoLongerBlocked(&w));
      ASSERT_EQ(rl.read(&got), KORCLIENT_OK);
      EXPECT_EQ(got, "");
    }
  }
}

/* A writer that frees its pair: the reader gets the bytes still in the ring first, then its read
 * fails like a closed socket. Either side can be the one that leaves. */
TEST(ShmRings, PeerThatFreesItsPairIsSeenAfterItsBytes)
{
  TwoContexts c;
  for (bool creatorLeaves : {true, false}) {
    SCOPED_TRACE(creatorLeaves ? "creator leaves" : "attaching side leaves");
    Pairing p(c, 1000, 1000);
    ASSERT_EQ(p.rc, KORCLIENT_OK) << lastError();
    _korClient_fifo_biDir_t &stays = creatorLeaves ? p.b() : p.a();
    uint32_t left = 0;
    {
      Layer leaving(creatorLeaves ? p.a() : p.b());
      ASSERT_EQ(leaving.write("last words", &left), KORCLIENT_OK);
    }
    _korClient_semaphore_t *sem_p = stays.rxFifo.readSem_p;
    int posts = semValue(sem_p);
    if (creatorLeaves) {
      p.freeA();
      /* the name is gone at once; the mapping of the other side stays valid */
      struct stat st;
      EXPECT_NE(stat(("/dev/shm" + p.name()).c_str(), &st), 0);
    } else {
      p.freeB();
    }
    EXPECT_EQ(semValue(sem_p) - posts, 1);
    Layer l(stays);
    std::string got;
    ASSERT_EQ(l.read(&got), KORCLIENT_OK);
    EXPECT_EQ(got, "last words");
    korClient_resetLastErrorInfo();
    EXPECT_EQ(l.read(&got), KORCLIENT_FAIL);
    EXPECT_EQ(got, "");
    EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
    EXPECT_EQ(lastError(), "Peer closed shared memory");
  }
}

/* The operations of the "SHM" layer besides read and write. */
TEST(ShmRings, LayerOperations)
{
  TwoContexts c;
  Pairing p(c, 100, 100);
  ASSERT_EQ(p.rc, KORCLIENT_OK) << lastError();
  Layer l(p.a());
  EXPECT_EQ(p.a().transport_p, l.t);
  EXPECT_STREQ(_korClient_fifo_getTransportName(), "SHM");
  EXPECT_EQ(l.t->methods.unregisterFunction_p(nullptr, l.t, KORCLIENT_FD_EVENT_READ), KORCLIENT_FAIL);
  EXPECT_EQ(l.t->methods.unregisterFunction_p(nullptr, l.t, KORCLIENT_FD_EVENT_ALL), KORCLIENT_FAIL);
  EXPECT_EQ(l.t->methods.unregisterFunction_p(nullptr, l.t, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  EXPECT_EQ(l.t->methods.flushFunction_p(l.t), KORCLIENT_OK);

  /* asking for WRITE flags the reader, which answers as for a blocked writer */
  _korClient_fifo_t *tx_p = p.a().txFifo.fifo_p;
  tx_p->writeableSent = 0;
  drain(p.a().txFifo.readSem_p);
  EXPECT_EQ(l.t->methods.registerFunction_p(nullptr, l.t, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  EXPECT_EQ(tx_p->writeFull, 1);
  EXPECT_EQ(semValue(p.a().txFifo.readSem_p), 1);
  drain(p.a().txFifo.readSem_p);
  EXPECT_EQ(l.t->methods.registerFunction_p(nullptr, l.t, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  EXPECT_EQ(semValue(p.a().txFifo.readSem_p), 0); /* under way already */
  Layer r(p.b());
  std::string got;
  EXPECT_EQ(r.read(&got), KORCLIENT_OK);
  EXPECT_TRUE(korClient_fifo_writeNoLongerBlocked(&p.a()));

  /* a write event of our own */
  drain(c.a->shmCollection.theSem_p);
  EXPECT_EQ(_korClient_fifo_generateWriteEvent(&p.a()), KORCLIENT_OK);
  EXPECT_EQ(semValue(c.a->shmCollection.theSem_p), 1);
  EXPECT_EQ(_korClient_fifo_generateWriteEvent(&p.a()), KORCLIENT_OK);
  EXPECT_EQ(semValue(c.a->shmCollection.theSem_p), 1); /* one wake-up pending is enough */
  EXPECT_TRUE(korClient_fifo_writeNoLongerBlocked(&p.a()));

  int fd = 7;
  EXPECT_EQ(l.t->methods.tCntlFunction_p(l.t, _KORCLIENT_SOCKET_CMD_GET_FD, &fd), KORCLIENT_FAIL);
  EXPECT_EQ(fd, -1);
  _korClient_transportCmd_getAddrStringInfo_t addr;
  EXPECT_EQ(l.t->methods.tCntlFunction_p(l.t, _KORCLIENT_SOCKET_CMD_GET_ADDR_STRING, &addr), KORCLIENT_FAIL);
  EXPECT_EQ(l.t->methods.tCntlFunction_p(l.t, _KORCLIENT_SSL_CMD_DOWNGRADE, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(tx_p->writerDisconnected, 0);
  EXPECT_EQ(l.t->methods.tCntlFunction_p(l.t, _KORCLIENT_SOCKET_CMD_FORCE_FAILURE, nullptr), KORCLIENT_OK);
  EXPECT_EQ(tx_p->writerDisconnected, 1);
  EXPECT_EQ(r.read(&got), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Peer closed shared memory");

  _korClient_fifo_biDir_t empty{};
  Layer none(empty);
  EXPECT_EQ(none.t->methods.tCntlFunction_p(none.t, _KORCLIENT_SOCKET_CMD_FORCE_FAILURE, nullptr), KORCLIENT_NOT_READY);
  EXPECT_EQ(_korClient_fifo_generateWriteEvent(&empty), KORCLIENT_FAIL);
  EXPECT_EQ(_korClient_fifo_registerForWriteEvents(&empty), KORCLIENT_FAIL);
  EXPECT_FALSE(korClient_fifo_writeNoLongerBlocked(&empty));
  EXPECT_EQ(none.t->methods.registerFunction_p(nullptr, none.t, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  uint32_t left = 0;
  EXPECT_EQ(none.write("x", &left), KORCLIENT_FAIL);
  EXPECT_EQ(none.read(&got), KORCLIENT_FAIL);
}

/* Ring B begins at (ring A's size + 28) & ~7, and the segment is both sizes + 48 bytes: checked by
 * a reader that knows only the layout, which also reads what the library wrote into ring A and
 * writes into ring B what the library then reads. */
TEST(ShmRings, IndependentReaderOfTheLayout)
{
  TwoContexts c("-1");
  struct Row {
    uint32_t tx, rx, offsetB;
  } rows[] = {{90000, 150000, 90024}, {10, 1000, 32}, {13, 100, 40}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.tx);
    kortest::LoopbackPair sockets;
    BareSession creator(c.a, 4, "(a)");
    creator.useSocket(sockets.takeA());
    std::string base = baseName(c.a);
    uint32_t seq = _korClient_fifo_nextShmSeqNum();
    _korClient_fifo_biDir_t &pair = creator.s->pubData.transDataSHM;
    ASSERT_EQ(_korClient_fifo_allocSharedMemBiDirFifo(creator.s, base.c_str(), 4, seq, true, &pair, row.tx, row.rx,
                                                      nullptr, false),
              KORCLIENT_OK);
    char name[_KORCLIENT_SHM_NAME_SIZE];
    _korClient_createShmFifoName(name, sizeof(name), base.c_str(), 4, seq);
    {
      Layer l(pair);
      uint32_t left = 0;
      ASSERT_EQ(l.write("layout", &left), KORCLIENT_OK);
      ChildProcess reader({"/usr/bin/python3", std::string(KOR_SOURCE_DIR) + "/tests/support/shm_layout.py", name,
                           "from the other side"});
      ASSERT_TRUE(reader.started());
      std::map<std::string, std::string> f;
      std::istringstream in(reader.readLine());
      for (std::string kv; in >> kv;) f[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
      EXPECT_EQ(f["segment"], std::to_string(row.tx + row.rx + 48));
      EXPECT_EQ(f["mode"], "600");
      EXPECT_EQ(f["uid"], std::to_string(geteuid()));
      EXPECT_EQ(f["offsetB"], std::to_string(row.offsetB));
      EXPECT_EQ(f["fits"], "1");
      EXPECT_EQ(f["a.size"], std::to_string(row.tx));
      EXPECT_EQ(f["b.size"], std::to_string(row.rx));
      EXPECT_EQ(f["a.read"], "0");
      EXPECT_EQ(f["a.write"], "6");
      EXPECT_EQ(f["a.writeableSent"], "1"); /* the creator's first pass raises WRITE */
      EXPECT_EQ(f["a.writeFull"], "0");
      EXPECT_EQ(f["a.writerDisconnected"], "0");
      EXPECT_EQ(f["b.useReadSem"], "0"); /* no semaphores on this context */
      EXPECT_EQ(f["a.wakeUpBlockedWriter"], "0");
      EXPECT_EQ(f["a.held"], "6c61796f7574"); /* "layout" */
      reader.stop();
      std::string got, all;
      while (l.read(&got) == KORCLIENT_OK && !got.empty()) all += got;
      EXPECT_EQ(all, "from the other side");
    }
    _korClient_fifo_freeSharedMemBiDirFifo(creator.s, base.c_str(), 4, seq, &pair);
  }
}

/* What the creator makes under /dev/shm is owner-only, and a name that exists already (another
 * user's, for instance) is never taken over: the creator fails and leaves the object as it was. */
TEST(ShmSegments, OwnerOnlyAndExclusive)
{
  TwoContexts c;
  Pairing p(c, 100, 100);
  ASSERT_EQ(p.rc, KORCLIENT_OK) << lastError();
  char semName[_KORCLIENT_SHM_NAME_SIZE];
  _korClient_createSemName(semName, sizeof(semName), p.baseA.c_str());
  for (const std::string &n : {p.name(), std::string(semName)}) {
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm" + n).c_str(), &st), 0) << n;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    EXPECT_EQ(st.st_uid, geteuid()) << n;
  }
  /* the names: base "/tmp_Korvane_pid<pid>_c<context>_<seq>", segment "<base>_s<session>_<seq>_f" */
  std::string prefix = "/tmp_Korvane_pid" + std::to_string(getpid()) + "_c" + std::to_string(c.a->contextNum) + "_";
  EXPECT_EQ(p.baseA.rfind(prefix, 0), 0u) << p.baseA;
  EXPECT_EQ(p.name(), p.baseA + "_s1_" + std::to_string(p.seq) + "_f");
  EXPECT_EQ(std::string(semName), p.baseA + "_s");

  uint32_t seq = _korClient_fifo_nextShmSeqNum();
  char name[_KORCLIENT_SHM_NAME_SIZE];
  _korClient_createShmFifoName(name, sizeof(name), p.baseA.c_str(), 9, seq);
  int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0666);
  ASSERT_EQ(ftruncate(fd, 77), 0);
  BareSession other(c.a, 9, "(o)");
  _korClient_fifo_biDir_t &pair = other.s->pubData.transDataSHM;
  EXPECT_EQ(
    _korClient_fifo_allocSharedMemBiDirFifo(other.s, p.baseA.c_str(), 9, seq, true, &pair, 100, 100, nullptr, false),
    KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_OS_ERROR);
  EXPECT_EQ(lastError(), std::string("Could not create shared memory '") + name + "', error = File exists (17)");
  EXPECT_EQ(pair.shmBase_p, nullptr);
  EXPECT_EQ(pair.shmRef, -1);
  EXPECT_TRUE(pair.isInitialized);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 77);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  close(fd);
  shm_unlink(name);
  /* rings too small to hold a byte are refused as well */
  EXPECT_EQ(
    _korClient_fifo_allocSharedMemBiDirFifo(other.s, p.baseA.c_str(), 9, seq, true, &pair, 1, 100, nullptr, false),
    KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
}

/* Segments the attaching side must refuse: sizes that do not fill the segment or lie outside
 * what a ring may have, an object others may use or that another user owns, one too small for any
 * ring. Nothing is mapped afterwards. */
TEST(ShmSegments, AttachRefusesWhatDoesNotFit)
{
  TwoContexts c;
  enum Kind { LAYOUT, ACCESS, SIZE };
  struct Row {
    const char *what;
    off_t size;
    uint32_t sizeA, sizeB;
    mode_t mode;
    uid_t owner; /* 0: ours */
    Kind kind;
  } rows[] = {
    {"ring A of size 0", 1048, 0, 1000, 0600, 0, LAYOUT},
    {"ring A of size 1", 1048, 1, 999, 0600, 0, LAYOUT},
    {"ring A larger than the segment", 1048, 5000, 1000, 0600, 0, LAYOUT},
    {"ring A of 4 GB less one", 1048, 0xffffffffu, 1000, 0600, 0, LAYOUT},
    {"rings that leave bytes over", 1048, 500, 400, 0600, 0, LAYOUT},
    {"ring B larger than its place", 1048, 500, 600, 0600, 0, LAYOUT},
    {"readable by others", 1048, 500, 500, 0644, 0, ACCESS},
    {"writable by the group", 1048, 500, 500, 0620, 0, ACCESS},
    {"another user's", 1048, 500, 500, 0600, 65534, ACCESS},
    {"too small for two rings", 20, 0, 0, 0600, 0, SIZE},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (row.owner != 0 && geteuid() != 0) {
      printf("(skipping '%s': only root can give an object away)\n", row.what);
      continue;
    }
    kortest::LoopbackPair sockets;
    BareSession creatorSide(c.a, 1, "(a)"), attacher(c.b, 2, "(b)");
    attacher.useSocket(sockets.takeB());
    creatorSide.useSocket(sockets.takeA());
    std::string base = baseName(c.a);
    uint32_t seq = _korClient_fifo_nextShmSeqNum();
    char name[_KORCLIENT_SHM_NAME_SIZE];
    _korClient_createShmFifoName(name, sizeof(name), base.c_str(), 1, seq);
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, row.size), 0);
    fchmod(fd, row.mode);
    if (row.owner != 0) {
      ASSERT_EQ(fchown(fd, row.owner, row.owner), 0);
    }
    void *m_p = mmap(nullptr, (size_t)row.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m_p, MAP_FAILED);
    if (row.size >= 18) {
      ((_korClient_fifo_t *)m_p)->queueSize = row.sizeA;
      uint64_t offsetB = ((uint64_t)row.sizeA + 28) & ~7ull;
      if (offsetB + 18 <= (uint64_t)row.size) ((_korClient_fifo_t *)((char *)m_p + offsetB))->queueSize = row.sizeB;
    }
    _korClient_fifo_biDir_t &pair = attacher.s->pubData.transDataSHM;
    EXPECT_EQ(_korClient_fifo_allocSharedMemBiDirFifo(attacher.s, base.c_str(), 1, seq, false, &pair, 0, 0,
                                                      c.b->shmCollection.theSem_p, true),
              KORCLIENT_FAIL);
    std::string n(name);
    switch (row.kind) {
      case LAYOUT:
        EXPECT_EQ(lastError(), "Error initializing FIFO for bi-direction shared FIFO '" + n + "'");
        EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_INTERNAL_ERROR);
        break;
      case ACCESS:
        EXPECT_EQ(lastError(), "Could not attach to shared memory '" + n + "', error = Operation not permitted (1)");
        break;
      case SIZE:
        EXPECT_EQ(lastError().rfind("Shared memory '" + n + "' has size 20, outside ", 0), 0u) << lastError();
        break;
    }
    EXPECT_EQ(pair.shmBase_p, nullptr);
    EXPECT_EQ(pair.rxFifo.fifo_p, nullptr);
    EXPECT_EQ(pair.txFifo.fifo_p, nullptr);
    EXPECT_EQ(pair.shmRef, -1);
    EXPECT_TRUE(pair.isInitialized);
    /* the attaching side never removes the peer's object */
    struct stat st;
    EXPECT_EQ(stat(("/dev/shm" + n).c_str(), &st), 0);
    munmap(m_p, (size_t)row.size);
    close(fd);
    shm_unlink(name);
  }
}

/* Indexes the other process writes are checked on every access: one outside the ring fails the
 * connection before anything is copied, on either side and for either index; a ring size written
 * later is not used at all. */
TEST(ShmSegments, HostileIndexesFailTheConnection)
{
  TwoContexts c;
  struct Row {
    const char *what;
    uint32_t read, write;
  } rows[] = {
    {"write index at the size", 0, 10},
    {"write index far out", 0, 0xfffffff0u},
    {"read index at the size", 10, 3},
    {"read index far out", 0x80000000u, 0},
  };
  for (bool creatorReads : {true, false}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(testing::Message() << row.what << (creatorReads ? ", creator reads" : ", attaching side reads"));
      Pairing p(c, 10, 10);
      ASSERT_EQ(p.rc, KORCLIENT_OK) << lastError();
      _korClient_fifo_biDir_t &reader = creatorReads ? p.a() : p.b();
      _korClient_fifo_biDir_t &writer = creatorReads ? p.b() : p.a();
      _korClient_fifo_t *ring_p = reader.rxFifo.fifo_p;
      ring_p->readIndex = row.read;
      ring_p->writeIndex = row.write;
      Layer rl(reader), wl(writer);
      std::string got;
      EXPECT_EQ(rl.read(&got), KORCLIENT_FAIL);
      EXPECT_EQ(got, "");
      EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PROTOCOL_ERROR);
      std::string want = std::string("Shared memory FIFO of session '") + (creatorReads ? "(a)" : "(b)") +
                         "' holds read index " + std::to_string(row.read) + " and write index " +
                         std::to_string(row.write) + ", outside its size of 10 bytes";
      EXPECT_EQ(lastError(), want);
      uint32_t left = 0;
      EXPECT_EQ(wl.write("abc", &left), KORCLIENT_FAIL);
      EXPECT_EQ(ring_p->readIndex, row.read); /* nothing moved */
      EXPECT_EQ(ring_p->writeIndex, row.write);
    }
  }
  Pairing p(c, 10, 10);
  ASSERT_EQ(p.rc, KORCLIENT_OK);
  p.a().txFifo.fifo_p->queueSize = 0xffffffffu;
  p.b().txFifo.fifo_p->queueSize = 0;
  Layer a(p.a()), b(p.b());
  uint32_t left = 0;
  ASSERT_EQ(a.write("0123456789abc", &left), KORCLIENT_OK);
  EXPECT_EQ(left, 4u);
  std::string got;
  ASSERT_EQ(b.read(&got), KORCLIENT_OK);
  EXPECT_EQ(got, "012345678");
  ASSERT_EQ(b.write("xy", &left), KORCLIENT_OK);
  ASSERT_EQ(a.read(&got), KORCLIENT_OK);
  EXPECT_EQ(got, "xy");
}

/* Shared memory only with a process of this user on this host: the main connection must have a
 * loopback peer (IPv4 or IPv6) whose socket belongs to this user; without a socket to check, or
 * with another user's peer, the attaching side and the semaphore attach both refuse. */
TEST(ShmPeers, OnlyALoopbackPeerOfThisUser)
{
  TwoContexts c;
  for (bool v6 : {false, true}) {
    kortest::LoopbackPair s(v6);
    ASSERT_GE(s.a, 0);
    BareSession session(c.b, 2, "(b)");
    session.useSocket(s.takeA());
    EXPECT_EQ(_korClient_fifo_checkLocalPeer(session.s), KORCLIENT_OK) << (v6 ? "::1 " : "127.0.0.1 ") << lastError();
  }
  BareSession noSocket(c.b, 2, "(b)");
  EXPECT_EQ(_korClient_fifo_checkLocalPeer(noSocket.s), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED);
  EXPECT_EQ(lastError(), "Session '(b)' refuses shared memory: its connection has no peer to check");
  _korClient_fifo_biDir_t &pair = noSocket.s->pubData.transDataSHM;
  std::string base = baseName(c.a);
  EXPECT_EQ(_korClient_fifo_allocSharedMemBiDirFifo(noSocket.s, base.c_str(), 1, 1, false, &pair, 0, 0, nullptr, false),
            KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED);
  EXPECT_EQ(pair.shmBase_p, nullptr);

  if (geteuid() != 0) {
    printf("(not root: the peer of another user is not tried)\n");
    return;
  }
  /* a peer process of another user on this host */
  kortest::LoopbackListener listener;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port);
    if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) _exit(3);
    char byte = 0;
    (void)read(ready[0], &byte, 1); /* until the test is done */
    _exit(0);
  }
  close(ready[0]);
  int fd = listener.acceptOne();
  ASSERT_GE(fd, 0);
  BareSession session(c.b, 2, "(b)");
  session.useSocket(fd);
  EXPECT_EQ(_korClient_fifo_checkLocalPeer(session.s), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Session '(b)' refuses shared memory: peer '127.0.0.1' belongs to user 65534, not to user 0");
  Pairing p(c, 100, 100);
  ASSERT_EQ(p.rc, KORCLIENT_OK);
  EXPECT_EQ(_korClient_fifo_attachToPeerSem(session.s, &p.a(), p.baseB.c_str()), KORCLIENT_FAIL);
  close(ready[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

/* A connection callback that records its events and can be held inside a WRITE. */
struct Channel {
  _korClient_transport_t *t = nullptr;
  std::mutex m;
  std::condition_variable cv;
  int reads = 0, writes = 0;
  bool holdWrite = false, inWrite = false, leftWrite = false;
  explicit Channel(_korClient_fifo_biDir_t &pair)
  {
    _korClient_channel_setTransport(&t, &_korClient_fifoFunctions, &Channel::callback, this, &pair, "SHM",
                                    KORCLIENT_LOG_NOTICE);
    t->methods.openFunction_p(nullptr, t, nullptr);
  }
  ~Channel() { _korClient_channel_deleteTransport(t); }
  static void callback(korClient_opaqueContext_pt, int, korClient_fdEvent_t events, void *user_p)
  {
    Channel *c_p = (Channel *)user_p;
    std::unique_lock<std::mutex> g(c_p->m);
    if (events & KORCLIENT_FD_EVENT_READ) {
      c_p->reads++;
      korClient_uint8_t buf[64];
      korClient_uint32_t n = sizeof(buf);
      c_p->t->methods.readFunction_p(c_p->t, buf, &n);
    }
    if (events & KORCLIENT_FD_EVENT_WRITE) {
      c_p->writes++;
      c_p->inWrite = true;
      c_p->cv.notify_all();
      c_p->cv.wait(g, [c_p] { return !c_p->holdWrite; });
      c_p->inWrite = false;
      c_p->leftWrite = true;
    }
    c_p->cv.notify_all();
  }
  bool waitFor(const std::function<bool()> &pred)
  {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), pred);
  }
};

/* The context's shared-memory thread: its first pass raises WRITE on a new channel; removing one
 * of several channels returns only once the thread has left that channel's callback and seen the
 * new set; removing the last stops the thread, and only after the thread is done with the pair. */
TEST(ShmThread, RemovalWaitsForTheThread)
{
  for (const char *spin : {"0", "-1"}) {
    SCOPED_TRACE(testing::Message() << "spin " << spin);
    TwoContexts c(spin, true);
    Pairing p1(c, 100, 100), p2(c, 100, 100);
    ASSERT_EQ(p1.rc, KORCLIENT_OK);
    ASSERT_EQ(p2.rc, KORCLIENT_OK);
    Channel ch1(p1.a()), ch2(p2.a());
    ch1.holdWrite = true;
    ASSERT_EQ(_korClient_contextSharedMemAddChan(c.a, &p1.a()), KORCLIENT_OK);
    ASSERT_EQ(_korClient_contextSharedMemAddChan(c.a, &p2.a()), KORCLIENT_OK);
    EXPECT_TRUE(c.a->shmThread.threadRunning.load());
    EXPECT_EQ(c.a->shmCollection.chanCount.load(), 2u);
    ASSERT_TRUE(ch1.waitFor([&] { return ch1.inWrite; }));

    std::atomic<bool> removed{false};
    bool callbackDoneAtReturn = false;
    std::thread remover([&] {
      _korClient_contextSharedMemDelChan(c.a, &p1.a());
      std::lock_guard<std::mutex> g(ch1.m);
      callbackDoneAtReturn = ch1.leftWrite;
      removed = true;
    });
    /* the remover waits while the thread is inside ch1's callback */
    EXPECT_TRUE(waitUntil([&] { return c.a->shmCollection.newSeqNum.load() != c.a->shmCollection.seqNum.load(); }));
    EXPECT_FALSE(removed.load());
    {
      std::lock_guard<std::mutex> g(ch1.m);
      ch1.holdWrite = false;
      ch1.cv.notify_all();
    }
    remover.join();
    EXPECT_TRUE(callbackDoneAtReturn);
    EXPECT_EQ(c.a->shmCollection.chanCount.load(), 1u);
    EXPECT_TRUE(ch2.waitFor([&] { return ch2.writes >= 1; }));

    /* bytes from the peer reach the remaining channel as READ */
    {
      Layer peer(p2.b());
      uint32_t left = 0;
      ASSERT_EQ(peer.write("ping", &left), KORCLIENT_OK);
    }
    EXPECT_TRUE(ch2.waitFor([&] { return ch2.reads >= 1; }));

    {
      std::lock_guard<std::mutex> g(ch2.m);
      ch2.holdWrite = true;
    }
    ASSERT_EQ(_korClient_fifo_generateWriteEvent(&p2.a()), KORCLIENT_OK);
    ASSERT_TRUE(ch2.waitFor([&] { return ch2.inWrite; }));
    bool ch2DoneAtReturn = false;
    std::thread last([&] {
      _korClient_contextSharedMemDelChan(c.a, &p2.a());
      std::lock_guard<std::mutex> g(ch2.m);
      ch2DoneAtReturn = ch2.leftWrite;
    });
    EXPECT_TRUE(waitUntil([&] { return c.a->shmCollection.newSeqNum.load() != c.a->shmCollection.seqNum.load(); }));
    {
      std::lock_guard<std::mutex> g(ch2.m);
      ch2.holdWrite = false;
      ch2.cv.notify_all();
    }
    last.join();
    EXPECT_TRUE(ch2DoneAtReturn);
    EXPECT_FALSE(c.a->shmThread.threadRunning.load());
    EXPECT_EQ(c.a->shmThread.threadId.load(), (pthread_t)0);
    /* a new channel starts a new thread */
    ASSERT_EQ(_korClient_contextSharedMemAddChan(c.a, &p1.a()), KORCLIENT_OK);
    EXPECT_TRUE(c.a->shmThread.threadRunning.load());
    ASSERT_EQ(_korClient_contextSharedMemDelChan(c.a, &p1.a()), KORCLIENT_OK);
    EXPECT_FALSE(c.a->shmThread.threadRunning.load());
    EXPECT_EQ(_korClient_contextSharedMemDelChan(c.a, &p1.a()), KORCLIENT_OK); /* not there: nothing */
  }
}

/* At most 100 channels per context; the context's destruction stops the thread whatever channels
 * are left, and every thread the library started has called the attach and detach hooks. */
TEST(ShmThread, ChannelLimitAndContextDestruction)
{
  CtxLogCapture log;
  {
    /* the pairs outlive the contexts, as a session's do */
    std::vector<_korClient_fifo_biDir_t> pairs(101);
    BareSession named(nullptr, 5, "(c1,s5)");
    TwoContexts c("0", true, KORCLIENT_LOG_INFO);
    for (auto &pr : pairs) pr.session_p = named.s;
    for (size_t i = 0; i < 100; i++) ASSERT_EQ(_korClient_contextSharedMemAddChan(c.a, &pairs[i]), KORCLIENT_OK) << i;
    EXPECT_EQ(_korClient_contextSharedMemAddChan(c.a, &pairs[100]), KORCLIENT_FAIL);
    EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_OUT_OF_RESOURCES);
    EXPECT_EQ(lastError(), "Session '(c1,s5)' cannot open shared memory channel due to context " +
                             std::to_string(c.a->contextNum) + " limit of 100 being reached");
    EXPECT_EQ(c.a->shmCollection.chanCount.load(), 100u);
    ASSERT_EQ(_korClient_contextSharedMemDelChan(c.a, &pairs[0]), KORCLIENT_OK);
    EXPECT_EQ(c.a->shmCollection.chan_a[0].load(), &pairs[99]); /* the last entry took the slot */
    EXPECT_EQ(_korClient_contextSharedMemAddChan(c.a, &pairs[100]), KORCLIENT_OK);
    EXPECT_TRUE(c.a->shmThread.threadRunning.load());
  } /* both contexts destroyed with channels left */
  EXPECT_TRUE(log.contains("Exiting internal session shared memory thread"));
  EXPECT_EQ(HookCounts::attach.load(), HookCounts::detach.load());
}

/* A session's teardown (its shared-memory step) takes its shared-memory connection out of the
 * context's channels and frees the pair under the names of the side that created it; the
 * creator's segment name is gone. */
TEST(ShmThread, SessionTeardownFreesTheConnection)
{
  TwoContexts c("0", true);
  Pairing p(c, 100, 100);
  ASSERT_EQ(p.rc, KORCLIENT_OK);
  Channel ca(p.a()), cb(p.b());
  ASSERT_EQ(_korClient_contextSharedMemAddChan(c.a, &p.a()), KORCLIENT_OK);
  ASSERT_EQ(_korClient_contextSharedMemAddChan(c.b, &p.b()), KORCLIENT_OK);
  std::string name = "/dev/shm" + p.name();
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  for (BareSession *s : {&p.attacher, &p.creator}) {
    _korClient_freeShmResources(s->s);
    EXPECT_EQ(s->s->context_p->shmCollection.chanCount.load(), 0u);
    EXPECT_FALSE(s->s->context_p->shmThread.threadRunning.load());
    EXPECT_EQ(s->s->pubData.transDataSHM.shmBase_p, nullptr);
    EXPECT_TRUE(s->s->pubData.transDataSHM.isInitialized);
  }
  EXPECT_NE(stat(name.c_str(), &st), 0);
}

/*
 * Two real processes stream 10 MB each way through rings of 10, 1000 and 90000 bytes, so that
 * both indexes wrap many times, with semaphores and with polling. The other process (shm_peer)
 * creates the rings as the connecting side does and tells its names over a loopback connection;
 * each side checks every byte it receives against the stream the other sends, and the checksums
 * of what each side sent and received are compared.
 */
struct StreamCase {
  uint32_t ring;
  const char *spin;
};

void PrintTo(const StreamCase &sc, std::ostream *os)
{
  *os << "ring " << sc.ring << ", spin " << sc.spin;
}

class ShmTwoProcesses : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ShmTwoProcesses, StreamTenMegabytesEachWay)
{
  const StreamCase &sc = GetParam();
  const uint64_t kBytes = 10u * 1000 * 1000;
  CtxLibrary lib(KORCLIENT_LOG_WARNING);
  korClient_opaqueContext_pt h = makeContext({KORCLIENT_CONTEXT_PROP_IPC_SHM_SPIN, sc.spin});
  ASSERT_NE(h, nullptr);
  _korClient_context_pt ctx = _korClient_context_fromHandle(h);
  ASSERT_EQ(_korClient_contextAllocShmSemaphore(ctx), KORCLIENT_OK);
  kortest::LoopbackListener listener;
  ChildProcess peer(
    {KOR_SHM_PEER, std::to_string(listener.port), std::to_string(sc.ring), std::to_string(kBytes), sc.spin});
  ASSERT_TRUE(peer.started());
  int fd = listener.acceptOne();
  ASSERT_GE(fd, 0) << peer.readLine(100);
  {
    BareSession session(ctx, 3, "(listener child)");
    session.useSocket(fd);
    std::string hello;
    for (char ch; hello.size() < 200;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0 || ::read(fd, &ch, 1) != 1 || ch == '\n') break;
      hello += ch;
    }
    std::istringstream in(hello);
    std::string peerBase;
    uint32_t peerSession = 0, seq = 0;
    in >> peerBase >> peerSession >> seq;
    ASSERT_FALSE(peerBase.empty()) << hello << peer.readLine(100);
    _korClient_peerTransInfo_t &pti = session.s->peerTransInfo;
    pti.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_SHM;
    pti.sessionNum = peerSession;
    pti.seqNum = seq;
    snprintf(pti.transBaseName, sizeof(pti.transBaseName), "%s", peerBase.c_str());
    _korClient_fifo_biDir_t *pair_p = &session.s->pubData.transDataSHM;
    ASSERT_EQ(_korClient_fifo_allocSharedMemBiDirFifo(session.s, peerBase.c_str(), peerSession, seq, false, pair_p, 0,
                                                      0, ctx->shmCollection.theSem_p, ctx->shmCollection.useSem),
              KORCLIENT_OK)
      << lastError();
    EXPECT_EQ(pair_p->rxFifo.queueSize, sc.ring);
    EXPECT_EQ(pair_p->txFifo.queueSize, sc.ring);
    std::string ours = baseName(ctx) + "\n";
    ASSERT_EQ(::write(fd, ours.data(), ours.size()), (ssize_t)ours.size());
    session.dropChain();
    kortest::StreamEndpoint endpoint(session.s, 1, 2, kBytes, kBytes);
    ASSERT_EQ(endpoint.attach(), KORCLIENT_OK);
    ASSERT_EQ(_korClient_contextSharedMemAddChan(ctx, pair_p), KORCLIENT_OK);
    EXPECT_TRUE(endpoint.waitDone(280000));
    kortest::StreamEndpoint::Result r = endpoint.result();
    std::istringstream theirs(peer.readLine(60000));
    std::string word, failure;
    unsigned long long ptx = 0, prx = 0, mism = ~0ull;
    std::string ptxHash, prxHash;
    theirs >> word >> ptx >> prx >> ptxHash >> prxHash >> mism >> failure;
    EXPECT_EQ(word, "result");
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(failure, "-");
    EXPECT_EQ(r.txBytes, kBytes);
    EXPECT_EQ(r.rxBytes, kBytes);
    EXPECT_EQ(ptx, kBytes);
    EXPECT_EQ(prx, kBytes);
    EXPECT_EQ(r.mismatches, 0u) << "first at byte " << r.firstMismatch;
    EXPECT_EQ(mism, 0u);
    char hx[32];
    snprintf(hx, sizeof(hx), "%llx", (unsigned long long)r.txHash);
    EXPECT_EQ(prxHash, hx); /* what we sent is what the peer received */
    snprintf(hx, sizeof(hx), "%llx", (unsigned long long)r.rxHash);
    EXPECT_EQ(ptxHash, hx); /* and the other way round */
    /* small rings block the writer again and again: each block is answered with a WRITE */
    if (sc.ring == 10) {
      EXPECT_GT(r.writeEvents, kBytes / 1000);
    }
    peer.send("bye");
    _korClient_contextSharedMemDelChan(ctx, pair_p);
    endpoint.detach();
    _korClient_fifo_freeSharedMemBiDirFifo(session.s, peerBase.c_str(), peerSession, seq, pair_p);
  }
  peer.stop();
  korClient_context_destroy(&h);
}

INSTANTIATE_TEST_SUITE_P(Rings, ShmTwoProcesses,
                         ::testing::Values(StreamCase{10, "-1"}, StreamCase{10, "0"}, StreamCase{1000, "-1"},
                                           StreamCase{1000, "0"}, StreamCase{90000, "-1"}, StreamCase{90000, "0"}),
                         [](const ::testing::TestParamInfo<StreamCase> &i) {
                           return "ring" + std::to_string(i.param.ring) +
                                  (std::string(i.param.spin) == "-1" ? "_polling" : "_semaphores");
                         });

} // namespace
