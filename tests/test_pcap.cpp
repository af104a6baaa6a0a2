/*
 * Packet capture: the records it writes, read back by the library's own reader and by the
 * standard tools (tshark and capinfos); snap lengths down into the Ethernet header; a full
 * ring discarding or ending the capture; records crossing the ring's end; the capture file's
 * permissions and name; write errors; producers racing starts and stops.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "_korClientPcap.h"
#include "_korClientSession.h"
#include "context_test_util.h"
#include "transport_test_util.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using kortest::hexOf;

namespace {

struct Record {
  uint32_t inclLen, origLen;
  std::string bytes;
};
struct Capture {
  bool ok = false;
  uint32_t magic = 0, snapLen = 0, network = 0;
  uint16_t major = 0, minor = 0;
  std::vector<Record> records;
};

Capture readCapture(const std::string &path)
{
  Capture c;
  std::ifstream f(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (all.size() < 24) return c;
  auto u32 = [&](size_t off) {
    uint32_t v;
    memcpy(&v, all.data() + off, 4);
    return v;
  };
  c.magic = u32(0);
  memcpy(&c.major, all.data() + 4, 2);
  memcpy(&c.minor, all.data() + 6, 2);
  c.snapLen = u32(16);
  c.network = u32(20);
  size_t off = 24;
  while (off + 16 <= all.size()) {
    Record r{u32(off + 8), u32(off + 12), ""};
    if (off + 16 + r.inclLen > all.size()) return c;
    r.bytes = all.substr(off + 16, r.inclLen);
    c.records.push_back(r);
    off += 16 + r.inclLen;
  }
  c.ok = off == all.size();
  return c;
}

std::string run(const std::string &cmd)
{
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

/* A Debian tool a test needs: present, or the test fails under CI and is skipped elsewhere. */
#define REQUIRE_TOOL(path)                                                                                             \
  do {                                                                                                                 \
    if (access(path, X_OK) != 0) {                                                                                     \
      if (getenv("CI") != nullptr) FAIL() << path << " is missing (Debian package tshark / wireshark-common)";         \
      GTEST_SKIP() << path << " is missing: install tshark";                                                           \
    }                                                                                                                  \
  } while (0)

std::string pattern(size_t n, int seed)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 31 + seed);
  return s;
}

class Pcap : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    char tmpl[] = "/tmp/korpcapXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/capture.pcap";
    ctx_.contextNum = 0x0102;
    session_.context_p = &ctx_;
    session_.sessionNum = 0x0304;
    session_.curHost = 0;
    sockaddr_in *in = (sockaddr_in *)&session_.connectProps.connectAddr_a[0].addr_storage;
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0xC000020A); /* 192.0.2.10 */
  }
  void TearDown() override
  {
    korClient_stopPcap();
    run("rm -rf '" + dir_ + "'");
  }
  void received(const std::string &msg) { _korClient_packetCapture(&session_, msg.data(), (uint32_t)msg.size()); }
  void sent(std::vector<std::string> parts)
  {
    std::vector<_korClient_ioVector_t> v;
    uint32_t total = 0;
    for (std::string &p : parts) {
      v.push_back({(void *)p.data(), p.size()});
      total += (uint32_t)p.size();
    }
    _korClient_packetCaptureVector(&session_, total, v.data(), (uint32_t)v.size());
  }
  /* Waits until the writer has written everything recorded so far (or the capture ended). */
  bool drained()
  {
    _korClient_pcapInfo_t *p = &_korClient_globalInfo_g.pcapInfo;
    return waitUntil([p] { return p->rptr.load() == p->wptr.load() || !p->pcapRunning.load(); }, 10000);
  }

  CtxLibrary lib_;
  std::string dir_, path_;
  _korClient_context_t ctx_{};
  _korClient_session_t session_{};
};

const std::string kRxEth = std::string("\xba\x00\x02\x01\x04\x03\xba\x00\x0a\x02\x00\xc0\xba\xce", 14);
const std::string kTxEth = std::string("\xba\x01\x0a\x02\x00\xc0\xba\x01\x02\x01\x04\x03\xba\xce", 14);

