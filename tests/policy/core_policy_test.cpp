// The core configuration policy: configuration texts and the exact result.
#include "policy/core_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brox {
namespace {

struct Case {
  const char* text;
  const char* expected;  // "" when accepted
};

void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const Status got = check_core_config(c.text);
    EXPECT_EQ(got ? "" : got.error(), c.expected) << "config:\n" << c.text;
  }
}

constexpr const char* kMerge = "配置包含 YAML 合并键 <<，已拒绝";
constexpr const char* kTag = "配置包含 YAML 自定义标签，已拒绝";
constexpr const char* kRoot = "配置顶层必须是映射";
constexpr const char* kNonString = "配置包含非字符串键";
constexpr const char* kAllowLan = "allow-lan 必须为 false";
constexpr const char* kPortNan = "mixed-port 不是数字";
constexpr const char* kPortRange = "mixed-port 必须是 1024-65535";
constexpr const char* kController = "external-controller 必须绑定 127.0.0.1";
constexpr const char* kTun = "tun 必须是映射";
constexpr const char* kGeo = "配置开启了 geo-auto-update，已拒绝";
constexpr const char* kListeners = "配置包含监听字段（listeners / mapped-listeners），已拒绝";
constexpr const char* kEasytier = "不支持 easytier 节点（会开监听端口）";

TEST(CorePolicy, AcceptsARealisticConfig) {
  expect_all({{R"(mixed-port: 7890
allow-lan: false
mode: rule
log-level: info
external-controller: 127.0.0.1:9090
secret: ""
unified-delay: true
tcp-concurrent: true
ipv6: false
find-process-mode: strict
global-client-fingerprint: chrome
keep-alive-interval: 30
geodata-mode: true
geo-auto-update: false
hosts:
  router.lan: 192.168.1.1
sniffer:
  enable: true
tun:
  enable: false
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver: [223.5.5.5, "https://dns.example/dns-query"]
experimental:
  quic-go-disable-gso: true
proxies:
  - {name: a, type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm, password: x}
  - name: b
    type: trojan
    server: b.example
    port: 443
proxy-groups:
  - {name: SEL, type: select, proxies: [a, b]}
sub-rules:
  sub: [MATCH,DIRECT]
rules:
  - DOMAIN-SUFFIX,example.com,SEL
  - MATCH,DIRECT
)",
               ""}});
}

TEST(CorePolicy, RefusesUnreadableText) {
  expect_all({
      {"", "配置不是合法 YAML: the text holds no YAML document"},
      {"mode: [rule\n",
       "配置不是合法 YAML: did not find expected ',' or ']' at line 2, column 1, while parsing a flow sequence at line 1, "
       "column 7"},
      {"mode: rule\nmode: global\n", "配置不是合法 YAML: duplicate mapping key at line 2, column 1"},
      {"mode: rule\n---\nallow-lan: true\n",
       "配置不是合法 YAML: a second document starts at line 2, column 1; only one document is allowed"},
      {"dns: *d\n", "配置不是合法 YAML: alias *d names an undefined anchor at line 1, column 6"},
      {"secret: !!int abc\n", "配置不是合法 YAML: tag !!int on a value that is not an integer at line 1, column 9"},
  });
  std::string laughs = "secret: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "rules" + std::string(i == 9 ? "" : std::to_string(i)) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", " : "") + prev;
    laughs += "]\n";
  }
  const Status got = check_core_config(laughs);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("配置不是合法 YAML: aliases expand to more than")) << got.error();
}

TEST(CorePolicy, RefusesMergeKeysAndCustomTagsAnywhere) {
  expect_all({
      {"proxy-groups:\n  - &g {name: a, type: select}\n  - name: b\n    opts:\n      <<: *g\n", kMerge},
      {"rules:\n  - {\"<<\": 1}\n", kMerge},
      {"hosts:\n  '<<': x\n", kMerge},
      {"hosts: {!!str <<: x}\n", kMerge},
      {"hosts: {!x <<: x}\n", kMerge},  // the key's tag is looked through first
      {"? {<<: 1}\n: 2\n", kMerge},      // inside a key, before the key check
      {"rules:\n  - MATCH,DIRECT\n  - !x MATCH,SEL\n", kTag},
      {"!x {mode: rule}\n", kTag},
      {"!x mode: rule\n", kTag},
      {"hosts: {!x a: b}\n", kTag},
      {"listeners: [!x a]\n", kTag},  // the walk comes before the key check
      {"secret: !!binary aGk=\n", kTag},
      {"hosts: !!set {a: }\n", kTag},
      {"rules: !<tag:example.com,2000:r> []\n", kTag},
      // Whichever comes first in the document decides.
      {"rules: [!x a]\nhosts: {<<: {}}\n", kTag},
      {"hosts: {<<: {}}\nrules: [!x a]\n", kMerge},
      // Core-schema tags are plain values and pass.
      {"mode: !!str rule\nmixed-port: !!int '7890'\nsecret: !!str 5\nrules: !!seq [MATCH,DIRECT]\n", ""},
  });
}

