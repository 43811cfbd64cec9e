// The wording of a core's wait status, from real statuses.
#include "core/core_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brox {
namespace {

// The wait status of a child that runs `body`.
int status_of(void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(DescribeWaitStatus, ExitCodesAndSignalsInWords) {
  struct Case {
    void (*body)();
    const char* words;
  };
  const Case cases[] = {
      {[] { ::_exit(0); }, "exit status: 0"},
      {[] { ::_exit(3); }, "exit status: 3"},
      {[] { ::_exit(255); }, "exit status: 255"},
      {[] { ::kill(::getpid(), SIGKILL); }, "signal: 9 (SIGKILL)"},
      {[] { ::kill(::getpid(), SIGTERM); }, "signal: 15 (SIGTERM)"},
      {[] {
         ::signal(SIGHUP, SIG_DFL);
         ::kill(::getpid(), SIGHUP);
       },
       "signal: 1 (SIGHUP)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_wait_status(status_of(c.body)), c.words);
}

TEST(DescribeWaitStatus, ACoreDumpIsNamed) {
  // Whether a real crash writes a core file depends on the machine; the
  // status word of one that did is the signal with the core flag (0x80).
  const int dumped = SIGSEGV | 0x80;
  ASSERT_TRUE(WIFSIGNALED(dumped) && WCOREDUMP(dumped));
  EXPECT_EQ(describe_wait_status(dumped),
            "signal: " + std::to_string(SIGSEGV) + " (SIGSEGV) (core dumped)");
  EXPECT_EQ(describe_wait_status(SIGSEGV), "signal: " + std::to_string(SIGSEGV) + " (SIGSEGV)");
}

}  // namespace
}  // namespace brox
