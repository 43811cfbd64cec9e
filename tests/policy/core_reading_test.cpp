// The policies against the proxy core's own reading of a configuration: the
// core-reading program reads each text with the core's YAML library, the
// policies' rules are applied to what it read (core_reading.hpp), and the
// helper's policies must refuse every text on which those rules refuse.
// Texts the helper refuses although the core would read them as admitted
// are counted by the helper's message and printed; they are the helper's
// caution, listed in the README.
//
// Needs the core-reading program (built when Go and yaml.v3 are installed,
// or named by $BROX_CORE_READING); skipped without it.
// $BROX_CORE_READING_MUTATIONS (default 10000; half as many anchored texts)
// and $BROX_CORE_READING_SEED set the size and seed of the generated part;
// $BROX_CORE_READING_LIST=1 prints every text the helper refuses and the
// core admits.
#include "core_reading/core_reading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "policy/core_policy.hpp"
#include "policy/front_policy.hpp"

namespace brox::core_reading {
namespace {

// A valid front configuration; every other text of the tests is made from it
// or from the general configuration below.
constexpr std::string_view kFront = R"(mixed-port: 7890
allow-lan: false
mode: rule
log-level: info
external-controller: 127.0.0.1:9090
geo-auto-update: false
tun:
  enable: true
  stack: system
  route-exclude-address:
    - 10.0.0.0/8
    - fd00::/8
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver: [223.5.5.5]
proxies:
  - name: PRIMARY
    type: socks5
    server: 127.0.0.1
    port: 7891
  - name: STANDBY
    type: socks5
    server: 127.0.0.1
    port: 7892
proxy-groups:
  - name: SEL
    type: select
    proxies: [PRIMARY, STANDBY]
rules:
  - MATCH,SEL
)";

// A configuration outside the front shape: TUN is off, there is no fake-ip and there are two
// rules. Its mutations therefore reach the core rules through keys that kFront lacks, such as
// secret, hosts and experimental, while the front policy has its own grounds to refuse them.
constexpr std::string_view kGeneral = R"(mixed-port: 7890
allow-lan: false
mode: rule
log-level: info
external-controller: 127.0.0.1:9090
secret: ""
unified-delay: true
geo-auto-update: false
geodata-mode: true
hosts:
  router.lan: 192.168.1.1
tun:
  enable: false
dns:
  enable: true
  nameserver: [223.5.5.5]
experimental:
  quic-go-disable-gso: true
proxies:
  - name: a
    type: ss
    server: 198.51.100.7
    port: 8388
    cipher: aes-128-gcm
    password: x
  - name: b
    type: vmess
    server: b.example
    port: 443
proxy-groups:
  - name: all
    type: select
    proxies: [a, b]
rules:
  - DOMAIN-SUFFIX,example.com,all
  - MATCH,DIRECT
)";

// `base` with its first `from` replaced by `to`.
std::string edit(std::string_view base, std::string_view from, std::string_view to) {
  std::string s(base);
  auto at = s.find(from);
  // A missing `from` is reported without stopping the run, and the base comes back unchanged.
  // Without the report, a later change to kFront could turn table rows into silent repeats of the
  // plain base.
  if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in the base";
  else s.replace(at, from.size(), to);
  return s;
}

// Cuts a refusal at its first ": ", so "不支持的 mode: 5" and "不支持的 mode: Rule" both count under "不支持的
// mode". Grouping by whole messages would give nearly one group for each refused value.
std::string head(const std::string& message) {
  auto colon = message.find(": ");
  return colon == std::string::npos ? message : message.substr(0, colon);
}

const char* name(Outcome o) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when Outcome grows. The return after the switch serves values outside the enumeration.
  switch (o) {
    case Outcome::Unreadable: return "unreadable";
    case Outcome::Refused: return "refused";
    case Outcome::Admitted: return "admitted";
  }
  return "?";
}

// What the comparison of many texts found.
struct Tally {
  // Each text is judged by two policies, so the same text can enter a list twice, once for the
  // core rules and once for the front rules. Only `texts` counts a text once; the other numbers
  // add up to twice that.
  std::vector<std::string> faults;                       // the core would run refused, the helper admits
  std::map<std::string, std::vector<std::string>> stricter;  // helper message -> texts the core admits
  std::vector<std::string> unreadable_admitted;          // the core cannot read, the helper admits
  std::size_t texts = 0;
  std::size_t both_admit = 0;  // counted for the front and the core policy apart
  std::size_t both_refuse = 0;