// The non-specific tag "!": the core's reader resolves "! true" as if
// untagged (the boolean true), so it is refused in every spelling and
// place, also where it only stands on a harmless value.
TEST(CorePolicy, RefusesTheNonSpecificTag) {
  expect_all({
      {"geo-auto-update: ! true\n", kTag},
      {"geo-auto-update: ! True\n", kTag},
      {"geo-auto-update: ! TRUE\n", kTag},
      {"geo-auto-update: !<!> true\n", kTag},
      {"geo-auto-update: !<%21> true\n", kTag},
      {"geo-auto-update: ! &a true\n", kTag},
      {"geo-auto-update: &b ! true\n", kTag},
      {"geo-auto-update: !\ttrue\n", kTag},
      {"geo-auto-update: !\n  true\n", kTag},
      {"{geo-auto-update: ! true}\n", kTag},
      {"? geo-auto-update\n: ! true\n", kTag},
      {"%TAG ! tag:yaml.org,2002:\n---\ngeo-auto-update: ! true\n", kTag},
      {"secret: &s ! true\ngeo-auto-update: *s\n", kTag},
      {"allow-lan: ! false\n", kTag},
      {"mixed-port: ! 80\n", kTag},
      {"secret: ! 'x'\n", kTag},
      {"tun: ! {enable: true}\n", kTag},
      {"rules: ! [MATCH,DIRECT]\n", kTag},
      {"! allow-lan: true\n", kTag},
      {"hosts: {! <<: {}}\n", kMerge},
  });
}

TEST(CorePolicy, RootMustBeAMappingOfAllowedStringKeys) {
  expect_all({
      {"- mode: rule\n", kRoot},
      {"rule\n", kRoot},
      {"---\n", kRoot},
      {"~\n", kRoot},
      {"'a: b'\n", kRoot},
      {"1: a\n", kNonString},
      {"~: a\n", kNonString},
      {"? [mode]\n: rule\n", kNonString},
      {"true: x\n", kNonString},
      {"listeners: []\n", "配置包含不允许的键: listeners"},
      {"external-ui: ui\n", "配置包含不允许的键: external-ui"},
      {"external-ui-url: http://x\n", "配置包含不允许的键: external-ui-url"},
      {"Mode: rule\n", "配置包含不允许的键: Mode"},
      {"'mode ': rule\n", "配置包含不允许的键: mode "},
      {"port: 7890\n", "配置包含不允许的键: port"},
      {"first: 1\nsecond: 2\n", "配置包含不允许的键: first"},
      {"extra: 1\nallow-lan: true\n", "配置包含不允许的键: extra"},
      {"allow-lan: true\nextra: 1\n", "配置包含不允许的键: extra"},
      {"1: a\nbad: 1\n", kNonString},
      {"bad: 1\n1: a\n", "配置包含不允许的键: bad"},
      {"\"mixed-port\": 7890\n'allow-lan': false\n", ""},
      {"{}\n", ""},
  });
}

TEST(CorePolicy, PinsAllowLanAndMixedPort) {
  expect_all({
      {"allow-lan: false\n", ""},
      {"allow-lan: False\n", ""},
      {"allow-lan: FALSE\n", ""},
      {"allow-lan: true\n", kAllowLan},
      {"allow-lan: no\n", kAllowLan},
      {"allow-lan: 'false'\n", kAllowLan},
      {"allow-lan:\n", kAllowLan},
      {"allow-lan: 0\n", kAllowLan},
      {"allow-lan: [false]\n", kAllowLan},
      {"mixed-port: 1024\n", ""},
      {"mixed-port: 65535\n", ""},
      {"mixed-port: +7890\n", ""},
      {"mixed-port: 0x1E90\n", ""},
      {"mixed-port: 0o17620\n", ""},
      {"mixed-port: !!int '7890'\n", ""},
      {"mixed-port: 1023\n", kPortRange},
      {"mixed-port: 65536\n", kPortRange},
      {"mixed-port: 0\n", kPortRange},
      {"mixed-port: 18446744073709551615\n", kPortRange},
      // Integers too large for 64 bits are integers above the range too.
      {"mixed-port: 99999999999999999999\n", kPortRange},
      {"mixed-port: +18446744073709551616\n", kPortRange},
      {"mixed-port: 0x10000000000000000\n", kPortRange},
      {"mixed-port: !!int 99999999999999999999\n", kPortRange},
      {"mixed-port: -99999999999999999999\n", kPortNan},
      {"mixed-port: !!float 99999999999999999999\n", kPortNan},
      {"mixed-port: 1e20\n", kPortNan},
      {"mixed-port: -1\n", kPortNan},
      {"mixed-port: 7890.0\n", kPortNan},
      {"mixed-port: '7890'\n", kPortNan},
      {"mixed-port: ~\n", kPortNan},
      {"mixed-port: .inf\n", kPortNan},
      {"mixed-port: true\n", kPortNan},
      // A leading zero before octal digits is read as an octal number by
      // the proxy core's YAML library: 01777 is port 1023 there.
      {"mixed-port: 01777\n", kPortRange},
      {"mixed-port: +0001024\n", kPortRange},
      {"mixed-port: !!int '01750'\n", kPortRange},
      {"mixed-port: 02000\n", ""},    // 1024 either way round
      {"mixed-port: 017620\n", ""},   // 8080 in the core, 17620 here
      {"mixed-port: 01800\n", ""},    // not octal: 1800 in both readings
      // Steps run in a fixed order, whatever the document order.
      {"mixed-port: 1\nallow-lan: true\n", kAllowLan},
  });
}

