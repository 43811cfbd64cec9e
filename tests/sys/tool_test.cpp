#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sys/fd.hpp"
#include "sys/tool.hpp"

namespace brox {
namespace {

Result<ToolRun> sh(const std::string& script) { return run_tool("/bin/sh", {"-c", script}); }

TEST(RunTool, CapturesBothStreamsAndStatus) {
  auto run = sh("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_FALSE(run->succeeded());
  ASSERT_TRUE(WIFEXITED(run->wait_status));
  EXPECT_EQ(WEXITSTATUS(run->wait_status), 3);
  auto ok = sh("true");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->succeeded());
}

TEST(RunTool, ArgumentsAreNotInterpretedByAShell) {
  auto run = run_tool("/bin/echo", {"a b", "$(id)", ";", "*"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "a b $(id) ; *\n");
}

TEST(RunTool, LargeOutputsOnBothStreamsDoNotDeadlock) {
  // Far beyond a pipe's buffer on each stream, written interleaved.
  auto run = sh("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
                "echo 0123456789012345678901234567890123456789012345678901234567890123456789 >&2; i=$((i+1)); done");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), 2000u * 71);
  EXPECT_EQ(run->err.size(), 2000u * 71);
}

TEST(RunTool, AStreamBeyondTheBoundFailsTheRunAndKillsTheTool) {
  // One byte more than is kept, on either stream; the tool would go on
  // printing for the whole deadline.
  const std::string beyond = std::to_string(kMaxToolOutput + 1);
  for (const std::string& script : {"head -c " + beyond + " /dev/zero; sleep 1000",
                                   "head -c " + beyond + " /dev/zero >&2; sleep 1000"}) {
    SCOPED_TRACE(script);
    auto run = sh(script);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "more than 16 MiB of output");
  }
  // Exactly the bound is kept whole.
  auto run = sh("head -c " + std::to_string(kMaxToolOutput) + " /dev/zero");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), kMaxToolOutput);
}

TEST(RunTool, StandardInputIsTheNullDevice) {
  auto run = sh("cat; echo done");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "done\n");
}

TEST(RunTool, MissingToolIsASystemError) {
  auto run = run_tool("/nonexistent/tool", {});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().find("(os error 2)"), std::string::npos) << run.error();
}

TEST(RunTool, SignalDeathIsNotSuccess) {
  auto run = sh("kill -TERM $$");
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->succeeded());
  EXPECT_TRUE(WIFSIGNALED(run->wait_status));
}

TEST(RunTool, ChildGetsDefaultSigpipeEvenWhenTheHelperIgnoresIt) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  auto run = sh("grep SigIgn /proc/self/status");
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(run);
  // Bit 13 (SIGPIPE) must not be in the child's ignored set.
  auto pos = run->out.find("SigIgn:");
  ASSERT_NE(pos, std::string::npos);
  unsigned long long mask = std::stoull(run->out.substr(pos + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << run->out;
}

TEST(RunTool, NoHelperDescriptorLeaksIntoTheChild) {
  // A descriptor without close-on-exec, as a careless caller might leave.
  UniqueFd null(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(null);
  UniqueFd leaky(::dup2(null.get(), 100));
  ASSERT_EQ(leaky.get(), 100);
  auto run = run_tool("/bin/ls", {"-1", "/proc/self/fd"});
  ASSERT_TRUE(run);
  // 0, 1, 2 and the directory ls itself is reading.
  EXPECT_EQ(run->out.find("100"), std::string::npos) << run->out;
  int count = 0;
  for (char c : run->out) count += c == '\n';
  EXPECT_EQ(count, 4) << run->out;
}

TEST(RunTool, InheritedOutputIsNotCaptured) {
  auto run = run_tool("/bin/true", {}, ToolOutput::Inherit);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->succeeded());
  EXPECT_TRUE(run->out.empty());
}

// True once `pid` is gone or a zombie (its parent is then init, which reaps
// it in its own time).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ends_soon(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunToolDeadline, AToolPastItsDeadlineIsKilledAndCountsAsFailed) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string script;
    ToolOutput output;
    const char* out;
  };
  const Case cases[] = {
      {"sleeps with its outputs open", "printf before; exec sleep 1000", ToolOutput::Capture,
       "before"},
      {"sleeps with inherited outputs", "exec sleep 1000", ToolOutput::Inherit, ""},
      {"ignores SIGTERM", "trap '' TERM; printf x; sleep 1000", ToolOutput::Capture, "x"},
  };
  for (const Case& c : cases) {
    auto run = run_tool("/bin/sh", {"-c", c.script}, c.output, 200ms);
    ASSERT_TRUE(run) << c.name << ": " << run.error();
    EXPECT_TRUE(run->timed_out) << c.name;
    EXPECT_FALSE(run->succeeded()) << c.name;
    ASSERT_TRUE(WIFSIGNALED(run->wait_status)) << c.name;
    EXPECT_EQ(WTERMSIG(run->wait_status), SIGKILL) << c.name;
    EXPECT_EQ(run->out, c.out) << c.name;
  }
}

