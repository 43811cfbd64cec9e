// The DNS and IPv6 journals under faults on the simulated Mac: failed
// readings, torn and unreadable lines, vanished services, names a line
// cannot hold, files that are not journals, crashes and racing restores.
// The user's setting must never be lost: after each case it is either
// unchanged, or changed with a journal record that brings it back.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"

namespace {

using front_test::Calls;
using front_test::drive;
using front_test::kDnsJournal;
using front_test::kDriverPath;
using front_test::kFrontLog;
using front_test::kIpv6Journal;
using front_test::kOk;
using front_test::log_lines;
using macsim::Mac;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kDnsRestore = R"({"cmd":"dns_restore"})";
const std::string kIpv6Block = R"({"cmd":"ipv6_block"})";
const std::string kIpv6Restore = R"({"cmd":"ipv6_restore"})";
const std::string kAbsent = "<absent>";
const Lines kUserServers{"8.8.8.8", "1.1.1.1"};
const Lines kFront{"198.18.0.1"};

std::string error_reply(const std::string& message) {
  return "{\"ok\":false,\"error\":\"" + message + "\"}\n";
}

class JournalOnMac : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mac_.ok());
    ASSERT_TRUE(front_test::install_driver(mac_));
  }
  // Runs a driver verb ("take", "block"); "ok" or its message.
  std::string driver(const std::vector<std::string>& args) {
    macsim::RunResult run = drive(mac_, args);
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }
  std::string take() { return driver({"take"}); }
  Lines dns(const std::string& service = "Wi-Fi") const {
    const macsim::NetState state = mac_.net_state();
    const macsim::Service* s = state.service(service);
    return s ? s->dns : Lines{"<no service>"};
  }
  std::string ipv6(const std::string& service = "Wi-Fi") const {
    const macsim::NetState state = mac_.net_state();
    const macsim::Service* s = state.service(service);
    return s ? s->ipv6 : "<no service>";
  }
  std::string file(const std::string& path) const { return mac_.read_file(path).value_or(kAbsent); }
  // True when a networksetup call with `option` was made since clear_calls.
  bool called(const std::string& option) const {
    for (const auto& call : mac_.calls()) {
      if (call.size() > 1 && call[0] == "networksetup" && call[1] == option) return true;
    }
    return false;
  }
  void reset_log() { ASSERT_TRUE(mac_.remove(kFrontLog) || !mac_.exists(kFrontLog)); }

  Mac mac_;
};

// A -getdnsservers or -getinfo run that is no reading.
struct BadReading {
  const char* name;
  int status;
  std::string out;
  std::string err;
};
const BadReading kBadReadings[] = {
    {"exits 1 with an error", 1, "", "** Error: The parameters were not valid.\n"},
    {"exits 0 with an error text", 0, "** Error: The parameters were not valid.\n", ""},
    {"exits 0 with nothing", 0, "", ""},
    {"exits 1 after a normal output", 1, "8.8.8.8\nIPv6: Link-local\n", ""},
};

TEST_F(JournalOnMac, AFailedDnsReadingIsNeitherJournalledNorTakenAsTheCurrentServers) {
  for (const BadReading& bad : kBadReadings) {
    SCOPED_TRACE(bad.name);
    const macsim::Fault fault{.command = "-getdnsservers", .target = "Wi-Fi", .status = bad.status,
                              .out = bad.out, .err = bad.err, .times = 1};
    // Takeover: nothing journalled, nothing changed, the journal message.
    ASSERT_TRUE(mac_.set_dns("Wi-Fi", kUserServers));
    ASSERT_TRUE(mac_.remove(kDnsJournal) || !mac_.exists(kDnsJournal));
    ASSERT_TRUE(mac_.fail(fault));
    mac_.clear_calls();
    EXPECT_EQ(take(), "写入 DNS 恢复记录失败");
    EXPECT_EQ(file(kDnsJournal), kAbsent);
    EXPECT_EQ(dns(), kUserServers);
    EXPECT_FALSE(called("-setdnsservers"));
    EXPECT_EQ(log_lines(mac_).back(), "journal write failed");

    // Restore while the service is still taken over: the line stays.
    ASSERT_TRUE(mac_.set_dns("Wi-Fi", kFront));
    ASSERT_TRUE(mac_.write_file(kDnsJournal, "Wi-Fi\t8.8.8.8,1.1.1.1\n", 0600));
    ASSERT_TRUE(mac_.fail(fault));
    mac_.clear_calls();
    EXPECT_EQ(mac_.request(kDnsRestore), kOk);
    EXPECT_EQ(file(kDnsJournal), "Wi-Fi\t8.8.8.8,1.1.1.1\n");
    EXPECT_EQ(dns(), kFront);
    EXPECT_FALSE(called("-setdnsservers"));
    EXPECT_EQ(log_lines(mac_).back(), "restore failed service=Wi-Fi");

    // The next restore reads the servers and puts the user's back.
    EXPECT_EQ(mac_.request(kDnsRestore), kOk);
    EXPECT_EQ(dns(), kUserServers);
    EXPECT_EQ(file(kDnsJournal), kAbsent);
    EXPECT_EQ(log_lines(mac_).back(), "restored");
  }
}