  void print(const char* what) const {

    std::printf("%s: %zu texts; of their core and front checks %zu admitted and %zu refused by both, %zu faults, "
                "%zu the core cannot read but the helper admits\n",
                what, texts, both_admit, both_refuse, faults.size(), unreadable_admitted.size());
    // compare() creates a message's list only in order to append to it, so no list here is empty
    // and front() is valid.
    for (const auto& [message, examples] : stricter) {
      std::printf("  helper refuses, core admits: %zu x %s, e.g. %s\n", examples.size(), message.c_str(),
                  testing::PrintToString(examples.front()).c_str());
    }
    // At most five examples are printed, since mutations can produce many such texts; the summary
    // line above already gives their full number.
    for (std::size_t i = 0; i < unreadable_admitted.size() && i < 5; ++i) {
      std::printf("  core cannot read, helper admits: %s\n", testing::PrintToString(unreadable_admitted[i]).c_str());
    }
  }
};

// The rules' outcome for both policies, taken from one reading of the text. It is returned so that
// a test with known expectations can check the reading itself and not only the agreement.
struct Verdicts {
  Verdict core, front;
};

// Holds the running core-reading program and the comparison used by all three tests. GoogleTest
// builds a fresh fixture for each test, so each test starts its own reader and none depends on
// what another one sent.
class CoreReadingTest : public testing::Test {
 protected:
  void SetUp() override {
    reader_ = Reader::start(program_path());
    // A skip issued in SetUp keeps the test body from running, which is why compare() can use
    // reader_ without testing it for null.
    if (!reader_) GTEST_SKIP() << "the core-reading program is not built (needs go and yaml.v3)";
  }

  // Compares the helper's policies with the rules on the core's reading of
  // `text`; a fault fails the test.
  Verdicts compare(const std::string& text, Tally& tally) {
    auto line = reader_->read(text);
    // A failed exchange with the program fails the test but leaves the tally untouched, since
    // nothing was compared. The caller gets default verdicts and carries on with its next text.
    if (!line) {
      ADD_FAILURE() << line.error();
      return {};
    }
    ++tally.texts;
    // Both verdicts come from the same line, so the program reads a text once however many rule
    // sets are applied to it.
    Verdicts v{core_verdict(*line), front_verdict(*line)};
    // Pairs what the rules say with what the helper says. The second member is set when the helper
    // refuses and then holds its message, so `!helper` below means that the helper admits the
    // text.
    const auto checks = {std::pair{v.core, refusal(check_core_config(text))},
                         std::pair{v.front, refusal(check_front_config(text))}};
    // The branches cover all six combinations of three outcomes and two helper answers. Only a
    // refused reading that the helper admits is a fault; the other disagreements are recorded for
    // printing and leave the test passing.
    for (const auto& [core, helper] : checks) {
      if (core.outcome == Outcome::Refused && !helper) {
        tally.faults.push_back(text);
        ADD_FAILURE() << "the helper admits a text the core reads as refused (" << core.reason
                      << "):\n" << testing::PrintToString(text) << "\ncore-reading: " << *line;
      } else if (core.outcome == Outcome::Admitted && !helper) {
        ++tally.both_admit;
      } else if (core.outcome != Outcome::Admitted && helper) {
        // An unreadable text that the helper refuses lands here too, because the condition only
        // excludes Admitted. So "refused by both" includes texts that the core could not read at
        // all.
        ++tally.both_refuse;
      } else if (core.outcome == Outcome::Admitted && helper) {
        // The list is keyed by the shortened message but keeps the whole text, so each group can
        // show an example that reproduces it.
        tally.stricter[head(*helper)].push_back(text);
        // $BROX_CORE_READING_LIST=1 lists every such text.
        if (const char* list = std::getenv("BROX_CORE_READING_LIST"); list != nullptr && *list == '1') {
          std::printf("helper refuses, core admits: %s: %s\n", helper->c_str(), testing::PrintToString(text).c_str());
        }
      } else if (core.outcome == Outcome::Unreadable && !helper) {
        // What remains is a text that the core cannot read and the helper lets through. It is
        // counted and not failed, as there is no reading in which a rule was broken.
        tally.unreadable_admitted.push_back(text);
      }
    }
    return v;
  }

  std::unique_ptr<Reader> reader_;
};

// One row of the table below: a text, then the expected outcome under the core rules, then under
// the front rules.
struct Case {
  std::string text;
  Outcome core;   // what the rules make of the core's reading
  Outcome front;
};

// Short names keep the two expectation columns of the table readable beside the long texts.
constexpr Outcome R = Outcome::Refused, A = Outcome::Admitted, U = Outcome::Unreadable;

