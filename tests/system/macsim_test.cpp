// The simulated Mac itself: the output shapes of the simulated tools, their
// state file, locking, call log and faults, the stand-in core and app, and
// the sandbox (its users and files, and that the host stays untouched).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "netstate.hpp"
#include "tools.hpp"

namespace {

using namespace std::chrono_literals;
using macsim::Mac;
using macsim::NetState;
using Args = std::vector<std::string>;

// A row that gives only the first string expects exit status 0 and nothing on stderr, and an empty
// `{}` expects a call that succeeds in silence.
struct Expected {
  std::string out;
  std::string err;
  int status = 0;
};

// Runs a tool in this process on a state in memory, with no sandbox, state file or lock. The tool
// edits `state` in place, so successive calls build on each other. The `changed` flag is dropped;
// tests that care compare whole states.
macsim::ToolOutput call(NetState& state, std::string_view tool, const Args& args) {
  bool changed = false;
  return macsim::simulate(tool, state, args, changed);
}

// The mismatches are reported at these lines and not at the caller's, so table-driven callers set
// a SCOPED_TRACE first to name the failing row.
void expect_output(const macsim::ToolOutput& got, const Expected& want) {
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
  EXPECT_EQ(got.status, want.status);
}

// The closing line of every refused networksetup call in these tables, with status 4. Where the
// tool also names the bad argument, the rows put that line in front of this one.
const std::string kNotValid = "** Error: The parameters were not valid.\n";

// --- output shapes -------------------------------------------------------------------

TEST(NetworksetupReaders, ListingsOfTheDefaultMachine) {
  // In both listings the disabled iPhone USB service is marked by an asterisk; in the service
  // order the asterisk stands where the number would be. The last row checks that a surplus
  // argument is refused and not ignored.
  struct Case {
    Args args;
    Expected want;
  } cases[] = {
      {{"-listallnetworkservices"},
       {"An asterisk (*) denotes that a network service is disabled.\n"
        "Wi-Fi\nEthernet\nThunderbolt Bridge\n*iPhone USB\n"}},
      {{"-listnetworkserviceorder"},
       {"An asterisk (*) denotes that a network service is disabled.\n\n"
        "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
        "(2) Ethernet\n(Hardware Port: Ethernet, Device: en5)\n\n"
        "(3) Thunderbolt Bridge\n(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n\n"
        "(*) iPhone USB\n(Hardware Port: iPhone USB, Device: en6)\n\n"}},
      {{"-listallnetworkservices", "extra"}, {"", kNotValid, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    NetState state = *macsim::layout("default");
    expect_output(call(state, "networksetup", c.args), c.want);
  }
}

// Each case changes the default machine with some networksetup calls and
// reads the result back the way the helper does.
TEST(NetworksetupReaders, SettingsReadBackAfterChanges) {
  // `setup` holds networksetup argument lists without the tool's name and may be empty, in which
  // case `read` shows the untouched default machine.
  struct Case {
    const char* name;
    std::vector<Args> setup;
    Args read;
    Expected want;
  } cases[] = {
      {"web proxy unset", {}, {"-getwebproxy", "Wi-Fi"},
       {"Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n"}},
      {"web proxy set switches it on", {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}}, {"-getwebproxy", "Wi-Fi"},
       {"Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n"}},
      {"state off keeps server and port",
       {{"-setsecurewebproxy", "Wi-Fi", "10.0.0.2", "3128"}, {"-setsecurewebproxystate", "Wi-Fi", "off"}},
       {"-getsecurewebproxy", "Wi-Fi"},
       {"Enabled: No\nServer: 10.0.0.2\nPort: 3128\nAuthenticated Proxy Enabled: 0\n"}},
      {"other services untouched", {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}}, {"-getwebproxy", "Ethernet"},
       {"Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n"}},
      {"authenticated socks proxy", {{"-setsocksfirewallproxy", "Ethernet", "socks.lan", "1080", "on", "u", "p"}},
       {"-getsocksfirewallproxy", "Ethernet"},
       {"Enabled: Yes\nServer: socks.lan\nPort: 1080\nAuthenticated Proxy Enabled: 1\n"}},
      {"no bypass domains", {}, {"-getproxybypassdomains", "Wi-Fi"},
       {"There aren't any bypass domain names set on Wi-Fi.\n"}},
      {"bypass domains in order", {{"-setproxybypassdomains", "Wi-Fi", "localhost", "*.local"}},
       {"-getproxybypassdomains", "Wi-Fi"}, {"localhost\n*.local\n"}},
      {"Empty clears bypass domains",
       {{"-setproxybypassdomains", "Wi-Fi", "a.b"}, {"-setproxybypassdomains", "Wi-Fi", "Empty"}},
       {"-getproxybypassdomains", "Wi-Fi"}, {"There aren't any bypass domain names set on Wi-Fi.\n"}},
      {"no DNS servers", {}, {"-getdnsservers", "Thunderbolt Bridge"},
       {"There aren't any DNS Servers set on Thunderbolt Bridge.\n"}},
      {"DNS servers one per line", {{"-setdnsservers", "Wi-Fi", "8.8.8.8", "2001:4860::8888"}},
       {"-getdnsservers", "Wi-Fi"}, {"8.8.8.8\n2001:4860::8888\n"}},
      {"Empty clears DNS", {{"-setdnsservers", "Wi-Fi", "8.8.8.8"}, {"-setdnsservers", "Wi-Fi", "Empty"}},
       {"-getdnsservers", "Wi-Fi"}, {"There aren't any DNS Servers set on Wi-Fi.\n"}},
      {"an invalid DNS server changes nothing",
       {{"-setdnsservers", "Wi-Fi", "1.1.1.1"}, {"-setdnsservers", "Wi-Fi", "9.9.9.9", ""}},
       {"-getdnsservers", "Wi-Fi"}, {"1.1.1.1\n"}},
      {"getinfo of the active Wi-Fi", {}, {"-getinfo", "Wi-Fi"},
       {"DHCP Configuration\nIP address: 192.168.1.23\nSubnet mask: 255.255.255.0\nRouter: 192.168.1.1\n"
        "Client ID: \nIPv6: Automatic\nIPv6 IP address: none\nIPv6 Router: none\n"
        "Wi-Fi ID: a4:83:e7:2b:10:01\n"}},
      {"getinfo with IPv6 off", {{"-setv6off", "Ethernet"}}, {"-getinfo", "Ethernet"},
       {"DHCP Configuration\nClient ID: \nIPv6: Off\nEthernet Address: 00:e0:4c:68:01:5a\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own copy of the layout, so a proxy or DNS server set by one row cannot
    // show up in the next.
    NetState state = *macsim::layout("default");
    for (const Args& a : c.setup) call(state, "networksetup", a);
    expect_output(call(state, "networksetup", c.read), c.want);
  }
}

TEST(NetworksetupReaders, Ipv6ModesAsGetinfoNamesThem) {
  struct Case {
    const char* option;
    const char* line;
  } cases[] = {{"-setv6off", "IPv6: Off\n"},
               {"-setv6automatic", "IPv6: Automatic\n"},
               {"-setv6linklocal", "IPv6: Link-local\n"},
               {"-setv6manual", "IPv6: Manual\n"}};  // with the service alone, as the helper sends it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    NetState state = *macsim::layout("default");
    EXPECT_EQ(call(state, "networksetup", {c.option, "Wi-Fi"}).status, 0);
    // Only the one line is searched for, since the full -getinfo text is compared in the table
    // above. The newline in the pattern makes sure the mode ends there and is not just the start
    // of a longer word.
    EXPECT_NE(call(state, "networksetup", {"-getinfo", "Wi-Fi"}).out.find(c.line), std::string::npos);
  }
}

TEST(NetworksetupReaders, MalformedCallsFailWithMacosMessages) {
  // The rows cover unknown services, missing arguments, a port above 65535 and an unknown command.
  // One passes the "There aren't any DNS Servers" sentence as a server, which is what a caller
  // sends if it restores the output of -getdnsservers without recognising that sentence as an
  // empty list.
  struct Case {
    Args args;
    Expected want;
  } cases[] = {
      {{"-getwebproxy", "Nope"}, {"", "Nope is not a recognized network service.\n" + kNotValid, 4}},
      {{"-setdnsservers", "VPN", "Empty"}, {"", "VPN is not a recognized network service.\n" + kNotValid, 4}},
      {{"-getwebproxy"}, {"", kNotValid, 4}},
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1"}, {"", kNotValid, 4}},
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "70000"}, {"", kNotValid, 4}},
      {{"-setwebproxystate", "Wi-Fi", "maybe"}, {"", kNotValid, 4}},
      {{"-setdnsservers", "Wi-Fi", "There aren't any DNS Servers set on Wi-Fi."},
       {"", "There aren't any DNS Servers set on Wi-Fi. is not a valid IP address.\n" + kNotValid, 4}},
      {{"-frobnicate", "Wi-Fi"}, {"", "-frobnicate is not a valid command.\n" + kNotValid, 4}},
      {{}, {"", kNotValid, 4}},
  };
  for (const Case& c : cases) {
    // The row without arguments has no `args[0]`, and indexing an empty vector would be undefined
    // behaviour.
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    NetState state = *macsim::layout("default");
    // The copy lets the test show that a refused call leaves the whole state alone, including
    // settings that the failed command never named.
    NetState before = state;
    expect_output(call(state, "networksetup", c.args), c.want);
    EXPECT_EQ(state, before);
  }
}

