// The child record: reaped by its own pid, never signalled once reaped, and
// ended within the grace it is given.
#include "sys/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace brox {
namespace {

using namespace std::chrono_literals;

pid_t child_that(void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

TEST(ChildProcess, PollReapsAnExitedChildOnceAndKeepsItsStatus) {
  ChildProcess child(child_that([] { ::_exit(3); }));
  EXPECT_TRUE(child.wait_for(5s, 10ms));
  ASSERT_TRUE(child.exit_status());
  EXPECT_TRUE(WIFEXITED(*child.exit_status()));
  EXPECT_EQ(WEXITSTATUS(*child.exit_status()), 3);
  EXPECT_FALSE(child.poll()) << "a reaped child is not running";
  EXPECT_FALSE(child.signal(SIGTERM)) << "a reaped child is never signalled";
  EXPECT_TRUE(child.terminate(10ms, 1ms));
}

TEST(ChildProcess, TerminateEndsAChildThatHonoursSigterm) {
  ChildProcess child(child_that([] { ::pause(); }));
  EXPECT_TRUE(child.poll());
  EXPECT_TRUE(child.terminate(5s, 10ms));
  ASSERT_TRUE(child.exit_status());
  EXPECT_TRUE(WIFSIGNALED(*child.exit_status()));
  EXPECT_EQ(WTERMSIG(*child.exit_status()), SIGTERM);
}

TEST(ChildProcess, TerminateKillsAChildThatIgnoresSigtermAfterTheGrace) {
  ChildProcess child(child_that([] {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }));
  // Give the child time to ignore SIGTERM before it is sent.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(child.terminate(100ms, 10ms));
  ASSERT_TRUE(child.exit_status());
  EXPECT_TRUE(WIFSIGNALED(*child.exit_status()));
  EXPECT_EQ(WTERMSIG(*child.exit_status()), SIGKILL);
}

TEST(ChildProcess, ANonChildIsNeitherRunningNorWaitedFor) {
  ChildProcess stranger(::getppid());
  EXPECT_FALSE(stranger.poll());
  EXPECT_FALSE(stranger.reaped());
  EXPECT_FALSE(stranger.wait());
}

}  // namespace
}  // namespace brox