// Adversarial texts around the policy keys, each with what the core's
// reading should come to, so that a misbuilt reading shows too.
TEST_F(CoreReadingTest, AdversarialTextsAreRefusedWhereverTheCoreReadsThemAsRefused) {
  // The length is given because the text is full of zero bytes, at the first of which the
  // one-argument constructor would stop: 2 bytes of byte-order mark plus 16 characters of 2 bytes
  // make 34. The literal is split after \xFE because the following "a" is a hex digit and would be
  // taken into the escape.
  const std::string utf16_allow_lan("\xFF\xFE" "a\0l\0l\0o\0w\0-\0l\0a\0n\0:\0 \0t\0r\0u\0e\0\n\0", 34);
  // A bare fragment is refused by the front rules whatever it says, as it lacks the required
  // sections; A in the last column appears only on edits of kFront. The port rows sit on both
  // sides of 1024: 01777 is octal for 1023 and refused, 02000 is 1024 and admitted, and 1_0_2_4
  // loses its underscores and is admitted as 1024 while 1_000 is refused.
  const Case cases[] = {
      // The non-specific tag: the core reads the plain scalar as untagged.
      {"geo-auto-update: ! true\n", R, R},
      {"geo-auto-update: ! True\n", R, R},
      {"geo-auto-update: ! TRUE\n", R, R},
      {"geo-auto-update: !<!> true\n", R, R},
      {"geo-auto-update: !<%21> true\n", R, R},
      {"geo-auto-update: ! &a true\n", R, R},
      {"geo-auto-update: &b ! true\n", R, R},
      {"geo-auto-update: !\ttrue\n", R, R},
      {"geo-auto-update: !\n  true\n", R, R},
      {"{geo-auto-update: ! true}\n", R, R},
      {"? geo-auto-update\n: ! true\n", R, R},
      {"%TAG ! tag:yaml.org,2002:\n---\ngeo-auto-update: ! true\n", R, R},
      {"secret: &s ! true\ngeo-auto-update: *s\n", R, R},
      {"allow-lan: ! true\n", R, R},
      {"mixed-port: ! 80\n", R, R},
      {"! allow-lan: true\n", R, R},
      {"geo-auto-update: ! 'true'\n", A, R},
      {edit(kFront, "  enable: true\n  stack", "  enable: ! true\n  stack"), A, A},
      // Merge keys: the core applies them.
      {"<<: {allow-lan: true}\n", R, R},
      {"! <<: {allow-lan: true}\n", R, R},
      {"<<: [{mode: rule}, {geo-auto-update: true}]\n", R, R},
      {"hosts: &m {allow-lan: true}\n<<: *m\n", R, R},
      {"tun: {}\n<<: {listeners: []}\n", R, R},
      {"experimental: {<<: {clash-api: {}}}\n", R, R},
      {"proxies:\n  - <<: {type: easytier}\n    name: a\n", R, R},
      {"mode: rule\n<<: {mode: global}\n", A, R},
      {edit(kFront, "  - name: STANDBY\n    type: socks5\n    server: 127.0.0.1\n",
            "  - <<: {type: socks5, server: 127.0.0.1}\n    name: STANDBY\n"), A, A},
      // Anchors and aliases.
      {"secret: &t true\nallow-lan: *t\n", R, R},
      {"hosts: &h {a: b}\ngeo-auto-update: *h\n", A, R},
      {"tun: &t {enable: true}\ndns: *t\nallow-lan: *t\n", A, R},
      {"secret: &k allow-lan\n*k : true\n", R, R},
      {"secret: &k allow-lan\nallow-lan: false\n*k : true\n", A, R},
      {"secret: &k listeners\n*k : []\n", R, R},
      // An anchor defined again inside its own collection names the inner
      // node from there on.
      {"sniffer: &a [&a 0.0.0.0:9090]\nexternal-controller: *a\n", R, R},
      {"sniffer: &a {x: &a true}\ngeo-auto-update: *a\n", R, R},
      {"rules: &p [&p [{name: x, type: easytier}]]\nproxies: *p\n", R, R},
      {"hosts: &e {x: &e {external-ui: ui}}\nexperimental: *e\n", R, R},
      {edit(kFront, "external-controller: 127.0.0.1:9090\n",
            "sniffer: &a [&a 0.0.0.0:9090]\nexternal-controller: *a\n"), R, R},
      // Core-schema and other tags.
      {"allow-lan: !!bool true\n", R, R},
      {"allow-lan: !!str true\n", A, R},
      {"geo-auto-update: !!str yes\n", R, R},
      {"geo-auto-update: !!str on\n", R, R},
      {"allow-lan: !!binary eQ==\n", R, R},
      {"geo-auto-update: !!binary eWVz\n", R, R},
      {"mixed-port: !!int '80'\n", R, R},
      {"mixed-port: !!float 80\n", R, R},
      {"mixed-port: !!str 8080\n", A, R},
      {"mode: !!str 5\n", R, R},
      {"allow-lan: !x true\n", A, R},
      // Words of the older YAML that the core's typed booleans still take,
      // quoted or not.
      {"allow-lan: yes\n", R, R},
      {"allow-lan: On\n", R, R},
      {"allow-lan: 'on'\n", R, R},
      {"allow-lan: off\n", A, R},
      {"geo-auto-update: y\n", R, R},
      {"geo-auto-update: \"YES\"\n", R, R},
      {"geo-auto-update: |-\n  yes\n", R, R},
      {"geo-auto-update: n\n", A, R},
      {"%YAML 1.1\n---\nallow-lan: yes\n", R, R},
      {edit(kFront, "  enable: true\n  stack", "  enable: yes\n  stack"), A, A},
      // Integer forms.
      {"mixed-port: 0o17\n", R, R},
      {"mixed-port: 0x1F\n", R, R},
      {"mixed-port: +1\n", R, R},
      {"mixed-port: 1_000\n", R, R},
      {"mixed-port: 1_0_2_4\n", A, R},
      {"mixed-port: 01777\n", R, R},
      {"mixed-port: 02000\n", A, R},
      {"mixed-port: 0b10000000000\n", A, R},
      {"mixed-port: 0x10000\n", R, R},
      {"mixed-port: 65536\n", R, R},
      {"mixed-port: 7890.0\n", A, R},
      {"mixed-port: 1023.9\n", R, R},
      {"mixed-port: 1e3\n", R, R},
      {"mixed-port: -0\n", R, R},
      {"mixed-port: 99999999999999999999\n", A, R},
      {"mixed-port: '7890'\n", A, R},
      // Scalars that the core's text fields take as their text.
      {"mode: 5\n", R, R},
      {"mode: true\n", R, R},
      {"log-level: 1\n", R, R},
      {"external-controller: 9090\n", R, R},
      {"external-controller: 1.5\n", R, R},
      {"external-controller: ''\n", R, R},
      {"external-controller:\n", A, R},
      {"mode: ~\n", A, R},
      {"mode: [rule]\n", A, R},
      // Duplicate keys, also nested: the core drops the mapping.
      {"allow-lan: false\nallow-lan: true\n", R, R},
      {"tun:\n  enable: false\n  enable: true\n", A, R},
      {"hosts: {1: a, '1': b}\nallow-lan: true\n", R, R},
      {"experimental: {clash-api: 1, 'clash-api': 2}\n", A, R},
      {"proxies:\n  - {type: easytier, type: socks5}\n", A, R},
      // Flow collections and explicit keys.
      {"{allow-lan: true}\n", R, R},
      {"proxies: [{type: EasyTier}]\n", R, R},
      {"experimental: {external-ui: x}\n", R, R},
      {"? allow-lan\n: true\n", R, R},
      {"? |-\n  allow-lan\n: true\n", R, R},
      {"\"allow\\x2dlan\": true\n", R, R},
      {"\"geo-auto-update\\u0020\": true\n", R, R},
      {"Allow-Lan: true\n", R, R},
      {"true: x\n", R, R},
      // Several documents: the core reads the first.
      {"allow-lan: false\n---\nallow-lan: true\n", A, R},
      {"---\nallow-lan: true\n---\nallow-lan: false\n", R, R},
      {"allow-lan: true\n...\n", R, R},
      {"  mode: rule\nallow-lan: true\n", A, R},
      {"mode: rule\n...\nallow-lan: true\n", A, R},
      // Block scalars.
      {"mode: |-\n  rule\n", A, R},
      {"mode: |\n  rule\n", R, R},
      {"external-controller: >-\n  127.0.0.1:9090\n", A, R},
      {"external-controller: >\n  0.0.0.0:9090\n", R, R},
      // Byte-order marks, line ends, tabs, comments.
      {"\xEF\xBB\xBF" "allow-lan: true\n", R, R},
      {utf16_allow_lan, R, R},
      {"\xEF\xBB\xBF" "geo-auto-update: ! true\n", R, R},
      {"mixed-port: 7890\rallow-lan: true\r", R, R},
      {"mode: rule\r\nallow-lan: true\r\n", R, R},
      {"mode: rule\xC2\x85" "allow-lan: true\n", R, R},
      {"allow-lan:\ttrue\n", R, R},
      {"mode: rule\xE2\x80\xA8" "allow-lan: true\n", R, R},
      {"mode: rule #\xE2\x80\xA8" "allow-lan: true\n", R, R},
      {"tun:\n\tenable: true\n", U, U},
      {"allow-lan: false\n\t# x\nallow-lan: true\n", U, U},
      {"allow-lan: false # true\n", A, R},
      {"allow-lan: false#true\n", A, R},
      // Not readable by the core.
      {"allow-lan: [true\n", U, U},
      // The front's lists.
      {edit(kFront, "  - MATCH,SEL\n", "  - MATCH,SEL\n  - 5\n"), A, A},
      {edit(kFront, "  - MATCH,SEL\n", "  - MATCH,SEL\n  - MATCH,DIRECT\n"), A, R},
      {edit(kFront, "    - fd00::/8\n", "    - fd00::/8\n    - 5\n"), A, R},
      {edit(kFront, "    - fd00::/8\n", "    - fd00::/8\n    - {a: b}\n"), A, A},
      {edit(kFront, "    - fd00::/8\n", "    - |-\n      fd00::/8\n"), A, A},
      {edit(kFront, "  - name: STANDBY\n", "  - name: STANDBY\n    name: PRIMARY\n"), A, R},
      {edit(kFront, "proxies: [PRIMARY, STANDBY]", "proxies: [PRIMARY, STANDBY, 5]"), A, A},
      {edit(kFront, "rules:\n  - MATCH,SEL\n", "rules: [MATCH,SEL]\n"), A, R},
      {edit(kFront, "mode: rule\n", "mode: !!str rule\n"), A, A},
  };
  Tally tally;
  for (const Case& c : cases) {
    Verdicts v = compare(c.text, tally);
    // The outcomes are compared as words so that a mismatch prints "refused" and not a bare
    // number. One side is made a std::string because two char pointers would be compared by
    // address.
    EXPECT_EQ(std::string(name(v.core.outcome)), name(c.core)) << testing::PrintToString(c.text) << " " << v.core.reason;
    EXPECT_EQ(std::string(name(v.front.outcome)), name(c.front)) << testing::PrintToString(c.text) << " " << v.front.reason;
  }
  tally.print("adversarial texts");
}

