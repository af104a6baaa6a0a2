// Test helper: a child process driven line by line over its standard input and output.
//
// Every read is bounded; the destructor closes the child's input (a well-behaved peer exits
// at end of input), waits a bounded time and then kills the child by its own process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace kortest {

class ChildProcess {
public:
  explicit ChildProcess(const std::vector<std::string> &argv)
  {
    int in[2], outp[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(outp, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(outp[1], 1);
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(outp[1]);
    stdin_ = in[1];
    stdout_ = outp[0];
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool send(const std::string &line)
  {
    std::string l = line + "\n";
    return stdin_ >= 0 && write(stdin_, l.data(), l.size()) == (ssize_t)l.size();
  }

  // The next line of output without its newline; "" when none came within the time.
  std::string readLine(int timeoutMs = 10000)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      int left =
        (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || stdout_ < 0) return "";
      struct pollfd p = {stdout_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buf_.append(chunk, (size_t)n);
    }
  }

  // Sends a command and returns its one-line answer.
  std::string ask(const std::string &line, int timeoutMs = 10000) { return send(line) ? readLine(timeoutMs) : ""; }

  void stop()
  {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      int status;
      for (int i = 0; i < 200; i++) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(10000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (stdout_ >= 0) {
      close(stdout_);
      stdout_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
};

} // namespace kortest