TEST(Netstat, RoutingTableInMacosColumns) {
  const std::string header =
      "Routing tables\n\nInternet:\n"
      "Destination        Gateway            Flags               Netif Expire\n";
  // These rows follow the default routes in every case. Replacing `state.routes` does not alter
  // them, so a case needs to spell out only its default rows.
  const std::string rest =
      "127                127.0.0.1          UCS                   lo0       \n"
      "127.0.0.1          127.0.0.1          UH                    lo0       \n"
      "192.168.1          link#2             UCS                   en0      !\n"
      "192.168.1.1/32     link#2             UCS                   en0      !\n"
      "192.168.1.23/32    link#2             UCS                   en0      !\n";
  struct Case {
    const char* layout;
    std::vector<macsim::Route> routes;  // replace the layout's when not empty
    // The flags follow the route: a gateway address gives G, while `link#12` does not, and of two
    // default routes the second carries I. An expiry of "1200" fills the last column, which
    // otherwise stays blank.
    std::string defaults;
  } cases[] = {
      {"default", {}, "default            192.168.1.1        UGScg                 en0       \n"},
      {"default",
       {{"utun4", "link#12", ""}, {"en0", "192.168.1.1", ""}},
       "default            link#12            UCSg                utun4       \n"
       "default            192.168.1.1        UGScIg                en0       \n"},
      {"default",
       {{"en0", "192.168.1.1", "1200"}},
       "default            192.168.1.1        UGScg                 en0   1200\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaults);
    NetState state = *macsim::layout(c.layout);
    if (!c.routes.empty()) state.routes = c.routes;
    expect_output(call(state, "netstat", {"-rn", "-f", "inet"}), {header + c.defaults + rest});
  }
  NetState state = *macsim::layout("default");
  // Both calls are refused with status 1: one lacks the routing table option, the other asks for
  // an address family other than inet.
  EXPECT_EQ(call(state, "netstat", {"-n"}).status, 1);
  EXPECT_EQ(call(state, "netstat", {"-rn", "-f", "appletalk"}).status, 1);
}

TEST(Ifconfig, InterfacesAsMacosPrintsThem) {
  struct Case {
    const char* name;
    macsim::Interface iface;
    Expected want;
  } cases[] = {
      {"active with IPv4",
       {"en0", "active", "192.168.1.23", 24, true, "a4:83:e7:2b:10:01"},
       {"en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
        "\toptions=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
        "\tether a4:83:e7:2b:10:01\n"
        "\tinet6 fe80::1c5e:8f2a:9d3b:4002%en0 prefixlen 64 secured scopeid 0x2 \n"
        "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"
        "\tnd6 options=201<PERFORMNUD,DAD>\n"
        "\tmedia: autoselect\n"
        "\tstatus: active\n"}},
      {"inactive without address",
       {"en0", "inactive", "", 24, false, "a4:83:e7:2b:10:01"},
       {"en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
        "\toptions=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
        "\tether a4:83:e7:2b:10:01\n"
        "\tnd6 options=201<PERFORMNUD,DAD>\n"
        "\tmedia: autoselect (none)\n"
        "\tstatus: inactive\n"}},
      {"active with IPv6 only",
       {"en0", "active", "", 24, true, ""},
       {"en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
        "\toptions=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
        "\tinet6 fe80::1c5e:8f2a:9d3b:4002%en0 prefixlen 64 secured scopeid 0x2 \n"
        "\tnd6 options=201<PERFORMNUD,DAD>\n"
        "\tmedia: autoselect\n"
        "\tstatus: active\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetState state = *macsim::layout("default");
    *state.interface("en0") = c.iface;
    expect_output(call(state, "ifconfig", {"en0"}), c.want);
  }
  NetState state = *macsim::layout("default");
  expect_output(call(state, "ifconfig", {"en9"}), {"", "ifconfig: interface en9 does not exist\n", 1});
}

TEST(NetState, FileRoundTripKeepsAnyText) {
  // Starts from a complete layout, so the comparison at the end also covers ordinary services,
  // interfaces and routes and not just the odd records added below.
  NetState state = *macsim::layout("vpn");
  macsim::Service odd;
  odd.name = "Tab\tNew\nline \\ back";
  // The state file is made of lines with tab-separated fields, so a tab, newline or backslash in a
  // name would split or corrupt its record unless it is escaped on writing and restored on
  // reading.
  odd.hardware_port = "";
  odd.enabled = false;
  odd.web = {true, "h:1", 65535, true};
  // An empty entry ahead of a normal one must survive as an entry of its own; a reader that
  // skipped empty fields would return one domain instead of two.
  odd.bypass = {"", "*.local"};
  odd.dns = {"::1"};
  odd.ipv6 = macsim::kV6LinkLocal;
  state.services.push_back(odd);
  // The first fault fills status, output and error text, the second leaves status and output
  // unset. An unset value has to stay distinct from 0 or an empty text after the round trip,
  // because a fault without them does not replace the tool's answer in the same way.
  state.faults.push_back({"ifconfig", "en5", "", 3, std::string("x\n"), "err\ttext", 10, 2});
  state.faults.push_back({"networksetup", "", "Wi-Fi", std::nullopt, std::nullopt, "", 0, -1});
  std::optional<NetState> back = macsim::parse_state(macsim::format_state(state));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);

  // Each text is malformed in its own way: an unknown record letter, a service record with too few
  // fields, a proxy record for a service that was never declared, and an interface whose prefix
  // length is no number. The parser must refuse the text and not return a partial state.
  for (const char* bad : {"X\tjunk\n", "S\tonly\ttwo\n", "P\tNoSuchService\tweb\t1\th\t1\t0\n",
                          "I\ten0\tactive\t\tnot-a-number\t1\t\n"})
    EXPECT_FALSE(macsim::parse_state(bad)) << bad;
}

// --- the installed tools inside a Mac ---------------------------------------------------

TEST(SimulatedTools, InstalledToolsAnswerAndLogEveryCallExactly) {
  // With the helper not started, the call log holds just what the test itself runs, which the
  // exact comparison below depends on.
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  // Space, tab, newline and backslash in one argument would break a log that merely joined its
  // fields. As a service name it is unknown, hence status 4 in its row, and the refused call must
  // be logged all the same.
  const std::string odd = "a b\tc\nd\\e";
  struct Case {
    Args argv;
    int status;
  } cases[] = {
      {{macsim::kNetworksetupPath, "-listallnetworkservices"}, 0},
      {{macsim::kNetworksetupPath, "-getwebproxy", odd}, 4},
      {{macsim::kNetstatPath, "-rn", "-f", "inet"}, 0},
      {{macsim::kIfconfigPath, "en5"}, 0},
      {{"/usr/bin/netstat", "-rn"}, 0},
  };
  std::vector<Args> want_calls;
  for (const Case& c : cases) {
    macsim::RunResult r = mac.run(c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv[0] << r.err;
    Args logged = c.argv;
    // The log keeps the tool's base name, so "/usr/bin/netstat" is expected as "netstat". The
    // result is the same whichever path the tool was started by.
    logged[0] = logged[0].substr(logged[0].rfind('/') + 1);
    want_calls.push_back(logged);
  }
  EXPECT_EQ(mac.calls(), want_calls);
  mac.clear_calls();
  EXPECT_TRUE(mac.calls().empty());

  // Not logged: the admin entry.
  EXPECT_EQ(mac.run({macsim::kNetAdminPath, "dns", "Wi-Fi", "9.9.9.9"}).status, 0);
  // Reads back what the admin entry wrote, through the ordinary tool and as another user, which
  // shows that both work on the same state.
  EXPECT_EQ(mac.run({macsim::kNetworksetupPath, "-getdnsservers", "Wi-Fi"}, macsim::Ann).out, "9.9.9.9\n");
  EXPECT_EQ(mac.calls(), (std::vector<Args>{{"networksetup", "-getdnsservers", "Wi-Fi"}}));

  // A removed tool cannot be started; the others still can.
  ASSERT_TRUE(mac.remove_tool(macsim::kNetworksetupPath));
  EXPECT_EQ(mac.run({macsim::kNetworksetupPath, "-listallnetworkservices"}).status, 127);
  EXPECT_EQ(mac.run({macsim::kIfconfigPath, "en0"}).status, 0);
}

TEST(SimulatedTools, ConcurrentChangesAreNeverLost) {
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  // Eight processes times fifty rounds times two setters make 800 calls. Each process edits a
  // service of its own, but all of them rewrite one shared state, so a read and write not covered
  // by a single lock would drop another process's change.
  constexpr int kProcesses = 8, kRounds = 50;
  for (int k = 0; k < kProcesses; ++k)
    ASSERT_TRUE(mac.add_service({.name = "S" + std::to_string(k), .hardware_port = "Ethernet",
                                 .device = "en" + std::to_string(10 + k)}));
  // Empties the log so that the final count is of the workers' calls alone.
  mac.clear_calls();
  std::vector<pid_t> workers;
  for (int k = 0; k < kProcesses; ++k) {
    std::string s = "S" + std::to_string(k);
    // Each setter is followed by `|| exit 1`, so a single failed call ends the loop and appears as
    // a nonzero status when the worker is waited for.
    std::string loop = "i=1; while [ $i -le " + std::to_string(kRounds) + " ]; do " +
                       "networksetup -setdnsservers " + s + " 10.0." + std::to_string(k) + ".$i || exit 1; " +
                       "networksetup -setwebproxy " + s + " 127.0.0.1 $((1000 + i)) || exit 1; " +
                       "i=$((i + 1)); done";
    workers.push_back(mac.spawn({"/bin/sh", "-c", loop}));
  }
  for (pid_t w : workers) EXPECT_EQ(mac.wait(w, 120s), 0);
  NetState state = mac.net_state();
  for (int k = 0; k < kProcesses; ++k) {
    const macsim::Service* s = state.service("S" + std::to_string(k));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dns, Args{"10.0." + std::to_string(k) + "." + std::to_string(kRounds)});
    EXPECT_EQ(s->web, (macsim::ProxySetting{true, "127.0.0.1", 1000 + kRounds, false}));
  }
  // The log must be as complete as the state: 8 × 50 × 2 = 800 entries, with none lost to
  // simultaneous appends.
  EXPECT_EQ(mac.calls().size(), static_cast<std::size_t>(kProcesses * kRounds * 2));
}

TEST(SimulatedTools, InjectedFaults) {
  struct Case {
    const char* name;
    // A fault with just a status answers with empty output, one with just an output exits with 0,
    // and one with just a hang delays the normal answer. The rows rely on these combinations.
    macsim::Fault fault;
    std::vector<Args> calls;  // run in order
    std::vector<Expected> want;
  } cases[] = {
      {"status and stderr for one command",
       {.command = "-setdnsservers", .status = 1, .err = "boom\n"},
       {{"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1"}, {"networksetup", "-getdnsservers", "Wi-Fi"}},
       {{"", "boom\n", 1}, {"There aren't any DNS Servers set on Wi-Fi.\n"}}},
      {"one service only",
       {.command = "-setv6off", .target = "Ethernet", .status = 6},
       {{"networksetup", "-setv6off", "Wi-Fi"}, {"networksetup", "-setv6off", "Ethernet"}},
       {{}, {"", "", 6}}},
      {"the next two times",
       {.command = "-getinfo", .status = 2, .times = 2},
       {{"networksetup", "-getinfo", "Ethernet"}, {"networksetup", "-getinfo", "Ethernet"},
        {"networksetup", "-listallnetworkservices"}},
       {{"", "", 2}, {"", "", 2}, {"An asterisk (*) denotes that a network service is disabled.\n"
                                  "Wi-Fi\nEthernet\nThunderbolt Bridge\n*iPhone USB\n"}}},
      {"other output instead",
       {.tool = "ifconfig", .command = "en5", .out = "en5: flags=0<> mtu 0\n\tstatus: active\n"},
       {{"ifconfig", "en5"}},
       {{"en5: flags=0<> mtu 0\n\tstatus: active\n"}}},
      {"a short hang, then the normal answer",
       {.command = "-getdnsservers", .hang_ms = 20, .times = 1},
       {{"networksetup", "-getdnsservers", "Ethernet"}},
       {{"There aren't any DNS Servers set on Ethernet.\n"}}},
  };
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One Mac serves all the rows, so each begins with a reset network and then adds its own
    // fault. The reset has to come first, as the fault is part of the network state.
    ASSERT_TRUE(mac.reset_network());
    ASSERT_TRUE(mac.fail(c.fault));
    // `want` is indexed in step with `calls`, so a row needs one expected result for every call;
    // with fewer, the checks below would read past the end of `want`.
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      Args argv = c.calls[i];
      // The rows use short tool names and the Mac needs installed paths. Anything other than the
      // first two names falls through to ifconfig, so a row for a further tool needs a branch
      // here.
      argv[0] = argv[0] == "networksetup" ? macsim::kNetworksetupPath
                : argv[0] == "netstat"    ? macsim::kNetstatPath
                                          : macsim::kIfconfigPath;
      macsim::RunResult r = mac.run(argv);
      EXPECT_EQ(r.out, c.want[i].out) << i;
      EXPECT_EQ(r.err, c.want[i].err) << i;
      EXPECT_EQ(r.status, c.want[i].status) << i;
    }
  }
}

