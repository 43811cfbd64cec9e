// The child record: reaped by its own pid, never signalled once reaped, and
// ended within the grace it is given.
#include "sys/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sys/io.hpp"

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
  const int status = *child.exit_status();  // the wait macros want a variable
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(child.poll()) << "a reaped child is not running";
  EXPECT_FALSE(child.signal(SIGTERM)) << "a reaped child is never signalled";
  EXPECT_TRUE(child.terminate(10ms, 1ms));
}

TEST(ChildProcess, TerminateEndsAChildThatHonoursSigterm) {
  ChildProcess child(child_that([] { ::pause(); }));
  EXPECT_TRUE(child.poll());
  EXPECT_TRUE(child.terminate(5s, 10ms));
  ASSERT_TRUE(child.exit_status());
  const int status = *child.exit_status();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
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
  const int status = *child.exit_status();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// What a caller that could not wait any longer leaves behind: the child is
// reaped once it ends, and does not stay a zombie.
TEST(ReapInBackground, AChildThatEndsLaterIsReaped) {
  const pid_t pid = child_that([] { std::this_thread::sleep_for(200ms); });
  ASSERT_GT(pid, 0);
  reap_in_background(pid);
  // A zombie still answers signal 0; a reaped child does not.
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {
    reaped = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped);
}

TEST(ChildProcess, ANonChildIsNeitherRunningNorWaitedFor) {
  ChildProcess stranger(::getppid());
  EXPECT_FALSE(stranger.poll());
  EXPECT_FALSE(stranger.reaped());
  EXPECT_FALSE(stranger.wait());
}

TEST(ChildProcess, CheckTellsAFailedQueryFromARunningChild) {
  ChildProcess stranger(::getppid());
  EXPECT_EQ(stranger.check(), ChildState::Unknown);
  ChildProcess child(child_that([] { ::pause(); }));
  EXPECT_EQ(child.check(), ChildState::Running);
  ASSERT_TRUE(child.signal(SIGKILL));
  ASSERT_TRUE(child.wait());
  EXPECT_EQ(child.check(), ChildState::Exited);
}

// A temporary file the test reads back after the child wrote to it.
struct TempFile {
  std::string path;
  UniqueFd fd;
  TempFile() {
    char name[] = "/tmp/brox-process-test-XXXXXX";
    fd.reset(::mkostemp(name, O_CLOEXEC | O_APPEND));
    path = name;
  }
  ~TempFile() { ::unlink(path.c_str()); }
  std::string content() const {
    UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto text = read_to_end(reader.get());
    return text ? *text : std::string();
  }
};

TEST(SpawnProcess, TheChildGetsExactlyItsThreeStreamsAndSigpipeAtItsDefault) {
  // A descriptor without close-on-exec, as a careless caller might leave.
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  UniqueFd leaky(::dup2(null.get(), 100));
  ASSERT_EQ(leaky.get(), 100);
  auto old_handler = ::signal(SIGPIPE, SIG_IGN);

  TempFile log;
  ASSERT_TRUE(log.fd);
  UniqueFd second(::fcntl(log.fd.get(), F_DUPFD_CLOEXEC, 0));
  const std::string script =
      "ls /proc/self/fd | tr '\n' ' '; echo; readlink /proc/$$/fd/0; "
      "grep SigIgn /proc/$$/status; echo on-stderr >&2";
  auto child = spawn_process("/bin/sh", {"-c", script},
                             {.in = StreamSource::null_device(),
                              .out = StreamSource::descriptor(log.fd.get()),
                              .err = StreamSource::descriptor(second.get())});
  ::signal(SIGPIPE, old_handler);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(*child->exit_status(), 0);
  EXPECT_FALSE(child->stdin_fd || child->stdout_fd || child->stderr_fd);

  std::string out = log.content();
  // ls itself holds one more descriptor for the directory it reads.
  EXPECT_NE(out.find("0 1 2 3 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/null\n"), std::string::npos) << out;
  const std::size_t sig_ign = out.find("SigIgn:");
  ASSERT_NE(sig_ign, std::string::npos) << out;
  unsigned long long mask = std::strtoull(out.c_str() + sig_ign + 7, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_NE(out.find("on-stderr\n"), std::string::npos) << "standard error reaches the log: " << out;
}

TEST(SpawnProcess, InheritedStreamsAreTheHelpersOwn) {
  TempFile log;
  ASSERT_TRUE(log.fd);
  // The test's own standard error stands in for the helper's.
  UniqueFd saved(::fcntl(2, F_DUPFD_CLOEXEC, 3));
  ASSERT_EQ(::dup2(log.fd.get(), 2), 2);
  auto child = spawn_process("/bin/sh", {"-c", "echo inherited >&2"},
                             {.in = StreamSource::null_device(),
                              .out = StreamSource::null_device(),
                              .err = StreamSource::inherit()});
  ::dup2(saved.get(), 2);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(log.content(), "inherited\n");
}

TEST(SpawnProcess, AProgramThatCannotBeStartedGivesTheSystemError) {
  auto child = spawn_process("/nonexistent/brox-core", {"-d", "x"}, {});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().ends_with("(os error 2)")) << child.error();
}

}  // namespace
}  // namespace brox
