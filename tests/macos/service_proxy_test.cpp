/*
 * Checks three parsers for the text in which macOS reports proxy settings: the network services,
 * the proxy entry of one service, and its bypass domains. Each takes the whole output as a string,
 * so the tables need no system call. The two list parsers return plain lists and give an empty one
 * for empty output. The entry parser returns a Result, because a proxy that needs authentication
 * is refused with an error, while a malformed field just leaves its default.
 */
#include "macos/service_proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brox {
namespace {

using Names = std::vector<std::string>;

// The header is dropped by position, not by its words, so "Wi-Fi\nEthernet" loses Wi-Fi. Trimming
// comes before the asterisk check: " *Off" counts as disabled, while "On*" stays, since only a
// leading asterisk matters.
TEST(ParseNetworkServices, HeaderDroppedDisabledAndEmptyLinesSkipped) {
  struct Case {
    const char* name;
    const char* output;
    Names names;
  };
  const Case cases[] = {
      {"macOS listing",
       "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*iPhone USB\n\n"
       "  Thunderbolt Bridge \t\n",
       {"Wi-Fi", "Thunderbolt Bridge"}},
      {"first line dropped whatever it says", "Wi-Fi\nEthernet", {"Ethernet"}},
      {"carriage returns", "header\r\nWi-Fi\r\nUSB LAN\r\n", {"Wi-Fi", "USB LAN"}},
      {"header only", "An asterisk (*) denotes that a network service is disabled.\n", {}},
      {"nothing", "", {}},
      {"asterisk after white space is disabled too", "h\n *Off\nOn*\n", {"On*"}},
      {"unicode white space trimmed", "h\n\u3000无线局域网\u00a0\n", {"无线局域网"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_network_services(c.output), c.names) << c.name;
}

TEST(ParseProxyEntry, ReadsEnabledServerAndPort) {
  struct Case {
    const char* name;
    const char* output;
    // A field with no usable line stays false, empty or 0.
    ProxyEntry entry;
  };
  // Each line is split at its first colon, which keeps "fe80::1:2" whole. A port may have one plus
  // sign and then digits only, up to 65535. The limit applies to the value and not to the length:
  // 24 digits that are mostly leading zeros still give 8080, while 65536 gives 0. The
  // authentication value is compared as text, so "01" is not "1" and the entry is read as usual.
  const Case cases[] = {
      {"macOS output",
       "Enabled: Yes\nServer: proxy.lan\nPort: 3128\nAuthenticated Proxy Enabled: 0\n",
       {true, "proxy.lan", 3128}},
      {"nothing set", "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n",
       {false, "", 0}},
      {"crlf lines", "Enabled: yes\r\nServer: a\r\nPort: 1\r\n", {true, "a", 1}},
      {"yes in any case", "Enabled: yEs", {true, "", 0}},
      {"1 is not yes", "Enabled: 1", {false, "", 0}},
      {"No", "Enabled: No", {false, "", 0}},
      {"empty enabled", "Enabled:", {false, "", 0}},
      {"yes with more", "Enabled: yess", {false, "", 0}},
      {"ipv6 server stays whole", "Server: fe80::1:2\nPort: +8080", {false, "fe80::1:2", 8080}},
      {"port limit", "Port: 65535", {false, "", 65535}},
      {"port above limit", "Port: 65536", {false, "", 0}},
      {"negative port", "Port: -1", {false, "", 0}},
      {"port with letters", "Port: 80a", {false, "", 0}},
      {"empty port", "Port:", {false, "", 0}},
      {"plus alone", "Port: +", {false, "", 0}},
      {"two signs", "Port: ++1", {false, "", 0}},
      {"leading zeros", "Port: 0080", {false, "", 80}},
      {"long digits", "Port: 000000000000000000008080", {false, "", 8080}},
      {"huge", "Port: 99999999999999999999999", {false, "", 0}},
      {"lower-case key ignored", "port: 80\nserver: x\nenabled: yes", {false, "", 0}},
      {"key is trimmed", "  Server  :  s  ", {false, "s", 0}},
      {"later line overwrites", "Port: 80\nServer: a\nPort: 81\nServer: b", {false, "b", 81}},
      {"line without colon ignored", "Enabled Yes\nServer", {false, "", 0}},
      {"authentication other than 1 ignored", "Authenticated Proxy Enabled: 01\nEnabled: Yes",
       {true, "", 0}},
      {"no trailing newline", "Server: x", {false, "x", 0}},
  };
  for (const Case& c : cases) {
    Result<ProxyEntry> entry = parse_proxy_entry(c.output, "Wi-Fi");
    // Must come before the dereference below, since a refused entry holds no value.
    ASSERT_TRUE(entry) << c.name << ": " << entry.error();
    EXPECT_EQ(*entry, c.entry) << c.name;
  }
}

// The refusal depends neither on Enabled nor on the order of lines: the second output has the
// authentication line first, and the third has nothing else.
TEST(ParseProxyEntry, AuthenticatedProxyRefusesTheServiceEvenWhenOff) {
  for (const char* output : {"Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 1\n",
                             "Authenticated Proxy Enabled: 1\nEnabled: Yes",
                             "Authenticated Proxy Enabled:  1 \r\n"}) {
    Result<ProxyEntry> entry = parse_proxy_entry(output, "USB 10/100 LAN");
    ASSERT_FALSE(entry) << output;
    // The service name comes from the caller's argument, as the output does not contain it.
    EXPECT_EQ(entry.error(), "USB 10/100 LAN 的系统代理需要认证，未做修改");
  }
}

// The sentence is recognised by its opening words in exact case. It adds no domain but keeps those
// before it, so "x" survives; in lower case it is taken for a domain.
TEST(ParseBypassDomains, DomainsInOrderOrNone) {
  struct Case {
    const char* name;
    const char* output;
    Names domains;
  };
  const Case cases[] = {
      {"none set", "There aren't any bypass domain names set on Wi-Fi.\n", {}},
      {"two domains", "*.local\r\n169.254/16\n", {"*.local", "169.254/16"}},
      {"trimmed, empty lines skipped", "\n  a.b  \n\n", {"a.b"}},
      {"sentence prefix is case-sensitive", "there aren't any\n", {"there aren't any"}},
      {"sentence after a domain", "x\nThere aren't any", {"x"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bypass_domains(c.output), c.domains) << c.name;
}

}  // namespace
}  // namespace brox
