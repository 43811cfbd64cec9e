// DNS takeover, restore and probe on the simulated Mac. The takeover runs
// through the test driver installed beside the helper (dns_take needs a
// running front); restore and probe go through the helper's socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"

namespace {

using front_test::Calls;
using front_test::concat;
using front_test::drive;
using front_test::kDnsJournal;
using front_test::kFrontLog;
using front_test::kOk;
using front_test::log_lines;
using front_test::wifi_lookup;
using macsim::Mac;
using Lines = std::vector<std::string>;

const std::string kRestore = R"({"cmd":"dns_restore"})";
const std::string kProbe = R"({"cmd":"dns_probe"})";
// The sentence networksetup prints for a service that has no servers. A takeover journals it word
// for word as the saved value, and a restore must turn it into the Empty keyword rather than pass
// it on as a server.
const std::string kNoServers = "There aren't any DNS Servers set on Wi-Fi.";

// Reads the simulated state directly, so it adds nothing to the recorded calls that the tests
// compare. The placeholder keeps a missing service apart from one whose server list is empty.
std::vector<std::string> dns_of(const Mac& mac, const std::string& service) {
  // The state needs a name of its own, because the service pointer looked up from it is still read
  // in the return.
  const macsim::NetState state = mac.net_state();
  const macsim::Service* s = state.service(service);
  return s ? s->dns : std::vector<std::string>{"<no service>"};
}

Calls get_dns(const std::string& service) { return {{"networksetup", "-getdnsservers", service}}; }
// Each server is an argument of its own, so two servers give a call of five words. Clearing a
// service is written as the single server "Empty", the keyword networksetup takes for that.
Calls set_dns(const std::string& service, const std::vector<std::string>& servers) {
  std::vector<std::string> call{"networksetup", "-setdnsservers", service};
  call.insert(call.end(), servers.begin(), servers.end());
  return {call};
}

// Ethernet (en5) up and carrying the only default route.
void move_uplink_to_ethernet(Mac& mac) {
  // A failing ASSERT needs a void function and leaves just this helper, not the test that called
  // it.
  ASSERT_TRUE(mac.set_interface({.device = "en5", .status = "active", .inet = "10.0.0.7"}));
  ASSERT_TRUE(mac.set_default_route("en5", "10.0.0.1"));
}

// GoogleTest builds a new fixture for each test, so journal, log and network settings start
// afresh. Within one test they carry over from step to step, and several tests depend on that.
class DnsOnMac : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mac_.ok());
    ASSERT_TRUE(front_test::install_driver(mac_));
  }
  // Runs the takeover; "ok" or its message.
  std::string take() {
    // The outcome is checked twice: the driver's exit status must be 0 for "ok" and 1 for a
    // message. These are EXPECT checks because ASSERT cannot be used in a function that returns a
    // value.
    macsim::RunResult run = drive(mac_, {"take"});
    EXPECT_EQ(run.err, "");
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    EXPECT_EQ(run.status, run.out == "ok" ? 0 : 1) << run.out;
    return run.out;
  }
  // An absent journal reads differently from an empty one, since a journal of zero bytes is a
  // valid case of its own.
  std::string journal() const { return mac_.read_file(kDnsJournal).value_or("<absent>"); }

  Mac mac_;
};

TEST_F(DnsOnMac, TakeoverJournalsFirstThenRestoreSetsTheServersBack) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8", "1.1.1.1"}));
  mac_.clear_calls();
  ASSERT_EQ(take(), "ok");
  // One record is the service name, a tab, the old servers joined by commas, and a newline that
  // marks the record as complete.
  EXPECT_EQ(journal(), "Wi-Fi\t8.8.8.8,1.1.1.1\n");
  EXPECT_EQ(mac_.file_mode(kDnsJournal), 0600u);
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{"198.18.0.1"});
  // The order matters: find the service, read its old servers for the journal, set the resolver,
  // then read back. The last read supplies the applied= value in the log and decides whether the
  // takeover worked.
  EXPECT_EQ(mac_.calls(), concat(concat(concat(wifi_lookup(), get_dns("Wi-Fi")),
                                        set_dns("Wi-Fi", {"198.18.0.1"})),
                                 get_dns("Wi-Fi")));
  EXPECT_EQ(log_lines(mac_), Lines{"take service=Wi-Fi applied=198.18.0.1"});
  EXPECT_EQ(mac_.file_mode(kFrontLog), 0644u);

  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kRestore), kOk);
  // A restore first reads the current servers. It sets the saved ones back if the takeover's
  // address is still in place; otherwise someone else has changed them.
  EXPECT_EQ(mac_.calls(), concat(get_dns("Wi-Fi"), set_dns("Wi-Fi", {"8.8.8.8", "1.1.1.1"})));
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), (Lines{"8.8.8.8", "1.1.1.1"}));
  EXPECT_FALSE(mac_.exists(kDnsJournal));
  EXPECT_EQ(log_lines(mac_), (Lines{"take service=Wi-Fi applied=198.18.0.1", "restored"}));

  // Nothing left: a further restore touches nothing and logs nothing.
  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(mac_.calls(), Calls{});
  EXPECT_EQ(log_lines(mac_).size(), 2u);
}

