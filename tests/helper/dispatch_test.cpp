/*
 * Checks how a command string becomes a reply, on both ways in. dispatch takes the request by
 * value and has a reply even for commands it does not know. dispatch_at_once borrows the request
 * and returns nothing when the command has to go the slower way. Its tests put a run state into a
 * SharedState of their own, ask once, then compare the state with what it was before.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "helper/dispatch.hpp"
#include "helper/run.hpp"

namespace brox {
namespace {

Reply run(std::string cmd) {
  // One state serves every call, so anything a command recorded would carry over into later tests;
  // the callers here send only version and unknown commands.
  static SharedState shared;
  Request r;
  r.cmd = std::move(cmd);
  return dispatch(std::move(r), shared);
}

TEST(Dispatch, VersionAnswersWithoutPid) {
  Reply r = run("version");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.state, "front-dns-12");
  EXPECT_FALSE(r.pid);
  EXPECT_FALSE(r.error);
}

TEST(Dispatch, UnknownCommandsAreQuotedAsReceived) {
  // Near misses of real names: other case, added blanks, a prefix, a suffix. The length 3 keeps
  // the NUL and the b, where a plain literal would end at "a".
  for (std::string cmd : {std::string("PING"), std::string("Status"), std::string(" ping"),
                          std::string("ping "), std::string(""), std::string("ver"),
                          std::string("version\n"), std::string("front_status_x"),
                          std::string("a\0b", 3), std::string("启动")}) {
    Reply r = run(cmd);
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.error, "未知指令: " + cmd);
    EXPECT_FALSE(r.state);
    EXPECT_FALSE(r.pid);
  }
}

TEST(Dispatch, VersionIgnoresOtherFieldsAndTheStateLock) {
  SharedState shared;
  // Held by this same thread, so a dispatch that waited for the lock would hang here rather than
  // fail an expectation.
  std::lock_guard held(shared.state_lock);  // another command holds the state
  Request r;
  r.cmd = "version";
  r.session = "s";
  r.port = 1;
  Reply reply = dispatch(std::move(r), shared);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.state, "front-dns-12");
}

}  // namespace
}  // namespace brox

namespace brox {
namespace {

// What the accept loop may answer itself, and that it leaves everything as
// it was when it may not.
TEST(DispatchAtOnce, AnswersOnlyWhatNeedsNoWaitingAndChangesNothingOtherwise) {
  struct Case {
    const char* what;
    std::string cmd;
    bool lock_held;
    std::function<void(HelperState&)> setup;
    std::optional<std::string> state;  // the answer's state; nothing: no answer at once
  };
  // A core that has ended and was reaped by an earlier look.
  const auto ended_child = [] {
    // wait() reaps the process but leaves the record in place, so later looks find a core known to
    // have ended.
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    CoreChild child(ended);
    EXPECT_TRUE(child.wait());
    return child;
  };
  const auto ended_core = [&](HelperState& s) { begin_legacy_run(s, ended_child(), 0); };
  const auto ended_front = [&](HelperState& s) {
    begin_front_run(s, ended_child(), "s1", 0);
    mark_dns_taken(std::get<Front>(s.run));
  };
  const auto lone_session = [](HelperState& s) { s.run = FrontUnrestored{"s1"}; };
  const auto nothing = [](HelperState&) {};
  // An ended core gets no answer to status because the full command puts settings back and clears
  // the record. front_status on an ended legacy core changes nothing, so "idle" can be given at
  // once.
  const std::vector<Case> cases = {
      {"version beside a held state lock", "version", true, nothing, "front-dns-12"},
      {"status without a core", "status", false, nothing, "idle"},
      {"ping without a core", "ping", false, nothing, "idle"},
      {"status while the state lock is held", "status", true, nothing, std::nullopt},
      {"status of an ended core", "status", false, ended_core, std::nullopt},
      {"front_status without anything", "front_status", false, nothing, "idle"},
      {"front_status of a session without a core", "front_status", false, lone_session, std::nullopt},
      {"front_status of an ended front", "front_status", false, ended_front, std::nullopt},
      {"front_status of a legacy core that ended", "front_status", false, ended_core, "idle"},
      {"start", "start", false, nothing, std::nullopt},
      {"stop", "stop", false, nothing, std::nullopt},
      {"proxy_restore", "proxy_restore", false, nothing, std::nullopt},
      {"dns_probe", "dns_probe", false, nothing, std::nullopt},
      {"an unknown command", "Status", false, nothing, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedState shared;
    c.setup(shared.state);
    const std::size_t run = shared.state.run.index();
    const CoreChild* child = core_child(shared.state);
    const bool dns_taken = std::holds_alternative<Front>(shared.state.run) &&
                           std::get<Front>(shared.state.run).dns_taken;
    // Taken only after setup has filled the state, and released before shared is destroyed, as it
    // is declared later.
    std::unique_lock held(shared.state_lock, std::defer_lock);
    if (c.lock_held) held.lock();

    Request request;
    request.cmd = c.cmd;
    request.config = "/tmp/brox-config.yaml";
    std::optional<Reply> reply = dispatch_at_once(request, shared);

    // Without an answer the same request still has to go to dispatch, so its fields must not have
    // been moved out.
    EXPECT_EQ(request.cmd, c.cmd);
    EXPECT_EQ(request.config, "/tmp/brox-config.yaml");
    if (c.state) {
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->ok);
      EXPECT_EQ(reply->state, c.state);
    } else {
      EXPECT_FALSE(reply);
    }
    EXPECT_EQ(shared.state.run.index(), run);
    EXPECT_EQ(core_child(shared.state), child);
    EXPECT_EQ(std::holds_alternative<Front>(shared.state.run) &&
                  std::get<Front>(shared.state.run).dns_taken,
              dns_taken);
  }
}

TEST(DispatchAtOnce, ReportsARunningCoreWithItsPid) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Must precede the kill: a failed fork gives -1, and kill(-1, SIGKILL) signals every process the
  // caller may signal.
  ASSERT_GT(child, 0);
  SharedState shared;
  begin_legacy_run(shared.state, CoreChild(child), 0);
  Request request;
  request.cmd = "status";
  std::optional<Reply> reply = dispatch_at_once(request, shared);
  ::kill(child, SIGKILL);
  // The child is ended and reaped before the reply is looked at, so a failed check below leaves no
  // process behind.
  ASSERT_TRUE(core_child(shared.state)->wait());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, "running");
  EXPECT_EQ(reply->pid, static_cast<std::uint32_t>(child));
}

}  // namespace
}  // namespace brox
