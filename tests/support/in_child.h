// Test helper: runs a piece of a test in a forked child process, for state that lives once per
// process (a library binding that is made once and kept). Fork only while the test process has
// no other threads.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kortest {

/* The text fn returns in the child, or "(child failed)" when it did not end well. */
inline std::string inChild(const std::function<std::string()> &fn)
{
  int p[2];
  if (pipe(p) != 0) return "(child failed)";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string report = fn();
    size_t off = 0;
    while (off < report.size()) {
      ssize_t n = write(p[1], report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += (size_t)n;
    }
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "(child failed) " + out;
}

/* How often text occurs in s. */
inline int occurrences(const std::string &s, const std::string &text)
{
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) n++;
  return n;
}

} // namespace kortest
