// Test fixture: a simulated router process on loopback, driven over its control socket.
//
// The router is started with --exit-on-stdin-eof, so a test process that dies takes
// its router with it. Every wait is bounded; stop() asks for a graceful shutdown and
// then kills the child by its own process id.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kortest {

using json = nlohmann::json;

class SimRouter {
public:
  struct Options {
    std::vector<std::string> listen{"r1:tcp:127.0.0.1:0"}; // ROUTER:KIND:ADDR
    std::vector<std::string> extraArgs;                    // further command-line arguments
    int readyTimeoutMs = 10000;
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
  json listen(const json &args = json::object());                   // {"listener", "addr"}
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

private:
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

} // namespace kortest
