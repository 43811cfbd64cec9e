// Selective reading against the full tree: `check_core_config` reads only
// the parts of a text its checks look at; on every text its verdict must be
// the one the checks give on the full tree, and the reader must report the
// same error. Texts come from the public YAML test suite and from a
// generator of configuration-like documents full of anchors, aliases, tags,
// merge keys and repeated keys in the parts the selective reading drops.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "policy/core_policy.hpp"
#include "policy/front_policy.hpp"
#include "policy/yaml.hpp"

namespace brox {
namespace {

namespace fs = std::filesystem;

// The verdict of the checks on the full tree.
Status full_verdict(std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc) return fail(yaml_error_message(doc.error()));
  return check_core_document(*doc);
}

Status full_front_verdict(std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc) return fail(yaml_error_message(doc.error()));
  return check_front_document(*doc);
}

// Compares both readings of one text, for both policies; returns a
// description of the first difference, or "" when they agree.
std::string compare(std::string_view text) {
  auto full = yaml::parse(text);
  for (const yaml::Keep* keep : {&kCoreKeep, &kFrontKeep}) {
    auto part = yaml::parse(text, *keep);
    if (full.has_value() != part.has_value()) return "one reading failed, the other did not";
    if (!full) return full.error() == part.error() ? "" : "errors differ: " + full.error() + " / " + part.error();
    if (full->first_sighting() != part->first_sighting()) return "sightings differ";
  }
  auto shown = [](const Status& s) { return s ? std::string("accepted") : s.error(); };
  Status expected = full_verdict(text);
  Status got = check_core_config(text);
  if (expected != got) return "core verdicts differ: " + shown(expected) + " / " + shown(got);
  expected = full_front_verdict(text);
  got = check_front_config(text);
  if (expected != got) return "front verdicts differ: " + shown(expected) + " / " + shown(got);
  return "";
}

TEST(SelectiveReading, AgreesWithTheFullTreeOnHandPickedTexts) {
  const char* const texts[] = {
      // Anchors in dropped parts used where the checks look.
      "rules: [&p [{name: a, listeners: []}]]\nproxies: *p\n",
      "dns: {x: &t easytier}\nproxies: [{type: *t}]\n",
      "hosts: {a: &m {external-ui: 1}}\nexperimental: *m\n",
      "hosts: {a: &f true}\nallow-lan: *f\n",
      "hosts: {a: &k '<<'}\ndns: {*k : 1}\n",
      "hosts: {a: &k !x v}\ndns: [*k]\n",
      "rules: [&s [1, 2]]\nhosts: {*s : 1, [1, 2]: 2}\n",
      // Findings and errors in dropped parts, in both orders.
      "rules: [a, {<<: {}}]\n",
      "rules: [a, !x b]\nallow-lan: true\n",
      "sub-rules: {a: [!!int x]}\n",
      "rules: [{'<<': 1}, !x b]\n",
      "rules: [!x b, {'<<': 1}]\n",
      "rules: [!x b]\ndns: {a: 1, a: 2}\n",
      "rules: [{? !x [1] : 2, <<: 3}]\n",
      "rules: [{? [!x 1] : 2}]\n",
      "rules: !!map [1]\n",
      "rules: !!seq {a: 1}\n",
      "rules: [*nowhere]\n",
      "rules: [&a [*a]]\n",
      "tun: !x {}\n",
      "!x {a: 1}\n",
      "? !x a\n: 1\n",
      "? !x <<\n: 1\n",
      // Repeated keys in dropped mappings, small and large, scalar and complex.
      "dns: {a: 1, b: 2, a: 3}\n",
      "dns: {[1, 2]: a, [1, 2]: b}\n",
      "dns: {1: a, 0x1: b}\n",
      "dns: {.nan: a, .NaN: b}\n",
      "tun: {enable: true, enable: false}\n",
      "proxies: [{type: ss, type: ss}]\n",
      "mixed-port: 7890\nmixed-port: 7891\n",
      // Policy values through shells and fields.
      "tun: [1]\n", "tun: {}\n", "experimental: [external-ui]\n", "experimental: {clash-api: x, external-ui-url: y}\n",
      "proxies: {listeners: 1}\n", "proxies: [[listeners], {mapped-listeners: ~}]\n", "proxies: [{type: EasyTier}]\n",
      "proxies: [{type: [easytier]}]\n", "mode: [rule]\n", "mode: Rule\n", "mixed-port: 0777\n",
      "listeners: []\n", "[1]\n", "", "a\n---\nb\n",
  };
  for (const char* text : texts) EXPECT_EQ(compare(text), "") << "text:\n" << text;

  // A front configuration with parts taken from anchors in dropped places.
  const std::string front =
      "mode: rule\ndns: {enable: true, enhanced-mode: fake-ip}\nrules:\n  - MATCH,SEL\n"
      "proxy-groups:\n  - {name: SEL, type: select, proxies: [PRIMARY, STANDBY]}\n"
      "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 7891}\n"
      "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 7892}\n";
  const char* const fronts[] = {
      "tun: {enable: true, route-exclude-address: [10.0.0.0/8]}\n",
      "hosts: {a: &r [10.0.0.0/8, 1.2.3.4]}\ntun: {enable: true, route-exclude-address: *r}\n",
      "hosts: {a: &r [10.0.0.0/8, [1]]}\ntun: {enable: true, route-exclude-address: *r}\n",
      "hosts: {a: &t {enable: true, route-exclude-address: [::/0]}}\ntun: *t\n",
      "hosts: {a: &e true}\ntun: {enable: *e, route-exclude-address: [10.0.0.0/8], x: [!x 1]}\n",
      "tun: {enable: true, route-exclude-address: [10.0.0.0/8], enable: true}\n",
      "tun: {enable: true, route-exclude-address: [10.0.0.0/8, {<<: 1}]}\n",
      "tun: {enable: true, route-exclude-address: [10.0.0.0/8, 10.0.0.0/8, 1.2.3.4, 1.2.3.4/33]}\n",
      "tun: {enable: true, route-exclude-address: [10.0.0.0/8, &a 10.0.0.0/8, *a, 10.1.0.0/16]}\n",
      "tun: {enable: true, route-exclude-address: [10.0.0.0/8, 10, 2.0.0.0/8]}\n",
      "tun: {enable: true, route-exclude-address: [10.0.0.0/8, !x 10.0.0.0/8]}\n",
      "tun: {enable: true, route-exclude-address: [10.0.0.0/8, '::/0', [10.0.0.0/8]]}\n",
      "tun: {enable: true, route-exclude-address: [10.0.0.0/8, 2.0.0.0/8, 2.0.0.0/8]}\nhosts: {a: 1, a: 2}\n",
  };
  for (const char* tail : fronts) {
    std::string text = front + tail;
    EXPECT_EQ(compare(text), "") << "text:\n" << text;
  }
}

