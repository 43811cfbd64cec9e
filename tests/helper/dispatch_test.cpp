#include <gtest/gtest.h>

#include <thread>

#include "helper/dispatch.hpp"

namespace brox {
namespace {

Reply run(std::string cmd) {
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
