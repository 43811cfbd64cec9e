// brox-helperctl's exchange with a helper that does not answer: each wait
// ends at the deadline with a message that says which step hung.
#include "exchange.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sys/fd.hpp"

namespace brox::ctl {
namespace {

using namespace std::chrono_literals;

class StuckHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("exchange-test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A listening socket that never accepts, with room for `backlog`
  // connections in its queue.
  UniqueFd listen_at(int backlog) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(StuckHelper, EachWaitEndsAtTheDeadline) {
  struct Case {
    const char* what;
    bool queue_full;  // the helper's queue of connections is full
    std::string expected;
    std::size_t padding;  // bytes of an unknown key's value in the request
  };
  const Case cases[] = {
      // Linux makes a connect wait for room in the queue (macOS refuses it)
      {"queue full", true, "the helper did not take the connection within 200 ms", 16},
      {"queued, never answered", false, "no reply within 200 ms", 16},
      // A request beyond the socket's buffers, never read: each send is
      // bounded by what is left of the deadline, not by the whole of it.
      {"request never read", false, "the helper did not take the request within 200 ms", 8 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    UniqueFd listener = listen_at(0);
    std::vector<UniqueFd> fillers;
    if (c.queue_full) {
      // With a backlog of 0 the queue holds one connection.
      UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path_.data(), path_.size());
      ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      fillers.push_back(std::move(filler));
    }
    const std::string request = R"({"cmd":"status","x":")" + std::string(c.padding, 'x') + R"("})";
    Result<std::string> reply = exchange(path_, request, 200ms);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.expected);
  }
}

}  // namespace
}  // namespace brox::ctl