// Seeded mutations of the two realistic configurations around the keys the
// policies look at.
class Mutator {
 public:
  // The seed fixes the whole sequence of draws. A text depends on all draws made before it, so a
  // failing one comes back by running again with the same seed from the start, not by its index
  // alone.
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Applies one to three changes, each to the result of the one before, so that an added anchor
  // can meet an alias put in later. Changing a value has three chances in ten and the other seven
  // changes one each.
  std::string mutate(std::string text) {
    int rounds = 1 + pick(3);
    for (int i = 0; i < rounds; ++i) {
      switch (pick(10)) {
        case 0:
        case 1:
        case 2: text = swap_value(text); break;
        case 3: text = respell_key(text); break;
        case 4: text = add_line(text); break;
        case 5: text = add_nested(text); break;
        case 6: text = wrap(text); break;
        case 7: text = line_ends(text); break;
        case 8: text = punctuate(text); break;
        default: text = shuffle_lines(text); break;
      }
    }
    return text;
  }

 private:
  // Gives 0 to n - 1, and n must be at least 1, as an empty range is not allowed for the
  // distribution. The standard leaves the distribution's algorithm open, so another standard
  // library may turn the same seed into different texts.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <class T, std::size_t N>
  const T& one(const T (&list)[N]) {
    return list[pick(static_cast<int>(N))];
  }

