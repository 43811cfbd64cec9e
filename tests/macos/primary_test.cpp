/*
 * Feeds sample text, in the form the macOS network tools print, to parsing functions and compares
 * what they return, so no command runs and the network of the machine plays no part. The first
 * tests cover the choice of a device from the routing table and the name rule behind it. The next
 * pair each device with a service name, which lets a device found that way be matched to its
 * service. The rest check whether an interface is in use and which services are listed. No state
 * passes from one test to another.
 */
#include "macos/primary.hpp"
#include "macos/networksetup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brox {
namespace {

// A default line that fails does not end the scan: with "tunnel first", utun4 is passed over and
// en7 comes from the next line. Only the last token of a line is judged, so "UGHS en0 1200" yields
// nothing, as 1200 is no device.
TEST(DefaultRouteDevice, FirstDefaultLineWhoseLastColumnIsAnEnDevice) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<std::string> device;
  };
  const Case cases[] = {
      {"wifi",
       "Routing tables\n\nInternet:\nDestination        Gateway            Flags           Netif "
       "Expire\n"
       "default            192.168.1.1        UGScg             en0       \n"
       "127                127.0.0.1          UCS               lo0\n",
       "en0"},
      {"tunnel first", "default 10.0.0.1 UGScg utun4\r\ndefault 192.168.1.1 UGScIg en7\r\n", "en7"},
      {"tunnel only", "default 10.0.0.1 UGScg utun3\n", std::nullopt},
      {"expiry after the device", "default 192.168.1.1 UGHS en0 1200\n", std::nullopt},
      {"two bytes en counts", "default 192.168.1.1 UGScg en\n", "en"},
      {"not the first token", "  default 192.168.1.1 UGScg en1", "en1"},
      {"other first token", "defaults 1.1.1.1 UG en0\n0.0.0.0 1.1.1.1 UG en2\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(default_route_device(c.output), c.device) << c.name;
}

// The rule is a case-sensitive prefix that needs no digit after it, so "en" passes and "En0"
// fails. Inputs shorter than two bytes give false.
TEST(IsEnDevice, TwoBytesOrMoreStartingWithEn) {
  EXPECT_TRUE(is_en_device("en0"));
  EXPECT_TRUE(is_en_device("en"));
  EXPECT_FALSE(is_en_device("e"));
  EXPECT_FALSE(is_en_device(""));
  EXPECT_FALSE(is_en_device("bridge0"));
  EXPECT_FALSE(is_en_device("utun3"));
  EXPECT_FALSE(is_en_device("En0"));
}

// A name line sets a pending name, and a device line uses it without clearing it, which is why Dup
// is paired with both en1 and en2. The empty name of (3) replaces Thunderbolt Bridge, so en5 is
// dropped instead of going to the wrong service. The name starts after the first closing
// parenthesis, so later ones stay in it; those after the device are cut, and "en8 ))" gives en8.
TEST(ParseServiceOrder, PairsEachDeviceLineWithTheNameAboveIt) {
  const char* output =
      "An asterisk (*) denotes that a network service is disabled.\n"
      "(Hardware Port: Orphan, Device: en9)\n"  // before any name line
      "(1) Wi-Fi\n"
      "(Hardware Port: Wi-Fi, Device: en0)\n"
      "\n"
      "(2)   Thunderbolt Bridge  \r\n"
      "(Hardware Port: Thunderbolt Bridge, Device: bridge0)\r\n"
      "(3)\n"  // empty name: its device never counts
      "(Hardware Port: Ethernet, Device: en5)\n"
      "(*) Disabled Service\n"  // not a digit after "(": not a name line
      "(Hardware Port: Bluetooth PAN, Device: )\n"
      "(4 no closing parenthesis\n"  // ignored: pending name stays empty
      "(Hardware Port: USB, Device: en6)\n"
      "(5) Name (with) parens\n"
      "  (Hardware Port: USB 10/100, Device: en8 ))\n"
      "(6) Dup\n"
      "(Hardware Port: A, Device: en1)\n"
      "(Hardware Port: B, Device: en2)";  // last line without newline
  std::vector<ServiceDevice> expected = {
      {"Wi-Fi", "en0"},
      {"Thunderbolt Bridge", "bridge0"},
      {"Name (with) parens", "en8"},
      {"Dup", "en1"},
      {"Dup", "en2"},
  };
  EXPECT_EQ(parse_service_order(output), expected);
}

TEST(ParseServiceOrder, DisabledServiceKeepsTheEarlierName) {
  // "(*)" is no name line, so the device below it belongs to the name above.
  const char* output =
      "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n(*) Off\n(Hardware Port: X, Device: en3)\n";
  std::vector<ServiceDevice> expected = {{"Wi-Fi", "en0"}, {"Wi-Fi", "en3"}};
  EXPECT_EQ(parse_service_order(output), expected);
}

// Both conditions must hold. An inet6 line does not count as inet, and a search for the bare word
// "active" would wrongly accept "status: inactive".
TEST(InterfaceActive, NeedsStatusActiveAndAnIpv4Address) {
  EXPECT_TRUE(interface_active_with_ipv4(
      "en0: flags=8863<UP>\n\tinet 192.168.1.5 netmask 0xffffff00\n\tstatus: active\n"));
  EXPECT_FALSE(interface_active_with_ipv4("\tinet6 fe80::1%en0 prefixlen 64\n\tstatus: active\n"));
  EXPECT_FALSE(interface_active_with_ipv4("\tinet 192.168.1.5\n\tstatus: inactive\n"));
  EXPECT_FALSE(interface_active_with_ipv4(""));
}

// Here the leading asterisk is removed and the service kept. The first line is dropped as the
// header, blank lines are skipped, and spaces are trimmed at the ends but kept inside "Ethernet
// 2".
TEST(NetworkServiceNames, EveryServiceAfterTheHeaderDisabledOnesToo) {
  EXPECT_EQ(parse_network_service_names(
                "An asterisk (*) denotes that a network service is disabled.\n"
                "Wi-Fi\n*iPhone USB\nThunderbolt Bridge \n\nEthernet 2\n"),
            (std::vector<std::string>{"Wi-Fi", "iPhone USB", "Thunderbolt Bridge", "Ethernet 2"}));
  EXPECT_EQ(parse_network_service_names("An asterisk (*) denotes ...\n"),
            std::vector<std::string>{});
  EXPECT_EQ(parse_network_service_names(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace brox
