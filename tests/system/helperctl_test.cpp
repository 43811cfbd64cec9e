// brox-helperctl inside the simulated Mac: what it sends for each command,
// what it prints, and its exit status.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using macsim::Mac;

std::vector<std::string> ctl(std::vector<std::string> args) {
  args.insert(args.begin(), macsim::kHelperctlPath);
  return args;
}

// A listening socket inside the Mac, served by the test: it records the
// request line and answers with `reply`.
class FakeHelper {
 public:
  FakeHelper(Mac& mac, std::string reply) : reply_(std::move(reply)) {
    path_ = mac.host_path(kInside);
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
  }

  // Serves one connection in the background; the future yields the line.
  std::future<std::string> serve_one() {
    return std::async(std::launch::async, [this] {
      brox::UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      std::string line;
      char ch;
      while (::read(c.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
      ::send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
      return line;
    });
  }

  static constexpr const char* kInside = "/tmp/fake.sock";

 private:
  std::string reply_;
  std::string path_;
  brox::UniqueFd fd_;
};

TEST(Helperctl, EachCommandSendsItsRequestLine) {
  Mac mac(macsim::Options{.start_helper = false});
  ASSERT_TRUE(mac.ok());
  FakeHelper fake(mac, "{\"ok\":true}\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"version"}, R"({"cmd":"version"})"},
      {{"front-status"}, R"({"cmd":"front_status"})"},
      {{"dns_probe"}, R"({"cmd":"dns_probe"})"},
      {{"start", "--config", "/Users/ann/c.yaml", "--data", "/d", "--log", "/l", "--app-pid", "812"},
       R"({"cmd":"start","config":"/Users/ann/c.yaml","data":"/d","log":"/l","app_pid":812})"},
      {{"front-start", "--session", "s-1", "--config", "c", "--data", "d", "--log", "l", "--app-pid", "9"},
       R"({"cmd":"front_start","config":"c","data":"d","log":"l","app_pid":9,"session":"s-1"})"},
      {{"front-stop", "--session", "s-1"}, R"({"cmd":"front_stop","session":"s-1"})"},
      {{"proxy", "on", "--port", "7890"}, R"({"cmd":"proxy","enabled":true,"port":7890})"},
      {{"proxy", "off"}, R"({"cmd":"proxy","enabled":false})"},
      {{"proxy-begin", "--port", "0"}, R"({"cmd":"proxy_begin","port":0})"},
      {{"--raw", R"( {"cmd": "x"} )"}, R"( {"cmd": "x"} )"},
      {{"start", "--config", "a\"b\\c\n", "--data", "数据", "--log", "l"},
       R"({"cmd":"start","config":"a\"b\\c\n","data":"数据","log":"l"})"},
  };
  for (const auto& [args, line] : cases) {
    auto sent = fake.serve_one();
    std::vector<std::string> argv{"--socket", FakeHelper::kInside};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = mac.run(ctl(argv));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent.get(), line);
  }
}

TEST(Helperctl, PrintsTheReplyAndExitsByItsVerdict) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  struct Case {
    std::vector<std::string> args;
    macsim::Who who;
    int status;
    std::string out;
  } cases[] = {
      {{"version"}, macsim::Ann, 0, "ok state=front-dns-12\n"},
      {{"--json", "version"}, macsim::Root, 0, "{\"ok\":true,\"state\":\"front-dns-12\"}\n"},
      {{"--raw", R"({"cmd":"PING"})"}, macsim::Root, 1, "error: 未知指令: PING\n"},
      {{"--json", "--raw", "[]"}, macsim::Root, 1,
       "{\"ok\":false,\"error\":\"请求格式错误: invalid length 0, expected struct Request with 8 elements at line 1 column 2\"}\n"},
      {{"dns-take"}, macsim::Ann, 1, "error: front 未运行，拒绝接管 DNS\n"},
  };
  for (const auto& c : cases) {
    auto r = mac.run(ctl(c.args), c.who);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Helperctl, UnreachableHelperOrBadCommandLineIsStatusTwo) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  auto missing = mac.run(ctl({"--socket", "/var/run/none.sock", "version"}));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("/var/run/none.sock"), std::string::npos) << missing.err;
  // bob cannot open ann's 0600 socket at all.
  auto bob = mac.run(ctl({"version"}), macsim::Bob);
  EXPECT_EQ(bob.status, 2);
  EXPECT_NE(bob.err.find(macsim::kSocketPath), std::string::npos) << bob.err;

  for (std::vector<std::string> bad : {std::vector<std::string>{}, {"reboot"}, {"proxy", "maybe"},
                                       {"start", "--config", "c"}, {"proxy-begin", "--port", "70000"},
                                       {"front-start", "--config", "c", "--data", "d", "--log", "l", "--session", "s"},
                                       {"version", "--session", "s"}, {"start", "--app-pid", "-1"}}) {
    auto r = mac.run(ctl(bad));
    EXPECT_EQ(r.status, 2) << testing::PrintToString(bad);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
}

}  // namespace
