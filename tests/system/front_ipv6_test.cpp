// IPv6 block and restore on the simulated Mac, through the helper's socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"

namespace {

using front_test::Calls;
using front_test::concat;
using front_test::kIpv6Journal;
using front_test::kOk;
using front_test::log_lines;
using front_test::wifi_lookup;
using macsim::Mac;
using Lines = std::vector<std::string>;

const std::string kBlock = R"({"cmd":"ipv6_block"})";
const std::string kRestore = R"({"cmd":"ipv6_restore"})";

std::string error_reply(const std::string& message) {
  return "{\"ok\":false,\"error\":\"" + message + "\"}\n";
}

std::string ipv6_of(const Mac& mac, const std::string& service) {
  const macsim::NetState state = mac.net_state();
  const macsim::Service* s = state.service(service);
  return s ? s->ipv6 : "<no service>";
}

Calls ns(const std::string& option, const std::string& service) {
  return {{"networksetup", option, service}};
}

class Ipv6OnMac : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mac_.ok()); }
  std::string journal() const { return mac_.read_file(kIpv6Journal).value_or("<absent>"); }
  Mac mac_;
};

TEST_F(Ipv6OnMac, BlockJournalsTheModeThenRestorePutsItBack) {
  struct Case {
    const char* mode;    // as -getinfo shows it
    const char* word;    // as the journal records it
    const char* option;  // what the restore runs
  };
  const Case cases[] = {
      {macsim::kV6Automatic, "automatic", "-setv6automatic"},
      {macsim::kV6Off, "off", "-setv6off"},
      {macsim::kV6LinkLocal, "linklocal", "-setv6linklocal"},
      {macsim::kV6Manual, "manual", "-setv6manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", c.mode));
    ASSERT_TRUE(mac_.remove(front_test::kFrontLog) || !mac_.exists(front_test::kFrontLog));
    mac_.clear_calls();
    EXPECT_EQ(mac_.request(kBlock), kOk);
    EXPECT_EQ(journal(), std::string("Wi-Fi\t") + c.word + "\n");
    EXPECT_EQ(mac_.file_mode(kIpv6Journal), 0600u);
    EXPECT_EQ(ipv6_of(mac_, "Wi-Fi"), macsim::kV6Off);
    EXPECT_EQ(mac_.calls(),
              concat(concat(wifi_lookup(), ns("-getinfo", "Wi-Fi")), ns("-setv6off", "Wi-Fi")));
    mac_.clear_calls();
    EXPECT_EQ(mac_.request(kRestore), kOk);
    // IPv6 still off: the mode goes back, the service its only argument.
    EXPECT_EQ(mac_.calls(), concat(ns("-getinfo", "Wi-Fi"), ns(c.option, "Wi-Fi")));
    EXPECT_FALSE(mac_.exists(kIpv6Journal));
    EXPECT_EQ(log_lines(mac_), (Lines{"ipv6 off service=Wi-Fi", "ipv6 restored"}));
  }
}

// IPv6 that is no longer off was switched on again by someone else: the
// restore leaves it, now and on every retry of a journal that stays.
TEST_F(Ipv6OnMac, RestoreLeavesAServiceWhoseIpv6IsNoLongerOff) {
  const char* modes[][2] = {{macsim::kV6Manual, "manual"},
                            {macsim::kV6LinkLocal, "linklocal"},
                            {macsim::kV6Automatic, "automatic"}};
  for (const auto& [mode, word] : modes) {
    SCOPED_TRACE(mode);
    // Ethernet's line is restored, Wi-Fi's fails once and keeps the journal.
    ASSERT_TRUE(mac_.write_file(kIpv6Journal, "Ethernet\tlinklocal\nWi-Fi\tmanual\n", 0600));
    ASSERT_TRUE(mac_.set_ipv6("Ethernet", macsim::kV6Off));
    ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6Off));
    ASSERT_TRUE(mac_.remove(front_test::kFrontLog) || !mac_.exists(front_test::kFrontLog));
    ASSERT_TRUE(mac_.fail({.command = "-setv6manual", .status = 1, .err = "** Error", .times = 1}));
    EXPECT_EQ(mac_.request(kRestore), kOk);
    EXPECT_EQ(ipv6_of(mac_, "Ethernet"), macsim::kV6LinkLocal);
    EXPECT_EQ(ipv6_of(mac_, "Wi-Fi"), macsim::kV6Off);
    // Ethernet's line is settled: only Wi-Fi's stays.
    EXPECT_EQ(journal(), "Wi-Fi\tmanual\n");
    // The user changes Ethernet (restored) and Wi-Fi (not yet) in between.
    ASSERT_TRUE(mac_.set_ipv6("Ethernet", mode));
    ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", mode));
    mac_.clear_calls();
    EXPECT_EQ(mac_.request(kRestore), kOk);
    EXPECT_EQ(mac_.calls(), ns("-getinfo", "Wi-Fi"));
    EXPECT_EQ(ipv6_of(mac_, "Ethernet"), mode);
    EXPECT_EQ(ipv6_of(mac_, "Wi-Fi"), mode);
    EXPECT_FALSE(mac_.exists(kIpv6Journal));
    EXPECT_EQ(log_lines(mac_),
              (Lines{"ipv6 restore failed service=Wi-Fi mode=manual",
                     std::string("ipv6 restore skipped service=Wi-Fi current=") + word,
                     "ipv6 restored"}));
  }
}