  static constexpr std::string_view kKeys[] = {
      "allow-lan", "mixed-port", "geo-auto-update", "external-controller", "mode", "log-level", "enable",
      "enhanced-mode", "type", "server", "name", "tun", "dns", "experimental", "proxies", "rules", "proxy-groups"};
  static constexpr std::string_view kValues[] = {
      "true", "True", "TRUE", "false", "False", "yes", "Yes", "on", "ON", "y", "n", "no", "off", "'true'",
      "\"yes\"", "'on'", "! true", "! false", "!<!> true", "!!bool true", "!!str true", "!!str yes", "!!binary eQ==",
      "~", "null", "''", "", "0", "1", "80", "1023", "1024", "7890", "65535", "65536", "0o17", "0o2000", "0x400",
      "0x1F", "+1024", "1_024", "01777", "02000", "0b10000000000", "7890.0", "1e3", ".inf", "-1", "rule", "Rule",
      "global", "direct", "info", "warn", "127.0.0.1:9090", "0.0.0.0:9090", "'127.0.0.1:'", "fake-ip", "socks5",
      "127.0.0.1", "localhost", "PRIMARY", "STANDBY", "SEL", "select", "easytier", "EasyTier", "|-\n  true",
      "|-\n  yes", ">\n  rule", "|-\n  rule", "[a]", "[true]", "{a: b}", "{enable: true}", "&v true", "*v",
      "!x true", "! 'true'", "!!int '80'", "\"127.0.0.1:9090\"", "10.0.0.0/8", "MATCH,SEL", "[MATCH,SEL]"};
  static constexpr std::string_view kLines[] = {
      "allow-lan: true", "allow-lan: yes", "geo-auto-update: true", "geo-auto-update: ! true", "mixed-port: 80",
      "external-controller: 0.0.0.0:9090", "external-controller: 9090", "mode: global", "log-level: warn",
      "listeners: []", "external-ui: ui", "port: 7890", "<<: {allow-lan: true}", "<<: {geo-auto-update: on}",
      "anchor: &v true", "secret: &v yes", "secret: &v ! true", "sniffer: &v [&v yes]",
      "hosts: &v {a: &v 0.0.0.0:9090}", "sub-rules: &v {a: &v [{type: easytier}]}", "tun: {enable: true}", "? allow-lan\n: on",
      "\"allow\\x2dlan\": true", "'allow-lan': 'y'", "{allow-lan: true}", "- allow-lan: true", "---",
      "---\nallow-lan: true", "...", "%YAML 1.1", "# allow-lan: true"};
  static constexpr std::string_view kNested[] = {
      "listeners: []", "mapped-listeners: []", "type: EasyTier", "clash-api: {}", "external-ui: x",
      "external-ui-url: http://x", "enable: true", "enable: yes", "enable: ! true", "<<: {listeners: []}",
      "<<: {type: easytier}", "name: PRIMARY", "server: 0.0.0.0"};