TEST_F(JournalOnMac, AFailedIpv6ReadingIsNeitherJournalledNorTakenAsAutomatic) {
  for (const BadReading& bad : kBadReadings) {
    SCOPED_TRACE(bad.name);
    ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6LinkLocal));
    ASSERT_TRUE(mac_.remove(kIpv6Journal) || !mac_.exists(kIpv6Journal));
    ASSERT_TRUE(mac_.fail({.command = "-getinfo", .target = "Wi-Fi", .status = bad.status,
                           .out = bad.out, .err = bad.err, .times = 1}));
    mac_.clear_calls();
    EXPECT_EQ(mac_.request(kIpv6Block), error_reply("写入 IPv6 恢复记录失败"));
    EXPECT_EQ(file(kIpv6Journal), kAbsent);
    EXPECT_EQ(ipv6(), macsim::kV6LinkLocal);
    EXPECT_FALSE(called("-setv6off"));

    // With a reading, the block records the mode and the restore brings it back.
    EXPECT_EQ(mac_.request(kIpv6Block), kOk);
    EXPECT_EQ(file(kIpv6Journal), "Wi-Fi\tlinklocal\n");
    EXPECT_EQ(ipv6(), macsim::kV6Off);
    EXPECT_EQ(mac_.request(kIpv6Restore), kOk);
    EXPECT_EQ(ipv6(), macsim::kV6LinkLocal);
    EXPECT_EQ(file(kIpv6Journal), kAbsent);
  }
}

TEST_F(JournalOnMac, AVanishedServiceIsSettledWithALogLineAndHoldsNoOtherBack) {
  // DNS: taken over on Wi-Fi, then on Ethernet; Wi-Fi is then deleted.
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", kUserServers));
  ASSERT_TRUE(mac_.set_dns("Ethernet", {"9.9.9.9"}));
  ASSERT_EQ(take(), "ok");
  ASSERT_TRUE(mac_.set_interface({.device = "en5", .status = "active", .inet = "10.0.0.7"}));
  ASSERT_TRUE(mac_.set_default_route("en5", "10.0.0.1"));
  ASSERT_EQ(take(), "ok");
  ASSERT_EQ(file(kDnsJournal), "Wi-Fi\t8.8.8.8,1.1.1.1\nEthernet\t9.9.9.9\n");
  ASSERT_TRUE(mac_.remove_service("Wi-Fi"));

  // While the service list cannot be read, nothing is taken for gone.
  ASSERT_TRUE(mac_.fail({.command = "-listallnetworkservices", .status = 1, .times = 1}));
  reset_log();
  EXPECT_EQ(mac_.request(kDnsRestore), kOk);
  // Ethernet is back, and only Wi-Fi's line stays.
  EXPECT_EQ(file(kDnsJournal), "Wi-Fi\t8.8.8.8,1.1.1.1\n");
  EXPECT_EQ(dns("Ethernet"), Lines{"9.9.9.9"});
  EXPECT_EQ(log_lines(mac_), Lines{"restore failed service=Wi-Fi"});

  reset_log();
  EXPECT_EQ(mac_.request(kDnsRestore), kOk);
  EXPECT_EQ(file(kDnsJournal), kAbsent);
  EXPECT_EQ(log_lines(mac_),
            (Lines{"restore skipped service=Wi-Fi (no such network service)", "restored"}));

  // IPv6: the journal names a service that no longer exists.
  ASSERT_TRUE(mac_.set_ipv6("Ethernet", macsim::kV6Off));
  ASSERT_TRUE(mac_.write_file(kIpv6Journal, "Wi-Fi\tautomatic\nEthernet\tlinklocal\n", 0600));
  reset_log();
  EXPECT_EQ(mac_.request(kIpv6Restore), kOk);
  EXPECT_EQ(ipv6("Ethernet"), macsim::kV6LinkLocal);
  EXPECT_EQ(file(kIpv6Journal), kAbsent);
  EXPECT_EQ(log_lines(mac_), (Lines{"ipv6 restore skipped service=Wi-Fi (no such network service)",
                                    "ipv6 restored"}));
}

