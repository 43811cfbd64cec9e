// The JSON reader's grammar, positions and typed reads, and the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace brox::json {
namespace {

// Maps success to "ok" so that accepted and refused texts can be checked with the same string
// comparison.
std::string validation(std::string_view text) {
  auto status = validate(text);
  return status ? "ok" : status.error();
}

// The expected text is whatever the test using the table builds from its result: a plain "ok",
// "ok" with a number after it, or the full error message.
struct TextCase {
  std::string text;
  std::string expected;
};

// Columns count bytes from 1, and the byte reported is the one that could not be accepted, not the
// one before it. In [1,] that is the bracket at column 4, not the comma; in [nul] it is the
// bracket at column 5, where the second l was due. If the text simply ends, the column is that of
// its last byte.
TEST(JsonValidate, SyntaxErrorsPointAtTheOffendingByte) {
  const std::vector<TextCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[tru", "EOF while parsing a value at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-x]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1.", "EOF while parsing a value at line 1 column 3"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[1e", "EOF while parsing a value at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Raw bytes that are not UTF-8: the byte that breaks the sequence.
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3(\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe0\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xf0\x8f\xbf\xbf\"", "invalid unicode code point at line 1 column 3"},  // overlong U+FFFF
      {"\"\xf5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"\"\xe4\xb8", "EOF while parsing a string at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation(c.text), c.expected) << c.text;
}

TEST(JsonValidate, AcceptsWellFormedTexts) {
  // Each text sits on an edge of the grammar: a negative zero, exponents far outside a double,
  // 2^64, all the short escapes, a surrogate pair, and the byte 7f, which needs no escape.
  for (std::string_view text : {
           "{\"a\":[{\"b\":[]},{}],\"c\":{\"d\":null},\"a\":true}",
           " [ -0 , 0.5e-3 , 1E+2 , 123e-10000000 , 18446744073709551616 ] ",
           "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud834\\udd1e\"",
           "\"中文 \xf0\x9f\x98\x80 \x7f\"",
           "[0e99999999999999999999]",
           // Grammar only: a value that is skipped is never converted.
           "[1e400,-1e999,{\"a\":[1e400]}]",
       }) {
    EXPECT_EQ(validation(text), "ok") << text;
  }
  // The 401 digits are accepted because validation checks only the form. Reading the same digits
  // with read_number() is refused as out of range in NumbersByKind.
  EXPECT_EQ(validation("[1" + std::string(400, '0') + "]"), "ok");
}

TEST(JsonValidate, LinesAndColumnsAcrossNewlines) {
  // The column starts again after each line break. On the third line the space is column 1 and the
  // x column 2.
  EXPECT_EQ(validation("[1,\n2,\n x]"), "expected value at line 3 column 2");
  EXPECT_EQ(validation("{\"a\":1}\n\nx"), "trailing characters at line 3 column 1");
  EXPECT_EQ(validation("[1,\n"), "EOF while parsing a value at line 2 column 0");
  // The offending byte is the newline itself: the column of the next line.
  EXPECT_EQ(validation("[\"a\nb\"]"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
}

TEST(JsonValidate, NestingLimitWithoutDeepRecursion) {
  // The limit allows 127 open levels; the bracket that would open level 128 is refused where it
  // stands, at column 128.
  EXPECT_EQ(validation(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(validation(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  // Objects count against the same limit as arrays. Each opening takes 5 bytes, so 127 of them
  // fill 635 columns and the extra brace is refused at 636. A scalar in the same place adds no
  // level and is accepted.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  EXPECT_EQ(validation(objects + "0" + std::string(127, '}')), "ok");
  EXPECT_EQ(validation(objects + "{}" + std::string(127, '}')),
            "recursion limit exceeded at line 1 column " + std::to_string(objects.size() + 1));
  // A million brackets: refused at the limit, and no deep stack is used
  // either when the limit is lifted.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(validation(deep), "recursion limit exceeded at line 1 column 128");
  // The second argument replaces the nesting limit. With room for two million levels the same text
  // is accepted, and the unclosed one is read to its very end before it is refused.
  EXPECT_TRUE(validate(deep, 2'000'000));
  EXPECT_EQ(validate(std::string(1'000'000, '['), 2'000'000).error(),
            "EOF while parsing a list at line 1 column 1000000");
}

// The form and size of a number choose its kind: an integer without a sign that fits 64 bits is
// unsigned, a negative one that fits is signed, and the rest become doubles. So 2^64-1 stays an
// integer while 2^64 does not, and 1.0 is a double because of its point.
TEST(JsonReader, NumbersByKind) {
  struct NumberCase {
    std::string text;
    Number expected;
  };
  // The smallest signed value is written as a subtraction because 9223372036854775808 on its own
  // does not fit a signed 64-bit literal.
  const std::vector<NumberCase> cases = {
      {"0", Number{std::uint64_t{0}}},
      {"18446744073709551615", Number{std::uint64_t{18446744073709551615u}}},
      {"18446744073709551616", Number{18446744073709551616.0}},
      {"-1", Number{std::int64_t{-1}}},
      {"-9223372036854775808", Number{std::int64_t{-9223372036854775807 - 1}}},
      {"-9223372036854775809", Number{-9223372036854775809.0}},
      {"1.0", Number{1.0}},
      {"1e2", Number{100.0}},
      {"-1e-400", Number{-0.0}},
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    auto number = reader.read_number();
    ASSERT_TRUE(number) << c.text << ": " << number.error();
    // The kind is compared before the value, so that a number read as the wrong alternative is
    // reported as such and not just as an unequal value.
    EXPECT_EQ(number->index(), c.expected.index()) << c.text;
    EXPECT_EQ(*number, c.expected) << c.text;
  }
  // Read as a value, a number beyond a double is refused.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"1e400", "number out of range at line 1 column 5"},
           {"-1e999", "number out of range at line 1 column 6"},
           {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
       }) {
    Reader reader(text);
    auto number = reader.read_number();
    EXPECT_EQ(number ? "ok" : number.error(), error) << text;
  }
  // An integer cannot hold a negative zero, so -0 has to be read as a double. Since 0.0 and -0.0
  // compare equal, the sign is checked with signbit and not with a comparison.
  Reader minus_zero("-0");
  auto zero = minus_zero.read_number();
  ASSERT_TRUE(zero && std::holds_alternative<double>(*zero));
  EXPECT_TRUE(std::signbit(std::get<double>(*zero)));
}

TEST(JsonReader, FloatDisplay) {
  // Plain digits are used from 0.00001 up to 1e15 in these cases, and an exponent at 0.000001 and
  // from 1e16 on. Whole values in plain form keep ".0", which tells them apart from integers in
  // error messages; values with an exponent do not get it.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},       {-0.0, "-0.0"},          {1.0, "1.0"},
      {1.5, "1.5"},       {1000.0, "1000.0"},      {123.456, "123.456"},
      {0.001, "0.001"},   {0.00001, "0.00001"},    {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1e21, "1e21"},     {1e300, "1e300"},        {-2.5e100, "-2.5e100"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text);
}

TEST(JsonReader, TypeErrorsDescribeWhatWasFound) {
  const std::vector<TextCase> cases = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected a string at line 1 column 5"},
      {"-5", "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {"2.50", "invalid type: floating point `2.5`, expected a string at line 1 column 4"},
      // Brackets are not consumed: the position stays before them.
      {"  [1]", "invalid type: sequence, expected a string at line 1 column 2"},
      {"{}", "invalid type: map, expected a string at line 1 column 0"},
      // The scalar's own syntax error wins.
      {"01", "invalid number at line 1 column 2"},
  };
  // A string is asked for each time, and none of the texts holds one. Scalars are read to their
  // end first, so null reports column 4 and 2.50 is shown by its value, 2.5.
  for (const auto& c : cases) {
    Reader reader(c.text);
    auto text = reader.read_string();
    ASSERT_FALSE(text) << c.text;
    EXPECT_EQ(text.error(), c.expected);
  }
  Reader reader("\"q\\\"b\\\\s\\n\\u0001\\u007f\\u0085é\"");
  EXPECT_EQ(reader.read_bool().error(),
            "invalid type: string \"q\\\"b\\\\s\\n\\u{1}\\u{7f}\\u{85}é\", expected a boolean at line 1 column 31");
  // Only U+0080..U+009F are escaped, not continuation bytes of the same
  // values inside other characters.
  Reader wide("\"€\\ud800\\udc00\"");
  // The euro sign is stored as e2 82 ac and U+10000 as f0 90 80 80. Several of those bytes fall
  // between 80 and 9f, so a test on single bytes would wrongly escape parts of both characters.
  EXPECT_EQ(wide.read_bool().error(),
            "invalid type: string \"€\U00010000\", expected a boolean at line 1 column 17");
}

// The first argument of read_unsigned() appears only in the message and the second sets the
// largest value allowed, itself included: 65535 passes and 65536 does not. A negative integer is a
// wrong value, whereas 1.0 is a wrong type.
TEST(JsonReader, UnsignedRange) {
  const std::vector<TextCase> cases = {
      {"65535", "ok 65535"},
      {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u16 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u16 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    auto value = reader.read_unsigned("u16", 0xFFFF);
    EXPECT_EQ(value ? "ok " + std::to_string(*value) : value.error(), c.expected);
  }
}

// A small record decoder of the shape the proxy snapshot uses: an object
// with a number and a list of objects, every member required once.
struct Item {
  std::string name;
  bool on = false;
};
struct Record {
  // Wider than a port needs to be. The range is kept by the limit handed to read_unsigned(), not
  // by this type.
  std::uint64_t port = 0;
  std::vector<Item> items;
};

// Reads one object from a reader that the caller has moved to the start of an element, and leaves
// it just behind the closing brace so that the caller's next_element() can go on from there. For
// that reason it does not call finish(), which belongs to the end of the whole text.
Result<Item> decode_item(Reader& reader) {
  if (auto st = reader.begin_object("struct Item"); !st) return fail(st.error());
  Item item;
  // The flags are needed because the defaults are also legal values: an empty name or a false
  // switch in the text could not be told from a missing member.
  bool have_name = false;
  bool have_on = false;
  // Created anew for each object. Names must be unique within one item, but two items in the list
  // may of course both have a name.
  MemberNames seen;
  std::string key;
  for (;;) {
    // There are three outcomes: an error, false once the object has closed, and true with the
    // member's name in key and the reader in front of its value. That value must be consumed
    // before the next call.
    auto more = reader.next_member(key, &seen);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (key == "name") {
      auto name = reader.read_string();
      if (!name) return fail(name.error());
      item.name = *name;
      have_name = true;
    } else if (key == "on") {
      auto on = reader.read_bool();
      if (!on) return fail(on.error());
      item.on = *on;
      have_on = true;
    } else if (auto st = reader.skip_value(); !st) {
      // The condition above has already moved the reader past the unknown member's value. Skipping
      // it is not optional: next_member() expects a comma or the closing brace next. An error
      // inside the ignored value still refuses the whole text.
      return fail(st.error());
    }
  }
  // Checked only after the closing brace, since members may come in any order. The position is
  // therefore that brace: column 31 for {"port":1,"items":[{"name":"a"}]}, where on is missing.
  if (!have_name) return fail(reader.error_here("missing field `name`"));
  if (!have_on) return fail(reader.error_here("missing field `on`"));
  return item;
}

// Owns the one reader that the nested calls share, and so is the place where the end of the text
// is checked. The first error at any level is passed up unchanged with its position, and no partly
// filled record is returned.
Result<Record> decode_record(std::string_view text) {
  Reader reader(text);
  if (auto st = reader.begin_object("struct Record"); !st) return fail(st.error());
  Record record;
  bool have_port = false;
  bool have_items = false;
  MemberNames seen;
  std::string key;
  for (;;) {
    auto more = reader.next_member(key, &seen);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (key == "port") {
      auto port = reader.read_unsigned("u16", 0xFFFF);
      if (!port) return fail(port.error());
      record.port = *port;
      have_port = true;
    } else if (key == "items") {
      // The wording given here ends up in the error: an object in this place yields "invalid type:
      // map, expected a sequence".
      if (auto st = reader.begin_array("a sequence"); !st) return fail(st.error());
      for (;;) {
        auto element = reader.next_element();
        if (!element) return fail(element.error());
        if (!*element) break;
        // Passes the same reader on, so the item is read in place and its errors carry positions
        // in the whole text.
        auto item = decode_item(reader);
        if (!item) return fail(item.error());
        record.items.push_back(*item);
      }
      // Set once the list has closed, not when an item is stored, so an empty list counts as
      // present.
      have_items = true;
    } else if (auto st = reader.skip_value(); !st) {
      return fail(st.error());
    }
  }
  if (!have_port) return fail(reader.error_here("missing field `port`"));
  if (!have_items) return fail(reader.error_here("missing field `items`"));
  // Only the end of the text may follow, apart from white space: the x after the closing brace is
  // refused at column 23. As it comes after the checks for missing members, a missing member is
  // reported in preference to trailing text.
  if (auto st = reader.finish(); !st) return fail(st.error());
  return record;
}

TEST(JsonReader, NestedRecordDecoder) {
  // The second item has its members in the other order and an unknown one with nested brackets.
  // The "items" inside "extra" must not be taken for the real list; the decoder passes over it
  // because the whole value is skipped.
  auto record = decode_record(
      "{\"items\":[{\"name\":\"a\\\"b\",\"on\":true},{\"x\":[[]],\"on\":false,\"name\":\"中\"}],"
      "\"extra\":{\"items\":1},\"port\":7890}");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->port, 7890u);
  ASSERT_EQ(record->items.size(), 2u);
  EXPECT_EQ(record->items[0].name, "a\"b");
  EXPECT_TRUE(record->items[0].on);
  EXPECT_EQ(record->items[1].name, "中");
  EXPECT_FALSE(record->items[1].on);

  // The first row is accepted, which shows that an empty list is enough. The last rows but one
  // show that a member nobody reads is still checked for syntax.
  const std::vector<TextCase> failures = {
      {"{\"port\":1,\"items\":[]}", "ok"},
      {"{\"port\":1}", "missing field `items` at line 1 column 10"},
      {"{\"port\":1,\"items\":[{\"name\":\"a\"}]}", "missing field `on` at line 1 column 31"},
      {"{\"port\":1,\"port\":2,\"items\":[]}", "duplicate field `port` at line 1 column 16"},
      {"{\"port\":1,\"items\":[{\"on\":true,\"on\":true}]}", "duplicate field `on` at line 1 column 34"},
      {"{\"port\":1,\"items\":[{\"name\":\"a\",\"on\":true},]}", "trailing comma at line 1 column 43"},
      {"{\"port\":1,\"items\":{}}", "invalid type: map, expected a sequence at line 1 column 18"},
      {"{\"port\":70000,\"items\":[]}", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {"{\"port\":1,\"items\":[]} x", "trailing characters at line 1 column 23"},
      {"{\"port\":1,\"items\":[],\"z\":[1,]}", "trailing comma at line 1 column 29"},
      {"{\"port\":1,\"items\":[],\"z\":[1,}", "expected value at line 1 column 29"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : failures) {
    auto result = decode_record(c.text);
    EXPECT_EQ(result ? "ok" : result.error(), c.expected) << c.text;
  }
}

TEST(JsonReader, ArrayEndWhenNoMoreElementsAreWanted) {
  // Stands for a decoder that wants exactly one element. A comma followed by another element is
  // then trailing text, reported at that element and not at the comma: in "[1 ,2]" the 2 is at
  // column 5. A comma followed by the bracket keeps its own message.
  const std::vector<TextCase> cases = {
      {"[1]", "ok"},
      {"[1 ,2]", "trailing characters at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 x]", "trailing characters at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    ASSERT_TRUE(reader.begin_array("a sequence"));
    // This step puts the reader on the first element. The number must then be read before
    // end_array() can look for the bracket.
    ASSERT_TRUE(*reader.next_element());
    ASSERT_TRUE(reader.read_number());
    auto end = reader.end_array();
    EXPECT_EQ(end ? "ok" : end.error(), c.expected) << c.text;
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  std::string out;
  write_string(out, controls);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\"");
  out.clear();
  // Outside the control characters only the quote and the backslash are escaped. The slash, the
  // byte 7f, U+2028 and other non-ASCII text pass through as they are.
  write_string(out, "say \"hi\" C:\\dir / 代理快照 \x7f \u2028 é");
  EXPECT_EQ(out, "\"say \\\"hi\\\" C:\\\\dir / 代理快照 \x7f \u2028 é\"");

  // What the writer writes, the reader reads back unchanged.
  std::string all;
  // Starts at 0, so the zero byte takes part too, followed by three-byte and four-byte characters.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "中文\U0001F600";
  out.clear();
  write_string(out, all);
  Reader reader(out);
  // If reading fails, the fallback text differs from the input, so the comparison fails with a
  // readable value.
  EXPECT_EQ(reader.read_string().value_or("failed"), all);
}

TEST(JsonWriter, CompactNesting) {
  Writer writer;
  // The calls give only keys, values and brackets; the writer adds the commas and colons. The case
  // covers an empty array, a comma between two objects, and a key that follows a nested value.
  writer.begin_object()
      .key("port").unsigned_number(7890)
      .key("services").begin_array()
      .begin_object().key("name").string("Wi-Fi").key("bypass").begin_array().end_array().end_object()
      .begin_object().key("on").boolean(false).key("n").signed_number(-3).key("z").null().end_object()
      .end_array()
      .end_object();
  EXPECT_EQ(writer.text(),
            "{\"port\":7890,\"services\":[{\"name\":\"Wi-Fi\",\"bypass\":[]},"
            "{\"on\":false,\"n\":-3,\"z\":null}]}");
  EXPECT_TRUE(validate(writer.text()));
}

// Repeated names are found wherever they fall: among the first names kept
// in place, beyond them, and across the two.
TEST(JsonReader, RepeatedMemberNamesAtAnyPosition) {
  // For each size every position is tried as the repeated one. The sizes crowd around 8 and then
  // go well beyond it, so the repeat may be of an early name or a late one. The smallest text is
  // {"k0":0,"k0":0}.
  for (int members : {1, 7, 8, 9, 20}) {
    for (int repeat_of = 0; repeat_of < members; ++repeat_of) {
      std::string text = "{";
      for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      text += "\"k" + std::to_string(repeat_of) + "\":0}";
      Reader reader(text);
      ASSERT_TRUE(reader.begin_object("map"));
      MemberNames seen;
      std::string key;
      // Stays empty if the loop reaches the end of the object, so an undetected repeat fails the
      // check after the loop.
      std::optional<std::string> error;
      for (;;) {
        auto more = reader.next_member(key, &seen);
        if (!more) {
          error = more.error();
          break;
        }
        if (!*more) break;
        ASSERT_TRUE(reader.skip_value());
      }
      ASSERT_TRUE(error) << text;
      // rfind with position 0 tests for a prefix; the rest of the message is a column that changes
      // with each text. The closing backtick belongs to the prefix, so k1 does not match k10.
      EXPECT_EQ(error->rfind("duplicate field `k" + std::to_string(repeat_of) + "`", 0), 0u) << *error;
    }
  }
}

// Nesting deeper than the levels whose flags need no allocation reads and
// writes the same as shallow nesting.
TEST(JsonReaderWriter, DeepNestingBeyondTheFlagsKeptInPlace) {
  constexpr int kDepth = 300;
  Writer writer;
  // Each array holds its number and then the next array. With a depth of 3 the text would be
  // [0,[1,[2]]].
  for (int i = 0; i < kDepth; ++i) writer.begin_array().unsigned_number(static_cast<std::uint64_t>(i));
  for (int i = 0; i < kDepth; ++i) writer.end_array();
  std::string expected;
  for (int i = 0; i < kDepth; ++i) expected += "[" + std::to_string(i) + ",";
  expected.pop_back();
  expected += std::string(kDepth, ']');
  // The innermost array holds one element, so no comma follows it.
  ASSERT_EQ(writer.text(), expected);

  // The limit is passed explicitly and equals the depth, so 300 open arrays just fit.
  Reader reader(writer.text(), kDepth);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_TRUE(reader.begin_array("seq"));
    auto more = reader.next_element();
    ASSERT_TRUE(more && *more);
    auto n = reader.read_unsigned("u64", UINT64_MAX);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<std::uint64_t>(i));
    // All arrays but the innermost have a second element, the next array, and this call moves past
    // the comma to it. In the innermost the reader stays behind the number, ready for end_array().
    if (i + 1 < kDepth) {
      more = reader.next_element();
      ASSERT_TRUE(more && *more);
    }
  }
  // Closes from the inside out. Each array must still know on the way back that its elements are
  // done, which exercises the stored state of all 300 levels.
  for (int i = 0; i < kDepth; ++i) ASSERT_TRUE(reader.end_array()) << i;
  EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace brox::json