// The core reads a boolean or a number in these settings as its text, which
// is never an admitted value; a null or a collection it cannot take.
TEST(CorePolicy, PinsTextValuesAndLeavesNullAndCollectionsAlone) {
  expect_all({
      {"external-controller: '127.0.0.1:'\n", ""},
      {"external-controller: 127.0.0.1:9090\n", ""},
      {"external-controller: 9090\n", kController},
      {"external-controller: true\n", kController},
      {"external-controller: 1.5\n", kController},
      {"external-controller: [0.0.0.0:9090]\n", ""},
      {"external-controller:\n", ""},
      {"external-controller: localhost:9090\n", kController},
      {"external-controller: 0.0.0.0:9090\n", kController},
      {"external-controller: 127.0.0.1\n", kController},
      {"external-controller: 127.0.0.10:9090\n", kController},
      {"external-controller: ':9090'\n", kController},
      {"external-controller: ''\n", kController},
      {"mode: rule\n", ""},
      {"mode: global\n", ""},
      {"mode: direct\n", ""},
      {"mode: 5\n", "不支持的 mode: 5"},
      {"mode: -5\n", "不支持的 mode: -5"},
      {"mode: False\n", "不支持的 mode: false"},
      {"mode: [rule]\n", ""},
      {"mode: ~\n", ""},
      {"mode: Rule\n", "不支持的 mode: Rule"},
      {"mode: ''\n", "不支持的 mode: "},
      {"mode: 'rule '\n", "不支持的 mode: rule "},
      {"log-level: warning\n", ""},
      {"log-level: silent\n", ""},
      {"log-level: true\n", "不支持的 log-level: true"},
      {"log-level: 0x10\n", "不支持的 log-level: 16"},
      {"log-level: .5\n", "不支持的 log-level: 0.5"},
      {"log-level: {a: b}\n", ""},
      {"log-level: warn\n", "不支持的 log-level: warn"},
      {"log-level: INFO\n", "不支持的 log-level: INFO"},
      {"mode: Rule\nlog-level: warn\nexternal-controller: x\n", kController},
      {"log-level: warn\nmode: Rule\n", "不支持的 mode: Rule"},
  });
}