TEST_F(DnsOnMac, ServiceWithoutServersIsClearedAgainOnRestore) {
  ASSERT_EQ(take(), "ok");
  EXPECT_EQ(journal(), "Wi-Fi\t" + kNoServers + "\n");
  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(mac_.calls(), concat(get_dns("Wi-Fi"), set_dns("Wi-Fi", {"Empty"})));
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{});
}

TEST_F(DnsOnMac, EachServiceKeepsTheLineOfItsFirstTakeover) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
  ASSERT_TRUE(mac_.set_dns("Ethernet", {"9.9.9.9", "149.112.112.112"}));
  ASSERT_EQ(take(), "ok");
  mac_.clear_calls();
  ASSERT_EQ(take(), "ok");  // the same service again: set again, not journalled again
  EXPECT_EQ(mac_.calls(),
            concat(concat(wifi_lookup(), set_dns("Wi-Fi", {"198.18.0.1"})), get_dns("Wi-Fi")));
  EXPECT_EQ(journal(), "Wi-Fi\t8.8.8.8\n");

  move_uplink_to_ethernet(mac_);
  ASSERT_EQ(take(), "ok");
  EXPECT_EQ(journal(), "Wi-Fi\t8.8.8.8\nEthernet\t9.9.9.9,149.112.112.112\n");
  EXPECT_EQ(dns_of(mac_, "Ethernet"), Lines{"198.18.0.1"});

  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kRestore), kOk);
  // Lines are restored in journal order, each with its own read and set, whichever service carries
  // the uplink at that moment.
  EXPECT_EQ(mac_.calls(), concat(concat(concat(get_dns("Wi-Fi"), set_dns("Wi-Fi", {"8.8.8.8"})),
                                        get_dns("Ethernet")),
                                 set_dns("Ethernet", {"9.9.9.9", "149.112.112.112"})));
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{"8.8.8.8"});
  EXPECT_EQ(dns_of(mac_, "Ethernet"), (Lines{"9.9.9.9", "149.112.112.112"}));
  EXPECT_FALSE(mac_.exists(kDnsJournal));
}

TEST_F(DnsOnMac, ServersChangedByHandAreLeftAlone) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
  ASSERT_EQ(take(), "ok");
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"9.9.9.9", "1.0.0.1"}));
  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(mac_.calls(), concat(get_dns("Wi-Fi"), get_dns("Wi-Fi")));
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), (Lines{"9.9.9.9", "1.0.0.1"}));
  EXPECT_FALSE(mac_.exists(kDnsJournal));
  EXPECT_EQ(log_lines(mac_),
            (Lines{"take service=Wi-Fi applied=198.18.0.1",
                   "restore skipped service=Wi-Fi current=9.9.9.9", "1.0.0.1", "restored"}));
}

