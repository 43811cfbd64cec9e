// The YAML reader: core-schema typing, tags, aliases, duplicate keys,
// document count, limits and error texts.
#include "policy/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace brox::yaml {
namespace {

// Compact rendering of a small tree: null, true, 12, -3, f:1.5, 'text',
// [a,b], {k:v}, and tag(inner) for tagged nodes.
std::string render(const Node& n) {
  // There is no default branch, so a kind without a case here falls through to the "?" at the end.
  // No expected text in these tests contains that mark, so such a node fails its comparison
  // visibly.
  switch (n.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.boolean() ? "true" : "false";
    case Kind::UInt: return std::to_string(n.uint());
    case Kind::NegInt: return std::to_string(n.negint());
    case Kind::Float: {
      char buf[64];
      // %g prints at most six significant digits, so 18446744073709551616 becomes f:1.84467e+19
      // and 1. becomes f:1. The prefix keeps a float 1 apart from the integer 1, which the
      // comparisons rely on.
      std::snprintf(buf, sizeof buf, "f:%g", n.real());
      return buf;
    }
    // Quotes tell the string '5' from the integer 5. The text inside is not escaped, so the value
    // c'd comes out as 'c'd'.
    case Kind::String: return "'" + std::string(n.str()) + "'";
    case Kind::Sequence: {
      std::string s = "[";
      // A size above 1 means something already follows the opening bracket, so the comma goes in
      // front of the second and later items. This works because an item never renders to nothing:
      // even an empty string gives two quotes.
      for (const Node* i : n.items()) s += (s.size() > 1 ? "," : "") + render(*i);
      return s + "]";
    }
    case Kind::Mapping: {
      std::string s = "{";
      for (const Entry& e : n.entries()) s += (s.size() > 1 ? "," : "") + render(*e.key) + ":" + render(*e.value);
      return s + "}";
    }
    // The inner node goes through render again, so nested tags unfold from the outside in, as in
    // !x([1,!y('2')]).
    case Kind::Tagged: return std::string(n.tag()) + "(" + render(n.inner()) + ")";
  }
  return "?";
}

// The rendered document, or "error: ..." with the reader's message.
std::string read(std::string_view text, const Limits& limits = {}) {
  // A failed parse is turned into text rather than asserted, so a single EXPECT_EQ covers both
  // outcomes and a surprising refusal shows its message in the test output.
  auto doc = parse(text, limits);
  if (!doc) return "error: " + doc.error();
  return render(doc->root());
}

// True only when parsing fails and the message contains the given fragment. With the default empty
// fragment any failure counts, because an empty string is found in every message.
bool refused(std::string_view text, std::string_view with = "", const Limits& limits = {}) {
  auto doc = parse(text, limits);
  return !doc && doc.error().find(with) != std::string::npos;
}

// The second field is not always a rendering: the duplicate key test stores "dup" or "ok" in it,
// and the syntax error test a fragment of the message.
struct Case {
  std::string_view text;
  std::string_view expected;
};

// The long numbers sit on the edges of the integer kinds: 18446744073709551615 is 2^64-1 and stays
// an integer, one more becomes a float, and the same happens one below -2^63. Forms outside the
// schema, such as yes, 0b101 or 1_000, stay strings instead of being refused.
TEST(YamlReader, TypesPlainScalarsByTheCoreSchema) {
  const Case cases[] = {
      {"", "null"}, {"~", "null"}, {"null", "null"}, {"Null", "null"}, {"NULL", "null"},
      {"nULL", "'nULL'"},
      {"true", "true"}, {"True", "true"}, {"TRUE", "true"}, {"False", "false"}, {"tRUE", "'tRUE'"},
      {"yes", "'yes'"}, {"no", "'no'"}, {"on", "'on'"}, {"off", "'off'"}, {"y", "'y'"},
      {"0", "0"}, {"-0", "0"}, {"+12", "12"}, {"007", "7"}, {"-12", "-12"},
      {"0o17", "15"}, {"0x1F", "31"}, {"0xg", "'0xg'"}, {"0o8", "'0o8'"}, {"0x", "'0x'"},
      {"-0x1", "'-0x1'"}, {"+0o7", "'+0o7'"}, {"1_000", "'1_000'"}, {"0b101", "'0b101'"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "f:1.84467e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "f:-9.22337e+18"},
      {"0x10000000000000000", "f:1.84467e+19"},
      {"1.5", "f:1.5"}, {".5", "f:0.5"}, {"1.", "f:1"}, {"-1.5e3", "f:-1500"}, {"1E+3", "f:1000"},
      {"1e3", "f:1000"}, {"1e", "'1e'"}, {"e3", "'e3'"}, {".", "'.'"}, {"1.2.3", "'1.2.3'"},
      {"1e999", "f:inf"}, {"-1e999", "f:-inf"}, {"1e-999", "f:0"}, {"0.000001e-400", "f:0"},
      {".inf", "f:inf"}, {"-.Inf", "f:-inf"}, {"+.INF", "f:inf"}, {".NaN", "f:nan"}, {"-.nan", "'-.nan'"},
      {".Nan", "'.Nan'"}, {"127.0.0.1:9090", "'127.0.0.1:9090'"}, {"1:2", "'1:2'"},
      {"'5'", "'5'"}, {"\"true\"", "'true'"}, {"''", "''"}, {"|\n  5\n", "'5\n'"}, {">-\n  null\n", "'null'"},
  };
  for (const Case& c : cases) {
    // The scalar is placed behind a key so that the empty case means a missing value, which is
    // null. On its own, an empty text would be refused for having no document.
    std::string text = "v: " + std::string(c.text);
    EXPECT_EQ(read(text), "{'v':" + std::string(c.expected) + "}") << text;
  }
}

// Integers that older YAML reads as octal keep their decimal value and are
// marked; every other integer form is not.
TEST(YamlReader, MarksDecimalIntegersWithALeadingZero) {
  // 0777 must come out as 777, whereas 0o777 is 7*64 + 7*8 + 7 = 511. A lone 0 is not marked but
  // 00 is, and 0778 is not, since 8 is no octal digit. The quoted '017' under !!int shows that the
  // mark also reaches integers typed by a tag.
  const struct {
    std::string_view text;
    std::uint64_t value;
    bool octal_form;
  } cases[] = {
      {"0777", 777, true}, {"+0777", 777, true}, {"00", 0, true}, {"!!int '017'", 17, true},
      {"0", 0, false},     {"777", 777, false},  {"0o777", 511, false}, {"0x17", 23, false},
      {"0778", 778, false}, {"-0", 0, false},
  };
  for (const auto& c : cases) {
    std::string text = "v: " + std::string(c.text);
    auto doc = parse(text);
    ASSERT_TRUE(doc) << text;
    const Node* v = doc->root().find("v");
    // This has to be a fatal assertion: the lines below dereference v, and find gives null when
    // the key is missing. It also pins that -0 is stored as an unsigned zero.
    ASSERT_TRUE(v != nullptr && v->is(Kind::UInt)) << text;
    EXPECT_EQ(v->uint(), c.value) << text;
    EXPECT_EQ(v->octal_form(), c.octal_form) << text;
  }
}

TEST(YamlReader, ReadsStringValuesExactlyInEveryStyle) {
  const Case cases[] = {
      {"名前: \"値x\"\nk: 'it''s'\n", "{'名前':'値x','k':'it's'}"},
      {"é: [ä, 'ö', \"ü\", ß]", "{'é':['ä','ö','ü','ß']}"},
      {"m: plain\n  folded\nz: end", "{'m':'plain folded','z':'end'}"},
      {"q: \"a\\tb\\u00e9\"\nr: 'x\n\n  y'\n", "{'q':'a\tbé','r':'x\ny'}"},
      {"\xEF\xBB\xBF" "bom: yes", "{'bom':'yes'}"},
      {"crlf: a\r\nnext: \"b\"\r\n", "{'crlf':'a','next':'b'}"},
      {"l: |\n  one\n  two\nf: >\n  one\n  two\n", "{'l':'one\ntwo\n','f':'one two\n'}"},
      {"k: \"\"\ne: ''\n", "{'k':'','e':''}"},
      {"\"a\\\"b\": 'c''d'", "{'a\"b':'c'd'}"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;

  // libyaml also reads UTF-16 with a byte order mark; the strings are UTF-8.
  const std::string utf16("\xFF\xFE" "a\0:\0 \0\xE9\0", 10);
  // The ten bytes are the mark and four little-endian units: a, colon, space and é as E9 00. The
  // length is passed explicitly because a string built from the bare literal would end at the
  // first zero byte, right after the a.
  EXPECT_EQ(read(utf16), "{'a':'é'}");
}

// A core tag decides the type from the scalar's text and overrides quoting, so !!int '5' is an
// integer and !!str 5 a string. Under any other tag the plain scalar is not typed at all: !x 5
// holds the string '5', not the number.
TEST(YamlReader, ResolvesCoreTagsAndKeepsOtherTags) {
  const Case cases[] = {
      {"!!str 5", "'5'"},
      {"!!str", "''"},
      {"!!int '5'", "5"},
      {"!!int 0x1F", "31"},
      {"!!float 1", "f:1"},
      {"!!float '2.5'", "f:2.5"},
      {"!!bool \"TRUE\"", "true"},
      {"!!null ''", "null"},
      // The non-specific tag is kept as a tag in every spelling.
      {"! 5", "!('5')"},
      {"! true", "!('true')"},
      {"!<!> true", "!('true')"},
      {"!<%21> true", "!('true')"},
      {"! 'a'", "!('a')"},
      {"%TAG ! tag:yaml.org,2002:\n--- ! true", "!('true')"},
      {"!<tag:yaml.org,2002:str> 5", "'5'"},
      {"!!seq [1]", "[1]"},
      {"!!map {a: 1}", "{'a':1}"},
      {"! [1]", "!([1])"},
      {"! {a: 1}", "!({'a':1})"},
      {"!x 5", "!x('5')"},
      {"!x [1, !y 2]", "!x([1,!y('2')])"},
      {"!!binary aGk=", "tag:yaml.org,2002:binary('aGk=')"},
      {"!!set {a: }", "tag:yaml.org,2002:set({'a':null})"},
      {"!!omap [a: 1]", "tag:yaml.org,2002:omap([{'a':1}])"},
      {"!!timestamp 2001-12-14", "tag:yaml.org,2002:timestamp('2001-12-14')"},
      {"!<tag:example.com,2000:x> 1", "tag:example.com,2000:x('1')"},
      {"!x {!y a: b}", "!x({!y('a'):'b'})"},
      {"[a, !x b]", "['a',!x('b')]"},
      {"{!!str 1: a, !!int '1': b}", "{'1':'a',1:'b'}"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;

  // Handles declared by directives expand before the tag is classified:
  // a redefined "!!" is no longer the core schema.
  EXPECT_EQ(read("%TAG !e! tag:example.com,2000:\n--- !e!x 1\n"), "tag:example.com,2000:x('1')");
  // The handle expands to tag:yaml.org,2002:int, the same full tag that !!int stands for, so the
  // quoted '7' is typed as an integer.
  EXPECT_EQ(read("%TAG !e! tag:yaml.org,2002:\n--- !e!int '7'\n"), "7");
  EXPECT_EQ(read("%TAG !! tag:example.com,2000:\n--- !!str 1\n"), "tag:example.com,2000:str('1')");
}

// The refusals cover a scalar whose text does not fit the tag, such as !!int 1.5, and a node of
// the wrong shape, such as !!str on a mapping. The reported position is where the tag begins, here
// the first column, not where the value begins.
TEST(YamlReader, RefusesCoreTagsOnValuesTheyCannotDescribe) {
  for (std::string_view text : {"!!int abc", "!!int 1.5", "!!bool yes", "!!null 0", "!!float x", "!!seq a",
                                "!!map [1]", "!!seq {a: 1}", "!!str {a: 1}", "!!int [1]"}) {
    auto doc = parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_NE(doc.error().find("tag !!"), std::string::npos) << doc.error();
    EXPECT_NE(doc.error().find("line 1, column 1"), std::string::npos) << doc.error();
  }
}

TEST(YamlReader, KeepsMergeKeysAsOrdinaryKeysAndDocumentOrder) {
  // Nothing is merged: << is a string key whose value is the inner mapping. That is why a: 2 does
  // not clash with the a: 1 inside it, and why the entries keep the order b, <<, a.
  EXPECT_EQ(read("b: 1\n<<: {a: 1}\na: 2\n"), "{'b':1,'<<':{'a':1},'a':2}");
  EXPECT_EQ(read("base: &b {x: 1}\nuse:\n  <<: *b\n  y: 2\n"), "{'base':{'x':1},'use':{'<<':{'x':1},'y':2}}");
  EXPECT_EQ(read("\"<<\": 1"), "{'<<':1}");
}

TEST(YamlReader, ResolvesAliasesBySharingTheAnchoredNode) {
  auto doc = parse("a: &x [1, {k: v}]\nb: *x\n");
  ASSERT_TRUE(doc) << doc.error();
  const Node& root = doc->root();
  // This compares pointers, not contents: both keys must lead to the very same node, so an equal
  // copy would fail here.
  EXPECT_EQ(root.find("a"), root.find("b"));
  EXPECT_TRUE(root.find("a")->anchored());
  EXPECT_EQ(render(root), "{'a':[1,{'k':'v'}],'b':[1,{'k':'v'}]}");

  const Case cases[] = {
      {"&k a: 1\nb: *k\n", "{'a':1,'b':'a'}"},
      {"a: &x 1\nb: &x 2\nc: *x\n", "{'a':1,'b':2,'c':2}"},
      {"a: &x !t 1\nb: *x\n", "{'a':!t('1'),'b':!t('1')}"},
      {"&r [a, b]", "['a','b']"},
      {"a: &e\nb: *e\n", "{'a':null,'b':null}"},
      // An anchor defined again inside its own collection: the inner
      // definition comes later in the text, and aliases after it name it.
      {"a: &x [&x 1]\nb: *x\n", "{'a':[1],'b':1}"},
      {"a: &x {k: &x [v]}\nb: *x\n", "{'a':{'k':['v']},'b':['v']}"},
      {"a: &x [&x [&x 1, 2], *x]\nb: *x\n", "{'a':[[1,2],1],'b':1}"},
      {"a: &x [&y 1]\nb: *x\n", "{'a':[1],'b':[1]}"},
  };
  // In the case with three &x, the last one marks the scalar 1. Both later *x therefore give 1,
  // although the outer collections carrying the same anchor end after it.
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;

  EXPECT_TRUE(refused("a: *nope\n", "alias *nope names an undefined anchor at line 1, column 4"));
  EXPECT_TRUE(refused("a: 1\nb: *a\n", "undefined anchor"));  // keys are not anchors
  // The anchor is already known inside its own collection, so the alias is not undefined.
  // Following it would make the tree contain itself, which is why it gets a message of its own.
  EXPECT_TRUE(refused("&a [1, *a]", "refers to a node that contains it"));
  EXPECT_TRUE(refused("a: &a {b: *a}", "refers to a node that contains it"));
}

TEST(YamlReader, RefusesRepeatedKeysComparedByValue) {
  const Case cases[] = {
      // text, "dup" or "ok"
      {"a: 1\na: 2", "dup"},
      {"a: 1\n\"a\": 2", "dup"},
      {"1: a\n0x1: b", "dup"},
      {"1: a\n0o1: b", "dup"},
      {"1: a\n'1': b", "ok"},
      {"1: a\n1.0: b", "ok"},
      {"1.0: a\n1.: b", "dup"},
      {"0.0: a\n-0.0: b", "dup"},
      {".nan: a\n.NaN: b", "dup"},
      {"true: a\nTrue: b", "dup"},
      {"true: a\n'true': b", "ok"},
      {"~: a\nnull: b", "dup"},
      {"?\n: a\n~: b", "dup"},
      {"? [1, 2]\n: a\n? [1, 2]\n: b", "dup"},
      {"? [1, 2]\n: a\n? [2, 1]\n: b", "ok"},
      {"? [1, [2]]\n: a\n? [1, [0x2]]\n: b", "dup"},
      {"? {a: 1}\n: x\n? {a: 1}\n: y", "dup"},
      {"? {a: 1}\n: x\n? {a: 2}\n: y", "ok"},
      {"!x a: 1\n!y a: 2", "ok"},
      {"!x a: 1\n!x a: 2", "dup"},
      {"!x a: 1\na: 2", "ok"},
      {"&k a: 1\n*k : 2", "dup"},
      {"a: {b: 1}\nb: 2", "ok"},
      {"a: {b: 1, b: 2}", "dup"},
      {"- a: 1\n- a: 2", "ok"},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    if (c.expected == "ok") {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on a document that was read.
      EXPECT_TRUE(doc) << c.text << ": " << doc.error();
    } else {
      ASSERT_FALSE(doc) << c.text;
      EXPECT_NE(doc.error().find("duplicate mapping key at line"), std::string::npos) << doc.error();
    }
  }
}

TEST(YamlReader, FindsRepeatedKeysInLargeMappings) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  // The text must be readable by itself, so that the refusals below can come only from the line
  // added to it.
  ASSERT_TRUE(parse(text));
  EXPECT_TRUE(refused(text + "k3: again\n", "duplicate mapping key at line 2001, column 1"));
  EXPECT_TRUE(refused(text + "k1999: again\n", "duplicate mapping key at line 2001"));
  // Integers spelled differently, past the point where the index is used.
  std::string numbers;
  for (int i = 0; i < 100; ++i) numbers += std::to_string(i) + ": x\n";
  // 0x2A is 42, which already stands as a decimal key among the 100 lines before it, so the clash
  // is found by value.
  EXPECT_TRUE(refused(numbers + "0x2A: y\n", "duplicate mapping key at line 101"));
}

TEST(YamlReader, ReadsExactlyOneDocument) {
  EXPECT_TRUE(refused("", "no YAML document"));
  EXPECT_TRUE(refused("# only a comment\n\n", "no YAML document"));
  // A bare document marker starts a document with empty content, which reads as null. That differs
  // from a text holding nothing or only comments, where no document begins.
  EXPECT_EQ(read("---\n"), "null");
  EXPECT_EQ(read("--- a\n...\n"), "'a'");
  EXPECT_EQ(read("%YAML 1.2\n---\na: 1\n"), "{'a':1}");
  EXPECT_TRUE(refused("a: 1\n---\nb: 2\n", "a second document starts at line 2, column 1"));
  EXPECT_TRUE(refused("--- a\n--- b\n", "only one document"));
  EXPECT_TRUE(refused("a: 1\n...\n---\n", "second document"));
  // The second document is refused before its own syntax is looked at.
  EXPECT_TRUE(refused("a: 1\n---\n[unclosed\n", "second document"));
}

TEST(YamlReader, DescribesSyntaxErrorsOnOneLineWithPosition) {
  const Case cases[] = {
      {"a: [1, 2\n", "did not find expected ',' or ']' at line 2, column 1, while parsing a flow sequence at line 1, column 4"},
      {"a: 1\n b: 2\n", "mapping values are not allowed in this context at line 2, column 3"},
      {"a: \"x\n", "found unexpected end of stream at line 2, column 1, while scanning a quoted scalar at line 1, column 4"},
      {"a: b\n\xff: c\n", "invalid leading UTF-8 octet (#FF) at line 2, column 1"},
      {"a: \x01\n", "control characters are not allowed (#1) at line 1, column 4"},
      {"k: \t- x\n", "at line 1"},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_NE(doc.error().find(c.expected), std::string::npos) << doc.error();
    EXPECT_EQ(doc.error().find('\n'), std::string::npos) << doc.error();
  }
}

std::string nested_flow(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Only collections count as levels, not the scalar inside them, so [[[1]]] is exactly 3 deep. The
// refusal names the bracket that goes too far, the fourth one at column 4.
TEST(YamlReader, LimitsNesting) {
  Limits small{.max_depth = 3, .max_alias_nodes = 100};
  EXPECT_EQ(read("[[[1]]]", small), "[[[1]]]");
  EXPECT_TRUE(refused("[[[[1]]]]", "nesting deeper than 3 levels at line 1, column 4", small));
  EXPECT_TRUE(refused("a:\n  b:\n    c:\n      d: 1\n", "nesting deeper than 3 levels at line 4", small));
  // An alias brings the depth of its node along.
  EXPECT_TRUE(refused("- &x [[1]]\n- [*x]\n", "nesting deeper than 3 levels through alias *x", small));
  // The anchored node is 2 levels deep. Directly in the outer sequence it reaches 1 + 2 = 3 and
  // fits; wrapped in one more bracket, as above, it reaches 4.
  EXPECT_EQ(read("- &x [[1]]\n- *x\n", small), "[[[1]],[[1]]]");

  // The default limit; far deeper texts are refused without exhausting the
  // stack, however deep they go.
  EXPECT_EQ(read(nested_flow(256)).substr(0, 3), "[[[");
  EXPECT_TRUE(refused(nested_flow(257), "nesting deeper than 256 levels"));
  EXPECT_TRUE(refused(nested_flow(1'000'000), "nesting deeper than 256 levels"));
}

// "- - - ... 1": block sequences nested `depth` deep on one line (libyaml
// reads these in linear time, unlike deep flow collections).
std::string nested_block(std::size_t depth) {
  std::string s;
  s.reserve(depth * 2 + 1);
  for (std::size_t i = 0; i < depth; ++i) s += "- ";
  return s + "1";
}

TEST(YamlReader, BuildsComparesAndDropsVeryDeepTreesWithoutRecursion) {
  // The depth limit is raised above both texts, so what is tested is the work on deep trees and
  // not the refusal.
  Limits deep{.max_depth = 500'000, .max_alias_nodes = 10};
  std::string key = nested_block(200'000);
  std::string text = "? " + key + "\n: 1\n? " + key + "\n: 2\n";
  auto doc = parse(text, deep);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().find("duplicate mapping key at line 3"), std::string::npos) << doc.error();

  std::string deepest = nested_block(400'000);
  auto ok = parse(deepest, deep);
  ASSERT_TRUE(ok) << ok.error();
  // The tree is walked with a loop because render calls itself for each level and could not handle
  // this depth.
  const Node* n = &ok->root();
  std::size_t depth = 0;
  while (n->is(Kind::Sequence)) {
    n = n->items()[0];
    ++depth;
  }
  EXPECT_EQ(depth, 400'000u);
  EXPECT_EQ(n->uint(), 1u);
  // `ok` is destroyed here: a recursive destructor would overflow the stack.
}

// The working memory of a reading is bounded by its text: a text of many
// tiny collections, each a node or two, is refused once the reading would
// hold more; a text of the same size in long scalars is read.
TEST(YamlReader, LimitsWorkingMemoryToAMultipleOfTheText) {
  // With no base allowance the limit is four times the text, and both texts are built just past 1
  // MiB, hence the 4 MiB in the message.
  const Limits tight{.memory_per_byte = 4, .memory_base = 0};
  std::string tiny = "[";
  while (tiny.size() < (1 << 20)) tiny += "{},";
  tiny += "{}]\n";
  // Each item here takes 62 bytes of text, against 3 bytes for each empty mapping above. The same
  // amount of text therefore makes about twenty times fewer nodes.
  std::string wide = "[";
  while (wide.size() < (1 << 20)) wide += std::string(60, 'x') + ", ";
  wide += "x]\n";
  // The column is left open, because where the limit is reached depends on how much memory the
  // nodes take.
  EXPECT_TRUE(refused(tiny, "reading needs more than 4 MiB of working memory at line 1, column ", tight));
  EXPECT_TRUE(parse(wide, tight));
  const Keep shell{Keep::Rule::Shell};
  EXPECT_TRUE(parse(tiny, shell, tight)) << "a selective reading holds nothing for the items it leaves out";
}

TEST(YamlReader, LimitsAliasExpansion) {
  Limits small{.max_depth = 256, .max_alias_nodes = 10};
  // [*x, *x] adds 2 x 4 nodes.
  EXPECT_TRUE(parse("a: &x [1, 2, 3]\nb: [*x, *x]\n", small));
  // Each *x stands for the sequence and its three items, 4 nodes. Two make 8, and the third, at
  // column 13, brings the total to 12.
  EXPECT_TRUE(refused("a: &x [1, 2, 3]\nb: [*x, *x, *x]\n", "aliases expand to more than 10 nodes at line 2, column 13", small));
  // Exactly the limit (2 x 5 nodes) is read; one node more is refused.
  EXPECT_TRUE(parse("a: &x [1, 2, 3, 4]\nb: &y 5\nc: [*x, *x]\n", small));
  EXPECT_TRUE(refused("a: &x [1, 2, 3, 4]\nb: &y 5\nc: [*x, *x, *y]\n", "aliases expand to more than 10 nodes at line 3, column 13", small));

  // A "billion laughs" text: nine levels of ten aliases each.
  std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // a0 is 11 nodes, and each level wraps ten of the one before: a1 is 111, a2 is 1111, and a4 is
  // 111111. The ten aliases in a5 alone would pass a million nodes.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + prev;
    text += "]\n";
  }
  EXPECT_TRUE(refused(text, "aliases expand to more than 1000000 nodes"));
}

TEST(YamlReader, ExposesLookupHelpers) {
  auto doc = parse("a: 1\n!t b: 2\n? [c]\n: 3\n'd': !u x\n");
  ASSERT_TRUE(doc);
  const Node& root = doc->root();
  EXPECT_EQ(root.find("a")->uint(), 1u);
  EXPECT_EQ(root.find("b"), nullptr);  // the key is tagged, not a string
  EXPECT_EQ(root.find("c"), nullptr);  // the key is a sequence
  ASSERT_NE(root.find("d"), nullptr);
  EXPECT_EQ(root.find("d")->tag(), "!u");
  // untagged() gives the node under the tag, which still has to be asked for its string.
  EXPECT_EQ(root.find("d")->untagged().str(), "x");
  EXPECT_EQ(root.find("a")->find("x"), nullptr);  // lookup in a non-mapping
  EXPECT_TRUE(root.find("a")->items().empty());
  // The size counts all entries, including the two whose keys find cannot match.
  EXPECT_EQ(root.size(), 4u);
}

}  // namespace
}  // namespace brox::yaml