TEST(RunToolDeadline, WhatTheToolStartedIsKilledWithIt) {
  using namespace std::chrono_literals;
  // The tool exits at once and leaves a child behind that holds its output
  // open: the run ends at the deadline, and the child with it.
  auto run = run_tool("/bin/sh", {"-c", "sleep 1000 & echo $!; exit 0"}, ToolOutput::Capture,
                      300ms);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->succeeded());
  pid_t left = static_cast<pid_t>(std::stol(run->out));
  EXPECT_TRUE(ends_soon(left)) << left;
}

TEST(RunToolDeadline, ARunWithinItsDeadlineIsUntouched) {
  using namespace std::chrono_literals;
  auto run = run_tool("/bin/sh", {"-c", "sleep 0.05; printf done; exit 4"}, ToolOutput::Capture,
                      30s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->out, "done");
  ASSERT_TRUE(WIFEXITED(run->wait_status));
  EXPECT_EQ(WEXITSTATUS(run->wait_status), 4);
}

// A tool run in two halves: the caller works while the tool runs, the
// deadline counts from the start, and a tool dropped before it is finished
// is killed with what it started and reaped.
TEST(StartedTool, RunsWhileTheCallerWorksAndIsKilledWhenDropped) {
  using namespace std::chrono_literals;
  {
    auto started = start_tool("/bin/sh", {"-c", "printf done; exit 3"});
    ASSERT_TRUE(started) << started.error();
    std::this_thread::sleep_for(100ms);  // the tool has ended meanwhile
    auto run = finish_tool(std::move(*started));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "done");
    ASSERT_TRUE(WIFEXITED(run->wait_status));
    EXPECT_EQ(WEXITSTATUS(run->wait_status), 3);
  }
  {
    auto started = start_tool("/bin/sh", {"-c", "exec sleep 1000"}, ToolOutput::Capture, 200ms);
    ASSERT_TRUE(started) << started.error();
    std::this_thread::sleep_for(300ms);
    const auto before = std::chrono::steady_clock::now();
    auto run = finish_tool(std::move(*started));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the deadline counts from the start";
  }
  {
    // What the tool started names itself in a file; dropping the started
    // tool kills its whole group.
    char path[] = "/tmp/started-tool-XXXXXX";
    UniqueFd file(::mkstemp(path));
    ASSERT_TRUE(file);
    pid_t left = 0;
    {
      auto started = start_tool("/bin/sh", {"-c", std::string("sleep 1000 & echo $! > ") + path + "; wait"},
                                ToolOutput::Capture, 30s);
      ASSERT_TRUE(started) << started.error();
      for (int i = 0; i < 500 && left == 0; ++i) {
        std::ifstream in(path);
        long pid = 0;
        if (in >> pid) left = static_cast<pid_t>(pid);
        else std::this_thread::sleep_for(10ms);
      }
    }
    ::unlink(path);
    ASSERT_GT(left, 0);
    EXPECT_TRUE(ends_soon(left)) << left;
  }
}

}  // namespace
}  // namespace brox
