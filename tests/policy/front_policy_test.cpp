// The front configuration policy: a valid front config with one section
// changed at a time, the route-exclude entry table, and agreement with the
// core policy on every text the core policy refuses.
#include "policy/front_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "policy/core_policy.hpp"

namespace brox {
namespace {

// A valid front config, section by section in document order.
std::vector<std::pair<std::string, std::string>> base_sections() {
  // The pairs' names serve as lookup keys for front_with and match the top-level key of their
  // text. The rule is written as a block list on purpose: in flow style "[MATCH,SEL]" would be two
  // items.
  return {
      {"mixed-port", "mixed-port: 7890\n"},
      {"mode", "mode: rule\n"},
      {"tun", "tun:\n  enable: true\n  stack: system\n  route-exclude-address:\n    - 10.0.0.0/8\n"},
      {"dns", "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [223.5.5.5]\n"},
      {"rules", "rules:\n  - MATCH,SEL\n"},
      {"proxy-groups", "proxy-groups:\n  - name: SEL\n    type: select\n    proxies: [PRIMARY, STANDBY]\n"},
      {"proxies",
       "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 7891}\n"
       "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 7892}\n"},
  };
}

// The base config with `section` replaced by `text` ("" removes it; an
// unknown section name appends `text`).
std::string front_with(const std::string& section, const std::string& text) {
  // The sections are joined in order with the chosen one swapped in place, so a changed section
  // keeps its position. A mistyped name is not reported: its text is appended, and if it holds a
  // key of the base the result has a duplicate key.
  std::string out;
  bool replaced = false;
  for (const auto& [name, body] : base_sections()) {
    if (name == section) {
      out += text;
      replaced = true;
    } else {
      out += body;
    }
  }
  return replaced ? out : out + text;
}

// The items must be complete lines of a block list, indented by four spaces and ending in a
// newline, as they are placed directly under the key.
std::string front_with_excludes(const std::string& items) {
  return front_with("tun", "tun:\n  enable: true\n  route-exclude-address:\n" + items);
}

// A policy's refusal message, "" when it accepts.
std::string message(const Status& s) { return s ? std::string() : s.error(); }

// A single-quoted YAML text.
std::string single_quoted(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// One change to the valid configuration and the complete message it must produce, not just a part
// of it.
struct Case {
  const char* section;
  const char* text;
  const char* expected;  // "" when accepted
};

// The unchanged base must pass. Otherwise the refusals below could come from the base and prove
// nothing about the changed section.
TEST(FrontPolicy, AcceptsTheFrontShape) {
  EXPECT_EQ(message(check_front_config(front_with("", ""))), "");
}

TEST(FrontPolicy, RefusesEachDeparture) {
  // Several rows break more than one rule and so fix the order of the checks: "tun: {}" lacks both
  // the switch and the exclusions but must be refused for the switch, and a group of type url-test
  // without members is refused for its type. The rows that expect "" show that items which are not
  // strings are passed over in rules and group members, while extra strings are refused.
  const Case cases[] = {
      {"tun", "", "front 配置必须包含 tun"},
      {"tun", "tun: {}\n", "front 必须开启 TUN"},
      {"tun", "tun: {enable: 'true', route-exclude-address: [10.0.0.0/8]}\n", "front 必须开启 TUN"},
      {"tun", "tun: {enable: 1, route-exclude-address: [10.0.0.0/8]}\n", "front 必须开启 TUN"},
      {"tun", "tun: true\n", "tun 必须是映射"},  // the core rules come first
      {"dns", "", "front 配置必须包含 dns"},
      {"dns", "dns:\n", "front 必须开启 DNS"},
      {"dns", "dns: [enable]\n", "front 必须开启 DNS"},
      {"dns", "dns: {enable: false, enhanced-mode: fake-ip}\n", "front 必须开启 DNS"},
      {"dns", "dns: {enable: true, enhanced-mode: redir-host}\n", "front DNS 必须是 fake-ip"},
      {"dns", "dns: {enable: true}\n", "front DNS 必须是 fake-ip"},
      {"dns", "dns: {enable: true, enhanced-mode: [fake-ip]}\n", "front DNS 必须是 fake-ip"},
      {"dns", "dns: {enable: true, enhanced-mode: 'fake-ip '}\n", "front DNS 必须是 fake-ip"},
      {"tun", "tun: {enable: true, route-exclude-address: []}\n", "front 必须提供 route-exclude-address"},
      {"tun", "tun: {enable: true}\n", "front 必须提供 route-exclude-address"},
      {"tun", "tun: {enable: true, route-exclude-address: 10.0.0.0/8}\n", "front 必须提供 route-exclude-address"},
      {"tun", "tun: {enable: true, route-exclude-address: {a: 10.0.0.0/8}}\n", "front 必须提供 route-exclude-address"},
      {"mode", "", "front 必须使用 rule 模式"},
      {"mode", "mode: global\n", "front 必须使用 rule 模式"},
      {"mode", "mode: [rule]\n", "front 必须使用 rule 模式"},
      {"mode", "mode: 5\n", "不支持的 mode: 5"},  // refused by the core rules first
      {"mode", "mode: Rule\n", "不支持的 mode: Rule"},  // refused by the core rules first
      {"rules", "", "front 规则必须是 MATCH,SEL"},
      {"rules", "rules: []\n", "front 规则必须是 MATCH,SEL"},
      {"rules", "rules: MATCH,SEL\n", "front 规则必须是 MATCH,SEL"},
      {"rules", "rules: [MATCH,SEL]\n", "front 规则必须是 MATCH,SEL"},  // two items in flow style
      {"rules", "rules:\n  - MATCH,SEL\n  - MATCH,DIRECT\n", "front 规则必须是 MATCH,SEL"},
      {"rules", "rules:\n  - MATCH, SEL\n", "front 规则必须是 MATCH,SEL"},
      {"rules", "rules:\n  - MATCH,SEL\n  - 5\n", ""},
      {"rules", "rules:\n  - [x]\n  - MATCH,SEL\n  - {a: b}\n  - ~\n", ""},
      {"proxy-groups", "", "front 缺少 proxy-groups"},
      {"proxy-groups", "proxy-groups: {name: SEL, type: select}\n", "front 缺少 proxy-groups"},
      {"proxy-groups", "proxy-groups: []\n", "front 只允许一个 SEL 组"},
      {"proxy-groups",
       "proxy-groups:\n  - {name: SEL, type: select, proxies: [PRIMARY, STANDBY]}\n  - {name: X, type: select}\n",
       "front 只允许一个 SEL 组"},
      {"proxy-groups", "proxy-groups: [SEL]\n", "front 组必须是 SEL/select"},
      {"proxy-groups", "proxy-groups: [{name: sel, type: select}]\n", "front 组必须是 SEL/select"},
      {"proxy-groups", "proxy-groups: [{name: SEL, type: url-test}]\n", "front 组必须是 SEL/select"},
      {"proxy-groups", "proxy-groups: [{name: SEL}]\n", "front 组必须是 SEL/select"},
      {"proxy-groups", "proxy-groups: [{name: SEL, type: select, proxies: [STANDBY, PRIMARY]}]\n",
       "front SEL 成员必须是 PRIMARY/STANDBY"},
      {"proxy-groups", "proxy-groups: [{name: SEL, type: select, proxies: [PRIMARY]}]\n",
       "front SEL 成员必须是 PRIMARY/STANDBY"},
      {"proxy-groups", "proxy-groups: [{name: SEL, type: select, proxies: [PRIMARY, STANDBY, DIRECT]}]\n",
       "front SEL 成员必须是 PRIMARY/STANDBY"},
      {"proxy-groups", "proxy-groups: [{name: SEL, type: select, proxies: PRIMARY}]\n",
       "front SEL 成员必须是 PRIMARY/STANDBY"},
      {"proxy-groups", "proxy-groups: [{name: SEL, type: select}]\n", "front SEL 成员必须是 PRIMARY/STANDBY"},
      {"proxy-groups", "proxy-groups: [{name: SEL, type: select, proxies: [1, PRIMARY, [x], STANDBY]}]\n", ""},
      {"proxies", "", "front 缺少 proxies"},
      {"proxies", "proxies: {name: PRIMARY}\n", "front 缺少 proxies"},
      {"proxies",
       "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1}\n"
       "  - {name: STANDBY, type: socks5, server: 127.0.0.1}\n  - {name: X, type: socks5, server: 127.0.0.1}\n",
       "front 只允许两个 socks5 后端"},
      {"proxies", "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1}\n", "front 只允许两个 socks5 后端"},
      {"proxies",
       "proxies:\n  - {name: PRIMARY, type: socks5, server: localhost}\n"
       "  - {name: STANDBY, type: socks5, server: localhost}\n",
       "front 只允许 PRIMARY/STANDBY 两个本机 socks5 后端"},
      {"proxies",
       "proxies:\n  - {name: STANDBY, type: socks5, server: 127.0.0.1}\n"
       "  - {name: PRIMARY, type: socks5, server: 127.0.0.1}\n",
       "front 只允许 PRIMARY/STANDBY 两个本机 socks5 后端"},
      {"proxies",
       "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1}\n"
       "  - {name: STANDBY, type: http, server: 127.0.0.1}\n",
       "front 只允许 PRIMARY/STANDBY 两个本机 socks5 后端"},
      {"proxies",
       "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1}\n  - {name: STANDBY, type: socks5}\n",
       "front 只允许 PRIMARY/STANDBY 两个本机 socks5 后端"},
      {"proxies", "proxies: [PRIMARY, STANDBY]\n", "front 只允许 PRIMARY/STANDBY 两个本机 socks5 后端"},
      {"proxies",
       "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 1, udp: true}\n"
       "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 'any'}\n",
       ""},
      {"proxies",
       "proxies:\n  - {name: PRIMARY, type: easytier, server: 127.0.0.1}\n"
       "  - {name: STANDBY, type: socks5, server: 127.0.0.1}\n",
       "不支持 easytier 节点（会开监听端口）"},
      {"extra", "allow-lan: true\n", "allow-lan 必须为 false"},
      {"extra", "listeners: []\n", "配置包含不允许的键: listeners"},
      {"extra", "hosts: {a: !x b}\n", "配置包含 YAML 自定义标签，已拒绝"},
  };
  // Only one section differs from the accepted base in each turn, so the message can be traced to
  // that section. The whole text is printed on failure, as the row alone does not show it.
  for (const Case& c : cases) {
    std::string text = front_with(c.section, c.text);
    EXPECT_EQ(message(check_front_config(text)), c.expected) << "config:\n" << text;
  }
}

TEST(FrontPolicy, ChecksEveryRouteExcludeEntry) {
  const std::string ok;
  const std::string cidr = "旁路必须是 CIDR";
  const std::string ip = "旁路 IP 无效";
  const std::string bad_prefix = "旁路前缀无效";
  const std::string range = "旁路前缀非法";
  const std::string text = "旁路必须是字符串";
  const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{"10.0.0.0/8", "192.168.1.7/32", "fd00::/8", "::ffff:10.0.0.1/128", "10.0.0.0/+8", "10.0.0.0/08",
        "0.0.0.0/1", "255.255.255.255/32", "10.0.0.0/0000000008", "10.0.0.0/+0032", "::/1", "::1/128",
        "1:2:3:4:5:6:7:8/64", "1:2:3:4:5:6:1.2.3.4/96", "1::/16", "1:2:3:4:5:6:7::/128", "::2:3:4:5:6:7:8/128",
        "FD00::ABCD/64", "0001:0db8::/32", "::1.2.3.4/96", "1::1.2.3.4/96", "1:2:3:4:5::1.2.3.4/96"},
       ok},
      {{"10.0.0.0", "", "fd00::", "10.0.0.0\\8"}, cidr},
      {{"10.0.0.256/8", "010.0.0.0/8", "10.0.0/8", "10.0.0.0.0/8", "1.2.3.04/8", "1.2.3.-4/8", "1.2.3.4./8",
        " 10.0.0.0/8", "10.0.0.0 /8", "[fd00::]/8", "fe80::1%en0/64", "1:2:3:4:5:6:7:8:9/64", "1:2:3:4:5:6:7/64",
        ":::/8", "1::2::3/8", ":1::/8", "1::2:/8", ":1:2:3:4:5:6:7:8/64", "12345::/8", "g::/8", "1.2.3.4::/8",
        "::1.2.3/96", "::1.2.3.4:5/96", "::01.2.3.4/96", "1:2:3:4:5:6:7:1.2.3.4/96", "/8", "0x1.0.0.0/8",
        "1:2:3:4:5:6:7:8::/64", "::ffff:10.0.0.256/128", "１0.0.0.0/8", "1:2:3:4:5:6::1.2.3.4/96",
        "1:2:3:4::5:6:7:8/64", "1a.2.3.4/8", "::1a.2.3.4/96", "1:2::3:/64"},
       ip},
      {{"10.0.0.0/x", "10.0.0.0/", "10.0.0.0/8/8", "10.0.0.0/++8", "10.0.0.0/-8", "10.0.0.0/+", "10.0.0.0/ 8",
        "10.0.0.0/8 ", "10.0.0.0/4294967296", "10.0.0.0/99999999999999999999", "fd00::/8a", "fd00::/0x8"},
       bad_prefix},
      {{"10.0.0.0/0", "10.0.0.0/33", "fd00::/129", "fd00::/0", "10.0.0.0/4294967295", "::ffff:10.0.0.1/129",
        "10.0.0.0/+0", "10.0.0.0/000"},
       range},
  };
  for (const auto& [entries, expected] : table) {
    for (const std::string& e : entries) {
      // Quoting makes each entry a string whatever its characters, so the result depends on the
      // entry's text and not on how YAML types it.
      std::string config = front_with_excludes("    - " + single_quoted(e) + "\n");
      EXPECT_EQ(message(check_front_config(config)), expected) << "entry: " << e;
      // The direct check must give the same message as the way through a whole configuration,
      // which ties the two entry points together.
      EXPECT_EQ(message(check_route_exclude_text(e)), expected) << "entry: " << e;
    }
  }
  // These are left unquoted so that YAML makes them a number, a null, a list, a boolean, a mapping
  // and a float. Here they are refused for their type, unlike in the rules list, where such items
  // are passed over.
  for (const char* item : {"10", "~", "[10.0.0.0/8]", "true", "{a: 10.0.0.0/8}", "1.5"}) {
    EXPECT_EQ(message(check_front_config(front_with_excludes(std::string("    - ") + item + "\n"))), text)
        << "entry: " << item;
  }
}

// route_exclude_passes takes quick paths for the usual spellings; its
// answer must be the full check's on every entry. Entries: the table
// above, every one-byte change, deletion and insertion of a set of
// passing entries, and random texts over the characters the grammars use.
TEST(FrontPolicy, QuickEntryCheckAgreesWithTheFullCheck) {
  // Picked by hand around the limits: octets near 255, seven to nine groups, prefixes at 0, 32,
  // 33, 128 and 129, leading zeros, and colons or slashes in excess. The generated entries would
  // seldom hit the longer ones.
  std::vector<std::string> entries = {
      "", "/", "::/1", ":/1", "::/0", "::/128", "::/129", ":::/8", "1::/8", "1:/8", "::1/8", "a::b::c/8",
      "0.0.0.0/1", "0.0.0.0/32", "0.0.0.0/33", "255.255.255.255/32", "255.255.255.256/32", "256.0.0.0/8",
      "249.0.0.0/8", "250.0.0.0/8", "259.0.0.0/8", "300.0.0.0/8", "199.0.0.0/8", "1.2.3.4/08", "1.2.3.4/008",
      "1.2.3.4/8a", "1.2.3.4/+8", "01.2.3.4/8", "1.02.3.4/8", "1.2.3.00/8", "1.2.3.0/0", "1.2.3.4./8",
      ".1.2.3/8", "1..2.3/8", "1.2.3.4//8", "1.2.3.4/", "1.2.3/4/8", "1.2.3.4.5/8", "1234.1.1.1/8",
      "1.2.3.4:5/8", "1.2.3.4/3.2", "1.2.3.4/32/", "1.2.3.4\0/8", "1.2.3.4/1\0", "1.2.3.\xc4\xb0/8",
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:/128",
      "fffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "FfFf:0:0:0:0:0:0:1/64", "1:2:3:4:5:6:7:8/129",
      "1:2:3:4:5:6:7::/64", "1:2:3:4:5:6:7::8/64", "::2:3:4:5:6:7:8/64", "::1:2:3:4:5:6:7:8/64",
      "1:2:3:4:5:6:7/64", "1:2:3:4:5:6:7:8:9/64", "1:2:3:4:5:6:7:8:9:a:b:c:d:e:f/64", "1::/0128", "1::/1000", "g::/8", "G::/8", "@::/8", "`::/8", "1::2/ 8", "1:: /8",
      "::ffff:1.2.3.4/128", "::ffff:1.2.3.256/128", "1:2:3:4:5:6:1.2.3.4/96", "2001:db8::/32", "fd00::/8",
      "2001:0db8:85a3:0000:0000:8a2e:0370:7334/128", "2001:0db8:85a3:0000:0000:8a2e:0370:7334:/128",
  };
  // Each seed passes the full check, so its one-byte neighbours lie close to the border between
  // passing and failing, where a quick path is likeliest to differ.
  const std::vector<std::string> seeds = {
      "10.0.0.0/8",  "192.168.1.7/32", "1.2.3.4/9",          "100.64.0.0/10",          "223.255.255.0/24",
      "0.0.0.0/1",   "::/1",           "fd00::/8",           "2abc:12:ef01::/40",      "1:2:3:4:5:6:7:8/128",
      "1::8/127",    "ABCD:ef::1/64",  "::ffff:10.0.0.1/96", "2001:db8:1:2:3:4::/112", "1.2.3.4/+8",
  };
  // The length 23 covers the literal exactly, and a zero byte and 0xff are added, making 25
  // characters. The letters g and G are the first ones that are not hex digits, and 0xff is
  // negative where char is signed, which a careless range test or table index would get wrong.
  const std::string alphabet = std::string("0123456789aAfFgG:./+- x", 23) + '\0' + "\xff";
  for (const std::string& seed : seeds) {
    entries.push_back(seed);
    // The index runs one past the last byte so that characters are also appended; deleting and
    // replacing need an existing byte. A seed of n bytes gives n deletions, 25(n + 1) insertions
    // and 25n replacements, so "::/1" with four bytes adds 4 + 125 + 100 entries.
    for (std::size_t i = 0; i <= seed.size(); ++i) {
      if (i < seed.size()) entries.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (char c : alphabet) {
        entries.push_back(seed.substr(0, i) + c + seed.substr(i));
        if (i < seed.size()) entries.push_back(seed.substr(0, i) + c + seed.substr(i + 1));
      }
    }
  }
  // The start value must not be zero, since shifts and xors would then yield zero forever. A fixed
  // start and plain integer arithmetic give the same entries on each run and platform.
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Repetition in the list serves as weight: a dot is drawn with 3 chances in 23, and single
  // colons and slashes with 2. Without it few random texts would have the four octets and the
  // slash that an address needs.
  const std::string pieces[] = {"0", "1", "9", "25", "255", "256", "01", ".", ".", ".", ":", ":", "::", "/",
                                "/", "a", "F", "ffff", "12345", "32", "128", "+", "g"};
  for (int i = 0; i < 200000; ++i) {
    std::string e;
    // Joins 0 to 15 pieces, so the empty entry occurs as well.
    for (std::uint64_t parts = next() % 16; parts-- > 0;) e += pieces[next() % std::size(pieces)];
    entries.push_back(e);
  }
  // Counts the accepted entries. Agreement alone would also hold if both checks refused
  // everything, which the minimum after the loop rules out.
  std::size_t passing = 0;
  for (const std::string& e : entries) {
    const bool passes = check_route_exclude_text(e).has_value();
    // The full check is the reference here. The assertion ends the test at the first difference,
    // as one broken rule could otherwise print thousands of entries.
    ASSERT_EQ(route_exclude_passes(e), passes) << "entry: " << e;
    if (passes) {
      ++passing;
      // A passing text is never read as anything but a string.
      EXPECT_NE(e.find('/'), std::string::npos) << e;
    }
  }
  EXPECT_GT(passing, 2000u);  // both answers are well represented
}

// The entry that comes first decides the message, not the kind of mistake: the first two rows hold
// the same two bad entries in opposite order and expect different messages. The third shows that
// nothing after the first bad entry is reported, and the last that a list without a bad entry
// passes.
TEST(FrontPolicy, FirstBadRouteExcludeEntryDecides) {
  const std::pair<const char*, const char*> cases[] = {
      {"    - 10.0.0.0/33\n    - 10\n", "旁路前缀非法"},
      {"    - 10\n    - 10.0.0.0/33\n", "旁路必须是字符串"},
      {"    - 10.0.0.0/8\n    - fd00::/129\n    - x\n", "旁路前缀非法"},
      {"    - 10.0.0.0/8\n    - 172.16.0.0/12\n    - '::1/128'\n", ""},
  };
  for (const auto& [items, expected] : cases) {
    EXPECT_EQ(message(check_front_config(front_with_excludes(items))), expected) << items;
  }
}

TEST(FrontPolicy, GivesTheCoreResultWheneverTheCoreRefuses) {
  const std::string front = front_with("", "");
  // Each text breaks a core rule, and some break front rules as well. For "mode: Rule" the answer
  // must be the core's "不支持的 mode: Rule" and not the front's own message about the mode, so
  // check_front_config has to let the core rules decide first.
  const std::vector<std::string> texts = {
      "",
      "a: [1\n",
      "- 1\n",
      front + "mode: rule\n",  // duplicate key
      front + "---\n",
      front + "external-ui: x\n",
      front_with("dns", "dns: {enable: true, enhanced-mode: fake-ip, <<: {}}\n"),
      front_with("mixed-port", "mixed-port: 80\n"),
      front_with("mixed-port", "mixed-port: 99999999999999999999\n"),
      front_with("mode", "mode: Rule\n"),
      front_with("extra", "log-level: warn\n"),
      front_with("extra", "geo-auto-update: true\n"),
      front_with("extra", "experimental: {clash-api: {}}\n"),
      front_with("extra", "external-controller: 0.0.0.0:9090\n"),
      front_with("proxies",
                 "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, listeners: []}\n"
                 "  - {name: STANDBY, type: socks5, server: 127.0.0.1}\n"),
  };
  for (const std::string& t : texts) {
    const Status core = check_core_config(t);
    // Stops at a text that the core policy admits, because it would test nothing here and has no
    // error to read in the next line.
    ASSERT_FALSE(core.has_value()) << "the core policy should refuse:\n" << t;
    EXPECT_EQ(message(check_front_config(t)), core.error()) << t;
  }
}

// A "%TAG !!" directive gives the core tags another meaning for the whole
// text, also after a byte-order mark: "!!str" deep inside a large "hosts"
// mapping is then a custom tag, refused by both policies wherever it is.
TEST(FrontPolicy, ATagDirectiveAfterAByteOrderMarkHoldsForTheWholeText) {
  std::string hosts = "hosts:\n";
  // Only host-15000 carries the tag, so a check that looks at the beginning of a long mapping, or
  // that assumes plain values throughout, would miss it.
  for (int i = 0; i < 20000; ++i) {
    hosts += "  host-" + std::to_string(i) + ".example.lan: " + (i == 15000 ? "!!str " : "") + "192.0.2.1\n";
  }
  const std::string body = front_with("extra", hosts);
  const std::string bom = "\xEF\xBB\xBF";
  // The "---" ends the directives and starts the document they apply to. With this prefix "!!str"
  // no longer names the core string tag.
  const std::string directive = "%TAG !! tag:example.com,2000:\n---\n";
  // The cases combine the mark with and without the directive. The two accepted ones hold the same
  // "!!str" in its usual meaning, which shows that the refusals come from the directive and
  // neither from the mark nor from the size of the text.
  const struct {
    std::string text;
    const char* expected;  // both policies; "" when accepted
  } cases[] = {
      {bom + directive + body, "配置包含 YAML 自定义标签，已拒绝"},
      {directive + body, "配置包含 YAML 自定义标签，已拒绝"},
      {bom + "---\n" + body, ""},
      {bom + body, ""},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters are printed, enough to tell the cases apart; the whole text has
    // more than 20000 lines.
    EXPECT_EQ(message(check_core_config(c.text)), c.expected) << c.text.substr(0, 60);
    EXPECT_EQ(message(check_front_config(c.text)), c.expected) << c.text.substr(0, 60);
  }
}

}  // namespace
}  // namespace brox