// A sequence read by a rule of its own keeps only some elements, in
// document order: with Keep::passes the first element whose text passes (as
// a string) and every element up to the first one that fails (a tagged or
// anchored element, or an alias, is typed and judged as it reads); with
// `texts` its first strings; with `limit` its first elements. The
// elements left out are still read.
TEST(SelectiveReading, KeepsOnlyWhatASequencesRuleAsksFor) {
  using yaml::Keep;
  static constexpr auto kOk = [](std::string_view text) { return text.starts_with("ok"); };
  static constexpr Keep kPassing{Keep::Rule::Items, {}, nullptr, 0, kOk};
  static constexpr Keep kTexts{Keep::Rule::Items, {}, nullptr, 0, nullptr, 2};
  static constexpr Keep kFirst{Keep::Rule::Items, {}, nullptr, 2};
  const struct {
    const Keep* keep;
    const char* list;
    std::vector<std::string> kept;
  } cases[] = {
      {&kPassing, "[ok1, \"ok2\", !!str ok3, &a ok4, 'ok5', *a, ok7, 5, ok8, no, [x]]",
       {"ok1", "ok3", "ok4", "ok4", "5"}},
      {&kPassing, "[ok1, [ok6], no]", {"ok1", "[]"}},
      {&kPassing, "[no, ok1]", {"no"}},
      {&kTexts, "[1, a, [b], {c: d}, null, 'e', f]", {"a", "e"}},
      {&kTexts, "[&x 5, *x, &y s, *y, t]", {"s", "s"}},
      {&kTexts, "[1, \"2\", true]", {"2"}},
      {&kFirst, "[a, [b], c, d]", {"a", "[]"}},
  };
  for (const auto& c : cases) {
    const std::array<yaml::Field, 1> fields = {{{"list", c.keep}}};
    const Keep top{Keep::Rule::Fields, fields};
    const std::string text = std::string("list: ") + c.list + "\nother: [ok8]\n";
    auto doc = yaml::parse(text, top);
    ASSERT_TRUE(doc) << doc.error();
    const yaml::Node* list = doc->root().find("list");
    ASSERT_NE(list, nullptr);
    std::vector<std::string> kept;
    for (const yaml::Node* item : list->items()) {
      kept.push_back(item->is(yaml::Kind::String)     ? std::string(item->str())
                     : item->is(yaml::Kind::UInt)     ? std::to_string(item->uint())
                     : item->is(yaml::Kind::Sequence) ? "[]"
                                                      : "?");
    }
    EXPECT_EQ(kept, c.kept) << c.list;
    EXPECT_EQ(list->size(), c.kept.size()) << c.list;
  }
}