TEST_F(DnsOnMac, RefusedRestoreKeepsTheUnsettledLinesUntilARetrySucceeds) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
  ASSERT_TRUE(mac_.set_dns("Ethernet", {"9.9.9.9"}));
  ASSERT_EQ(take(), "ok");
  move_uplink_to_ethernet(mac_);
  ASSERT_EQ(take(), "ok");
  ASSERT_EQ(journal(), "Wi-Fi\t8.8.8.8\nEthernet\t9.9.9.9\n");

  // The fault hits one call for Wi-Fi, the first line of the journal, which shows that a failure
  // there does not stop the restore from reaching Ethernet.
  ASSERT_TRUE(mac_.fail(
      {.command = "-setdnsservers", .target = "Wi-Fi", .status = 1, .err = "refused", .times = 1}));
  // The reply is ok even though a service failed; the failure shows in the log and in the line
  // left in the journal.
  EXPECT_EQ(mac_.request(kRestore), kOk);
  // Ethernet is back and its line gone; Wi-Fi's line stays.
  EXPECT_EQ(journal(), "Wi-Fi\t8.8.8.8\n");
  EXPECT_EQ(mac_.file_mode(kDnsJournal), 0600u);
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{"198.18.0.1"});
  EXPECT_EQ(dns_of(mac_, "Ethernet"), Lines{"9.9.9.9"});
  EXPECT_EQ(log_lines(mac_).back(), "restore failed service=Wi-Fi");

  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(mac_.calls(), concat(get_dns("Wi-Fi"), set_dns("Wi-Fi", {"8.8.8.8"})));
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{"8.8.8.8"});
  EXPECT_FALSE(mac_.exists(kDnsJournal));
  EXPECT_EQ(log_lines(mac_).back(), "restored");
}

// A service whose line a kept journal settled holds the user's servers
// again: taking it over once more records those, not the ones from before
// the first takeover, and the restore puts back the user's latest choice.
TEST_F(DnsOnMac, ATakeoverAfterAKeptRestoreRecordsTheServersTheUserChoseSince) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
  ASSERT_TRUE(mac_.set_dns("Ethernet", {"9.9.9.9"}));
  ASSERT_EQ(take(), "ok");
  move_uplink_to_ethernet(mac_);
  ASSERT_EQ(take(), "ok");
  ASSERT_TRUE(mac_.fail({.command = "-setdnsservers", .target = "Ethernet", .status = 1,
                         .err = "refused", .times = 1}));
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{"8.8.8.8"});
  EXPECT_EQ(journal(), "Ethernet\t9.9.9.9\n");

  // The user gives Wi-Fi other servers; the uplink moves back to it and a
  // new front takes it over.
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"4.4.4.4"}));
  ASSERT_TRUE(mac_.set_default_route("en0"));
  ASSERT_EQ(take(), "ok");
  // The kept Ethernet line stays in front and Wi-Fi gets a new one behind it, since its earlier
  // line was dropped when it was restored.
  EXPECT_EQ(journal(), "Ethernet\t9.9.9.9\nWi-Fi\t4.4.4.4\n");
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{"198.18.0.1"});

  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{"4.4.4.4"});
  EXPECT_EQ(dns_of(mac_, "Ethernet"), Lines{"9.9.9.9"});
  EXPECT_FALSE(mac_.exists(kDnsJournal));
}

TEST_F(DnsOnMac, ServersThatCannotBeReadKeepTheJournal) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
  ASSERT_EQ(take(), "ok");
  std::string tool = mac_.read_file(macsim::kNetworksetupPath).value_or("");
  ASSERT_FALSE(tool.empty());
  ASSERT_TRUE(mac_.remove_tool(macsim::kNetworksetupPath));

  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(journal(), "Wi-Fi\t8.8.8.8\n");
  // An unreadable server list counts as failed, not as changed by hand. Treating it as changed
  // would drop the journal and with it the only record of 8.8.8.8.
  EXPECT_EQ(log_lines(mac_),
            (Lines{"take service=Wi-Fi applied=198.18.0.1", "restore failed service=Wi-Fi"}));

  ASSERT_TRUE(mac_.write_file(macsim::kNetworksetupPath, tool, 0755));
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{"8.8.8.8"});
  EXPECT_FALSE(mac_.exists(kDnsJournal));
  EXPECT_EQ(log_lines(mac_).back(), "restored");
}