  // A line "KEY: VALUE" of a policy key gets another value.
  std::string swap_value(const std::string& text) {
    // The colon is part of the searched text, so that the key's name inside a value is not taken
    // for the key.
    std::string key = std::string(one(kKeys)) + ":";
    std::vector<std::size_t> at;
    for (std::size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) {
      // The character before the key must be one that can precede a key. This keeps "mode:" from
      // matching inside "enhanced-mode:" and "server:" inside "nameserver:". The flow brace is
      // accepted for keys directly after "{".
      if (p == 0 || text[p - 1] == ' ' || text[p - 1] == '\n' || text[p - 1] == '{') at.push_back(p);
    }
    if (at.empty()) return text;
    // One of the places found is drawn, which lets repeated keys such as "name" or "enable" change
    // in any of their mappings and not just the first. From here on p points behind the colon.
    std::size_t p = at[static_cast<std::size_t>(pick(static_cast<int>(at.size())))] + key.size();
    std::size_t end = p;
    while (end < text.size() && text[end] != '\n' && text[end] != ',' && text[end] != '}') ++end;
    std::string value(one(kValues));
    // A block value in a flow collection would not read; keep it to one line.
    if (end < text.size() && text[end] != '\n' && value.find('\n') != std::string::npos) value = "yes";
    // An indented key's block value is indented further.
    const std::size_t key_at = p - key.size();
    const std::size_t newline = text.rfind('\n', key_at);
    // The indent is the key's column. For "  enable: true" it is two spaces, so the value "|-\n
    // true" becomes "|-\n    true" and its text stays deeper than the key. Without it the block's
    // text would stand at the key's own column and no longer belong to the value.
    std::string indent(key_at - (newline == std::string::npos ? 0 : newline + 1), ' ');
    for (std::size_t n = value.find('\n'); n != std::string::npos; n = value.find('\n', n + 1)) {
      value.insert(n + 1, indent);
    }
    // The old value goes together with the blank in front of it, and one space is written in its
    // place, since a colon directly followed by a plain value would not separate key and value.
    return text.substr(0, p) + " " + value + text.substr(end);
  }

  // Writes a key in another form: quoted, tagged, anchored or with a blank inside the quotes. It
  // takes the first occurrence, also inside a longer key: in kFront "server:" is first met in
  // "nameserver:".
  std::string respell_key(const std::string& text) {
    std::string key(one(kKeys));
    std::size_t p = text.find(key + ":");
    if (p == std::string::npos) return text;
    static constexpr const char* kForms[] = {"'%s'", "\"%s\"", "!!str %s", "! %s", "&k %s", "\"%s \"", "!x %s"};
    // The longest key has 19 characters and the longest form adds six, so the result fits with
    // much room to spare. Check this when adding keys or forms.
    char buf[96];
    std::snprintf(buf, sizeof buf, one(kForms), key.c_str());
    std::string spelled = buf;
    // One time in four the form is replaced by a double-quoted key whose first letter is a hex
    // escape. For "allow-lan" the letter is 0x61, giving digits 6 and 1 and the key
    // "\x61llow-lan", which YAML reads as the same name. The keys are plain ASCII, so the shifted
    // value is a valid index.
    if (pick(4) == 0) spelled = "\"\\x" + std::string(1, "0123456789abcdef"[key[0] >> 4]) +
                                std::string(1, "0123456789abcdef"[key[0] & 15]) + key.substr(1) + "\"";
    return text.substr(0, p) + spelled + text.substr(p + key.size());
  }

  // Splits at \n only, so other line ends stay inside their line. A final newline makes no empty
  // last element, and join() puts one after each line: a text that ends in a newline survives the
  // round trip unchanged, any other gains one.
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  static std::string join(const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l + "\n";
    return s;
  }

