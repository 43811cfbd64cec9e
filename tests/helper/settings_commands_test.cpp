// The gate of dns_take: the takeover runs only for a recorded, running front.
#include "helper/settings_commands.hpp"
#include "helper/run.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brox {
namespace {

constexpr const char* kRefusal = "front 未运行，拒绝接管 DNS";

// A child that has already exited with status 3 (not yet reaped).
pid_t exited_child() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(3);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  return child;
}

TEST(DnsTakeCommand, RefusedWithoutARecordedRunningFront) {
  {
    SharedState shared;  // nothing recorded
    Reply reply = dns_take_command({Request{}, &shared.state});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, kRefusal);
  }
  {
    SharedState shared;  // a legacy core: a child but no session
    begin_legacy_run(shared.state, CoreChild(::getpid()), 0);
    EXPECT_EQ(dns_take_command({Request{}, &shared.state}).error, kRefusal);
  }
  {
    SharedState shared;  // a session whose core is gone
    shared.state.run = FrontUnrestored{"s-1"};
    EXPECT_EQ(dns_take_command({Request{}, &shared.state}).error, kRefusal);
  }
  {
    SharedState shared;  // a session whose core has exited: its status is kept
    begin_front_run(shared.state, CoreChild(exited_child()), "s-1", 0);
    mark_dns_taken(std::get<Front>(shared.state.run));
    Reply reply = dns_take_command({Request{}, &shared.state});
    EXPECT_EQ(reply.error, kRefusal);
    ASSERT_TRUE(std::holds_alternative<Front>(shared.state.run));
    const Front& front = std::get<Front>(shared.state.run);
    ASSERT_TRUE(front.child.exit_status().has_value());
    const int status = *front.child.exit_status();  // the wait macros want a variable
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(front.dns_taken) << "a refusal leaves the takeover alone";
  }
}

}  // namespace
}  // namespace brox
