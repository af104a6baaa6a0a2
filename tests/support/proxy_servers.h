/* Test helper: real proxy servers on loopback (microsocks, Dante, tinyproxy, Squid), each on a
 * free port, configured through files in a temporary directory of its own, optionally with a
 * user and password, and stopped by its process id.
 *
 * Dante checks user names and passwords against the system's user database; the helper gives
 * it one of its own by starting it in a private mount namespace over which a temporary passwd
 * and shadow file are mounted, so nothing of the machine changes. */
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kortest {

/* True when the tests run in CI, where a missing peer is a failure rather than a skip. */
inline bool inCi()
{
  return getenv("CI") != nullptr;
}

/* A port that nothing listened on a moment ago (127.0.0.1). */
inline int freeLoopbackPort()
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(s, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0) port = ntohs(a.sin_port);
  close(s);
  return port;
}

/* True once something accepts connections on 127.0.0.1:port (bounded wait). */
inline bool waitForListener(int port, int timeoutMs = 10000)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, (sockaddr *)&a, sizeof(a)) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

/* The first line a command prints ("" when it fails). */
inline std::string commandLine(const std::string &cmd)
{
  FILE *f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  char buf[512] = "";
  if (fgets(buf, sizeof(buf), f) == nullptr) buf[0] = '\0';
  pclose(f);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

/* A directory of its own under /tmp, removed with everything in it. */
class TempDir {
public:
  TempDir()
  {
    char t[] = "/tmp/kortest-XXXXXX";
    if (mkdtemp(t) != nullptr) path_ = t;
  }
  ~TempDir()
  {
    if (!path_.empty()) {
      nftw(
        path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name, const std::string &content, mode_t mode = 0644) const
  {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    chmod(p.c_str(), mode);
    return p;
  }

private:
  std::string path_;
};

/* A process started from argv and stopped by its own process id: SIGTERM, a bounded wait,
 * then SIGKILL. */
class Daemon {
public:
  ~Daemon() { stop(); }
  bool start(const std::vector<std::string> &argv, const std::string &logFile)
  {
    pid_ = fork();
    if (pid_ == 0) {
      FILE *log = fopen(logFile.c_str(), "w");
      if (log != nullptr) {
        dup2(fileno(log), 1);
        dup2(fileno(log), 2);
      }
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid_ > 0;
  }
  bool running()
  {
    int status;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }
  void stop()
  {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 500; i++) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

enum class ProxyKind { MICROSOCKS, DANTE, TINYPROXY, SQUID };

inline const char *proxyName(ProxyKind k)
{
  switch (k) {
    case ProxyKind::MICROSOCKS:
      return "microsocks";
    case ProxyKind::DANTE:
      return "dante";
    case ProxyKind::TINYPROXY:
      return "tinyproxy";
    default:
      return "squid";
  }
}

inline bool isSocks(ProxyKind k)
{
  return k == ProxyKind::MICROSOCKS || k == ProxyKind::DANTE;
}

/* One proxy server. start() returns "" once it accepts connections, else why it could not
 * start (a missing program first of all). */
class ProxyServer {
public:
  ProxyServer(ProxyKind kind, std::string user = "", std::string password = "")
      : kind_(kind), user_(std::move(user)), password_(std::move(password))
  {
  }
  ProxyServer(const ProxyServer &) = delete;
  ProxyServer &operator=(const ProxyServer &) = delete;

  std::string start()
  {
    static const char *programs[] = {"/usr/bin/microsocks", "/usr/sbin/danted", "/usr/bin/tinyproxy",
                                     "/usr/sbin/squid"};
    std::string program = programs[(int)kind_];
    if (access(program.c_str(), X_OK) != 0) return program + " is not installed";
    if (dir_.path().empty()) return "no temporary directory";
    port_ = freeLoopbackPort();
    std::string ports = std::to_string(port_);
    std::vector<std::string> argv;
    bool auth = !user_.empty();
    switch (kind_) {
      case ProxyKind::MICROSOCKS:
        argv = {program, "-i", "127.0.0.1", "-p", ports};
        if (auth) argv.insert(argv.end(), {"-u", user_, "-P", password_});
        break;
      case ProxyKind::DANTE: {
        std::string conf = dir_.file("danted.conf", "logoutput: " + dir_.path() + "/danted.log\n" +
                                                      "internal: 127.0.0.1 port = " + ports + "\n" +
                                                      "external: lo\n"
                                                      "clientmethod: none\n"
                                                      "socksmethod: " +
                                                      (auth ? "username" : "none") +
                                                      "\n"
                                                      "user.privileged: root\n"
                                                      "user.unprivileged: nobody\n"
                                                      "client pass { from: 0/0 to: 0/0 }\n"
                                                      "socks pass { from: 0/0 to: 0/0 }\n");
        std::string run = program + " -f " + conf + " -p " + dir_.path() + "/danted.pid -N 1";
        if (!auth) {
          argv = {"/bin/sh", "-c", "exec " + run};
          break;
        }
        /* the user exists only in the mount namespace of this one server */
        std::string hash = commandLine("openssl passwd -6 -salt kortestsalt '" + password_ + "'");
        if (hash.empty()) return "openssl could not hash the password";
        std::string passwd =
          "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" + user_ +
          ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
        std::string shadow =
          "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n" + user_ + ":" + hash + ":19000:0:99999:7:::\n";
        std::string p = dir_.file("passwd", passwd), s = dir_.file("shadow", shadow, 0600);
        argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                "mount --bind " + p + " /etc/passwd && mount --bind " + s + " /etc/shadow && exec " + run};
        break;
      }
      case ProxyKind::TINYPROXY: {
        std::string conf = "Port " + ports + "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 64\n" +
                           "Allow 127.0.0.1\n" + (auth ? "BasicAuth " + user_ + " " + password_ + "\n" : "");
        argv = {program, "-d", "-c", dir_.file("tinyproxy.conf", conf)};
        break;
      }
      case ProxyKind::SQUID: {
        struct passwd *pw = getpwnam("proxy");
        if (pw != nullptr) chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid);
        chmod(dir_.path().c_str(), 0755);
        std::string conf = "http_port 127.0.0.1:" + ports + "\npid_filename " + dir_.path() +
                           "/squid.pid\ncache_effective_user proxy\ncache deny all\ncache_mem 8 MB\n"
                           "access_log none\ncache_log " +
                           dir_.path() + "/cache.log\ncoredump_dir " + dir_.path() +
                           "\nnetdb_filename none\nshutdown_lifetime 0 seconds\n";
        if (auth) {
          std::string hash = commandLine("openssl passwd -apr1 -salt kortest1 '" + password_ + "'");
          if (hash.empty()) return "openssl could not hash the password";
          std::string file = dir_.file("htpasswd", user_ + ":" + hash + "\n");
          conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + file +
                  "\nauth_param basic realm kortest\nacl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
        } else {
          conf += "http_access allow all\n";
        }
        conf += "http_access deny all\n";
        argv = {program, "-N", "-f", dir_.file("squid.conf", conf)};
        break;
      }
    }
    if (!daemon_.start(argv, dir_.path() + "/output.log")) return "could not start " + program;
    if (!waitForListener(port_)) {
      return std::string(proxyName(kind_)) + " did not listen on port " + ports + ": " + log();
    }
    return "";
  }
  void stop() { daemon_.stop(); }
  int port() const { return port_; }
  /* What the server printed (for a failure message). */
  std::string log() const
  {
    std::ifstream f(dir_.path() + "/output.log");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s.substr(0, 2000);
  }

private:
  ProxyKind kind_;
  std::string user_, password_;
  TempDir dir_;
  Daemon daemon_;
  int port_ = 0;
};

} /* namespace kortest */
