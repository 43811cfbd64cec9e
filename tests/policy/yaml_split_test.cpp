// Split readings: a long block sequence read in pieces on other threads
// must give the tree, sighting and outcome of the one-pass reading, on every
// text. Every case compares the two readings with the pieces as small as
// they can be (every element line is a cut), so that each element boundary
// of a text is tried as a cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "policy/core_policy.hpp"
#include "policy/front_policy.hpp"
#include "policy/yaml.hpp"

namespace brox {
namespace {

namespace fs = std::filesystem;
using yaml::Kind;
using yaml::Node;

void dump(const Node& n, std::string& out) {
  out += n.anchored() ? "&" : "";
  switch (n.kind()) {
    case Kind::Null: out += "~"; break;
    case Kind::Bool: out += n.boolean() ? "T" : "F"; break;
    case Kind::UInt: out += "u" + std::to_string(n.uint()) + (n.octal_form() ? "o" : ""); break;
    case Kind::NegInt: out += "i" + std::to_string(n.negint()); break;
    case Kind::Float: {
      std::ostringstream s;
      s << n.real();
      out += "f" + s.str();
      break;
    }
    case Kind::String: out += "s" + std::to_string(n.str().size()) + ":" + std::string(n.str()); break;
    case Kind::Sequence:
      out += "[";
      for (const Node* i : n.items()) {
        dump(*i, out);
        out += ",";
      }
      out += "]";
      break;
    case Kind::Mapping:
      out += "{";
      for (const yaml::Entry& e : n.entries()) {
        dump(*e.key, out);
        out += ":";
        dump(*e.value, out);
        out += ",";
      }
      out += "}";
      break;
    case Kind::Tagged:
      out += "!" + std::string(n.tag()) + " ";
      dump(n.inner(), out);
      break;
  }
}

std::string dump(const yaml::Document& d) {
  std::string out;
  dump(d.root(), out);
  return out;
}

yaml::Limits one_pass() {
  yaml::Limits l;
  l.split_threads = 0;
  return l;
}

// Every element line a cut, every text long enough.
yaml::Limits smallest_pieces(unsigned threads = 3) {
  yaml::Limits l;
  l.split_from = 0;
  l.split_piece = 1;
  l.split_threads = threads;
  return l;
}

const yaml::Keep* const kKeeps[] = {nullptr, &kCoreKeep, &kFrontKeep};

Result<yaml::Document> read(std::string_view text, const yaml::Keep* keep, const yaml::Limits& limits) {
  return keep == nullptr ? yaml::parse(text, limits) : yaml::parse(text, *keep, limits);
}

// The first difference between the readings of `text` (whole, and as both
// policies read it), or "" when there is none; `pieces` gets the most
// pieces a reading used.
std::string compare(std::string_view text, const yaml::Limits& split, std::size_t* pieces = nullptr) {
  for (const yaml::Keep* keep : kKeeps) {
    auto one = read(text, keep, one_pass());
    auto two = read(text, keep, split);
    if (one.has_value() != two.has_value()) {
      return "one reading failed, the other did not: " + (one ? two.error() : one.error());
    }
    if (!one) {
      if (one.error() != two.error()) return "errors differ: " + one.error() + " / " + two.error();
      continue;
    }
    if (one->pieces() != 1) return "the one-pass reading was split";
    if (pieces != nullptr) *pieces = std::max(*pieces, two->pieces());
    if (one->first_sighting() != two->first_sighting()) return "sightings differ";
    if (one->selective() != two->selective()) return "selective flags differ";
    std::string a = dump(*one), b = dump(*two);
    if (a != b) {
      std::size_t at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
      return "trees differ near " + a.substr(at > 40 ? at - 40 : 0, 80) + " / " + b.substr(at > 40 ? at - 40 : 0, 80);
    }
  }
  return "";
}

struct Case {
  const char* name;
  const char* text;
  bool split;  // the split reading is expected to succeed
};

// Texts whose element lines look like cuts although the lines around them
// tie them together, and ordinary ones that must be read in pieces. (Some
// start with "---" so that their root mapping, which would be read in
// pieces of its own, is not.)
const Case kCases[] = {
    {"plain elements", "rules:\n  - a\n  - b\n  - c\nmode: rule\n", true},
    {"indentless elements", "rules:\n- a\n- b\n- c\nmode: rule\n", true},
    {"elements at the end without a newline", "rules:\n  - a\n  - b", true},
    {"mappings as elements", "proxies:\n  - name: a\n    type: ss\n  - name: b\n    type: vmess\n", true},
    {"nested sequences", "x:\n  - - a\n    - b\n  - - c\n", true},
    {"comments and blank lines between", "rules:\n  - a\n# at column 0\n\n  - b\n   # deeper\n  - c\n", true},
    {"a nested key path", "tun:\n  enable: true\n  route-exclude-address:\n    - 10.0.0.0/8\n    - 192.168.0.0/16\n  stack: system\n", true},
    {"two sequences", "rules:\n  - a\n  - b\nproxies:\n  - name: p\n  - name: q\n", true},
    {"a block scalar ending at the cut", "x:\n  - |\n    text\n    - not an element\n  - b\n", true},
    {"a block scalar keeping blank lines", "x:\n  - |+\n    text\n\n\n  - b\n", true},
    {"a plain scalar on several lines", "x:\n  - a\n    b\n  - c\n", true},
    {"a flow collection within an element", "x:\n  - [a,\n     b]\n  - c\n", true},
    {"a quoted scalar over lines within an element", "x:\n  - \"a\n    b\"\n  - c\n", true},
    {"repeated keys inside elements", "x:\n  - {a: 1, a: 2}\n  - b\n", false},
    {"the elements' depth is added to the sequence's", "x:\n  - [[[[a]]]]\n  - b\n", true},
    {"a mapping of entries", "hosts:\n  a: 1\n  b: 2\n  c: [3]\nmode: rule\n", true},
    {"a mapping with nested values", "sub-rules:\n  a:\n    - x\n  b:\n    k: v\n  c: 3\n", true},
    {"a mapping whose long entry holds a long sequence",
     "dns:\n  enable: true\n  fake-ip-filter:\n    - a\n    - b\n    - c\n    - d\n    - e\n    - f\n  ipv6: false\n", true},
    {"the root mapping", "a: 1\nb: [2]\nc:\n  d: 3\n", true},
    {"the root mapping after a comment", "# head\n\na: 1\nb: 2\n", true},
    {"the root mapping with equal keys in two pieces", "a: 1\nb: 2\na: 3\n", false},
    {"a root mapping after a document start", "---\na: 1\nb: 2\n", false},
    {"equal keys in two pieces", "hosts:\n  a: 1\n  b: 2\n  a: 3\n", false},
    {"keys equal by value in two pieces", "hosts:\n  1: a\n  0x1: b\n", false},
    {"keys that differ only in type", "hosts:\n  1: a\n  '1': b\n  true: c\n  True: d\n", false},
    {"a quoted key among plain ones", "---\nhosts:\n  a: 1\n  'b': 2\n  c: 3\n", false},
    {"a complex key among plain ones", "---\nhosts:\n  a: 1\n  ? b\n  : 2\n", false},
    {"a merge key among plain ones", "hosts:\n  a: 1\n  <<: {b: 2}\n", false},
    {"a key line inside a block scalar value", "hosts:\n  a: |\n    b: 1\n  c: 2\n", true},
    {"a key line that continues a quoted value", "hosts:\n  a: \"x\n  b: 1\"\n", false},
    // The cut would be inside something that runs over it.
    {"a double-quoted scalar over an element line", "x:\n  - \"a\n  - b\"\n  - c\n", false},
    {"a single-quoted scalar over an element line", "x:\n  - 'a\n  - b'\n", false},
    {"a flow sequence over an element line", "x:\n  - [a,\n  - b]\n", false},
    {"a flow mapping over an element line", "x: {a: [\n  - b]}\n", false},
    {"a plain scalar taking the element lines in", "---\nx: a\n  - b\n  - c\n", false},
    {"a block scalar taking the element lines in", "---\nx: |\n  - a\n  - b\ny: 1\n", false},
    {"a block scalar under a key", "---\nx: |\n rules:\n  - a\n  - b\n", false},
    {"a sequence that is not the key's value", "x:\n  y: 1\n  - a\n", false},
    {"an explicit key", "? x\n: - a\n  - b\n", false},
    // What ties the pieces to the rest of the text.
    {"an anchor in an element", "x:\n  - &a b\n  - c\ny: *a\n", false},
    {"an alias in an element", "a: &a 1\nx:\n  - *a\n  - c\n", false},
    {"an anchor on the sequence", "x: &s\n  - a\n  - b\ny: *s\n", false},
    {"a tag in an element", "x:\n  - !t a\n  - b\n", false},
    {"a tag on the sequence", "x: !t\n  - a\n  - b\n", false},
    {"a merge key in an element", "x:\n  - {<<: {a: 1}}\n", false},
    {"a tag handle from a directive", "%TAG !e! tag:e.org,2000:\n---\nx:\n  - !e!a b\n", false},
    {"the core tags' handle taken by a directive", "%TAG !! tag:e.org,2000:\n---\nx:\n  - !!str a\n  - b\n", false},
    {"the local tags' handle taken by a directive", "%TAG ! tag:yaml.org,2002:\n---\nx:\n  - !str a\n  - b\n", false},
    // Other line ends, and lines that do not end the sequence as they seem.
    {"carriage returns", "x:\r\n  - a\r\n  - b\r\n", false},
    {"a UTF-16 byte order mark", "\xFF\xFEx", false},
    {"a next line character", "x:\n  - a\xC2\x85  - b\n", false},
    {"a tab after the dash", "x:\n  - a\n  -\tb\n", false},
    {"a tab before the dash", "x:\n  - a\n \t- b\n", false},
    {"a document end inside", "x:\n- a\n...\n- b\n", false},
    {"a second document", "x:\n  - a\n---\nx:\n  - b\n", false},
    {"a key at the elements' column", "x:\n  - a\n  y: 1\n", false},
    {"a line less indented than the elements", "x:\n    - a\n  - b\n", false},
    {"a broken element", "x:\n  - a\n  - [b\n", false},
    {"an element at the text's end cut short", "x:\n  - \"a", false},
};

TEST(YamlSplit, KeepsTheFirstEntriesOfAMappingReadInPieces) {
  // The policies keep the first entries of the root mapping only.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "k" + std::to_string(i) + ": {v: " + std::to_string(i) + "}\n";
  std::size_t pieces = 0;
  EXPECT_EQ(compare(text, smallest_pieces(), &pieces), "");
  EXPECT_EQ(pieces, 41u);
}

TEST(YamlSplit, ReadsLikeOnePassOnHandPickedTexts) {
  for (const Case& c : kCases) {
    std::size_t pieces = 0;
    EXPECT_EQ(compare(c.text, smallest_pieces(), &pieces), "") << c.name;
    if (c.split) {
      EXPECT_GT(pieces, 1u) << c.name << ": expected a split reading";
    } else {
      EXPECT_LE(pieces, 1u) << c.name << ": expected one pass";
    }
  }
}

// One element of a generated configuration; `odd` picks a shape that may tie
// lines together across element lines.
std::string element(std::mt19937& rng, bool odd) {
  static const char* const plain[] = {
      "DOMAIN-SUFFIX,example.com,Proxy", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,Proxy", "0777", "0x1F", "1e3",
      "true", "~", "'quoted, with '' inside'", "\"escaped \\\" quote\"", "{name: a, type: ss}", "[a, b, [c]]",
      "\"多字节 ✓\"", "plain with # not a comment", "a: 1"};
  static const char* const tying[] = {
      "\"open\n  - b\"",           "'open\n  - b'",       "[open,\n  - b]",        "|\n    block\n  - in block",
      "&anchor a",                  "*anchor",             "!tag a",               "{<<: {a: 1}}",
      ">\n    folded\n\n    text", "|-\n    x\n\n",       "a\n    continued",     "\"line\n    break\"",
      "- - nested\n    - more",    "name: x\n    type: y", "? complex\n    : key", "a\n# comment\n  - b",
      "{a: 1, a: 2}",               "x\n \t- tab",          "\"unterminated"};
  if (odd) return tying[rng() % std::size(tying)];
  return plain[rng() % std::size(plain)];
}

std::string generated_text(std::mt19937& rng, bool odd_ones) {
  std::string t;
  const int sections = 1 + static_cast<int>(rng() % 4);
  std::vector<std::string> keys = {"rules", "proxies", "proxy-groups", "sub-rules", "hosts", "dns", "tun", "x"};
  std::shuffle(keys.begin(), keys.end(), rng);
  for (int s = 0; s < sections; ++s) {
    const std::string& key = keys[static_cast<std::size_t>(s)];
    if (rng() % 3 == 0) {
      // A mapping, with some entries that tie lines together or repeat.
      t += key + ":\n";
      const int n = 1 + static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) {
        std::string name = "k" + std::to_string(rng() % (odd_ones ? 12 : 1000));
        std::string value = odd_ones && rng() % 8 == 0 ? element(rng, true) : element(rng, false);
        if (value == "a: 1") value = "{a: 1}";  // a mapping value cannot be a mapping on the key's line
        t += "  " + name + ": " + value + "\n";
        if (rng() % 6 == 0) t += "  " + name + "x:\n    - a\n    - b\n";
      }
      continue;
    }
    const bool nested = rng() % 3 == 0;
    const std::string indent = nested ? "  " : "";
    t += key + ":\n";
    if (nested) t += "  inner:\n";
    const std::string at = indent + (rng() % 4 == 0 ? "" : "  ");
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      t += at + "- " + element(rng, odd_ones && rng() % 10 == 0) + "\n";
      if (rng() % 8 == 0) t += (rng() % 2 ? "# a comment\n" : "\n");
    }
    if (s + 1 == sections && rng() % 3 == 0) t += "mode: rule\n";
  }
  return t;
}

