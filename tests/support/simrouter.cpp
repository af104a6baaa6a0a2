/*
 * Starts a Python router as a child process and talks to it over a Unix socket, one JSON object a
 * line each way. start() spawns the child, waits for its ready line on stdout and then connects; a
 * failure leaves its reason in error_ and the constructor calls stop(). The command wrappers go
 * through call() to request(), which writes a numbered request and reads until the matching reply
 * or the deadline. stop() reaps the child before closeAll() gives up the descriptors and the
 * directory. runSupportScript() runs one-shot helper scripts, which make the certificates and
 * start and stop KrbRealm's realm.
 */
#include "support/simrouter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char **environ;

namespace kortest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative time-out as a wait without limit. Fractions are
// cut, so 0.9 ms left counts as 0.
int msLeft(Clock::time_point end)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool writeAll(int fd, const std::string &s)
{
  size_t off = 0;
  while (off < s.size()) {
    // Without MSG_NOSIGNAL a write to a router that has gone would raise SIGPIPE and end the test
    // process; with it, send() returns -1 and the caller gets false.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The environment of a child: this process's, with `extra` set over it.
std::vector<std::string> childEnv(const SimRouter::Env &extra)
{
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto &kv : extra) {
      std::string prefix = kv.first + "=";
      if (strncmp(*e, prefix.c_str(), prefix.size()) == 0) replaced = true;
    }
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto &kv : extra) env.push_back(kv.first + "=" + kv.second);
  return env;
}

} // namespace

std::string SimRouter::testsDir()
{
#ifdef KOR_SOURCE_DIR
  return std::string(KOR_SOURCE_DIR) + "/tests";
#else
  return "tests";
#endif
}

SimRouter::SimRouter() : SimRouter(Options{})
{
}

SimRouter::SimRouter(const Options &opts)
{
  // After a failed start the object stays valid with started() false; stop() releases what start()
  // had got so far and leaves error_ alone. With no control connection there is no shutdown
  // request, so a child that does not exit by itself is killed after the 1000 ms.
  if (!start(opts)) stop(1000);
}

SimRouter::~SimRouter()
{
  stop();
}

bool SimRouter::start(const Options &opts)
{
  char tmpl[] = "/tmp/simrouter-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  tmpDir_ = tmpl;
  std::string ctlPath = tmpDir_ + "/ctl.sock";

  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child. With its own copy of in[1] the child
  // would hold its stdin open and not see the end of file that --exit-on-stdin-eof waits for.
  if (pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    close(in[0]);
    close(in[1]);
    return false;
  }

  std::vector<std::string> args{opts.python,           "-m",          "simrouter", "--control", "unix:" + ctlPath,
                                "--exit-on-stdin-eof", "--log-level", "warning"};
  for (const auto &l : opts.listen) {
    args.push_back("--listen");
    args.push_back(l);
  }
  for (const auto &a : opts.extraArgs) args.push_back(a);
  std::vector<char *> argv;
  // The pointers lead into `args`, so it must not grow or change from here until the spawn has
  // returned.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The router package lives in the tests directory.
  std::vector<std::string> env;
  std::string pyPath = "PYTHONPATH=" + testsDir();
  // A PYTHONPATH already set is kept behind the tests directory: "PYTHONPATH=/opt/x" becomes
  // "PYTHONPATH=TESTS:/opt/x", with TESTS for that directory. 11 is the length of "PYTHONPATH=".
  for (auto &e : childEnv(opts.env)) {
    if (e.compare(0, 11, "PYTHONPATH=") == 0) {
      pyPath += ":";
      pyPath += e.substr(11);
    } else {
      env.push_back(std::move(e));
    }
  }
  env.push_back(pyPath);
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, testsDir().c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, opts.python.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held out[1], a router that died early would
  // not show up as end of file, and readLine() would sit out its full time-out.
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  // posix_spawnp() returns the error number, so strerror() gets rc and not errno. pid_ is still -1
  // here, which tells stop() that there is no child.
  if (rc != 0) {
    error_ = "posix_spawnp " + opts.python + ": " + strerror(rc);
    return false;
  }
  pid_ = pid;

  std::string line;
  if (!readLine(stdoutFd_, outBuf_, line, opts.readyTimeoutMs)) {
    error_ = "the router did not write its ready line in time";
    return false;
  }
  ready_ = json::parse(line, nullptr, false);
  if (ready_.is_discarded() || ready_.value("event", "") != "ready") {
    error_ = "bad ready line: " + line;
    return false;
  }

  ctl_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (ctlPath.size() >= sizeof(sa.sun_path)) {
    error_ = "control socket path too long";
    return false;
  }
  memcpy(sa.sun_path, ctlPath.c_str(), ctlPath.size() + 1);
  if (ctl_ < 0 || connect(ctl_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    error_ = std::string("connect to the control socket: ") + strerror(errno);
    if (ctl_ >= 0) close(ctl_);
    ctl_ = -1;
    return false;
  }
  return true;
}

// Bytes behind the newline stay in `buf` for the next call: "a\nb" gives the line "a" and leaves
// "b". An unfinished line also stays there on time-out or end of file, so a buffer must belong to
// one descriptor.
bool SimRouter::readLine(int fd, std::string &buf, std::string &line, int timeoutMs)
{
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched before the clock is read, so a line already received is returned even
    // with a time-out of 0.
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    int left = msLeft(end);
    if (left == 0) return false;
    int n = poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[65536];
    ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
  }
}