// A service whose line a kept journal settled holds the user's mode again:
// blocking it once more records that mode, not the one from before the
// first block, and the restore puts back the user's latest choice.
TEST_F(Ipv6OnMac, ABlockAfterAKeptRestoreRecordsTheModeTheUserChoseSince) {
  ASSERT_TRUE(mac_.set_ipv6("Ethernet", macsim::kV6Manual));
  ASSERT_EQ(mac_.request(kBlock), kOk);  // Wi-Fi, automatic
  ASSERT_TRUE(mac_.set_interface({.device = "en5", .status = "active", .inet = "10.0.0.7"}));
  ASSERT_TRUE(mac_.set_default_route("en5", "10.0.0.1"));
  ASSERT_EQ(mac_.request(kBlock), kOk);  // Ethernet, manual
  ASSERT_EQ(journal(), "Wi-Fi\tautomatic\nEthernet\tmanual\n");
  ASSERT_TRUE(mac_.fail({.command = "-setv6manual", .status = 1, .err = "** Error", .times = 1}));
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(ipv6_of(mac_, "Wi-Fi"), macsim::kV6Automatic);
  EXPECT_EQ(journal(), "Ethernet\tmanual\n");

  // The user sets Wi-Fi to link-local; the uplink moves back to it and a
  // new block switches it off.
  ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6LinkLocal));
  ASSERT_TRUE(mac_.set_default_route("en0"));
  ASSERT_EQ(mac_.request(kBlock), kOk);
  EXPECT_EQ(journal(), "Ethernet\tmanual\nWi-Fi\tlinklocal\n");
  EXPECT_EQ(ipv6_of(mac_, "Wi-Fi"), macsim::kV6Off);

  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(ipv6_of(mac_, "Wi-Fi"), macsim::kV6LinkLocal);
  EXPECT_EQ(ipv6_of(mac_, "Ethernet"), macsim::kV6Manual);
  EXPECT_FALSE(mac_.exists(kIpv6Journal));
}

TEST_F(Ipv6OnMac, RefusedRestoreKeepsTheJournalAndNamesTheMode) {
  ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6Manual));
  ASSERT_EQ(mac_.request(kBlock), kOk);
  ASSERT_TRUE(mac_.fail({.command = "-setv6manual", .status = 1, .err = "** Error", .times = 1}));
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(journal(), "Wi-Fi\tmanual\n");
  EXPECT_EQ(log_lines(mac_).back(), "ipv6 restore failed service=Wi-Fi mode=manual");
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_FALSE(mac_.exists(kIpv6Journal));
  EXPECT_EQ(log_lines(mac_).back(), "ipv6 restored");
}

TEST_F(Ipv6OnMac, EveryBlockedServiceIsJournalledOnce) {
  ASSERT_TRUE(mac_.set_ipv6("Ethernet", macsim::kV6LinkLocal));
  ASSERT_EQ(mac_.request(kBlock), kOk);
  mac_.clear_calls();
  ASSERT_EQ(mac_.request(kBlock), kOk);  // again: switched off again, nothing recorded
  EXPECT_EQ(mac_.calls(), concat(wifi_lookup(), ns("-setv6off", "Wi-Fi")));
  EXPECT_EQ(journal(), "Wi-Fi\tautomatic\n");

  // The uplink moves to Ethernet: its mode gets a line of its own.
  ASSERT_TRUE(mac_.set_interface({.device = "en5", .status = "active", .inet = "10.0.0.7"}));
  ASSERT_TRUE(mac_.set_default_route("en5", "10.0.0.1"));
  ASSERT_EQ(mac_.request(kBlock), kOk);
  EXPECT_EQ(journal(), "Wi-Fi\tautomatic\nEthernet\tlinklocal\n");
  EXPECT_EQ(ipv6_of(mac_, "Ethernet"), macsim::kV6Off);

  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(mac_.calls(), concat(concat(ns("-getinfo", "Wi-Fi"), ns("-setv6automatic", "Wi-Fi")),
                                 concat(ns("-getinfo", "Ethernet"), ns("-setv6linklocal", "Ethernet"))));
  EXPECT_EQ(ipv6_of(mac_, "Wi-Fi"), macsim::kV6Automatic);
  EXPECT_EQ(ipv6_of(mac_, "Ethernet"), macsim::kV6LinkLocal);
  EXPECT_FALSE(mac_.exists(kIpv6Journal));
}

