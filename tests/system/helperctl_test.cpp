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
  // The program path becomes argv[0], so {"version"} turns into {kHelperctlPath, "version"}. The
  // vector is taken by value, which leaves the caller's list without the path.
  args.insert(args.begin(), macsim::kHelperctlPath);
  return args;
}

// A listening socket inside the Mac, served by the test: it records the
// request line and answers with `reply`.
class FakeHelper {
 public:
  // The socket is bound and listening when the constructor returns, so a client started later can
  // connect even before the serving thread reaches accept; the kernel queues it.
  FakeHelper(Mac& mac, std::string reply) : reply_(std::move(reply)) {
    // The test binds under this path, while the client is given kInside for the same socket.
    path_ = mac.host_path(kInside);
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so that after the copy at least one byte of the zeroed sun_path is left to
    // terminate the path.
    EXPECT_LT(path_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
  }

  // Serves one connection in the background; the future yields the line.
  std::future<std::string> serve_one() {
    // std::launch::async forces a thread of its own. A deferred task would run only at get(),
    // while the client would already be waiting for its reply. The lambda holds `this`, so the
    // FakeHelper must outlive the future.
    return std::async(std::launch::async, [this] {
      brox::UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      std::string line;
      // Reading byte by byte stops exactly at the newline, which is not kept. End of stream or a
      // read error also ends the loop, so a connection that sends nothing yields an empty line.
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
  // The listening socket serves the whole object: each serve_one() accepts one connection from it,
  // so calls can follow one another without binding again.
  brox::UniqueFd fd_;
};

TEST(Helperctl, EachCommandSendsItsRequestLine) {
  Mac mac(macsim::Options{.start_helper = false});
  ASSERT_TRUE(mac.ok());
  FakeHelper fake(mac, "{\"ok\":true}\n");
  // Lines are compared byte for byte, so field order counts: --session is given first for
  // front-start but is sent last. Numbers go unquoted, quotes, backslashes and newlines are
  // escaped, UTF-8 stays as it is, and --raw text keeps even its leading space.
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
      {{"proxy-begin", "--port", "1"}, R"({"cmd":"proxy_begin","port":1})"},
      {{"--raw", R"( {"cmd": "x"} )"}, R"( {"cmd": "x"} )"},
      {{"start", "--config", "a\"b\\c\n", "--data", "数据", "--log", "l"},
       R"({"cmd":"start","config":"a\"b\\c\n","data":"数据","log":"l"})"},
  };
  for (const auto& [args, line] : cases) {
    // Serving has to start before mac.run(), which returns the client's exit status and so cannot
    // finish while the client still waits for a reply.
    auto sent = fake.serve_one();
    std::vector<std::string> argv{"--socket", FakeHelper::kInside};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = mac.run(ctl(argv));
    EXPECT_EQ(r.status, 0) << r.err;
    // A command line refused by the client sent nothing: the fake helper's
    // wait is ended by an empty connection.
    if (r.status != 0) mac.connect(macsim::Root, FakeHelper::kInside);
    // get() also waits for the serving thread to finish, so two iterations never compete for
    // accept.
    EXPECT_EQ(sent.get(), line);
  }
}

TEST(Helperctl, PrintsTheReplyAndExitsByItsVerdict) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // Status 0 goes with "ok":true and 1 with "ok":false. --json prints the reply line unchanged and
  // is accepted before or after the command.
  struct Case {
    std::vector<std::string> args;
    macsim::Who who;
    int status;
    std::string out;
  } cases[] = {
      {{"version"}, macsim::Ann, 0, "ok state=front-dns-12\n"},
      {{"--json", "version"}, macsim::Root, 0, "{\"ok\":true,\"state\":\"front-dns-12\"}\n"},
      {{"--raw", R"({"cmd":"PING"})"}, macsim::Root, 1, "error: 未知指令: PING (unknown command: PING)\n"},
      {{"--json", "--raw", "[]"}, macsim::Root, 1,
       "{\"ok\":false,\"error\":\"请求格式错误: invalid length 0, expected struct Request with 8 elements at line 1 column 2\"}\n"},
      {{"dns-take"}, macsim::Ann, 1,
       "error: front 未运行，拒绝接管 DNS (no front is running; DNS is not taken over)\n"},
      {{"status", "--json"}, macsim::Ann, 0, "{\"ok\":true,\"state\":\"idle\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = mac.run(ctl(c.args), c.who);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// Status 2 is kept apart from 1: here no helper gave a verdict, either because the socket could
// not be reached or because the command line was wrong.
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

  // A wrong command line is one line on standard error that points to the
  // help; nothing is sent.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{}, "brox-helperctl: no command given; see brox-helperctl --help\n"},
      {{"start", "--config"}, "brox-helperctl: --config needs a value; see brox-helperctl start --help\n"},
      {{"front-stop"}, "brox-helperctl: front-stop needs --session ID; see brox-helperctl front-stop --help\n"},
      {{"proxy", "on", "--port", "70000"},
       "brox-helperctl: --port needs a number from 1 to 65535, not 70000; see brox-helperctl proxy --help\n"},
  };
  for (const auto& [args, err] : bad) {
    mac.clear_calls();
    auto r = mac.run(ctl(args));
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(mac.calls().empty());
}

TEST(Helperctl, VersionAndHelpAnswerWithoutTheHelper) {
  // With no helper started, status 0 shows that the client produces these answers by itself.
  Mac mac(macsim::Options{.start_helper = false});
  ASSERT_TRUE(mac.ok());
  auto version = mac.run(ctl({"--version"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("brox-helperctl ") + BROX_VERSION + "\n");
  // The first element spells out its type because the list's element type is deduced from it; bare
  // braces alone would not compile.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"--help"}, {"help", "proxy-restore"}, {"dns-probe", "-h"}}) {
    auto r = mac.run(ctl(args));
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
    EXPECT_TRUE(r.out.starts_with("usage: brox-helperctl ")) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(mac.run(ctl({"help"})).out.find("exit status:"), std::string::npos);
}

TEST(Helperctl, DnsProbeIsShownReadablyOrAsSent) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  ASSERT_TRUE(mac.set_dns("Wi-Fi", {"8.8.8.8", "1.1.1.1"}));
  auto shown = mac.run(ctl({"dns-probe"}), macsim::Ann);
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The state holds one server per line; the readable form joins them with commas. After
  // dns-probe, --raw prints the state string as it came, embedded newline included, and takes no
  // request text.
  EXPECT_EQ(shown.out, "service: Wi-Fi\ndns: 8.8.8.8, 1.1.1.1\n");
  auto raw = mac.run(ctl({"dns-probe", "--raw"}), macsim::Ann);
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, "service=Some(\"Wi-Fi\") dns=8.8.8.8\n1.1.1.1\n");
}

// Nothing to put back is not a failure of a restore command; a snapshot that
// cannot be read is.
TEST(Helperctl, RestoreCommandsAgreeOnTheirExitStatus) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  const std::string dir = macsim::kHelperDir;
  // A fresh Mac has no snapshot or journal yet, so all three commands run with nothing to put
  // back.
  for (const char* command : {"proxy-restore", "dns-restore", "ipv6-restore"}) {
    auto r = mac.run(ctl({command}));
    EXPECT_EQ(r.status, 0) << command << ": " << r.out << r.err;
  }
  EXPECT_EQ(mac.run(ctl({"proxy-restore"})).out,
            "nothing to restore: 没有系统代理快照 (no proxy snapshot: nothing to put back)\n");

  // A lone brace is cut-off JSON: the snapshot exists but cannot be parsed, which must give 1
  // where a missing one gave 0.
  ASSERT_TRUE(mac.write_file(dir + "/proxy-snapshot.json", "{", 0600));
  auto corrupt = mac.run(ctl({"proxy-restore"}));
  EXPECT_EQ(corrupt.status, 1);
  // Only the fixed wording around the parser's own message is compared.
  EXPECT_TRUE(corrupt.out.starts_with("error: 代理快照损坏: ")) << corrupt.out;
  EXPECT_NE(corrupt.out.find("(the proxy snapshot cannot be read: "), std::string::npos) << corrupt.out;
}

}  // namespace