TEST_F(DnsOnMac, RestoreParsesWhateverLinesTheJournalHolds) {
  struct Case {
    const char* name;
    std::string journal;
    Calls sets;    // the -setdnsservers calls expected
    bool settled;  // networksetup accepts them, so the journal goes
  };
  const Case cases[] = {
      {"no tab", "Wi-Fi\n", set_dns("Wi-Fi", {"Empty"}), true},
      {"empty saved value", "Wi-Fi\t\r\n", set_dns("Wi-Fi", {"Empty"}), true},
      {"extra field", "Wi-Fi\t8.8.8.8\tjunk\n", set_dns("Wi-Fi", {"8.8.8.8"}), true},
      // A last line without its newline is no record: its append failed
      // before any change.
      {"torn after the name", "Ethernet\t9.9.9.9\nWi-Fi", {}, true},
      {"torn inside the servers", "Wi-Fi\t8.8.8.8,1.1", {}, true},
      {"empty journal", "", {}, true},
      // networksetup refuses an empty server: the line stays for a later try.
      {"trailing comma", "Wi-Fi\t8.8.8.8,\n", set_dns("Wi-Fi", {"8.8.8.8", ""}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the takeover's address in place before each case, or the restore would skip Wi-Fi as
    // changed by hand. Ethernet is not set here, so its complete line in the torn case is settled
    // without a set call.
    ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"198.18.0.1"}));
    ASSERT_TRUE(mac_.write_file(kDnsJournal, c.journal, 0600));
    mac_.clear_calls();
    EXPECT_EQ(mac_.request(kRestore), kOk);
    // Only the set calls are compared, because the number of reads varies: a skipped service takes
    // two, a restored one takes one.
    Calls sets;
    for (const auto& call : mac_.calls()) {
      if (call.size() > 1 && call[1] == "-setdnsservers") sets.push_back(call);
    }
    EXPECT_EQ(sets, c.sets);
    if (c.settled) {
      EXPECT_FALSE(mac_.exists(kDnsJournal));
      EXPECT_EQ(log_lines(mac_).back(), "restored");
    } else {
      EXPECT_EQ(journal(), c.journal);
      EXPECT_EQ(log_lines(mac_).back(), "restore failed service=Wi-Fi");
    }
  }
}

TEST_F(DnsOnMac, TakeoverAfterATornLineCutsItOff) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
  ASSERT_TRUE(mac_.write_file(kDnsJournal, "Ethernet\t9.9", 0600));
  ASSERT_EQ(take(), "ok");
  EXPECT_EQ(journal(), "Wi-Fi\t8.8.8.8\n");
  // Wi-Fi's own record brings its servers back.
  EXPECT_EQ(mac_.request(R"({"cmd":"dns_restore"})"), "{\"ok\":true}\n");
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{"8.8.8.8"});
}

TEST_F(DnsOnMac, ServersThatCannotBeReadAreNeverJournalled) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
  const std::string tool = mac_.read_file(macsim::kNetworksetupPath).value_or("");
  ASSERT_FALSE(tool.empty());
  // networksetup disappears right after the primary service was found, so
  // the reading of the servers cannot be started.
  ASSERT_TRUE(mac_.fail({.command = "-listnetworkserviceorder", .hang_ms = 1500, .times = 1}));
  mac_.clear_calls();
  // The takeover runs on a second thread so that this one can remove the tool while the service
  // lookup hangs for 1500 ms.
  auto taken = std::async(std::launch::async, [&] { return take(); });
  // Polls every 10 ms for at most about 5 seconds until the second call is recorded.
  for (int i = 0; i < 500 && mac_.calls().size() < 2; ++i) ::usleep(10000);
  // If this fails, the test still waits for the takeover on leaving, because the future from
  // std::async blocks in its destructor. The thread therefore does not outlive the fixture it
  // uses.
  ASSERT_EQ(mac_.calls().size(), 2u);  // netstat, then the hanging service order
  ASSERT_TRUE(mac_.remove_tool(macsim::kNetworksetupPath));
  // This message, rather than the one for no service found, shows that the lookup finished and the
  // later read was what failed.
  EXPECT_EQ(taken.get(), "写入 DNS 恢复记录失败");
  EXPECT_EQ(journal(), "<absent>");
  EXPECT_EQ(log_lines(mac_).back(), "journal write failed");

  // Once the tool is back, the takeover records the real servers.
  ASSERT_TRUE(mac_.write_file(macsim::kNetworksetupPath, tool, 0755));
  ASSERT_EQ(take(), "ok");
  EXPECT_EQ(journal(), "Wi-Fi\t8.8.8.8\n");
}

