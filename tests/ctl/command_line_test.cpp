// brox-helperctl's command line: the request each command line sends,
// global options anywhere, the one-line usage errors (with the client's own
// checks of what the helper would refuse for sure), help and version.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brox::ctl {
namespace {

using Args = std::vector<std::string>;
using Action = Invocation::Action;

// Each case parses one argument vector, given without a program name, and compares the resulting
// request and global options. The cases pin several parsing rules: global options may come before,
// after or between a command's own arguments, a value may follow a space or an equals sign, and
// front-stop and front_stop both give the command front_stop. The app pid 4294967295 is 2^32 - 1,
// which does not fit a signed 32-bit integer, so it must pass through a wider or unsigned type to
// come out unchanged.
TEST(CommandLine, SendsTheRequestOfEachCommandWithGlobalOptionsAnywhere) {
  struct Case {
    Args args;
    // Compared as exact text rather than as parsed JSON, so a change in key order, spacing or
    // number quoting fails the test even if the object means the same.
    std::string line;
    // Cases that stop after line get these defaults through aggregate initialization, so they also
    // check that nothing is set when the global option is absent.
    std::string socket = "";
    bool json = false;
  } cases[] = {
      {{"status", "--json"}, R"({"cmd":"status"})", "", true},
      {{"--socket", "/s", "front-stop", "--session", "s-1"}, R"({"cmd":"front_stop","session":"s-1"})", "/s"},
      {{"front_stop", "--session=s-1", "--socket=/s"}, R"({"cmd":"front_stop","session":"s-1"})", "/s"},
      {{"start", "--config", "c", "--json", "--data", "d", "--log", "l", "--app-pid", "4294967295"},
       R"({"cmd":"start","config":"c","data":"d","log":"l","app_pid":4294967295})", "", true},
      {{"proxy", "on", "--port", "65535"}, R"({"cmd":"proxy","enabled":true,"port":65535})"},
      {{"proxy", "off", "--port", "0"}, R"({"cmd":"proxy","enabled":false,"port":0})"},
      {{"proxy-begin", "--port", "1"}, R"({"cmd":"proxy_begin","port":1})"},
      {{"front-stop", "--session", std::string(64, 'A')}, R"({"cmd":"front_stop","session":")" + std::string(64, 'A') + "\"}"},
      // a value that looks like an option but is none
      {{"start", "--config", "-c", "--data", "--", "--log", "l"}, R"({"cmd":"start","config":"-c","data":"--","log":"l"})"},
      {{"--raw", "not json", "--json"}, "not json", "", true},
  };
  for (const Case& c : cases) {
    Result<Invocation> inv = parse_command_line(c.args);
    // An ASSERT rather than an EXPECT, because the checks below dereference the result. A failure
    // here leaves the whole test, so the later cases do not run.
    ASSERT_TRUE(inv) << testing::PrintToString(c.args) << ": " << inv.error();
    EXPECT_EQ(inv->action, Action::Send);
    EXPECT_EQ(inv->line, c.line);
    EXPECT_EQ(inv->socket, c.socket);
    EXPECT_EQ(inv->json, c.json);
  }
}

