// Primary service detection on the simulated Mac, observed through
// dns_probe and the tool calls it makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"

namespace {

using front_test::Calls;
using macsim::Mac;

const Calls kNetstat = {{"netstat", "-rn", "-f", "inet"}};
const Calls kOrder = {{"networksetup", "-listnetworkserviceorder"}};

Calls ifconfig(const std::string& device) { return {{"ifconfig", device}}; }
Calls get_dns(const std::string& service) { return {{"networksetup", "-getdnsservers", service}}; }
Calls seq(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string probed(const std::string& service) {
  if (service.empty()) return "{\"ok\":true,\"state\":\"service=None dns=\"}\n";
  return "{\"ok\":true,\"state\":\"service=Some(\\\"" + service +
         "\\\") dns=There aren't any DNS Servers set on " + service + ".\"}\n";
}

class PrimaryOnMac : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mac_.ok()); }
  // The probe reply; the calls it made are left in calls_.
  std::string probe() {
    mac_.clear_calls();
    std::string reply = mac_.request(R"({"cmd":"dns_probe"})");
    calls_ = mac_.calls();
    return reply;
  }
  Mac mac_;
  Calls calls_;
};

TEST_F(PrimaryOnMac, DefaultRouteOverAnEnDeviceNamesItsService) {
  EXPECT_EQ(probe(), probed("Wi-Fi"));
  EXPECT_EQ(calls_, seq({kNetstat, kOrder, get_dns("Wi-Fi")}));

  // A tunnel's default route comes first: the en route still wins.
  ASSERT_TRUE(mac_.reset_network("vpn"));
  EXPECT_EQ(probe(), probed("Wi-Fi"));
  EXPECT_EQ(calls_, seq({kNetstat, kOrder, get_dns("Wi-Fi")}));

  ASSERT_TRUE(mac_.reset_network("ethernet"));
  EXPECT_EQ(probe(), probed("Ethernet"));
}

TEST_F(PrimaryOnMac, WithoutAUsableRouteTheFirstActiveEnServiceIsTaken) {
  // Only a tunnel route: stage 2 asks ifconfig about each en service.
  ASSERT_TRUE(mac_.set_default_route("utun0", "10.8.0.1"));
  EXPECT_EQ(probe(), probed("Wi-Fi"));
  EXPECT_EQ(calls_, seq({kNetstat, kOrder, ifconfig("en0"), get_dns("Wi-Fi")}));

  // Wi-Fi down, Ethernet up: the second candidate is returned.
  ASSERT_TRUE(mac_.set_interface({.device = "en0", .status = "inactive"}));
  ASSERT_TRUE(mac_.set_interface({.device = "en5", .status = "active", .inet = "10.0.0.7"}));
  EXPECT_EQ(probe(), probed("Ethernet"));
  EXPECT_EQ(calls_, seq({kNetstat, kOrder, ifconfig("en0"), ifconfig("en5"), get_dns("Ethernet")}));

  // An expiry after the device column hides the device from stage 1.
  ASSERT_TRUE(mac_.set_default_route(""));
  ASSERT_TRUE(mac_.add_default_route({.device = "en0", .gateway = "1.1.1.1", .expire = "1200"}));
  EXPECT_EQ(probe(), probed("Ethernet"));
  EXPECT_EQ(calls_, seq({kNetstat, kOrder, ifconfig("en0"), ifconfig("en5"), get_dns("Ethernet")}));
}

TEST_F(PrimaryOnMac, RouteDeviceWithoutServiceFallsBackToTheServiceOrder) {
  ASSERT_TRUE(mac_.set_interface({.device = "en9", .status = "active", .inet = "172.16.0.2"}));
  ASSERT_TRUE(mac_.set_default_route("en9", "172.16.0.1"));
  EXPECT_EQ(probe(), probed("Wi-Fi"));
  EXPECT_EQ(calls_, seq({kNetstat, kOrder, kOrder, ifconfig("en0"), get_dns("Wi-Fi")}));
}

TEST_F(PrimaryOnMac, NoActiveIpv4UplinkMeansNoService) {
  // Up, but with only an IPv6 link-local address.
  ASSERT_TRUE(mac_.set_default_route(""));
  ASSERT_TRUE(mac_.set_interface({.device = "en0", .status = "active", .inet = ""}));
  EXPECT_EQ(probe(), probed(""));
  // The disabled "(*) iPhone USB" is no name line: its en6 is tried under
  // the name above it, and found down.
  EXPECT_EQ(calls_, seq({kNetstat, kOrder, ifconfig("en0"), ifconfig("en5"), ifconfig("en6")}));

  ASSERT_TRUE(mac_.reset_network("offline"));
  EXPECT_EQ(probe(), probed(""));
}

TEST_F(PrimaryOnMac, MissingToolsEndTheSearchWhereTheyAreNeeded) {
  // No netstat: straight to the service order.
  ASSERT_TRUE(mac_.remove_tool(macsim::kNetstatPath));
  EXPECT_EQ(probe(), probed("Wi-Fi"));
  EXPECT_EQ(calls_, seq({kOrder, ifconfig("en0"), get_dns("Wi-Fi")}));

  // No ifconfig either: the first candidate ends the search.
  ASSERT_TRUE(mac_.remove_tool(macsim::kIfconfigPath));
  EXPECT_EQ(probe(), probed(""));
  EXPECT_EQ(calls_, kOrder);
}

}  // namespace