TEST_F(JournalOnMac, ATornLastLineIsNoRecord) {
  // An append that failed (disk full) left "Wi-Fi\t". The next takeover
  // records the real servers, and the restore brings them back.
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", kUserServers));
  ASSERT_TRUE(mac_.write_file(kDnsJournal, "Wi-Fi\t", 0600));
  ASSERT_EQ(take(), "ok");
  EXPECT_EQ(file(kDnsJournal), "Wi-Fi\t8.8.8.8,1.1.1.1\n");
  EXPECT_EQ(dns(), kFront);
  EXPECT_EQ(mac_.request(kDnsRestore), kOk);
  EXPECT_EQ(dns(), kUserServers);
  EXPECT_EQ(file(kDnsJournal), kAbsent);

  // The same for IPv6, torn after the name.
  ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6LinkLocal));
  ASSERT_TRUE(mac_.write_file(kIpv6Journal, "Wi-Fi", 0600));
  EXPECT_EQ(mac_.request(kIpv6Block), kOk);
  EXPECT_EQ(file(kIpv6Journal), "Wi-Fi\tlinklocal\n");
  EXPECT_EQ(mac_.request(kIpv6Restore), kOk);
  EXPECT_EQ(ipv6(), macsim::kV6LinkLocal);

  // A torn line alone restores nothing and goes with the journal.
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", kFront));
  ASSERT_TRUE(mac_.write_file(kDnsJournal, "Wi-Fi\t8.8", 0600));
  mac_.clear_calls();
  EXPECT_EQ(mac_.request(kDnsRestore), kOk);
  EXPECT_EQ(mac_.calls(), Calls{});
  EXPECT_EQ(file(kDnsJournal), kAbsent);
}

TEST_F(JournalOnMac, ALineThatIsNotUtf8HidesNoOtherLine) {
  struct Case {
    const char* name;
    std::string journal_path;
    std::string journal;
    std::string restore;
    Lines log;
    std::function<bool()> restored;
  };
  const Case cases[] = {
      {"dns", kDnsJournal, "Caf\xe9\t9.9.9.9\nWi-Fi\t8.8.8.8,1.1.1.1\r\n", kDnsRestore,
       {"restore skipped line that is not UTF-8: Caf\ufffd\t9.9.9.9", "restored"},
       [&] { return dns() == kUserServers; }},
      {"ipv6", kIpv6Journal, "Wi-Fi\tlinklocal\n\xff\xfe\toff\n", kIpv6Restore,
       {"ipv6 restore skipped line that is not UTF-8: \ufffd\ufffd\toff", "ipv6 restored"},
       [&] { return ipv6() == macsim::kV6LinkLocal; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mac_.set_dns("Wi-Fi", kFront));
    ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6Off));
    ASSERT_TRUE(mac_.write_file(c.journal_path, c.journal, 0600));
    reset_log();
    EXPECT_EQ(mac_.request(c.restore), kOk);
    EXPECT_EQ(file(c.journal_path), kAbsent);
    EXPECT_EQ(log_lines(mac_), c.log);
    EXPECT_TRUE(c.restored());
  }
}