TEST_F(Ipv6OnMac, BlockFailures) {
  // networksetup refuses to switch IPv6 off: the journal line stays.
  ASSERT_TRUE(mac_.fail({.command = "-setv6off", .status = 1, .times = 1}));
  EXPECT_EQ(mac_.request(kBlock), error_reply("关闭 IPv6 失败"));
  EXPECT_EQ(journal(), "Wi-Fi\tautomatic\n");
  EXPECT_FALSE(mac_.exists(front_test::kFrontLog));
  ASSERT_TRUE(mac_.remove(kIpv6Journal));

  // The journal cannot be opened: IPv6 untouched.
  ASSERT_TRUE(mac_.mkdir(kIpv6Journal));
  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kBlock), error_reply("无法写入 IPv6 恢复记录"));
  for (const auto& call : mac_.calls()) EXPECT_NE(call[1], "-setv6off");
  EXPECT_EQ(ipv6_of(mac_, "Wi-Fi"), macsim::kV6Automatic);
  ASSERT_TRUE(mac_.remove(kIpv6Journal));

  ASSERT_TRUE(mac_.reset_network("offline"));
  EXPECT_EQ(mac_.request(kBlock), error_reply("没有找到可接管的网络服务"));
  EXPECT_FALSE(mac_.exists(kIpv6Journal));
}

TEST_F(Ipv6OnMac, RestoreWithoutNetworksetupKeepsTheJournal) {
  const std::string journal_text = "Wi-Fi\toff\nEthernet\tmanual\nTorn";
  ASSERT_TRUE(mac_.write_file(kIpv6Journal, journal_text, 0600));
  std::string tool = mac_.read_file(macsim::kNetworksetupPath).value_or("");
  ASSERT_TRUE(mac_.remove_tool(macsim::kNetworksetupPath));
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(journal(), journal_text);
  // The torn last line is no record.
  EXPECT_EQ(log_lines(mac_), (Lines{"ipv6 restore failed service=Wi-Fi mode=off",
                                    "ipv6 restore failed service=Ethernet mode=manual"}));

  // Back again: a line without a tab restores the automatic mode.
  ASSERT_TRUE(mac_.write_file(macsim::kNetworksetupPath, tool, 0755));
  ASSERT_TRUE(mac_.write_file(kIpv6Journal, "Wi-Fi\n", 0600));
  ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6Off));
  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(mac_.calls(), concat(ns("-getinfo", "Wi-Fi"), ns("-setv6automatic", "Wi-Fi")));
  EXPECT_FALSE(mac_.exists(kIpv6Journal));
}

TEST_F(Ipv6OnMac, RacingBlocksOfOneServiceRestoreTheModeFromBeforeTheFirst) {
  // Two blocks at once can both record Wi-Fi, the second after the first
  // had already switched IPv6 off. The first line holds the mode to restore.
  ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", "Off"));
  ASSERT_TRUE(mac_.set_ipv6("Ethernet", "Off"));
  ASSERT_TRUE(mac_.write_file(kIpv6Journal, "Wi-Fi\tautomatic\nWi-Fi\toff\nEthernet\tlinklocal\n", 0600));
  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(mac_.calls(), concat(concat(ns("-getinfo", "Wi-Fi"), ns("-setv6automatic", "Wi-Fi")),
                                 concat(ns("-getinfo", "Ethernet"), ns("-setv6linklocal", "Ethernet"))));
  EXPECT_EQ(ipv6_of(mac_, "Wi-Fi"), macsim::kV6Automatic);
  EXPECT_FALSE(mac_.exists(kIpv6Journal));
}

TEST_F(Ipv6OnMac, RestoreWithoutJournalDoesNothing) {
  EXPECT_EQ(mac_.request(kRestore), kOk);
  EXPECT_EQ(mac_.calls(), Calls{});
  EXPECT_FALSE(mac_.exists(front_test::kFrontLog));
}

}  // namespace