// The hint at the end of a message depends on how far parsing got: once a known command has been
// read it names that command's help, and otherwise it names the general help. So --frobnicate
// before status points to the general page, and after status to the page for status. The values
// probe both sides of the limits: 65536 is one above the highest port, and a session of 65
// characters is one above the 64 accepted in the test before. Port 0 is refused for proxy-begin
// but accepted there for proxy off.
TEST(CommandLine, UsageErrorsAreOneLineNamingTheProblem) {
  const std::pair<Args, std::string> cases[] = {
      {{}, "no command given; see brox-helperctl --help"},
      {{"--json"}, "no command given; see brox-helperctl --help"},
      {{"reboot"}, "unknown command reboot; see brox-helperctl --help"},
      {{"--frobnicate", "status"}, "unknown option --frobnicate; see brox-helperctl --help"},
      {{"--config", "c", "start"}, "--config comes after its command; see brox-helperctl --help"},
      {{"status", "--frobnicate"}, "unknown option --frobnicate; see brox-helperctl status --help"},
      {{"status", "now"}, "unexpected argument now; see brox-helperctl status --help"},
      {{"version", "--session", "s"}, "version does not take --session; see brox-helperctl version --help"},
      {{"status", "--raw"}, "status does not take --raw; see brox-helperctl status --help"},
      {{"start", "--config"}, "--config needs a value; see brox-helperctl start --help"},
      {{"start", "--config", "--data", "d"}, "--config needs a value; see brox-helperctl start --help"},
      {{"status", "--socket"}, "--socket needs a value; see brox-helperctl status --help"},
      {{"status", "--json=yes"}, "--json takes no value; see brox-helperctl status --help"},
      {{"start", "--config", "c"}, "start needs --data PATH and --log PATH; see brox-helperctl start --help"},
      {{"front-start", "--session", "s"},
       "front-start needs --config PATH, --data PATH, --log PATH and --app-pid N; see brox-helperctl front-start --help"},
      {{"start", "--config", "a", "--config", "b"}, "--config is given twice; see brox-helperctl start --help"},
      {{"proxy"}, "proxy needs on or off; see brox-helperctl proxy --help"},
      {{"proxy", "maybe"}, "proxy needs on or off, not maybe; see brox-helperctl proxy --help"},
      // what the helper would refuse for sure
      {{"proxy", "on"}, "proxy on needs --port N; see brox-helperctl proxy --help"},
      {{"proxy-begin"}, "proxy-begin needs --port N; see brox-helperctl proxy-begin --help"},
      {{"proxy-begin", "--port", "0"}, "--port needs a number from 1 to 65535, not 0; see brox-helperctl proxy-begin --help"},
      {{"proxy", "on", "--port", "65536"}, "--port needs a number from 1 to 65535, not 65536; see brox-helperctl proxy --help"},
      {{"proxy", "off", "--port", "-1"}, "--port needs a number from 0 to 65535, not -1; see brox-helperctl proxy --help"},
      {{"front-stop"}, "front-stop needs --session ID; see brox-helperctl front-stop --help"},
      {{"front-stop", "--session", "a_b"},
       "--session needs 1 to 64 letters, digits or -, not a_b; see brox-helperctl front-stop --help"},
      {{"front-stop", "--session="}, "--session needs 1 to 64 letters, digits or -, not ; see brox-helperctl front-stop --help"},
      {{"front-stop", "--session", std::string(65, 'a')},
       "--session needs 1 to 64 letters, digits or -, not " + std::string(65, 'a') + "; see brox-helperctl front-stop --help"},
      {{"start", "--config", "c", "--data", "d", "--log", "l", "--app-pid", "+5"},
       "--app-pid needs a process id, not +5; see brox-helperctl start --help"},
      {{"--raw", "{}", "status"}, "--raw sends its line alone; it takes no command; see brox-helperctl --help"},
      {{"--raw"}, "--raw needs a value; see brox-helperctl --help"},
      {{"help", "reboot"}, "unknown command reboot; see brox-helperctl --help"},
      {{"doctor", "--dir"}, "--dir needs a value; see brox-helperctl doctor --help"},
      {{"doctor", "--dir", "dev.brox.client"},
       "--dir needs an absolute path, not dev.brox.client; see brox-helperctl doctor --help"},
      {{"doctor", "--port", "1"}, "doctor does not take --port; see brox-helperctl doctor --help"},
  };
  for (const auto& [args, message] : cases) {
    Result<Invocation> inv = parse_command_line(args);
    // A command line that parses after all must end the test here, since the next check reads the
    // error.
    ASSERT_FALSE(inv) << testing::PrintToString(args);
    EXPECT_EQ(inv.error(), message) << testing::PrintToString(args);
  }
}

// A help request wins over checks that would otherwise refuse the line: proxy_begin with port 0
// and -h gives help, although port 0 alone is an error for that command.
TEST(CommandLine, HelpVersionDoctorAndTheProbesRawForm) {
  struct Case {
    Args args;
    Action action;
    // The topic is expected as typed, so proxy_begin keeps its underscore. A command in front of
    // --version is not recorded as a topic, which the status case checks through this default.
    std::string topic = "";
  } cases[] = {
      {{"--help"}, Action::Help},
      {{"help"}, Action::Help},
      {{"--json", "-h"}, Action::Help},
      {{"help", "front-start"}, Action::Help, "front-start"},
      {{"start", "--help"}, Action::Help, "start"},
      {{"proxy_begin", "--port", "0", "-h"}, Action::Help, "proxy_begin"},
      {{"--version"}, Action::Version},
      {{"status", "--version"}, Action::Version},
      {{"doctor"}, Action::Doctor},
  };
  for (const Case& c : cases) {
    Result<Invocation> inv = parse_command_line(c.args);
    ASSERT_TRUE(inv) << testing::PrintToString(c.args) << ": " << inv.error();
    EXPECT_EQ(inv->action, c.action) << testing::PrintToString(c.args);
    EXPECT_EQ(inv->topic, c.topic);
  }
  // Only a fragment is searched for, so the surrounding help text can be reworded without breaking
  // this check.
  EXPECT_NE(command_help("front-start").find("front-start --config PATH"), std::string::npos);
  EXPECT_EQ(command_help("reboot"), "");

  // Mixes both kinds of option around one command: --json stands before doctor, and --socket
  // follows doctor's own --dir. The path is absolute because a relative one is refused.
  Result<Invocation> doctor = parse_command_line({"--json", "doctor", "--dir", "/x", "--socket", "/s"});
  ASSERT_TRUE(doctor) << doctor.error();
  EXPECT_EQ(doctor->dir, "/x");
  EXPECT_EQ(doctor->socket, "/s");
  EXPECT_TRUE(doctor->json);

  // After dns-probe, --raw is a flag without a value. With no command, it takes the next argument
  // as the line to send, and after status it is an error.
  Result<Invocation> probe = parse_command_line({"dns-probe", "--raw"});
  ASSERT_TRUE(probe) << probe.error();
  // The request carries no trace of --raw; the flag shows up only in raw_state.
  EXPECT_EQ(probe->line, R"({"cmd":"dns_probe"})");
  // The command is stored with an underscore although it was typed with a hyphen, so code that
  // compares it must use the underscore form.
  EXPECT_EQ(probe->command, "dns_probe");
  EXPECT_TRUE(probe->raw_state);
}

}  // namespace
}  // namespace brox::ctl