// Top-level mappings longer than the part of them a selective reading keeps.
TEST(SelectiveReading, AgreesWithTheFullTreeOnLongTopLevelMappings) {
  const std::string allowed =
      "mixed-port: 7890\nallow-lan: false\nlog-level: info\nexternal-controller: 127.0.0.1:9090\nsecret: s\n"
      "unified-delay: true\ntcp-concurrent: true\ntun: {enable: true}\ndns: {}\nproxy-groups: []\nrules: []\n"
      "sub-rules: {}\nhosts: {}\nsniffer: {}\nfind-process-mode: off\nglobal-client-fingerprint: chrome\n"
      "keep-alive-interval: 30\ngeodata-mode: true\nmode: rule\nipv6: false\ngeo-auto-update: false\n"
      "experimental: {}\nproxies: []\n";
  std::string many;
  for (int i = 0; i < 40; ++i) many += "k" + std::to_string(i) + ": [" + std::to_string(i) + "]\n";
  const std::string texts[] = {
      allowed,
      allowed + "listeners: []\n",
      allowed + "mode: global\n",
      allowed + many,
      many,
      many + "k3: 1\n",
      many + "k35: 1\n",
      many + "'k36': 1\n",
      many + "\"k\\x337\": 1\n",
      many + "mixed-port: 7890\n",
      many + "x: [!x 1]\n",
      many + "? [k1]\n: 1\n? [k1]\n: 2\n",
      "!x k: 1\n" + many,
      many + "<<: {}\n",
  };
  for (const std::string& text : texts) EXPECT_EQ(compare(text), "") << "text:\n" << text;
}

// Keys of a large mapping the checks only read ("hosts") are compared for
// repeats in every spelling: keys standing in the text, escaped, tagged,
// anchored, typed and very long ones, early and late in the mapping.
TEST(SelectiveReading, AgreesWithTheFullTreeOnRepeatsInLargeMappingsItOnlyReads) {
  std::string hosts = "mixed-port: 7890\nhosts:\n  1: one\n  '0x2': two\n";
  for (int i = 3; i < 40; ++i) hosts += "  k" + std::to_string(i) + ".example: 10.0.0." + std::to_string(i) + "\n";
  const std::string long_key(70'000, 'x');
  struct Case {
    std::string tail;
    bool repeat;
  };
  const Case cases[] = {
      {"", false},
      {"  k35.example: again\n", true},
      {"  \"k35.example\": again\n", true},
      {"  'k5.example': again\n", true},
      {"  \"k\\x335.example\": again\n", true},
      {"  !!str k36.example: again\n", true},
      {"  &a k37.example: again\n", true},
      {"  k38.example : again\n", true},
      {"  K38.example: other\n", false},
      {"  0x1: again\n", true},
      {"  '1': other\n", false},
      {"  0x2: other\n", false},
      {"  \"0x2\": again\n", true},
      {"  k40.example: new\n  \"k40.example\": again\n", true},
      {"  ? " + long_key + "\n  : a\n  ? " + long_key + "\n  : b\n", true},
      {"  ? " + long_key + "\n  : a\n  ? " + long_key + "y\n  : b\n", false},
      {"  <<: {}\n", false},
      {"  ? [k3.example]\n  : a\n  ? [k3.example]\n  : b\n", true},
  };
  for (const Case& c : cases) {
    const std::string text = hosts + c.tail;
    EXPECT_EQ(compare(text), "") << "tail:\n" << c.tail.substr(0, 200);
    const Status verdict = check_core_config(text);
    EXPECT_EQ(!verdict && verdict.error().find("duplicate mapping key") != std::string::npos, c.repeat)
        << "tail:\n" << c.tail.substr(0, 200) << (verdict ? std::string("accepted") : verdict.error());
  }
}

TEST(SelectiveReading, AgreesWithTheFullTreeOnTheYamlTestSuite) {
  fs::path dir = fs::path(BROX_CONFORMANCE_DIR) / "yaml";
  if (std::string_view(BROX_CONFORMANCE_DIR).empty() || !fs::is_directory(dir)) GTEST_SKIP() << "suite not found";
  std::size_t cases = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename() != "in.yaml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    ++cases;
    EXPECT_EQ(compare(text), "") << entry.path();
    // The same text as the value of keys the checks drop and keep.
    for (const char* key : {"rules", "proxies", "experimental"}) {
      std::string nested = std::string(key) + ":\n";
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) nested += "  " + line + "\n";
      EXPECT_EQ(compare(nested), "") << entry.path() << " under " << key;
    }
  }
  EXPECT_GT(cases, 100u);
}