TEST(SimulatedTools, HangingCallHoldsNoLock) {
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  // Ten minutes is far longer than the rest of the test takes, so the call is still asleep when it
  // is checked and has to be killed.
  ASSERT_TRUE(mac.fail({.command = "-getdnsservers", .target = "Wi-Fi", .hang_ms = 600000}));
  pid_t hung = mac.spawn({macsim::kNetworksetupPath, "-getdnsservers", "Wi-Fi"});
  ASSERT_NE(hung, 0);
  // Once it is logged it has passed the lock; it then sleeps outside it.
  for (int i = 0; i < 5000 && mac.calls().empty(); ++i) std::this_thread::sleep_for(1ms);
  // This setter needs the lock to change the state. If the sleeping call still held it, the setter
  // would be stuck for as long as the hang lasts.
  EXPECT_TRUE(mac.run({macsim::kNetworksetupPath, "-setdnsservers", "Wi-Fi", "8.8.4.4"}).ok());
  EXPECT_TRUE(mac.alive(hung));
  EXPECT_TRUE(mac.kill(hung, SIGKILL));
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number, here 128
  // + 9 = 137.
  EXPECT_EQ(mac.wait(hung), 128 + SIGKILL);
  EXPECT_EQ(mac.net_state().service("Wi-Fi")->dns, Args{"8.8.4.4"});
}

