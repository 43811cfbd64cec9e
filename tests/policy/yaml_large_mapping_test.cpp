// Repeated keys in large mappings, whose keys the reader indexes and looks
// up one key late: the first fault in text order is still the one
// reported, whatever follows the repeated key, in full and selective
// readings alike.
#include <gtest/gtest.h>

#include <string>

#include "policy/core_policy.hpp"
#include "policy/yaml.hpp"

namespace brox::yaml {
namespace {

// Block mapping lines "k0: 0" .. "k{n-1}: {n-1}".
std::string keys(int n, const std::string& indent = "") {
  std::string t;
  for (int i = 0; i < n; ++i) t += indent + "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return t;
}

struct Case {
  std::string text;
  std::string error;  // expected reading error, "" for none
};

TEST(YamlLargeMapping, ReportsTheFirstFaultInTextOrder) {
  const Case cases[] = {
      // The repeated key ends the mapping, or more keys follow.
      {keys(20) + "k3: x\n", "duplicate mapping key at line 21, column 1"},
      {keys(20) + "k3: x\nk40: y\n", "duplicate mapping key at line 21, column 1"},
      {keys(300) + "k150: x\n" + "k400: y\n", "duplicate mapping key at line 301, column 1"},
      {keys(17), ""},
      {keys(5000), ""},
      {keys(70000) + "k12345: x\n", "duplicate mapping key at line 70001, column 1"},
      {keys(70000) + "k69999: x\n", "duplicate mapping key at line 70001, column 1"},
      {keys(40) + "0x1: a\n1: b\n", "duplicate mapping key at line 42, column 1"},
      {keys(40) + "[k1, {a: 1}]: a\n? [k1, {a: 1}]\n: b\n", "duplicate mapping key at line 42, column 3"},
      // Faults inside or after the value of the repeated key come later.
      {keys(20) + "k3: *nowhere\n", "duplicate mapping key at line 21, column 1"},
      {keys(20) + "k3: {a: 1, a: 2}\n", "duplicate mapping key at line 21, column 1"},
      {keys(20) + "k3:\n" + keys(20, "  ") + "  k1: 1\n", "duplicate mapping key at line 21, column 1"},
      {keys(20) + "k3: [1, 2\n", "duplicate mapping key at line 21, column 1"},
      {keys(20) + "k3: !!int x\n", "duplicate mapping key at line 21, column 1"},
      {keys(20) + "k3: 1\n---\nb\n", "duplicate mapping key at line 21, column 1"},
      // A fault after a large mapping without repeats is that fault.
      {keys(20) + "k20: *nowhere\n", "alias *nowhere names an undefined anchor at line 21, column 6"},
      {"outer:\n" + keys(20, "  ") + "  k2: 1\nouter: 2\n", "duplicate mapping key at line 22, column 3"},
      {"outer:\n" + keys(20, "  ") + "outer: 2\n", "duplicate mapping key at line 22, column 1"},
      // Flow style.
      {"{" + [] {
         std::string t;
         for (int i = 0; i < 20; ++i) t += "k" + std::to_string(i) + ": 1, ";
         return t;
       }() + "k7: 2, x: *nowhere}\n",
       "duplicate mapping key at line 1, column 152"},
  };
  for (const Case& c : cases) {
    for (bool selective : {false, true}) {
      auto doc = selective ? parse(c.text, kCoreKeep) : parse(c.text);
      std::string got = doc ? "" : doc.error();
      EXPECT_EQ(got, c.error) << (selective ? "selective, " : "full, ") << "text:\n" << c.text;
    }
  }
}

}  // namespace
}  // namespace brox::yaml