int SimRouter::port(const std::string &router, size_t index) const
{
  std::string a = addr(router, index);
  // Searched from the end, so the colons of an IPv6 address do no harm: "[::1]:5000" gives 5000.
  // An empty address gives -1.
  auto colon = a.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(a.c_str() + colon + 1);
}

std::string SimRouter::addr(const std::string &router, size_t index) const
{
  // operator[] on a const json must not be given a missing key, so both levels are tested first.
  // Listeners added later with listen() do not appear in the ready line.
  if (!ready_.is_object() || !ready_.contains("routers") || !ready_["routers"].contains(router)) return "";
  const auto &l = ready_["routers"][router]["listeners"];
  if (!l.is_array() || index >= l.size()) return "";
  return l[index].value("addr", "");
}

SimRouter::Reply SimRouter::request(const std::string &cmd, const json &args, int timeoutMs)
{
  Reply r;
  if (ctl_ < 0) {
    r.error = {{"code", "io"}, {"message", "no control connection"}};
    return r;
  }
  // A fresh number lets the loop below tell this reply from a late one to an earlier request that
  // timed out.
  long id = ++nextId_;
  json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
  if (!writeAll(ctl_, req.dump() + "\n")) {
    r.error = {{"code", "io"}, {"message", "control write failed"}};
    return r;
  }
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  json rep;
  auto it = pending_.find(id);
  if (it != pending_.end()) {
    rep = it->second;
    pending_.erase(it);
  }
  while (rep.is_null()) {
    std::string line;
    if (!readLine(ctl_, ctlBuf_, line, msLeft(end))) {
      r.error = {{"code", "io"}, {"message", "no control reply in time"}};
      return r;
    }
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.value("id", -1L) == id) {
      rep = j;
    } else if (j.contains("id") && j["id"].is_number()) {
      pending_[j["id"].get<long>()] = j;
    }
  }
  r.ok = rep.value("ok", false);
  if (r.ok) {
    r.result = rep["result"];
  } else {
    // The empty object as a fallback keeps the error non-null, so a refusal without details is
    // still told from success in lastError().
    r.error = rep.value("error", json::object());
  }
  return r;
}

json SimRouter::call(const std::string &cmd, const json &args, int timeoutMs)
{
  Reply r = request(cmd, args, timeoutMs);
  lastError_ = r.error;
  return r.ok ? r.result : json();
}