TEST(PcapWithoutLibrary, StartNeedsTheLibrary)
{
  EXPECT_EQ(korClient_startPcap("/tmp/never.pcap", 1024, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_FAIL);
  EXPECT_NE(access("/tmp/never.pcap", F_OK), 0);
}

TEST_F(Pcap, StandardToolsReadWhatWasRecorded)
{
  REQUIRE_TOOL("/usr/bin/tshark");
  REQUIRE_TOOL("/usr/bin/capinfos");
  CtxLogCapture log;
  ASSERT_EQ(korClient_startPcap(path_.c_str(), 1 << 20, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
  EXPECT_TRUE(log.contains("records every message sent and received, logins and payloads included"));
  std::string a = pattern(5, 1), b1 = pattern(100, 2), b2 = pattern(200, 3), c = pattern(1000, 4);
  received(a);
  sent({b1, b2});
  received(c);
  korClient_stopPcap();

  Capture cap = readCapture(path_);
  ASSERT_TRUE(cap.ok);
  EXPECT_EQ(cap.magic, 0xA1B2C3D4u);
  EXPECT_EQ(cap.major, 2);
  EXPECT_EQ(cap.minor, 4);
  EXPECT_EQ(cap.network, 1u);
  EXPECT_EQ(cap.snapLen, 262144u);
  ASSERT_EQ(cap.records.size(), 3u);
  EXPECT_EQ(cap.records[1].bytes, kTxEth + b1 + b2);

  EXPECT_NE(run("capinfos -c -M '" + path_ + "'").find("Number of packets:   3"), std::string::npos);
  std::string fields = run("tshark -r '" + path_ +
                           "' -T fields -E separator=, -e frame.len -e frame.cap_len -e eth.dst -e eth.src -e eth.type "
                           "-e data.data 2>/dev/null");
  std::istringstream lines(fields);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{
                   "19,19,ba:00:02:01:04:03,ba:00:0a:02:00:c0,0xbace," + hexOf(a),
                   "314,314,ba:01:0a:02:00:c0,ba:01:02:01:04:03,0xbace," + hexOf(b1 + b2),
                   "1014,1014,ba:00:02:01:04:03,ba:00:0a:02:00:c0,0xbace," + hexOf(c),
                 }))
    << fields;
}

/* A capture outlives the cleanups that leave the library started and ends with the last one,
 * its file whole; the next start-up neither finds a capture nor loses a new one's file. */
TEST_F(Pcap, TheLastCleanupEndsARunningCaptureWithItsFileWhole)
{
  _korClient_pcapInfo_t *p = &_korClient_globalInfo_g.pcapInfo;
  ASSERT_EQ(korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr), KORCLIENT_OK); /* one more start-up */
  ASSERT_EQ(korClient_startPcap(path_.c_str(), 1 << 16, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
  std::string a = pattern(50, 1), b = pattern(70, 2);
  received(a);
  ASSERT_EQ(korClient_cleanup(), KORCLIENT_OK);
  EXPECT_TRUE(_korClient_pcapIsRunning());
  received(b);
  ASSERT_EQ(korClient_cleanup(), KORCLIENT_OK); /* the last */
  EXPECT_FALSE(_korClient_pcapIsRunning());
  EXPECT_FALSE(p->pcapActive);
  EXPECT_EQ(p->pcapFile, nullptr);
  Capture cap = readCapture(path_);
  ASSERT_TRUE(cap.ok);
  ASSERT_EQ(cap.records.size(), 2u);
  EXPECT_EQ(cap.records[1].bytes, kRxEth + b);

  ASSERT_EQ(korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr), KORCLIENT_OK); /* the fixture's cleanup ends it */
  const std::string again = dir_ + "/again.pcap";
  ASSERT_EQ(korClient_startPcap(again.c_str(), 1 << 16, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
  received(a);
  korClient_stopPcap();
  cap = readCapture(again);
  ASSERT_TRUE(cap.ok);
  EXPECT_EQ(cap.records.size(), 1u);
}

TEST_F(Pcap, SnapLengthsCutRecordsDownIntoTheEthernetHeader)
{
  REQUIRE_TOOL("/usr/bin/capinfos");
  std::string msg = pattern(1000, 5);
  for (uint32_t snap : {64u, 15u, 14u, 13u, 1u}) {
    SCOPED_TRACE(snap);
    ASSERT_EQ(korClient_startPcap(path_.c_str(), 1 << 16, KORCLIENT_PCAP_DISCARD, snap), KORCLIENT_OK);
    received(msg);
    korClient_stopPcap();
    Capture cap = readCapture(path_);
    ASSERT_TRUE(cap.ok);
    EXPECT_EQ(cap.snapLen, snap);
    ASSERT_EQ(cap.records.size(), 1u);
    EXPECT_EQ(cap.records[0].origLen, 1014u);
    EXPECT_EQ(cap.records[0].inclLen, snap);
    EXPECT_EQ(cap.records[0].bytes, (kRxEth + msg).substr(0, snap));
    std::string info = run("capinfos -c -M '" + path_ + "' 2>&1");
    EXPECT_NE(info.find("Number of packets:   1"), std::string::npos) << info;
  }
}

TEST_F(Pcap, AFullRingKeepsTheRecordHeaderOrEndsTheCapture)
{
  /* DISCARD: a record that cannot fit keeps its header, with length 0 */
  ASSERT_EQ(korClient_startPcap(path_.c_str(), 100, KORCLIENT_PCAP_DISCARD, 1000), KORCLIENT_OK);
  received(pattern(200, 6));
  ASSERT_TRUE(drained());
  received(pattern(10, 7));
  korClient_stopPcap();
  Capture cap = readCapture(path_);
  ASSERT_TRUE(cap.ok);
  ASSERT_EQ(cap.records.size(), 2u);
  EXPECT_EQ(cap.records[0].inclLen, 0u);
  EXPECT_EQ(cap.records[0].origLen, 214u);
  EXPECT_EQ(cap.records[1].bytes, kRxEth + pattern(10, 7));

  /* STOP: the capture ends itself; later messages are not recorded; a new start winds the old
   * capture up and begins a valid file */
  ASSERT_EQ(korClient_startPcap(path_.c_str(), 100, KORCLIENT_PCAP_STOP, 1000), KORCLIENT_OK);
  received(pattern(10, 8));
  ASSERT_TRUE(drained());
  received(pattern(200, 9));
  EXPECT_FALSE(_korClient_pcapIsRunning());
  received(pattern(10, 10));
  std::string second = dir_ + "/second.pcap";
  ASSERT_EQ(korClient_startPcap(second.c_str(), 1024, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
  cap = readCapture(path_);
  ASSERT_TRUE(cap.ok);
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(cap.records[0].bytes, kRxEth + pattern(10, 8));
  received(pattern(3, 11));
  korClient_stopPcap();
  cap = readCapture(second);
  ASSERT_TRUE(cap.ok);
  ASSERT_EQ(cap.records.size(), 1u);

  /* and a stop winds up a capture that ended itself */
  ASSERT_EQ(korClient_startPcap(path_.c_str(), 100, KORCLIENT_PCAP_STOP, 1000), KORCLIENT_OK);
  received(pattern(200, 12));
  korClient_stopPcap();
  EXPECT_FALSE(_korClient_globalInfo_g.pcapInfo.pcapActive);
  EXPECT_TRUE(readCapture(path_).ok);
}

TEST_F(Pcap, RecordsCrossingTheRingsEndComeOutWhole)
{
  ASSERT_EQ(korClient_startPcap(path_.c_str(), 97, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
  std::vector<std::string> msgs;
  for (int i = 0; i < 200; i++) {
    msgs.push_back(pattern(1 + (size_t)(i * 7) % 50, i));
    ASSERT_TRUE(drained()); /* each record finds the ring empty, at a new offset */
    if (i % 2) {
      received(msgs.back());
    } else {
      size_t cut = msgs.back().size() / 2;
      sent({msgs.back().substr(0, cut), msgs.back().substr(cut)});
    }
  }
  korClient_stopPcap();
  Capture cap = readCapture(path_);
  ASSERT_TRUE(cap.ok);
  ASSERT_EQ(cap.records.size(), msgs.size());
  for (size_t i = 0; i < msgs.size(); i++) {
    EXPECT_EQ(cap.records[i].bytes, (i % 2 ? kRxEth : kTxEth) + msgs[i]) << i;
  }
}

TEST_F(Pcap, TheFileIsTheOwnersAloneAndNeverReachedThroughALink)
{
  struct stat st;
  {
    std::ofstream pre(path_);
    pre << "old contents";
  }
  chmod(path_.c_str(), 0644);
  ASSERT_EQ(korClient_startPcap(path_.c_str(), 4096, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
  korClient_stopPcap();
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 24);

  std::string fresh = dir_ + "/fresh.pcap";
  mode_t old = umask(0);
  ASSERT_EQ(korClient_startPcap(fresh.c_str(), 4096, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
  umask(old);
  korClient_stopPcap();
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string target = dir_ + "/target", link = dir_ + "/link.pcap";
  {
    std::ofstream t(target);
    t << "keep me";
  }
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(korClient_startPcap(link.c_str(), 4096, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_OS_ERROR);
  EXPECT_NE(std::string(korClient_getLastErrorInfo()->errorStr).find("korClient_startPcap() unable to open pcap file"),
            std::string::npos);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);

  EXPECT_EQ(korClient_startPcap(dir_.c_str(), 4096, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_FAIL);
  EXPECT_FALSE(_korClient_pcapIsRunning());
}

TEST_F(Pcap, NamesAndSettingsAreCheckedAtStart)
{
  /* too long a name is refused, not cut to another file's name */
  std::string prefix = dir_ + "/";
  std::string exact = prefix + std::string(255 - prefix.size(), 'n');
  std::string tooLong = exact + "x";
  EXPECT_EQ(korClient_startPcap(tooLong.c_str(), 4096, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_NE(access(exact.c_str(), F_OK), 0);
  EXPECT_EQ(korClient_startPcap(exact.c_str(), 4096, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
  korClient_stopPcap();
  EXPECT_EQ(access(exact.c_str(), F_OK), 0);

  EXPECT_EQ(korClient_startPcap(path_.c_str(), 0, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_startPcap(path_.c_str(), 4096, (_korClient_pcap_fullaction_t)2, 0), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);

  /* twice: the second start conflicts; stopping twice does nothing the second time */
  ASSERT_EQ(korClient_startPcap(path_.c_str(), 4096, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
  EXPECT_EQ(korClient_startPcap(path_.c_str(), 4096, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_CONFLICT);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr, "DRAVIK Packet Capture already running");
  korClient_stopPcap();
  korClient_stopPcap();

  /* no name: "dravik.pcap" in the working directory */
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  korClient_returnCode_t rc = korClient_startPcap(nullptr, 4096, KORCLIENT_PCAP_DISCARD, 0);
  korClient_stopPcap();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(rc, KORCLIENT_OK);
  EXPECT_TRUE(readCapture(dir_ + "/dravik.pcap").ok);
}

TEST_F(Pcap, AWriteErrorStopsTheCaptureWithALogLine)
{
  CtxLogCapture log;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {4096, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ASSERT_EQ(korClient_startPcap(path_.c_str(), 1 << 20, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
  for (int i = 0; i < 10 && _korClient_pcapIsRunning(); i++) {
    received(pattern(1000, i));
    drained();
  }
  bool stopped = waitUntil([] { return !_korClient_pcapIsRunning(); }, 10000);
  korClient_stopPcap();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(log.contains("Packet capture write to '" + path_ + "' failed"));
}

TEST_F(Pcap, ProducersRacingStartsAndStopsNeverTouchAFreedRing)
{
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; t++) {
    producers.emplace_back([&, t] {
      std::string msg = pattern(64 + (size_t)t, t);
      while (!done.load()) {
        if (_korClient_pcapIsRunning()) received(msg);
      }
    });
  }
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(korClient_startPcap(path_.c_str(), 512 + (uint32_t)i, KORCLIENT_PCAP_DISCARD, 0), KORCLIENT_OK);
    std::this_thread::yield();
    korClient_stopPcap();
  }
  done.store(true);
  for (std::thread &p : producers) p.join();
  EXPECT_TRUE(readCapture(path_).ok);
}

} // namespace