TEST(YamlSplit, ReadsLikeOnePassOnGeneratedConfigurations) {
  std::mt19937 rng(20261217);
  std::size_t split[2] = {0, 0};
  for (int i = 0; i < 2000; ++i) {
    const bool odd = i % 2 == 1;
    std::string text = generated_text(rng, odd);
    std::size_t pieces = 0;
    std::string diff = compare(text, smallest_pieces(), &pieces);
    ASSERT_EQ(diff, "") << "text " << i << ":\n" << text;
    if (pieces > 1) ++split[odd];
  }
  // The texts must actually have been read in pieces: nearly all plain ones,
  // and many with odd elements too.
  EXPECT_GT(split[0], 900u);
  EXPECT_GT(split[1], 150u);
}

TEST(YamlSplit, ReadsLikeOnePassOnTheYamlTestSuite) {
  const fs::path root = fs::path(BROX_CONFORMANCE_DIR "/yaml");
  if (std::string_view(BROX_CONFORMANCE_DIR).empty() || !fs::is_directory(root)) {
    GTEST_SKIP() << "YAML conformance suite not available";
  }
  std::size_t texts = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "in.yaml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++texts;
    EXPECT_EQ(compare(text, smallest_pieces()), "") << entry.path();
  }
  EXPECT_GT(texts, 300u);
}