TEST(SimulatedTools, AdminEntrySetsUpAndReportsProblems) {
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  // The order matters: the reset replaces the machine before anything is added, and clearing the
  // routes before adding one leaves the en7 route as the only default. `at=0` puts the new service
  // at the front, where the check on `services[0]` looks for it.
  for (const Args& a : std::vector<Args>{
           {"reset", "ethernet"},
           {"service", "add", "USB LAN", "port=USB 10/100/1000 LAN", "dev=en7", "at=0"},
           {"proxy", "USB LAN", "web", "enabled=1", "server=p.lan", "port=8080"},
           {"iface", "en7", "status=active", "inet=172.16.0.9/16"},
           {"route", "clear"},
           {"route", "add", "en7", "172.16.0.1"},
           {"fault", "networksetup", "command=-getinfo", "status=3", "err=nope", "times=1"},
       })
    ASSERT_EQ(mac.net(a).status, 0) << a[0];
  // This snapshot is used twice: for the checks of what the setup did, and as the baseline that
  // the refused commands below must leave unchanged.
  NetState s = mac.net_state();
  ASSERT_FALSE(s.services.empty());
  EXPECT_EQ(s.services[0].name, "USB LAN");
  EXPECT_EQ(s.services[0].web, (macsim::ProxySetting{true, "p.lan", 8080, false}));
  EXPECT_EQ(s.interface("en7")->inet, "172.16.0.9");
  EXPECT_EQ(s.routes, (std::vector<macsim::Route>{{"en7", "172.16.0.1", ""}}));
  ASSERT_EQ(s.faults.size(), 1u);
  EXPECT_EQ(s.faults[0].times, 1);

  // An unknown service, layout, tool, IPv6 mode and command: each must give status 2, and the
  // comparison after the loop shows that none of them altered the state before failing.
  for (const Args& a : std::vector<Args>{{"dns", "Nope", "1.1.1.1"}, {"reset", "mars"}, {"fault", "ping"},
                                         {"ipv6", "Wi-Fi", "sometimes"}, {"frobnicate"}})
    EXPECT_EQ(mac.net(a).status, 2) << a[0];
  EXPECT_EQ(mac.net_state(), s);
}

