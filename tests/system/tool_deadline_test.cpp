// A networksetup run that hangs is killed at its deadline: the command
// holding the state lock ends, and the commands queued behind it run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"

namespace {

using front_test::kDnsJournal;
using front_test::kOk;
using front_test::log_lines;
using macsim::Mac;
using namespace std::chrono_literals;

const std::string kRestore = R"({"cmd":"dns_restore"})";

TEST(ToolDeadlineOnMac, AHungNetworksetupIsKilledAndReleasesTheStateLock) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  ASSERT_TRUE(mac.set_dns("Wi-Fi", {"198.18.0.1"}));
  ASSERT_TRUE(mac.write_file(kDnsJournal, "Wi-Fi\t8.8.8.8\n", 0600));
  // The first reading of Wi-Fi's servers never ends on its own.
  ASSERT_TRUE(mac.fail({.command = "-getdnsservers", .target = "Wi-Fi", .hang_ms = 3600 * 1000,
                        .times = 1}));

  auto first = std::async(std::launch::async, [&] { return mac.request(kRestore, macsim::Root, 300s); });
  for (int i = 0; i < 1000 && mac.pids_matching("-getdnsservers").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(mac.pids_matching("-getdnsservers").empty());
  // Queued behind the hung run on the state lock.
  auto second = std::async(std::launch::async, [&] { return mac.request(kRestore, macsim::Root, 300s); });

  EXPECT_EQ(first.get(), kOk);
  EXPECT_EQ(second.get(), kOk);
  // The killed run was no reading: the first restore kept the line; the
  // second one read the servers and put them back.
  EXPECT_EQ(mac.net_state().service("Wi-Fi")->dns, std::vector<std::string>{"8.8.8.8"});
  EXPECT_FALSE(mac.exists(kDnsJournal));
  std::vector<std::string> log = log_lines(mac);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "restore failed service=Wi-Fi");
  EXPECT_EQ(log[1], "restored");
  EXPECT_TRUE(mac.pids_matching("-getdnsservers").empty());
}

}  // namespace
