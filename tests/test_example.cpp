/*
 * The example program, run as a user runs it: against its own listening session, and making a
 * request against a router given on its command line.
 */
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "support/simrouter.h"

namespace {

/* Runs cmd with its output captured; the exit status in *status (-1 when it did not exit). */
std::string run(const std::string &cmd, int *status)
{
  std::string out;
  *status = -1;
  FILE *f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (rc != -1 && WIFEXITED(rc)) *status = WEXITSTATUS(rc);
  return out;
}

const std::string kExample = std::string("timeout 120 ") + KOR_EXAMPLE;

} // namespace

TEST(Example, PublishesToItsOwnListeningSession)
{
  int status;
  std::string out = run(kExample, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("client sent 3 messages"), std::string::npos) << out;
  EXPECT_NE(out.find("listener received:"), std::string::npos) << out;
}

TEST(Example, MakesARequestAndPrintsTheReplyAgainstARouter)
{
  kortest::SimRouter router;
  ASSERT_TRUE(router.started()) << router.startError();
  int status;
  std::string out = run(kExample + " --request tcp://" + router.addr(), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("reply:     \"reply to what time is it?\""), std::string::npos) << out;
  EXPECT_NE(out.find("(correlation id #KOR"), std::string::npos) << out;
  EXPECT_TRUE(router.noErrors());
}
