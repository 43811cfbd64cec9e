// status and stop_core on child records the simulated Mac cannot produce:
// a pid the helper cannot wait for, and a child already reaped elsewhere.
#include "helper/core_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace brox {
namespace {

TEST(StatusCommand, AChildThatCannotBeQueriedIsReportedAndKept) {
  HelperState state;
  state.core_child.emplace(::getppid());  // not a child of this process
  state.app_pid = 812;
  state.dns_taken = true;
  Reply reply = status_command({Request{}, &state});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "无法确认内核进程状态");
  ASSERT_TRUE(state.core_child);
  EXPECT_EQ(state.core_child->pid(), ::getppid());
  EXPECT_EQ(state.app_pid, 812u);
  EXPECT_TRUE(state.dns_taken);
}

TEST(StopCore, AChildReapedBeforeIsClearedWithoutWaitingOrSignalling) {
  HelperState state;
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  state.core_child.emplace(pid);
  ASSERT_TRUE(state.core_child->wait());  // as a status poll would have done
  state.app_pid = 812;
  stop_core(state);
  EXPECT_FALSE(state.core_child);
  EXPECT_FALSE(state.app_pid);
}

}  // namespace
}  // namespace brox