// Admissible configurations of about `bytes`, in the shapes users keep: a
// front's long route-exclude list and fake-ip filter, and a core's list of
// proxies in block style and many rules.
std::string large_front(std::size_t bytes) {
  std::string t =
      "mixed-port: 7890\nmode: rule\n"
      "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 7891}\n"
      "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 7892}\n"
      "proxy-groups:\n  - name: SEL\n    type: select\n    proxies: [PRIMARY, STANDBY]\n"
      "rules:\n  - MATCH,SEL\n"
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [223.5.5.5]\n  fake-ip-filter:\n";
  for (int i = 0; i < 5000; ++i) t += "    - '+.site" + std::to_string(i) + ".example'\n";
  t += "tun:\n  enable: true\n  stack: system\n  route-exclude-address:\n";
  for (int i = 0; t.size() < bytes; ++i) {
    t += "    - 10." + std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) + ".0/24\n";
  }
  return t + "  auto-route: true\n";
}

std::string large_core(std::size_t bytes) {
  std::string t = "mixed-port: 7890\nallow-lan: false\nmode: rule\nproxies:\n";
  for (int i = 0; i < 300; ++i) {
    t += "  - name: p" + std::to_string(i) + "\n    type: ss\n    server: 192.0.2.1\n    port: 443\n";
  }
  t += "rules:\n";
  for (int i = 0; t.size() < bytes; ++i) t += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,p1\n";
  return t + "  - MATCH,p1\n";
}