TEST_F(JournalOnMac, AServiceNameALineCannotHoldIsRefusedBeforeAnyChange) {
  for (const std::string name : {"Wi\tFi", "Wi\rFi"}) {
    SCOPED_TRACE(testing::PrintToString(name));
    ASSERT_TRUE(mac_.reset_network());
    ASSERT_TRUE(mac_.remove_service("Wi-Fi"));
    ASSERT_TRUE(mac_.add_service({.name = name, .hardware_port = "Wi-Fi", .device = "en0",
                                  .dns = kUserServers, .ipv6 = macsim::kV6LinkLocal},
                                 0));
    mac_.clear_calls();
    EXPECT_EQ(take(), "网络服务名含有制表符或换行，无法写入 DNS 恢复记录");
    EXPECT_EQ(mac_.request(kIpv6Block),
              error_reply("网络服务名含有制表符或换行，无法写入 IPv6 恢复记录"));
    for (const char* option : {"-getdnsservers", "-setdnsservers", "-getinfo", "-setv6off"}) {
      EXPECT_FALSE(called(option)) << option;
    }
    EXPECT_EQ(file(kDnsJournal), kAbsent);
    EXPECT_EQ(file(kIpv6Journal), kAbsent);
    EXPECT_EQ(dns(name), kUserServers);
    EXPECT_EQ(ipv6(name), macsim::kV6LinkLocal);
  }
}

TEST_F(JournalOnMac, AJournalPathThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string elsewhere = std::string(macsim::kHelperDir) + "/elsewhere";
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;
  };
  const Case cases[] = {
      {"named pipe", [&](const std::string& p) { return mac_.run({"/usr/bin/mkfifo", p}).ok(); }},
      {"directory", [&](const std::string& p) { return mac_.mkdir(p); }},
      {"link to a file", [&](const std::string& p) { return mac_.symlink(elsewhere, p); }},
      {"dangling link",
       [&](const std::string& p) { return mac_.symlink(elsewhere + "-missing", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mac_.write_file(elsewhere, "Wi-Fi\t9.9.9.9\n", 0600));
    ASSERT_TRUE(mac_.set_dns("Wi-Fi", kUserServers));
    ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6LinkLocal));
    for (const std::string& path : {kDnsJournal, kIpv6Journal}) {
      ASSERT_TRUE(mac_.remove(path) || !mac_.exists(path));
      ASSERT_TRUE(c.make(path));
    }
    // Every command answers (none waits on a pipe) and changes nothing.
    EXPECT_EQ(take(), "无法写入 DNS 恢复记录");
    EXPECT_EQ(mac_.request(kIpv6Block), error_reply("无法写入 IPv6 恢复记录"));
    EXPECT_EQ(mac_.request(kDnsRestore), kOk);
    EXPECT_EQ(mac_.request(kIpv6Restore), kOk);
    EXPECT_EQ(dns(), kUserServers);
    EXPECT_EQ(ipv6(), macsim::kV6LinkLocal);
    EXPECT_EQ(file(elsewhere), "Wi-Fi\t9.9.9.9\n");
    EXPECT_FALSE(mac_.exists(elsewhere + "-missing"));
    for (const std::string& path : {kDnsJournal, kIpv6Journal}) {
      EXPECT_TRUE(mac_.exists(path)) << path;
      ASSERT_TRUE(mac_.remove(path));
    }
  }

  // A pipe in place of the front log holds up nothing either.
  ASSERT_TRUE(mac_.remove(kFrontLog) || !mac_.exists(kFrontLog));
  ASSERT_TRUE(mac_.run({"/usr/bin/mkfifo", kFrontLog}).ok());
  EXPECT_EQ(take(), "ok");
  EXPECT_EQ(mac_.request(kDnsRestore), kOk);
  EXPECT_EQ(dns(), kUserServers);
}