// --- stand-in core and app ------------------------------------------------------------------

TEST(StandInCore, RecordsItsStartsAndFollowsItsMode) {
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  const Args argv{macsim::kCorePath, "-d", "/tmp/work dir", "-f", "/tmp/config.yaml"};
  struct Case {
    // "exit" takes a status, "die-after" a delay and then a status, and "signal" a signal number.
    // A core that ends by signal 15 is therefore expected as 128 + 15 = 143.
    const char* mode;
    int status;
  } cases[] = {{"exit 3", 3}, {"die-after 10 4", 4}, {"signal 15", 128 + SIGTERM}, {"die-after 0 0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(mac.set_core_mode(c.mode));
    macsim::RunResult r = mac.run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find("brox-core: started"), std::string::npos);
    // The path contains a space, so finding it whole shows that the argument was not split on the
    // way. This line goes to stderr, while the start message goes to stdout.
    EXPECT_NE(r.err.find("brox-core: working directory /tmp/work dir"), std::string::npos);
  }
  std::vector<macsim::CoreStart> starts = mac.core_starts();
  // One record for each run, four in all. The check has to stop the test on failure because
  // `starts[0]` is read next.
  ASSERT_EQ(starts.size(), std::size(cases));
  EXPECT_EQ(starts[0].argv, argv);
  EXPECT_GT(starts[0].pid, 1);

  ASSERT_TRUE(mac.set_core_mode(""));
  // Without -f the core refuses with status 2, but it records its start before that, so the count
  // rises from four to five.
  macsim::RunResult bad = mac.run({macsim::kCorePath, "-d", "/tmp"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(mac.core_starts().size(), std::size(cases) + 1);
}

// SIGTERM ends the core (status 0) unless the mode ignores it.
TEST(StandInCore, RunsUntilStopped) {
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  const Args argv{macsim::kCorePath, "-d", "/tmp", "-f", "/tmp/c.yaml"};
  // Waits until the core has set its SIGTERM disposition (caught or ignored).
  auto term_handled = [&](pid_t pid) {
    // Polls for about five seconds at most, then gives up with false, so a core that never gets
    // ready fails the test instead of hanging it.
    for (int i = 0; i < 5000; ++i) {
      std::string status = mac.read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
      for (const char* key : {"SigIgn:\t", "SigCgt:\t"}) {
        std::size_t at = status.find(key);
        // Both keys are 8 characters long, tab included, and 16 hex digits follow. Signal n is bit
        // n - 1 of the mask, so SIGTERM (15) is bit 14: a mask of 0000000000004000 shifted right
        // by 14 leaves 1.
        if (at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (SIGTERM - 1)) & 1)
          return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  pid_t core = mac.spawn(argv);
  // A SIGTERM sent before the core has installed its handler would kill it by default, giving 143
  // instead of the status 0 expected below.
  ASSERT_TRUE(term_handled(core));
  EXPECT_EQ(mac.pids_matching(macsim::kCorePath), std::vector<pid_t>{core});
  EXPECT_TRUE(mac.kill(core, SIGTERM));
  EXPECT_EQ(mac.wait(core), 0);

  ASSERT_TRUE(mac.set_core_mode("ignore-term"));
  core = mac.spawn(argv);
  ASSERT_TRUE(term_handled(core));
  // The ignored SIGTERM must leave the core running for the SIGKILL after it, so the wait reports
  // 137; ending on SIGTERM would have given 0.
  EXPECT_TRUE(mac.kill(core, SIGTERM));
  EXPECT_TRUE(mac.kill(core, SIGKILL));
  EXPECT_EQ(mac.wait(core), 128 + SIGKILL);
}

TEST(StandInApp, CommandLineNamesTheBundleAndRunsAsItsUser) {
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  pid_t app = mac.spawn_app(macsim::Ann);
  ASSERT_GT(app, 1);
  // The equals signs suppress the column headers, so the output is a single line. ps pads the user
  // name to the width of its column, hence the run of spaces after "ann".
  macsim::RunResult ps = mac.run({"/bin/ps", "-p", std::to_string(app), "-o", "user=,command="});
  EXPECT_EQ(ps.out, "ann      /Applications/Brox.app/Contents/MacOS/Brox\n");
  EXPECT_TRUE(mac.alive(app));
  EXPECT_TRUE(mac.kill(app, SIGKILL));
  EXPECT_TRUE(mac.wait_gone(app));
}

// --- the sandbox --------------------------------------------------------------------------------

TEST(Sandbox, UsersHomesAndFixedPlaces) {
  // With Bob at the console, the owner of /dev/console differs from both root and Ann, so a fixed
  // owner would be noticed.
  Mac mac({.console = macsim::kBobUid, .start_helper = false});
  ASSERT_TRUE(mac.ok());
  struct Case {
    std::string path;
    mode_t mode;
    macsim::Owner owner;
  } cases[] = {
      {"/dev/console", 0600, {macsim::kBobUid, 0}},
      {"/Users/ann", 0755, {macsim::kAnnUid, macsim::kStaffGid}},
      {"/Users/ann/Library", 0700, {macsim::kAnnUid, macsim::kStaffGid}},
      {macsim::data_dir("ann"), 0755, {macsim::kAnnUid, macsim::kStaffGid}},
      {macsim::data_dir("bob"), 0755, {macsim::kBobUid, macsim::kStaffGid}},
      {macsim::kHelperPath, 0755, {0, 0}},
      {macsim::kCorePath, 0755, {0, 0}},
      {macsim::kAppPath, 0755, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mac.file_mode(c.path), c.mode);
    EXPECT_EQ(mac.file_owner(c.path), c.owner);
  }
  EXPECT_EQ(mac.run({"/usr/bin/id", "-nu"}, macsim::Ann).out, "ann\n");
  EXPECT_EQ(mac.run({"/usr/bin/id", "-ng"}, macsim::Bob).out, "staff\n");
  EXPECT_EQ(mac.run({"/usr/bin/getent", "passwd", "501"}).out, "ann:x:501:20:Ann:/Users/ann:/bin/bash\n");
  // /var/run is writable and private; only the Mac's processes are visible.
  EXPECT_TRUE(mac.run({"/usr/bin/touch", "/var/run/probe"}).ok());
  EXPECT_EQ(mac.run({"/usr/bin/pgrep", "-c", "-f", "."}).out, "1\n");  // the init alone (pgrep hides itself)
}

// A child test process that builds a Mac and then fails or waits to be
// killed; the tests below check what it leaves on the host.
TEST(Sandbox, DISABLED_ChildBuildsAMac) {
  // Mode, marker and descriptor come from the environment set by the parent test. Run by hand
  // without the first two, this test stops at the assertion before it builds anything.
  const char* mode = std::getenv("MACSIM_CHILD_MODE");
  const char* marker = std::getenv("MACSIM_MARKER");
  ASSERT_TRUE(mode && marker);
  Mac mac;
  ASSERT_TRUE(mac.ok());
  ASSERT_TRUE(mac.write_file(std::string("/tmp/") + marker, "inside"));
  // The marker is a valid number of seconds for sleep, and as its argument it also makes the
  // process findable by command line, from inside the Mac and from the host.
  ASSERT_NE(mac.spawn({"/bin/sleep", marker}), 0);
  ASSERT_NE(mac.spawn_app(), 0);
  for (int i = 0; i < 5000 && mac.pids_matching(marker).empty(); ++i) std::this_thread::sleep_for(1ms);
  // Writes five bytes to the pipe inherited from the parent, which waits for them. This must come
  // after the file and the processes exist, or the parent could check or kill too early.
  std::ofstream(std::string("/proc/self/fd/") + std::getenv("MACSIM_READY_FD")) << "ready" << std::flush;
  // pause() blocks until the parent's SIGKILL, so in this mode no destructor runs. In the other
  // mode the failure below is recorded, the Mac is torn down normally and the process exits with
  // status 1.
  if (std::string(mode) == "wait") pause();
  ADD_FAILURE() << "deliberate failure";
}

// The complete mount table of this process as text. Comparing it before and after shows any mount
// that escaped from a Mac or was left behind.
std::string host_mounts() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Host processes whose command line contains `needle`.
int host_processes_with(const std::string& needle) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    // Processes come and go while the list is read (other tests run at the
    // same time): a vanished one reads as empty.
    brox::UniqueFd fd(::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    // Entries of /proc that are not processes have no cmdline below them, so they are skipped here
    // as well.
    if (!fd) continue;
    std::string cmd;
    char buf[4096];
    // Reads until end or error, since a command line may exceed the buffer. The arguments are
    // separated by zero bytes, so the length must be passed along, and a needle is found only if
    // it lies within a single argument.
    for (ssize_t got; (got = ::read(fd.get(), buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<size_t>(got));
    if (cmd.find(needle) != std::string::npos) ++n;
  }
  return n;
}

void expect_host_untouched(const std::string& marker, const std::string& mounts_before) {
  // Killed processes may take a moment to disappear, so this waits up to about ten seconds before
  // the checks count them.
  for (int i = 0; i < 10000 && host_processes_with(marker) > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(host_processes_with(marker), 0);
  EXPECT_EQ(host_mounts(), mounts_before);
  EXPECT_FALSE(std::filesystem::exists("/tmp/" + marker));
  // These places belong to the simulated Mac. The test presumes a host that has none of them; one
  // that does fails here whatever the sandbox did.
  EXPECT_FALSE(std::filesystem::exists("/Users"));
  EXPECT_FALSE(std::filesystem::exists("/var/db/macsim"));
  EXPECT_FALSE(std::filesystem::exists("/Library/PrivilegedHelperTools"));
}

TEST(Sandbox, HostUntouchedAfterSuccess) {
  // With process id 1234 this gives "4242.12341", which sleep accepts as a bit over an hour. The
  // process id keeps test processes running side by side apart, and the last digit separates this
  // test from the two modes of the next.
  const std::string marker = "4242." + std::to_string(getpid()) + "1";
  const std::string mounts = host_mounts();
  {
    // The block ends the Mac's lifetime before the host is checked, so those checks see what its
    // destructor leaves.
    Mac mac;
    ASSERT_TRUE(mac.ok());
    ASSERT_TRUE(mac.write_file("/tmp/" + marker, "inside"));
    // Overwrites a file that the host has too. The first line of the host's own copy is read at
    // the end to show that the write stayed inside.
    ASSERT_TRUE(mac.write_file("/etc/passwd", "changed\n"));
    ASSERT_NE(mac.spawn({"/bin/sleep", marker}), 0);
    // A spawned process carries the new command line only after its exec, so the count may still
    // be 0 right after the spawn.
    for (int i = 0; i < 5000 && host_processes_with(marker) == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(host_processes_with(marker), 1);
    EXPECT_FALSE(std::filesystem::exists("/tmp/" + marker));
  }
  expect_host_untouched(marker, mounts);
  std::ifstream passwd("/etc/passwd");
  std::string first;
  std::getline(passwd, first);
  EXPECT_NE(first, "changed");
}

TEST(Sandbox, HostUntouchedAfterAFailedOrKilledTest) {
  for (const char* mode : {"fail", "wait"}) {
    SCOPED_TRACE(mode);
    const std::string marker = "4242." + std::to_string(getpid()) + (mode[0] == 'f' ? "2" : "3");
    const std::string mounts = host_mounts();
    int ready[2];
    // A plain pipe() leaves close-on-exec unset, which the child depends on: it inherits the write
    // end under the same number and learns that number from MACSIM_READY_FD.
    ASSERT_EQ(pipe(ready), 0);
    std::string env_mode = std::string("MACSIM_CHILD_MODE=") + mode;
    // The marker travels in the environment, not in the arguments. As an argument it would make
    // the child itself match `host_processes_with`, which must count the sleep process alone.
    std::string env_marker = "MACSIM_MARKER=" + marker;
    std::string env_fd = "MACSIM_READY_FD=" + std::to_string(ready[1]);
    std::vector<std::string> env{env_mode, env_marker, env_fd, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    // These pointers refer into the strings of `env`, so `env` must stay alive and unchanged until
    // posix_spawn returns. The same holds for `args` and `argv` below.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Resolves to the running test binary, so the child is the same program whatever the working
    // directory or the name it was started by.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> args{self, "--gtest_filter=Sandbox.DISABLED_ChildBuildsAMac",
                                  "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's stdout to /dev/null, so that its deliberate failure does not appear among
    // this test's own results.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading. Otherwise a child that died without
    // writing would never produce an end of file, and the read would block for good.
    close(ready[1]);
    char buf[8] = {};
    ssize_t got = read(ready[0], buf, sizeof buf);
    close(ready[0]);
    EXPECT_EQ(got, 5);
    if (mode[0] == 'w') {  // (a failing child may already be tearing its Mac down)
      EXPECT_EQ(host_processes_with(marker), 1);
      kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A killed child must have ended by the signal. A failing one must exit with 1, gtest's status
    // for failed tests, which also shows that it did not crash on the way.
    if (mode[0] == 'w') EXPECT_TRUE(WIFSIGNALED(status));
    else EXPECT_EQ(WEXITSTATUS(status), 1);
    // In the killed case no cleanup code of the child could run, so this checks that the Mac's
    // processes, mounts and files vanish with it all the same.
    expect_host_untouched(marker, mounts);
  }
}

}  // namespace
