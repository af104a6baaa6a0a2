// Test fixture: a simulated router process on loopback, driven over its control socket.
//
// The router is started with --exit-on-stdin-eof, so a test process that dies takes
// its router with it. Every wait is bounded; stop() asks for a graceful shutdown and
// then kills the child by its own process id.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kortest {

using json = nlohmann::json;

class SimRouter {
public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  struct Options {
    std::vector<std::string> listen{"r1:tcp:127.0.0.1:0"}; // ROUTER:KIND:ADDR
    std::vector<std::string> extraArgs;                    // further command-line arguments
    int readyTimeoutMs = 10000;
    // The interpreter. A router that accepts Kerberos logins needs Debian's python3-gssapi,
    // which only /usr/bin/python3 sees; without it the router refuses them and says so in
    // status().features.
    std::string python = "python3";
    Env env; // further environment of the router (for example KrbRealm::env())
  };

  struct Reply {
    bool ok = false;
    json result; // when ok
    json error;  // {"code", "message", ...} otherwise (code "io" when the channel failed)
  };

  SimRouter();
  explicit SimRouter(const Options &opts);
  ~SimRouter();
  SimRouter(const SimRouter &) = delete;
  SimRouter &operator=(const SimRouter &) = delete;

  bool started() const { return pid_ > 0 && ctl_ >= 0; }
  const std::string &startError() const { return error_; }
  pid_t pid() const { return pid_; }
  const json &ready() const { return ready_; }

  // Port and address text ("127.0.0.1:40213") of a router instance's listener.
  int port(const std::string &router = "r1", size_t index = 0) const;
  std::string addr(const std::string &router = "r1", size_t index = 0) const;

  // One control command; the reply with the request's id.
  Reply request(const std::string &cmd, const json &args = json::object(), int timeoutMs = 10000);
  // The result of a command, or a null json (with the error kept in lastError()).
  json call(const std::string &cmd, const json &args = json::object(), int timeoutMs = 10000);
  const json &lastError() const { return lastError_; }

  // Frames of the record that match `where`, once `count` of them exist (empty on time-out).
  json wait(const json &where, int count = 1, int timeoutMs = 5000, long since = 0);
  // Decode errors, nonconformance notes and internal errors recorded so far.
  json errors();
  // The teardown check: true when nothing was recorded; otherwise `detail` gets the list.
  bool noErrors(std::string *detail = nullptr);

  // Thin wrappers of the commands tests use most.
  json frames(const json &where = json::object(), long since = 0);
  json listen(const json &args = json::object()); // {"listener", "addr"}

  // Listeners of the transport fronts, on 127.0.0.1. Each returns {"listener", "addr"} (null on
  // failure, with the reason in lastError()). `tls` adds TLS options (ca, verify_client, keylog,
  // min_version, max_version, ciphers, downgrade, downgrade_reply_delay_ms), `opts` listener options.
  json listenTls(const std::string &certFile, const std::string &keyFile, const json &tls = json::object(),
                 const json &opts = json::object());
  // TLS-PSK terminated by the router: `keys` maps identities ("psk:<user>?<VPN>") to base64 keys.
  json listenPsk(const json &keys, const json &tls = json::object());
  // Stream compression from the first byte (tcp), or the web front (HTTP and WebSocket), plain or TLS.
  json listenCompressed(const json &opts = json::object());
  json listenWeb(const json &opts = json::object());
  json listenWebTls(const std::string &certFile, const std::string &keyFile, const json &tls = json::object(),
                    const json &opts = json::object());
  json rule(const json &match, const json &actions, int times = 1); // {"rule"}
  json configSet(const json &settings);                             // {"changed"}

  // Endpoints and injected messages (a message description of the router's README).
  json endpointCreate(const std::string &kind, const std::string &name, const json &props = json::object());
  json endpointDelete(const std::string &kind, const std::string &name);
  json endpoints();                                      // the list of endpoints
  json publish(const json &msg);                         // {"delivered_to"}
  json send(const std::string &client, const json &msg); // {"hex"}

  // A file of the router's hand-worked vectors, e.g. vectorsPath("adctl.json").
  static std::string vectorsPath(const std::string &file);

  // Graceful shutdown, then a kill by pid after the wait. The exit status, or -1.
  int stop(int timeoutMs = 5000);

  // The tests directory (the router package and the helper scripts live there).
  static std::string testsDir();

private:
  json listenOn(const std::string &kind, const json &opts);
  bool start(const Options &opts);
  bool readLine(int fd, std::string &buf, std::string &line, int timeoutMs);
  void closeAll();

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int ctl_ = -1;
  long nextId_ = 0;
  std::string tmpDir_;
  std::string ctlBuf_;
  std::string outBuf_;
  std::map<long, json> pending_;
  json ready_;
  json lastError_;
  std::string error_;
  int exitStatus_ = -1;
};

// Runs a helper script of tests/support with `python` and returns the JSON object it prints
// (null on failure, with the reason in *error). The child is waited for within timeoutMs and
// killed by its pid after that.
json runSupportScript(const std::string &script, const std::vector<std::string> &args, std::string *error = nullptr,
                      int timeoutMs = 60000, const std::string &python = "python3");

// Throw-away certificates in `dir` (tests/support/testcerts.py): {"ca_pem", "server_pem",
// "server_key", "client_pem", "client_key", "expired_pem", "expired_key", "other_ca_pem",
// "castore", ...}; the server certificate is for localhost, 127.0.0.1 and ::1.
json makeTestCertificates(const std::string &dir, std::string *error = nullptr);

// A throw-away Kerberos realm with a KDC on loopback (tests/support/krb5realm.py), started in
// `dir` and stopped by the KDC's pid at destruction. env() is what both sides need (KRB5_CONFIG,
// KRB5_KDC_PROFILE, KRB5CCNAME, KRB5_KTNAME, KRB5RCACHEDIR): give it to the router with
// Options::env and to the library with exportEnv(). The service principals are
// "korvane/localhost" and "korvane/127.0.0.1"; the user "alice" holds a ticket in KRB5CCNAME.
class KrbRealm {
public:
  explicit KrbRealm(const std::string &dir);
  ~KrbRealm();
  KrbRealm(const KrbRealm &) = delete;
  KrbRealm &operator=(const KrbRealm &) = delete;

  bool started() const { return info_.is_object(); }
  const std::string &startError() const { return error_; }
  const json &info() const { return info_; } // realm, kdc, pid, user, password, services, env
  SimRouter::Env env() const;
  void exportEnv() const; // setenv() for this process
  void stop();

private:
  std::string dir_;
  json info_;
  std::string error_;
};

} // namespace kortest