json SimRouter::wait(const json &where, int count, int timeoutMs, long since)
{
  json args = {{"where", where}, {"count", count}, {"timeout_ms", timeoutMs}, {"since", since}};
  // request() waits 5000 ms longer than the router is told to, which leaves time for the router's
  // own time-out reply: 5000 becomes 10000 here.
  json res = call("wait", args, timeoutMs + 5000);
  return res.is_object() ? res["frames"] : json::array();
}

json SimRouter::errors()
{
  json res = call("errors");
  return res.is_object() ? res["errors"] : json::array();
}

bool SimRouter::noErrors(std::string *detail)
{
  json e = errors();
  // An empty list alone proves nothing, since errors() returns one also when the command failed; a
  // null lastError_ shows that the router answered.
  if (e.is_array() && e.empty() && lastError_.is_null()) return true;
  if (detail) *detail = lastError_.is_null() ? e.dump() : lastError_.dump();
  return false;
}

json SimRouter::frames(const json &where, long since)
{
  json res = call("frames", {{"where", where}, {"since", since}});
  return res.is_object() ? res["frames"] : json::array();
}

json SimRouter::listen(const json &args)
{
  return call("listen", args);
}

json SimRouter::listenOn(const std::string &kind, const json &opts)
{
  // Port 0 makes the kernel pick a free port, so the caller has to take the real one from the
  // result.
  return listen({{"kind", kind}, {"addr", "127.0.0.1:0"}, {"opts", opts}});
}

namespace {

// Listener options with TLS settings: `tls` with the certificate and key (or keys) set over it.
json withTls(json opts, json tls, const json &certOrKeys, const std::string &keyFile)
{
  // The JSON type picks the form: listenPsk() passes an object of keys, the certificate callers a
  // string, which becomes "cert" with keyFile as "key".
  if (certOrKeys.is_object()) {
    tls["psk"] = certOrKeys;
  } else {
    tls["cert"] = certOrKeys;
    tls["key"] = keyFile;
  }
  opts["tls"] = tls;
  return opts;
}

} // namespace

json SimRouter::listenTls(const std::string &certFile, const std::string &keyFile, const json &tls, const json &opts)
{
  return listenOn("tls", withTls(opts, tls, certFile, keyFile));
}

json SimRouter::listenPsk(const json &keys, const json &tls)
{
  return listenOn("tls", withTls(json::object(), tls, keys, ""));
}

json SimRouter::listenCompressed(const json &opts)
{
  json o = opts;
  o["compress"] = true;
  return listenOn("tcp", o);
}

json SimRouter::listenWeb(const json &opts)
{
  return listenOn("web", opts);
}

json SimRouter::listenWebTls(const std::string &certFile, const std::string &keyFile, const json &tls, const json &opts)
{
  return listenOn("webs", withTls(opts, tls, certFile, keyFile));
}

json SimRouter::rule(const json &match, const json &actions, int times)
{
  return call("rule", {{"match", match}, {"do", actions}, {"times", times}});
}

json SimRouter::configSet(const json &settings)
{
  return call("config_set", {{"set", settings}});
}

json SimRouter::endpointCreate(const std::string &kind, const std::string &name, const json &props)
{
  return call("endpoint_create", {{"kind", kind}, {"name", name}, {"props", props}});
}

json SimRouter::endpointDelete(const std::string &kind, const std::string &name)
{
  return call("endpoint_delete", {{"kind", kind}, {"name", name}});
}

json SimRouter::endpoints()
{
  json res = call("endpoints");
  return res.is_object() ? res["endpoints"] : json::array();
}

json SimRouter::publish(const json &msg)
{
  return call("publish", {{"msg", msg}});
}

json SimRouter::send(const std::string &client, const json &msg)
{
  return call("send", {{"client", client}, {"msg", msg}});
}

std::string SimRouter::vectorsPath(const std::string &file)
{
  return testsDir() + "/simrouter/vectors/" + file;
}

