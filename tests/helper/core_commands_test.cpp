// status and stop_core on child records the simulated Mac cannot produce:
// a pid the helper cannot wait for, and a child already reaped elsewhere.
#include "helper/core_commands.hpp"
#include "helper/run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace brox {
namespace {

TEST(StatusCommand, AChildThatCannotBeQueriedIsReportedAndKept) {
  HelperState state;
  begin_front_run(state, CoreChild(::getppid()), "s1", 812);  // not a child of this process
  mark_dns_taken(std::get<Front>(state.run));
  Reply reply = status_command({Request{}, &state});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "无法确认内核进程状态");
  ASSERT_TRUE(std::holds_alternative<Front>(state.run));
  const Front& front = std::get<Front>(state.run);
  EXPECT_EQ(front.child.pid(), ::getppid());
  EXPECT_EQ(front.app_pid, 812u);
  EXPECT_TRUE(front.dns_taken);
}

TEST(StopCore, AChildReapedBeforeIsClearedWithoutWaitingOrSignalling) {
  HelperState state;
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  CoreChild child(pid);
  ASSERT_TRUE(child.wait());  // as a status poll would have done
  begin_legacy_run(state, std::move(child), 812);
  stop_core(state);
  EXPECT_TRUE(std::holds_alternative<Idle>(state.run));
}

}  // namespace
}  // namespace brox