TEST(YamlSplit, PoliciesGiveTheOnePassVerdictOnLargeTexts) {
  const std::string front = large_front(std::size_t{2} << 20);
  const std::string core = large_core(std::size_t{2} << 20);
  for (const std::string* text : {&front, &core}) {
    auto doc = yaml::parse(*text, kFrontKeep);  // the limits the policies use
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_GT(doc->pieces(), 2u);
  }
  EXPECT_EQ(check_front_config(front), std::nullopt);
  EXPECT_EQ(check_core_config(core), std::nullopt);
  auto replaced = [](std::string text, std::string_view what, std::string_view with) {
    return text.replace(text.find(what), what.size(), with);
  };
  // Faults in a piece, and an anchor (which is no fault but makes the text be
  // read in one pass): the one-pass verdict, with its place in the text.
  const std::string faults[] = {
      front + "    - !x tagged\n",
      core + "  - [open\n",
      replaced(front, "    - 10.7.0.0/24", "    - 10.7.0.0/99"),
      replaced(front, "    - '+.site7.example'", "    - '+.site7.example'\n    - &a x"),
      replaced(core, "    type: ss\n", "    type: ss\n    listeners: []\n"),
      replaced(core, "    type: ss\n", "    type: ss\n    type: ss\n"),
  };
  for (const std::string& text : faults) {
    auto one = yaml::parse(text, kFrontKeep, one_pass());
    const auto core_verdict = one ? check_core_document(*one) : yaml_error_message(one.error());
    const auto front_verdict = one ? check_front_document(*one) : yaml_error_message(one.error());
    EXPECT_EQ(check_core_config(text), core_verdict);
    EXPECT_EQ(check_front_config(text), front_verdict);
    EXPECT_EQ(compare(text, yaml::Limits{}), "");
  }
}

// Readings on several threads at once share the process's pool of split
// threads; each must still get its own tree.
TEST(YamlSplit, ConcurrentSplitReadingsAgreeWithOnePass) {
  const std::string text = large_front(std::size_t{1} << 20);
  auto one = yaml::parse(text, kFrontKeep, one_pass());
  ASSERT_TRUE(one.has_value());
  const std::string expected = dump(*one);
  std::vector<std::thread> threads;
  std::vector<std::string> got(6);
  yaml::Limits split;
  split.split_from = 0;
  split.split_piece = 64 << 10;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto doc = yaml::parse(text, kFrontKeep, split);
        got[i] = doc ? dump(*doc) : doc.error();
        if (got[i] != expected) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_TRUE(g == expected);
}

}  // namespace
}  // namespace brox
