// The test helper's transport fronts: one call starts each listener (TLS with the test
// certificates, TLS-PSK, compression, the web front plain and over TLS), and a router run with a
// throw-away Kerberos realm's environment by /usr/bin/python3 accepts Kerberos logins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/simrouter.h"

namespace {

using kortest::json;
using kortest::SimRouter;

// Owns one fresh directory. In both tests it is declared before the router, so it is destroyed
// last and the files in it outlive the router that was given their paths. If mkdtemp fails, path
// stays empty and the destructor removes nothing.
struct TempDir {
  std::string path;
  TempDir()
  {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/simrouter-fronts-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir()
  {
    // The error_code overload reports a failed removal in ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// A peer that is missing fails the test when CI is set and skips it otherwise.
#define PEER_MISSING(what)                                                                                             \
  do {                                                                                                                 \
    if (getenv("CI")) FAIL() << (what) << " is missing (CI is set)";                                                   \
    GTEST_SKIP() << (what) << " is missing";                                                                           \
  } while (0)

// One raw HTTP exchange on a plain socket: the first line of the answer.
std::string firstLine(int port, const std::string &request)
{
  // Gives an empty string when the connect or the send fails, so the comparison in the caller
  // fails instead of this helper. The 10 second receive timeout keeps a silent server from hanging
  // the test.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // A send that takes only part of the request counts as a failure; nothing is sent again.
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[512];
    while (out.find("\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  // Without a line end, find gives npos and substr returns all that arrived before the close or
  // timeout.
  return out.substr(0, out.find("\r\n"));
}

int portOf(const json &listener)
{
  std::string a = listener.value("addr", "");
  return std::atoi(a.c_str() + a.rfind(':') + 1);
}

TEST(SimRouterFronts, EveryFrontStartsInOneCall)
{
  TempDir dir;
  std::string err;
  json certs = kortest::makeTestCertificates(dir.path, &err);
  // Only an error text that mentions openssl counts as a missing peer. Other failures go on to the
  // assertion below. The macro's FAIL and GTEST_SKIP both return from the test body.
  if (certs.is_null() && err.find("openssl") != std::string::npos) {
    PEER_MISSING("the openssl command");
  }
  ASSERT_TRUE(certs.is_object()) << err;
  SimRouter r;
  ASSERT_TRUE(r.started()) << r.startError();
  json tls = r.listenTls(certs["server_pem"], certs["server_key"],
                         {{"ca", certs["ca_pem"]}, {"verify_client", "optional"}, {"keylog", dir.path + "/keys"}});
  json psk = r.listenPsk({{"psk:alice?default", "AAECAwQFBgcICQoLDA0ODw=="}});
  json deflate = r.listenCompressed();
  json web = r.listenWeb({{"web", {{"path", "/kor"}}}});
  json webs = r.listenWebTls(certs["server_pem"], certs["server_key"]);
  for (const json *l : {&tls, &psk, &deflate, &web, &webs}) {
    ASSERT_TRUE(l->is_object()) << r.lastError().dump();
    EXPECT_GT(portOf(*l), 0);
  }
  json status = r.call("status");
  std::vector<std::string> kinds;
  for (const auto &l : status["routers"]["r1"]["listeners"]) kinds.push_back(l["kind"]);
  // Five listen calls give six entries: the leading tcp is there without a call in this test. The
  // PSK listener is reported as tls and the compressed one as tcp, so the kind alone does not tell
  // them from the ordinary ones.
  EXPECT_EQ(kinds, (std::vector<std::string>{"tcp", "tls", "tls", "tcp", "web", "webs"}));
  // The web front answers a create on its path, and knows no other path.
  std::string create("\x03\x94\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x16\x80\x0a\x00\x00\x00\x00\x00\x00\x00\x00", 22);
  // Content-Length must match the explicit length 22 given to create, which is needed because its
  // bytes include zeros that would end a C string early.
  std::string head = "Host: localhost\r\nCache-Control: no-cache\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Length: 22\r\n\r\n";
  EXPECT_EQ(firstLine(portOf(web), "POST /kor HTTP/1.1\r\n" + head + create), "HTTP/1.1 200 OK");
  EXPECT_EQ(firstLine(portOf(web), "POST /other HTTP/1.1\r\n" + head + create), "HTTP/1.1 404 Not Found");
  // A bad certificate path is refused with the reason.
  EXPECT_TRUE(r.listenTls(dir.path + "/none.pem", dir.path + "/none.key").is_null());
  EXPECT_EQ(r.lastError().value("code", ""), "bad_args");
  std::string detail;
  EXPECT_TRUE(r.noErrors(&detail)) << detail;
  EXPECT_EQ(r.stop(), 0);
}

TEST(SimRouterFronts, KerberosRealmForTheRouterAndTheLibrary)
{
  TempDir dir;
  kortest::KrbRealm realm(dir.path + "/realm");
  if (!realm.started()) {
    PEER_MISSING("a Kerberos realm (krb5-kdc, krb5-admin-server, krb5-user): " + realm.startError());
  }
  ASSERT_EQ(realm.info().value("user", ""), "alice@KORTEST.LOCAL");
  SimRouter::Options o;
  o.python = "/usr/bin/python3";
  // Hands the realm's variables to the router alone; this process gets them only with exportEnv
  // further down.
  o.env = realm.env();
  SimRouter r(o);
  ASSERT_TRUE(r.started()) << r.startError();
  json features = r.call("status")["features"];
  // A router that runs but reports no Kerberos support is treated as a missing peer, with the
  // router's own detail in the message.
  if (!features.value("kerberos", false)) {
    PEER_MISSING("python3-gssapi for /usr/bin/python3 (" + features.value("kerberos_detail", "") + ")");
  }
  // Port 0 lets the system pick a free port. The keytab is the one found in the realm's directory,
  // so the realm must have started before this call.
  json krb = r.listen(
    {{"kind", "tcp"}, {"addr", "127.0.0.1:0"}, {"opts", {{"krb5", {{"keytab", dir.path + "/realm/service.keytab"}}}}}});
  EXPECT_TRUE(krb.is_object()) << r.lastError().dump();
  realm.exportEnv();
  EXPECT_EQ(std::string(getenv("KRB5CCNAME")), "FILE:" + dir.path + "/realm/ccache");
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/realm/ccache"));
  // The router stops before the realm whose keytab and environment it was given.
  EXPECT_EQ(r.stop(), 0);
  realm.stop();
  EXPECT_FALSE(realm.started());
}

} // namespace