// Kills a takeover or a block at points spread over its whole run; after
// each, the setting is either untouched or recorded, and a restore brings
// the user's setting back.
TEST_F(JournalOnMac, ACrashAnywhereInATakeoverOrABlockLeavesAWayBack) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const bool dns_round = round % 2 == 0;
    ASSERT_TRUE(mac_.set_dns("Wi-Fi", kUserServers));
    ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6LinkLocal));
    pid_t pid = mac_.spawn({kDriverPath, dns_round ? "take" : "block"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(round / 2 * 3));
    mac_.kill(pid, SIGKILL);
    mac_.wait(pid);
    // A tool run the driver had started finishes on its own, as it would
    // after a crash of the helper; the checks look at what it left. (Until
    // it has started, it has no command line of its own: wait for every
    // process but the Mac's init and the helper.)
    auto running = [&] { return mac_.pids_matching("").size() > 2; };
    for (int i = 0; i < 1000 && running(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(running());
    if (dns_round) {
      if (dns() != kUserServers) {
        EXPECT_EQ(dns(), kFront);
        EXPECT_EQ(file(kDnsJournal), "Wi-Fi\t8.8.8.8,1.1.1.1\n");
      }
      EXPECT_EQ(mac_.request(kDnsRestore), kOk);
      EXPECT_EQ(dns(), kUserServers);
      EXPECT_EQ(file(kDnsJournal), kAbsent);
    } else {
      if (ipv6() != macsim::kV6LinkLocal) {
        EXPECT_EQ(ipv6(), macsim::kV6Off);
        EXPECT_EQ(file(kIpv6Journal), "Wi-Fi\tlinklocal\n");
      }
      EXPECT_EQ(mac_.request(kIpv6Restore), kOk);
      EXPECT_EQ(ipv6(), macsim::kV6LinkLocal);
      EXPECT_EQ(file(kIpv6Journal), kAbsent);
    }
  }
}

// A restore sent while a block hangs between its journal line and its
// -setv6off waits for the block; free-running pairs never leave IPv6 off
// without a record.
TEST_F(JournalOnMac, ConcurrentIpv6RestoreNeverSlipsBetweenABlocksRecordAndItsChange) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6LinkLocal));
    ASSERT_TRUE(mac_.fail({.command = "-setv6off", .target = "Wi-Fi", .hang_ms = 300, .times = 1}));
    mac_.clear_calls();
    auto block = std::async(std::launch::async, [&] { return mac_.request(kIpv6Block); });
    for (int i = 0; i < 1000 && !called("-setv6off"); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(called("-setv6off"));
    EXPECT_EQ(mac_.request(kIpv6Restore), kOk);
    EXPECT_EQ(block.get(), kOk);
    EXPECT_EQ(ipv6(), macsim::kV6LinkLocal);
    EXPECT_EQ(file(kIpv6Journal), kAbsent);
  }
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6LinkLocal));
    auto block = std::async(std::launch::async, [&] { return mac_.request(kIpv6Block); });
    if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    auto restore = std::async(std::launch::async, [&] { return mac_.request(kIpv6Restore); });
    EXPECT_EQ(block.get(), kOk);
    EXPECT_EQ(restore.get(), kOk);
    if (ipv6() != macsim::kV6LinkLocal) {
      EXPECT_EQ(ipv6(), macsim::kV6Off);
      EXPECT_EQ(file(kIpv6Journal), "Wi-Fi\tlinklocal\n");
      EXPECT_EQ(mac_.request(kIpv6Restore), kOk);
    }
    EXPECT_EQ(ipv6(), macsim::kV6LinkLocal);
    EXPECT_EQ(file(kIpv6Journal), kAbsent);
  }
}

// A DNS restore from another thread of the helper (the watcher, a stop)
// while a takeover hangs between its journal line and its change.
TEST_F(JournalOnMac, ConcurrentDnsRestoreInOneProcessWaitsForTheTakeover) {
  for (int delay : {0, 20, 50, 100, 150}) {
    SCOPED_TRACE(delay);
    ASSERT_TRUE(mac_.set_dns("Wi-Fi", kUserServers));
    ASSERT_TRUE(
        mac_.fail({.command = "-setdnsservers", .target = "Wi-Fi", .hang_ms = 300, .times = 1}));
    std::string result = driver({"take-and-restore", std::to_string(delay)});
    EXPECT_TRUE(result == "take=ok restore=true") << result;
    if (dns() != kUserServers) {
      EXPECT_EQ(dns(), kFront);
      EXPECT_EQ(file(kDnsJournal), "Wi-Fi\t8.8.8.8,1.1.1.1\n");
      EXPECT_EQ(mac_.request(kDnsRestore), kOk);
    }
    EXPECT_EQ(dns(), kUserServers);
    EXPECT_EQ(file(kDnsJournal), kAbsent);
  }
}

}  // namespace