// Configuration-like documents in flow style: top-level keys the checks
// look at and keys they drop, with nested values that define and use
// anchors, carry tags, repeat keys and hold merge keys.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}

  std::string document() {
    static const char* const kTop[] = {"rules", "proxies", "experimental", "tun", "dns", "allow-lan", "mode",
                                       "mixed-port", "hosts", "sub-rules", "geo-auto-update", "log-level",
                                       "proxy-groups"};
    std::string t;
    unsigned n = 1 + below(6);
    for (unsigned i = 0; i < n; ++i) t += std::string(kTop[below(13)]) + ": " + value(0) + "\n";
    return t;
  }

 private:
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }

  std::string scalar() {
    static const char* const kScalars[] = {"a", "b", "true", "false", "7890", "0x1", "1", "~", "'<<'", "easytier",
                                           "EasyTier", "!x a", "!!str 1", "!!int x", "listeners", "type", "1.0",
                                           "rule", "\"q\\u0041\"", "'s'", "10.0.0.0/8", "'::/0'"};
    return kScalars[below(22)];
  }

  std::string key(int depth) {
    static const char* const kFront[] = {"enable", "route-exclude-address", "proxies", "name", "server",
                                         "enhanced-mode"};
    switch (below(14)) {
      case 12:
      case 13: return kFront[below(6)];
      case 0: return "<<";
      case 1: return "listeners";
      case 2: return "type";
      case 3: return "external-ui";
      case 4: return "[" + scalar() + "]";
      case 5:
        if (!anchors_.empty()) return "*" + anchors_[below(static_cast<unsigned>(anchors_.size()))] + " ";
        return "k";
      case 6: return depth < 3 ? "? " + value(depth + 1) : "k2";
      default: return scalar();
    }
  }

  std::string value(int depth) {
    std::string prefix;
    if (below(8) == 0) {
      std::string name = "a" + std::to_string(anchors_.size());
      prefix = "&" + name + " ";
      pending_.push_back(name);
    }
    if (below(10) == 0) prefix += below(2) == 0 ? "!x " : "!!map ";
    std::string body;
    unsigned kind = depth >= 4 ? 0 : below(4);
    if (kind == 0) {
      if (!anchors_.empty() && below(5) == 0) {
        body = "*" + anchors_[below(static_cast<unsigned>(anchors_.size()))];
        prefix.clear();
        if (!pending_.empty()) pending_.pop_back();
      } else {
        body = scalar();
      }
    } else if (kind == 1) {
      body = "[";
      unsigned n = below(4);
      for (unsigned i = 0; i < n; ++i) body += (i ? ", " : "") + value(depth + 1);
      body += "]";
    } else {
      body = "{";
      unsigned n = below(5);
      for (unsigned i = 0; i < n; ++i) body += (i ? ", " : "") + key(depth) + ": " + value(depth + 1);
      body += "}";
    }
    // The anchor can be used once its node is complete.
    if (!prefix.empty() && prefix[0] == '&' && !pending_.empty()) {
      anchors_.push_back(pending_.back());
      pending_.pop_back();
    }
    return prefix + body;
  }

  std::uint64_t s_;
  std::vector<std::string> anchors_;
  std::vector<std::string> pending_;
};

TEST(SelectiveReading, AgreesWithTheFullTreeOnGeneratedConfigurations) {
  std::size_t accepted = 0, refused = 0;
  for (std::uint64_t seed = 1; seed <= 4000; ++seed) {
    std::string text = Generator(seed).document();
    EXPECT_EQ(compare(text), "") << "seed " << seed << ", text:\n" << text;
    (check_core_config(text) ? accepted : refused) += 1;
  }
  // The generator reaches both outcomes.
  EXPECT_GT(accepted, 50u);
  EXPECT_GT(refused, 50u);
}

}  // namespace
}  // namespace brox