// A key or value text is shown whole up to 4,096 bytes; a longer one (an
// explicit key or a value may be as long as the configuration) is cut at a
// character boundary and marked, so that a refusal stays small.
TEST(CorePolicy, ShowsLongKeysAndValuesCutShort) {
  const std::string at_limit(4096, 'k');
  const std::string beyond(1 << 20, 'k');
  // "é" is two bytes: the 4,096th byte starts one, which is left out whole.
  const std::string split = std::string(4095, 'k') + "é" + std::string(100, 'k');
  struct Long {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Long cases[] = {
      {"key at the limit", "? " + at_limit + "\n: 1\n", "配置包含不允许的键: " + at_limit},
      {"key beyond it", "? " + beyond + "\n: 1\n", "配置包含不允许的键: " + at_limit + "…"},
      {"character at the cut", "? " + split + "\n: 1\n", "配置包含不允许的键: " + std::string(4095, 'k') + "…"},
      {"mode beyond it", "mode: " + beyond + "\n", "不支持的 mode: " + at_limit + "…"},
      {"log-level beyond it", "log-level: '" + beyond + "'\n", "不支持的 log-level: " + at_limit + "…"},
  };
  for (const Long& c : cases) {
    SCOPED_TRACE(c.what);
    const Status got = check_core_config(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.expected);
  }
}

TEST(CorePolicy, ChecksTunGeoUpdateAndExperimental) {
  expect_all({
      {"tun: {}\n", ""},
      {"tun: {enable: true, stack: system}\n", ""},
      {"tun: true\n", kTun},
      {"tun:\n", kTun},
      {"tun: [enable]\n", kTun},
      {"geo-auto-update: false\n", ""},
      {"geo-auto-update: 'true'\n", ""},
      {"geo-auto-update: 1\n", ""},
      {"geo-auto-update: true\n", kGeo},
      {"geo-auto-update: True\n", kGeo},
      // The older YAML words for true switch a boolean setting on in the core.
      {"geo-auto-update: yes\n", kGeo},
      {"geo-auto-update: ON\n", kGeo},
      {"geo-auto-update: 'y'\n", kGeo},
      {"geo-auto-update: \"On\"\n", kGeo},
      {"geo-auto-update: no\n", ""},
      {"geo-auto-update: off\n", ""},
      {"geo-auto-update: yess\n", ""},
      {"experimental: {sniff-tls-sni: true}\n", ""},
      {"experimental: [clash-api]\n", ""},
      {"experimental: {clash-api: {}, external-ui-url: x}\n", "配置包含不允许的键: experimental.external-ui-url"},
      {"experimental: {external-ui-name: a, external-ui: b}\n", "配置包含不允许的键: experimental.external-ui"},
      {"experimental: {clash-api: ~}\n", "配置包含不允许的键: experimental.clash-api"},
      {"experimental: {external-ui-name: a}\n", "配置包含不允许的键: experimental.external-ui-name"},
  });
}

TEST(CorePolicy, RefusesListeningProxies) {
  expect_all({
      {"proxies: [{name: a, type: EasyTier}]\n", kEasytier},
      {"proxies: [{name: a, type: easytier}]\n", kEasytier},
      {"proxies: [{name: a, type: !!str EASYTIER}]\n", kEasytier},
      {"proxies: [{name: a, type: easytier2}]\n", ""},
      {"proxies: [{name: a, type: ' easytier'}]\n", ""},
      {"proxies: [{name: a, type: [easytier]}]\n", ""},
      {"proxies: [{name: a, listeners: []}]\n", kListeners},
      {"proxies: [{name: a, mapped-listeners: ~}]\n", kListeners},
      {"proxies: [{type: easytier, listeners: x}]\n", kListeners},
      {"proxies: [{type: easytier}, {listeners: x}]\n", kEasytier},
      {"proxies: [{type: ss}, {listeners: x}, {type: easytier}]\n", kListeners},
      {"proxies: [a, 1, [listeners], {type: ss}]\n", ""},
      {"proxies: {listeners: x, type: easytier}\n", ""},
      {"proxies: [{Listeners: x}]\n", ""},
  });
}

TEST(CorePolicy, SeesThroughAliases) {
  expect_all({
      {"sniffer: &p {name: a, type: EasyTier}\nproxies: [*p]\n", kEasytier},
      {"hosts: &l {listeners: []}\nproxies: [{name: a}, *l]\n", kListeners},
      {"hosts: {&k listeners: 1}\nproxies: [{*k : 2}]\n", kListeners},
      {"sniffer: {enable: &t true}\nallow-lan: *t\n", kAllowLan},
      {"sniffer: {x: &e {clash-api: {}}}\nexperimental: *e\n", "配置包含不允许的键: experimental.clash-api"},
      {"hosts: {a: &m rule}\nmode: *m\n", ""},
      {"dns: &n {<<: 1}\nhosts: *n\n", kMerge},
      {"&k mode: rule\n*k : global\n", "配置不是合法 YAML: duplicate mapping key at line 2, column 1"},
      // An anchor defined again inside its own collection: an alias after
      // the collection names the inner node.
      {"sniffer: &a [&a 0.0.0.0:9090]\nexternal-controller: *a\n", kController},
      {"sniffer: &a {x: &a true}\ngeo-auto-update: *a\n", kGeo},
      {"rules: &p [&p [{name: x, type: easytier}]]\nproxies: *p\n", kEasytier},
      {"hosts: &e {x: &e {external-ui: ui}}\nexperimental: *e\n", "配置包含不允许的键: experimental.external-ui"},
      {"hosts: &k [&k clash-api]\nexperimental: {*k : x}\n", "配置包含不允许的键: experimental.clash-api"},
      {"sniffer: &a [&b 0.0.0.0:9090]\nexternal-controller: *a\n", ""},
      // A shared node is walked once, however often it is reached.
      {"dns: &x [a, b]\nhosts: [*x, *x, *x]\nrules: [*x, !t c]\n", kTag},
  });
}

}  // namespace
}  // namespace brox
