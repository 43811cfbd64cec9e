// The gate of dns_take: the takeover runs only for a recorded, running front.
#include "helper/settings_commands.hpp"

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
    shared.state.core_child.emplace(::getpid());
    EXPECT_EQ(dns_take_command({Request{}, &shared.state}).error, kRefusal);
  }
  {
    SharedState shared;  // a session whose core is gone
    shared.state.session = "s-1";
    EXPECT_EQ(dns_take_command({Request{}, &shared.state}).error, kRefusal);
  }
  {
    SharedState shared;  // a session whose core has exited: its status is kept
    shared.state.session = "s-1";
    shared.state.core_child.emplace(exited_child());
    shared.state.dns_taken = true;
    Reply reply = dns_take_command({Request{}, &shared.state});
    EXPECT_EQ(reply.error, kRefusal);
    ASSERT_TRUE(shared.state.core_child->exit_status().has_value());
    EXPECT_TRUE(WIFEXITED(*shared.state.core_child->exit_status()));
    EXPECT_EQ(WEXITSTATUS(*shared.state.core_child->exit_status()), 3);
    EXPECT_TRUE(shared.state.dns_taken) << "a refusal leaves dns_taken alone";
  }
}

}  // namespace
}  // namespace brox