  std::string add_line(const std::string& text) {
    auto ls = lines(text);
    // The extra position is the end of the text, so a line can also be appended.
    std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(ls.size()) + 1));
    // Top-level lines go before a line that starts a top-level key.
    while (at < ls.size() && !ls[at].empty() && ls[at][0] == ' ') ++at;
    ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(at), std::string(one(kLines)));
    return join(ls);
  }

  // An entry inside a block mapping, at the indentation of the line before.
  std::string add_nested(const std::string& text) {
    auto ls = lines(text);
    std::vector<std::size_t> indented;
    for (std::size_t i = 0; i < ls.size(); ++i) {
      // Only indented lines with a value on them qualify, such as "  stack: system" or "  - name:
      // PRIMARY". A line that opens a block, like "  route-exclude-address:", has no blank after
      // its colon and is passed over, because an entry placed behind it would separate it from its
      // items.
      if (ls[i].starts_with("  ") && ls[i].find(": ") != std::string::npos) indented.push_back(i);
    }
    if (indented.empty()) return text;
    std::size_t i = indented[static_cast<std::size_t>(pick(static_cast<int>(indented.size())))];
    // Skipping dashes as well as blanks finds the column of the key: 4 for "  - name: PRIMARY", so
    // the new entry joins that item's mapping. The line holds a colon, so a position is always
    // found.
    std::size_t indent = ls[i].find_first_not_of(" -");
    ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string(indent, ' ') + std::string(one(kNested)));
    return join(ls);
  }

  std::string wrap(const std::string& text) {
    // Changes what surrounds the configuration: a byte-order mark, directives, document markers or
    // a comment. The directives need the "---" behind them. The appended second document should
    // not count for the core, which reads the first, and the anchor put in front gives the "*v"
    // values something to refer to.
    switch (pick(7)) {
      case 0: return "\xEF\xBB\xBF" + text;
      case 1: return "%YAML 1.1\n---\n" + text;
      case 2: return "%TAG ! tag:yaml.org,2002:\n---\n" + text;
      case 3: return text + "---\nallow-lan: true\n";
      case 4: return "---\n" + text + "...\n";
      case 5: return "anchor: &v true\n" + text;
      default: return text + "# end\n";
    }
  }

  std::string line_ends(const std::string& text) {
    static constexpr std::string_view kEnds[] = {"\r\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\n\n", " \n", "\t\n"};
    std::string_view end = one(kEnds);
    std::string out;
    // Half of the time all newlines are replaced, otherwise each with a chance of one in eight,
    // which mixes line ends within one text.
    bool all = pick(2) == 0;
    for (char c : text) {
      if (c == '\n' && (all || pick(8) == 0)) out += end;
      else out += c;
    }
    return out;
  }

  // A character that means something to YAML put into, or in place of a
  // character of, a line holding a policy key.
  std::string punctuate(const std::string& text) {
    std::string key = std::string(one(kKeys)) + ":";
    std::size_t at = text.find(key);
    if (at == std::string::npos) return text;
    std::size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // The position runs from the line's first character up to and including its end, so a mark can
    // also be put behind the value.
    std::size_t where = start + static_cast<std::size_t>(pick(static_cast<int>(end - start) + 1));
    static constexpr char kMarks[] = ":#\t '\"!&*-?|>[]{},%@`\\\r\n~";
    std::string out = text;
    // The size is reduced by one to leave out the literal's closing zero byte.
    const char mark = kMarks[pick(sizeof kMarks - 1)];
    // Replacing needs a character of the line to replace. At its end the mark is inserted instead,
    // which keeps the newline and avoids writing past the last character of the text.
    if (pick(2) == 0 && where < end) out[where] = mark;
    else out.insert(where, 1, mark);
    return out;
  }

  // Despite the name, lines keep their order: one line is deleted, doubled, moved by one
  // indentation step of two spaces, or given a tab after its colon. Doubling a key's line makes a
  // duplicate key. Texts under two lines are left alone, so deleting never yields an empty text.
  std::string shuffle_lines(const std::string& text) {
    auto ls = lines(text);
    if (ls.size() < 2) return text;
    std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(ls.size())));
    switch (pick(4)) {
      case 0: ls.erase(ls.begin() + static_cast<std::ptrdiff_t>(i)); break;
      case 1: ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(i), ls[i]); break;
      case 2: ls[i] = ls[i].starts_with("  ") ? ls[i].substr(2) : "  " + ls[i]; break;
      default: {
        auto c = ls[i].find(": ");
        if (c != std::string::npos) ls[i].replace(c, 2, ":\t");
        break;
      }
    }
    return join(ls);
  }

  std::mt19937_64 rng_;
};