// timeoutMs bounds the shutdown request and then, counted anew, the wait for the exit, so the call
// can last about twice as long. A second call finds pid_ at -1 and returns the recorded status,
// which lets the destructor follow an explicit stop().
int SimRouter::stop(int timeoutMs)
{
  if (pid_ <= 0) {
    closeAll();
    return exitStatus_;
  }
  if (ctl_ >= 0) request("shutdown", json::object(), timeoutMs);
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  pid_t got = 0;
  for (;;) {
    got = waitpid(pid_, &status, WNOHANG);
    if (got != 0 || msLeft(end) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (got == 0) {
    kill(pid_, SIGKILL);
    got = waitpid(pid_, &status, 0);
    exitStatus_ = -1;
  } else if (got == pid_ && WIFEXITED(status)) {
    exitStatus_ = WEXITSTATUS(status);
  }
  pid_ = -1;
  closeAll();
  return exitStatus_;
}

void SimRouter::closeAll()
{
  for (int *fd : {&ctl_, &stdinFd_, &stdoutFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!tmpDir_.empty()) {
    // rmdir() removes just an empty directory, so the socket file has to go first.
    unlink((tmpDir_ + "/ctl.sock").c_str());
    rmdir(tmpDir_.c_str());
    tmpDir_.clear();
  }
}

} // namespace kortest

namespace kortest {

json runSupportScript(const std::string &script, const std::vector<std::string> &args, std::string *error,
                      int timeoutMs, const std::string &python)
{
  auto fail = [error](const std::string &why) {
    if (error) *error = why;
    return json();
  };
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + strerror(errno));
  std::vector<std::string> argv_s{python, SimRouter::testsDir() + "/support/" + script};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, python.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return fail("posix_spawnp " + python + ": " + strerror(rc));
  }
  std::string text;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool eof = false;
  // End of output ends the loop, not the exit of the script: a background process it leaves behind
  // with this stdout still open would make it count as timed out.
  while (!eof && msLeft(end) > 0) {
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, msLeft(end));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char chunk[4096];
    ssize_t got = read(out[0], chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof = true;
    } else {
      text.append(chunk, static_cast<size_t>(got));
    }
  }
  close(out[0]);
  int status = 0;
  if (!eof) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  if (!eof) return fail(script + " did not finish in time");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(script + " failed (see its standard error)");
  // The object is taken from the last line. The search starts at size - 2 to pass over a final
  // newline: in "log\n{}\n" (7 characters) it starts at 5, finds index 3 and parses from 4. With
  // no earlier newline the whole text is parsed.
  auto nl = text.find_last_of('\n', text.size() > 1 ? text.size() - 2 : 0);
  json j = json::parse(nl == std::string::npos ? text : text.substr(nl + 1), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(script + " printed no JSON object: " + text);
  return j;
}

json makeTestCertificates(const std::string &dir, std::string *error)
{
  return runSupportScript("testcerts.py", {dir}, error);
}

KrbRealm::KrbRealm(const std::string &dir) : dir_(dir)
{
  info_ = runSupportScript("krb5realm.py", {"start", dir_}, &error_);
}

KrbRealm::~KrbRealm()
{
  stop();
}

void KrbRealm::stop()
{
  if (!started()) return;
  runSupportScript("krb5realm.py", {"stop", dir_}, &error_);
  // Back to null even when the stop script failed, so the destructor does not run it a second time
  // after an explicit stop().
  info_ = json();
}

SimRouter::Env KrbRealm::env() const
{
  SimRouter::Env out;
  if (!started()) return out;
  for (auto it = info_["env"].begin(); it != info_["env"].end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

void KrbRealm::exportEnv() const
{
  // The 1 overwrites values already set. stop() does not put them back, and setenv() is not
  // thread-safe, so call this before other threads use the environment.
  for (const auto &kv : env()) setenv(kv.first.c_str(), kv.second.c_str(), 1);
}

} // namespace kortest