TEST_F(DnsOnMac, TakeoverFailuresSayWhyAndChangeNothingBeforeTheJournal) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));

  // The journal cannot be opened: DNS untouched.
  ASSERT_TRUE(mac_.mkdir(kDnsJournal));
  mac_.clear_calls();
  EXPECT_EQ(take(), "无法写入 DNS 恢复记录");
  // A directory at the journal's path makes the open fail. The old servers have been read by then,
  // but no set call follows.
  EXPECT_EQ(mac_.calls(), concat(wifi_lookup(), get_dns("Wi-Fi")));
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{"8.8.8.8"});
  EXPECT_EQ(log_lines(mac_).back(), "journal open failed");
  ASSERT_TRUE(mac_.remove(kDnsJournal));

  // networksetup refuses the change: the journal line stays.
  ASSERT_TRUE(mac_.fail({.command = "-setdnsservers", .status = 1, .times = 1}));
  EXPECT_EQ(take(), "设置系统 DNS 失败");
  EXPECT_EQ(journal(), "Wi-Fi\t8.8.8.8\n");
  EXPECT_EQ(log_lines(mac_).back(), "apply failed");

  // The read-back does not show the resolver.
  ASSERT_TRUE(mac_.fail({.command = "-getdnsservers", .out = "1.1.1.1\n", .times = 1}));
  // The journal still holds Wi-Fi's line from the step before, so this takeover skips the first
  // read and the one-time fake output lands on the read-back. Without that line it would be
  // journalled as the old servers.
  EXPECT_EQ(take(), "系统 DNS 未生效");
  // The log line is written before the verdict, so a takeover that did not take effect is logged
  // with what was read back.
  EXPECT_EQ(log_lines(mac_).back(), "take service=Wi-Fi applied=1.1.1.1");
  EXPECT_EQ(journal(), "Wi-Fi\t8.8.8.8\n");

  // No uplink at all.
  ASSERT_TRUE(mac_.reset_network("offline"));
  mac_.clear_calls();
  EXPECT_EQ(take(), "没有找到可接管的物理网络服务");
  EXPECT_EQ(log_lines(mac_).back(), "no primary service");
  for (const auto& call : mac_.calls()) EXPECT_NE(call[1], "-setdnsservers");
}

TEST_F(DnsOnMac, MissingToolsMeanNoPrimaryService) {
  for (const char* tool :
       {macsim::kNetstatPath, macsim::kNetworksetupPath, macsim::kIfconfigPath}) {
    ASSERT_TRUE(mac_.remove_tool(tool));
  }
  EXPECT_EQ(take(), "没有找到可接管的物理网络服务");
  EXPECT_EQ(log_lines(mac_), Lines{"no primary service"});
  EXPECT_FALSE(mac_.exists(kDnsJournal));
  // A probe without a service is still a success, with None and an empty server list.
  EXPECT_EQ(mac_.request(kProbe), "{\"ok\":true,\"state\":\"service=None dns=\"}\n");
  EXPECT_EQ(mac_.request(kRestore), kOk);
}

TEST_F(DnsOnMac, DnsTakeNeedsARunningFront) {
  EXPECT_EQ(mac_.request(R"({"cmd":"dns_take"})"),
            "{\"ok\":false,\"error\":\"front 未运行，拒绝接管 DNS\"}\n");
  EXPECT_EQ(mac_.calls(), Calls{});
  EXPECT_EQ(dns_of(mac_, "Wi-Fi"), Lines{});
}

TEST_F(DnsOnMac, ProbeNamesTheServiceAndItsServers) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8", "1.1.1.1"}));
  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kProbe),
            R"({"ok":true,"state":"service=Some(\"Wi-Fi\") dns=8.8.8.8\n1.1.1.1"})"
            "\n");
  // The probe does the same lookup and read as a takeover, but sets nothing and writes no log.
  EXPECT_EQ(mac_.calls(), concat(wifi_lookup(), get_dns("Wi-Fi")));
  EXPECT_FALSE(mac_.exists(kFrontLog));

  // A name that needs escaping, on the uplink's device.
  ASSERT_TRUE(mac_.remove_service("Wi-Fi"));
  ASSERT_TRUE(mac_.add_service(
      {.name = "Caf\u00e9 \"Home\"\u200b", .hardware_port = "Wi-Fi", .device = "en0"}, 0));
  EXPECT_EQ(
      mac_.request(kProbe),
      "{\"ok\":true,\"state\":\"service=Some(\\\"Caf\u00e9 \\\\\\\"Home\\\\\\\"\\\\u{200b}\\\") "
      "dns=There aren't any DNS Servers set on Caf\u00e9 \\\"Home\\\"\u200b.\"}\n");

  ASSERT_TRUE(mac_.reset_network("offline"));
  EXPECT_EQ(mac_.request(kProbe), "{\"ok\":true,\"state\":\"service=None dns=\"}\n");
}

}  // namespace