// An unset or empty variable gives the fallback. Text that does not begin with a number is read as
// 0, which as a count means that no text is compared.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST_F(CoreReadingTest, MutatedConfigurationsAreRefusedWhereverTheCoreReadsThemAsRefused) {
  const std::uint64_t seed = env_number("BROX_CORE_READING_SEED", 27);
  const std::uint64_t count = env_number("BROX_CORE_READING_MUTATIONS", 10000);
  Mutator mutator(seed);
  Tally tally;
  // The loop ends after 20 recorded faults, as each one prints its whole text. Even turns start
  // from kFront and odd ones from kGeneral.
  for (std::uint64_t i = 0; i < count && tally.faults.size() < 20; ++i) {
    // The verdicts are dropped because nobody knows in advance what a random text should come to;
    // compare() itself fails the test on a fault.
    compare(mutator.mutate(std::string(i % 2 == 0 ? kFront : kGeneral)), tally);
  }
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  tally.print("mutated configurations");
}

// Random top-level entries whose values are flow collections of policy
// words, with anchors (two names, often defined again inside their own
// collection) and aliases to them as values and keys: how an alias is
// resolved decides what the checks see.
class AnchoredTexts {
 public:
  explicit AnchoredTexts(std::uint64_t seed) : rng_(seed) {}

  std::string text() {
    std::string out;
    // One to four entries, whose top-level keys may repeat. The key and the value are both drawn
    // within one expression whose evaluation order C++ leaves open, so another compiler can build
    // other texts from the same seed.
    for (int n = 1 + pick(4); n > 0; --n) out += std::string(one(kTop)) + ": " + value(0) + "\n";
    return out;
  }

 private:
  static constexpr std::string_view kTop[] = {
      "allow-lan", "mixed-port", "geo-auto-update", "external-controller", "mode", "log-level", "tun", "dns",
      "experimental", "proxies", "rules", "proxy-groups", "secret", "hosts", "sniffer", "sub-rules"};
  static constexpr std::string_view kKeys[] = {"enable", "external-ui", "clash-api", "listeners", "type",
                                               "name", "server", "enhanced-mode", "x"};
  static constexpr std::string_view kWords[] = {
      "true", "false", "yes", "0.0.0.0:9090", "127.0.0.1:9090", "80", "7890", "easytier", "global", "rule",
      "warn", "socks5", "fake-ip", "~", "''", "external-ui", "listeners", "clash-api"};

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <class T, std::size_t N>
  const T& one(const T (&list)[N]) {
    return list[pick(static_cast<int>(N))];
  }
  // One node in three gets an anchor, named a or b. With only two names, redefinitions and aliases
  // to them come up often.
  std::string anchor() { return pick(3) == 0 ? std::string("&") + "ab"[pick(2)] + " " : ""; }
  // Nothing checks that the name was defined earlier in the text. An alias to an unknown anchor is
  // an error in YAML, so such texts test the unreadable side.
  std::string alias() { return std::string("*") + "ab"[pick(2)]; }

  // Builds a value by recursion. Half of the draws give a scalar or an alias, the others a list or
  // a mapping of up to three entries, possibly none. From depth 4 on only scalars and aliases are
  // made, which bounds the nesting at four collections.
  std::string value(int depth) {
    const int shape = depth > 3 ? 0 : pick(4);
    // An alias is written without an anchor, since YAML does not allow an alias node to carry one.
    if (shape <= 1) return pick(5) == 0 ? alias() : anchor() + std::string(one(kWords));
    // The collection's anchor is written before its content, so an inner node can define the same
    // name again, as in "[&a 80, *a]" under an outer "&a", where the alias means 80.
    std::string out = anchor() + (shape == 2 ? "[" : "{");
    for (int i = 0, n = pick(4); i < n; ++i) {
      if (i != 0) out += ", ";
      // The blank after an alias used as a key is needed because YAML 1.2 lets anchor names
      // contain a colon: "*a:" could be read as an alias to "a:".
      if (shape == 3) out += (pick(6) == 0 ? alias() + " " : anchor() + std::string(one(kKeys))) + ": ";
      out += value(depth + 1);
    }
    return out + (shape == 2 ? "]" : "}");
  }

  std::mt19937_64 rng_;
};

TEST_F(CoreReadingTest, AnchoredTextsAreRefusedWhereverTheCoreReadsThemAsRefused) {
  const std::uint64_t seed = env_number("BROX_CORE_READING_SEED", 27);
  // Half as many texts as in the mutation test, from the same variable, so one setting scales
  // both.
  const std::uint64_t count = env_number("BROX_CORE_READING_MUTATIONS", 10000) / 2;
  AnchoredTexts texts(seed);
  Tally tally;
  for (std::uint64_t i = 0; i < count && tally.faults.size() < 20; ++i) compare(texts.text(), tally);
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  tally.print("anchored texts");
}

}  // namespace
}  // namespace brox::core_reading
