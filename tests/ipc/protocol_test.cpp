// Request texts and their decoded fields or exact error texts; reply lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/protocol.hpp"

namespace brox {
namespace {

// One line per decoded request: the fields that are present, in order.
std::string outcome(const Result<Request>& request) {
  // A refusal is turned into a line as well, so a table can mix accepted and refused texts and
  // compare both with one string test. The message is kept whole, position included, which pins
  // the exact wording and column of each error.
  if (!request) return "error: " + request.error();
  std::string out = "cmd=" + request->cmd;
  // Writes a field only when the optional holds a value, so a missing key and a null one both
  // leave no trace. An empty string that is present would still show as a bare " config=".
  auto text = [&](const char* name, const std::optional<std::string>& value) {
    if (value) out += std::string(" ") + name + "=" + *value;
  };
  text("config", request->config);
  text("data", request->data);
  text("log", request->log);
  // The test is on the optional and not on the number, so a present 0 is printed. That is how
  // "port":0 shows up as port=0 instead of vanishing.
  if (request->app_pid) out += " app_pid=" + std::to_string(*request->app_pid);
  text("session", request->session);
  // Presence first, value second: an explicit false prints enabled=false, while an absent field
  // prints nothing. Fields come out in this function's order whatever the order in the text, so
  // {"port":0,"enabled":false,"cmd":"proxy"} gives "cmd=proxy enabled=false port=0".
  if (request->enabled) out += std::string(" enabled=") + (*request->enabled ? "true" : "false");
  if (request->port) out += " port=" + std::to_string(*request->port);
  return out;
}

// The expected side must be spelled the way outcome() writes it: either cmd= and the present
// fields in its fixed order, or "error: " and the whole message.
struct RequestCase {
  std::string text;
  std::string expected;
};

// Uses EXPECT and not ASSERT, so one wrong case does not hide those after it. The request text is
// printed with a failure because the table gives its rows no other name.
void expect_all(const std::vector<RequestCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_request(c.text)), c.expected) << c.text;
}

// The large numbers are the top of their ranges: 4294967295 is 2^32-1 and 65535 is 2^16-1. The 126
// brackets under "x" sit inside the request object, which makes 127 open levels, the deepest
// nesting accepted; the Syntax test adds one more and is refused.
TEST(ParseRequest, ObjectForm) {
  expect_all({
      {"{\"cmd\":\"ping\"}", "cmd=ping"},
      {"{\"cmd\":\"front_start\",\"config\":\"/c.yaml\",\"data\":\"/d\",\"log\":\"/l.log\","
       "\"app_pid\":4294967295,\"session\":\"s1\",\"enabled\":true,\"port\":65535}",
       "cmd=front_start config=/c.yaml data=/d log=/l.log app_pid=4294967295 session=s1 enabled=true port=65535"},
      {"{\"port\":0,\"enabled\":false,\"cmd\":\"proxy\"}", "cmd=proxy enabled=false port=0"},
      // Key order does not matter; null is absent.
      {"{\"config\":null,\"cmd\":\"start\"}", "cmd=start"},
      {"{\"cmd\":\"start\",\"config\":null,\"data\":null,\"log\":null,\"app_pid\":null,"
       "\"session\":null,\"enabled\":null,\"port\":null}",
       "cmd=start"},
      // Unknown keys are skipped whatever their value.
      {"{\"cmd\":\"ping\",\"extra\":[1,2,3]}", "cmd=ping"},
      {"{\"v\":{\"a\":[{},[]],\"b\":\"\\ud834\\udd1e\"},\"cmd\":\"ping\",\"w\":-1.5e3}", "cmd=ping"},
      {"{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"cmd\":\"ping\"}", "cmd=ping"},
      // A number too large for a double is well-formed and skipped too.
      {"{\"cmd\":\"ping\",\"x\":1e400,\"y\":[-1e999]}", "cmd=ping"},
      // Escapes are decoded, in keys too.
      {"{\"c\\u006dd\":\"p\\u0069ng\"}", "cmd=ping"},
      {"{\"cmd\":\"a\\\"b\\\\c\\/d\\n\\u4e2d\\ud83d\\ude00\"}", "cmd=a\"b\\c/d\n中\U0001F600"},
      {"{\"cmd\":\"\"}", "cmd="},
      {" { \"cmd\" : \"ping\" } ", "cmd=ping"},
  });
}

// In an array the fields go by position: cmd, config, data, log, app_pid, session, enabled, port.
// A short array leaves the rest absent, so ["start","/c.yaml",null,"/l",42] has no data and no
// session, but cmd itself must be there and be a string. After the eighth element only the closing
// bracket may follow: a ninth is reported at its first byte, column 41.
TEST(ParseRequest, ArrayForm) {
  expect_all({
      {"[\"ping\"]", "cmd=ping"},
      {"[\"start\",\"/c.yaml\",null,\"/l\",42]", "cmd=start config=/c.yaml log=/l app_pid=42"},
      {"[\"a\",null,null,null,null,\"s\",true,7890]", "cmd=a session=s enabled=true port=7890"},
      {"[]", "error: invalid length 0, expected struct Request with 8 elements at line 1 column 2"},
      {"[\"a\",null,null,null,null,null,null,null,\"ninth\"]",
       "error: trailing characters at line 1 column 41"},
      {"[\"a\",null,null,null,null,null,null,null,]", "error: trailing comma at line 1 column 41"},
      {"[null]", "error: invalid type: null, expected a string at line 1 column 5"},
      {"[\"a\",1]", "error: invalid type: integer `1`, expected a string at line 1 column 6"},
      {"[\"a\",]", "error: trailing comma at line 1 column 6"},
      {"[\"a\" \"b\"]", "error: expected `,` or `]` at line 1 column 6"},
  });
}

// Two kinds of refusal are kept apart. 4294967296 still fits a 64-bit integer, so it is an integer
// out of range, "invalid value". Twenty nines do not fit, become a double and are refused by type
// as 1e20. A fraction or exponent also makes a double, so 1.0 and 1e3 are refused although they
// are whole numbers. The column is that of the number's last byte: -1 occupies columns 26 and 27,
// and 27 is reported.
TEST(ParseRequest, IntegerFields) {
  expect_all({
      {"{\"cmd\":\"start\",\"app_pid\":-1}",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {"{\"cmd\":\"start\",\"app_pid\":4294967296}",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {"{\"cmd\":\"proxy\",\"port\":70000}",
       "error: invalid value: integer `70000`, expected u16 at line 1 column 27"},
      {"{\"cmd\":\"proxy\",\"port\":-0}",
       "error: invalid type: floating point `-0.0`, expected u16 at line 1 column 24"},
      {"{\"cmd\":\"start\",\"app_pid\":1.5}",
       "error: invalid type: floating point `1.5`, expected u32 at line 1 column 28"},
      {"{\"cmd\":\"start\",\"app_pid\":1.0}",
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 28"},
      {"{\"cmd\":\"start\",\"app_pid\":1e3}",
       "error: invalid type: floating point `1000.0`, expected u32 at line 1 column 28"},
      {"{\"cmd\":\"start\",\"app_pid\":99999999999999999999}",
       "error: invalid type: floating point `1e20`, expected u32 at line 1 column 45"},
      {"{\"cmd\":\"start\",\"app_pid\":-99999999999999999999}",
       "error: invalid type: floating point `-1e20`, expected u32 at line 1 column 46"},
      {"{\"cmd\":\"start\",\"app_pid\":1e999}", "error: number out of range at line 1 column 30"},
      {"{\"cmd\":\"start\",\"app_pid\":007}", "error: invalid number at line 1 column 27"},
  });
}

// The column depends on what was found. A scalar is read to its end before the type is refused, so
// the 5 in {"cmd":5} gives its own column, 8. An array or object is not entered, so
// {"cmd":["ping"]} gives column 7, the colon before the bracket. A string quoted in a message has
// its line break escaped, which keeps the error on one line.
TEST(ParseRequest, WrongTypes) {
  expect_all({
      {"{\"cmd\":5}", "error: invalid type: integer `5`, expected a string at line 1 column 8"},
      {"{\"cmd\":null}", "error: invalid type: null, expected a string at line 1 column 11"},
      {"{\"cmd\":[\"ping\"]}", "error: invalid type: sequence, expected a string at line 1 column 7"},
      {"{\"cmd\":\"a\",\"config\":true}",
       "error: invalid type: boolean `true`, expected a string at line 1 column 24"},
      {"{\"cmd\":\"a\",\"data\":{}}", "error: invalid type: map, expected a string at line 1 column 18"},
      {"{\"cmd\":\"a\",\"log\":1}", "error: invalid type: integer `1`, expected a string at line 1 column 18"},
      {"{\"cmd\":\"a\",\"session\":-2}",
       "error: invalid type: integer `-2`, expected a string at line 1 column 23"},
      {"{\"cmd\":\"a\",\"app_pid\":\"12\"}",
       "error: invalid type: string \"12\", expected u32 at line 1 column 25"},
      {"{\"cmd\":\"a\",\"enabled\":\"yes\\n\"}",
       "error: invalid type: string \"yes\\n\", expected a boolean at line 1 column 28"},
      {"{\"cmd\":\"a\",\"enabled\":1}",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 22"},
      {"{\"cmd\":\"a\",\"port\":[]}", "error: invalid type: sequence, expected u16 at line 1 column 18"},
      {"\"ping\"", "error: invalid type: string \"ping\", expected struct Request at line 1 column 6"},
      {"null", "error: invalid type: null, expected struct Request at line 1 column 4"},
      {"7", "error: invalid type: integer `7`, expected struct Request at line 1 column 1"},
  });
}

// A missing cmd can only be known once the object has closed, so the column is that of the closing
// brace, 24 in the second case. A repeated name is refused at the closing quote of its second
// occurrence. A first value of null still counts as an occurrence, and unknown names are held to
// the same rule.
TEST(ParseRequest, RecordRules) {
  expect_all({
      {"{}", "error: missing field `cmd` at line 1 column 2"},
      {"{\"config\":\"/c\",\"port\":1}", "error: missing field `cmd` at line 1 column 24"},
      {"{\"cmd\":\"a\",\"cmd\":\"b\"}", "error: duplicate field `cmd` at line 1 column 16"},
      {"{\"cmd\":\"a\",\"port\":null,\"port\":1}", "error: duplicate field `port` at line 1 column 29"},
      {"{\"cmd\":\"a\",\"x\":1,\"x\":[]}", "error: duplicate field `x` at line 1 column 20"},
      // Compared after decoding, and detected before the colon.
      {"{\"cmd\":\"a\",\"\\u0063md\":\"b\"}", "error: duplicate field `cmd` at line 1 column 21"},
      {"{\"cmd\":\"a\",\"cmd\"}", "error: duplicate field `cmd` at line 1 column 16"},
  });
}

TEST(ParseRequest, Syntax) {
  // Far past the limit, yet the error expected of it below is the same as for 127 brackets:
  // reading stops at the first bracket too many. The text before the brackets takes 5 columns and
  // the object is level one, so the 127th bracket, at column 132, opens level 128.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // When the text ends too early, the column is the number of bytes read on the line, hence 0 for
  // the empty text. The two cases with a million brackets end at once: in the array form the first
  // element must be a string, so the second bracket is refused by type before any nesting is
  // counted, and in the object case the second brace stands where a key belongs.
  expect_all({
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{", "error: EOF while parsing an object at line 1 column 1"},
      {"{\"cmd\"", "error: EOF while parsing an object at line 1 column 6"},
      {"{\"cmd\":", "error: EOF while parsing a value at line 1 column 7"},
      {"{\"cmd\":\"pi", "error: EOF while parsing a string at line 1 column 10"},
      {"{\"cmd\":\"ping\"", "error: EOF while parsing an object at line 1 column 13"},
      {"[\"ping\"", "error: EOF while parsing a list at line 1 column 7"},
      {"{\"cmd\":\"ping\"}x", "error: trailing characters at line 1 column 15"},
      {"{\"cmd\":\"ping\"} {\"cmd\":\"ping\"}", "error: trailing characters at line 1 column 16"},
      {"{\"cmd\":\"ping\",}", "error: trailing comma at line 1 column 15"},
      {"{cmd:\"ping\"}", "error: key must be a string at line 1 column 2"},
      {"{\"cmd\" \"ping\"}", "error: expected `:` at line 1 column 8"},
      {"{\"cmd\":\"ping\" \"x\":1}", "error: expected `,` or `}` at line 1 column 15"},
      {"{\"cmd\":ping}", "error: expected value at line 1 column 8"},
      {"{\"cmd\":\"ping\",\"enabled\":tru}", "error: expected ident at line 1 column 28"},
      {"{\"cmd\":\"a\tb\"}",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"{\"cmd\":\"\\q\"}", "error: invalid escape at line 1 column 10"},
      {"{\"cmd\":\"\\ud83d\"}", "error: unexpected end of hex escape at line 1 column 15"},
      {"{\"cmd\":\"\\ude00\"}", "error: lone leading surrogate in hex escape at line 1 column 14"},
      // Unknown values are checked in full, their nesting counted.
      {"{\"x\":[1,],\"cmd\":\"ping\"}", "error: trailing comma at line 1 column 9"},
      {"{\"x\":\"\\x\",\"cmd\":\"ping\"}", "error: invalid escape at line 1 column 8"},
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"cmd\":\"ping\"}",
       "error: recursion limit exceeded at line 1 column 132"},
      {"{\"x\":" + deep + ",\"cmd\":\"ping\"}", "error: recursion limit exceeded at line 1 column 132"},
      {"[" + std::string(127, '[') + "]", "error: invalid type: sequence, expected a string at line 1 column 1"},
      {std::string(1'000'000, '['), "error: invalid type: sequence, expected a string at line 1 column 1"},
      {"{\"x\":" + std::string(1'000'000, '{'), "error: key must be a string at line 1 column 7"},
  });
}

// A bare command ({"cmd":"name"}, nothing else) is read without the JSON
// reader. Every text one edit away from such a command, and some two edits
// away, must read as the reader reads it: a leading space keeps a text
// from being taken as bare while the reader skips it.
TEST(ParseRequest, BareCommandsReadAsTheReaderReadsThem) {
  // The command comes back as written, with no change of case and no check against known names:
  // "x" and "Version" are both accepted here. The last text has an escape in the command and must
  // still decode to the plain word.
  expect_all({
      {"{\"cmd\":\"version\"}", "cmd=version"},
      {"{\"cmd\":\"front_status\"}", "cmd=front_status"},
      {"{\"cmd\":\"x\"}", "cmd=x"},
      {"{\"cmd\":\"Version\"}", "cmd=Version"},
      {"{\"cmd\":\"ver\\u0073ion\"}", "cmd=version"},
  });
  const std::vector<std::string> seeds = {"{\"cmd\":\"version\"}", "{\"cmd\":\"a_b\"}"};
  // Bytes with a role in the syntax, some letters, a digit and the underscore, then bytes at and
  // beyond the end of ASCII. The zero byte is added on its own because a string built from a
  // literal stops at its first zero.
  const std::string bytes = std::string("\"\\ :,{}[]aAz_0\x7f\x80\xff") + std::string(1, '\0');
  std::vector<std::string> texts;
  for (const std::string& seed : seeds) {
    // The index runs one past the last byte so that insertion at the very end is covered; deletion
    // and replacement need an existing byte and are guarded. The first seed has 17 bytes and there
    // are 18 candidates, which gives 17 deletions, 306 replacements and 324 insertions.
    for (size_t i = 0; i <= seed.size(); ++i) {
      if (i < seed.size()) texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (const char b : bytes) {
        if (i < seed.size()) texts.push_back(seed.substr(0, i) + b + seed.substr(i + 1));
        texts.push_back(seed.substr(0, i) + b + seed.substr(i));
      }
    }
    // Two changes: the command's quotes, and the end of the text.
    for (const char b : bytes) {
      // The first 8 bytes are {"cmd":" with the opening quote, so b becomes the first byte after
      // it and c stands where the closing quote is needed. With b as a letter and c as a quote the
      // text is a whole command, such as {"cmd":"ax"}.
      for (const char c : bytes) texts.push_back(seed.substr(0, 8) + b + "x" + c + "}");
    }
  }
  int bare = 0;
  for (const std::string& text : texts) {
    const Result<Request> got = parse_request(text);
    const Result<Request> read = parse_request(" " + text);
    // Only success or failure is compared, not the error text, because the added space moves the
    // reported columns. Of two accepted texts the whole requests must be equal. PrintToString
    // makes zero and other unprintable bytes visible in the message.
    ASSERT_EQ(got.has_value(), read.has_value()) << testing::PrintToString(text);
    if (got) {
      ASSERT_TRUE(*got == *read) << testing::PrintToString(text);
      ++bare;
    }
  }
  // Without this count the loop would also pass if nearly all texts were refused, and the
  // comparison of decoded requests would hardly run.
  EXPECT_GT(bare, 20);  // the edits kept enough commands whole
}

TEST(ReplyLine, Shapes) {
  // The reply ends in a line break, and members that are not set are left out, not written as
  // null.
  EXPECT_EQ(reply_line(Reply::success()), "{\"ok\":true}\n");
  // The member order is fixed and is not the order of the arguments: the state is passed first,
  // yet pid is written before it.
  EXPECT_EQ(reply_line(Reply::with_state("running", 812)), "{\"ok\":true,\"pid\":812,\"state\":\"running\"}\n");
  EXPECT_EQ(reply_line(Reply::with_state("idle")), "{\"ok\":true,\"state\":\"idle\"}\n");
  EXPECT_EQ(reply_line(Reply::failure("拒绝：无法验证控制台用户")),
            "{\"ok\":false,\"error\":\"拒绝：无法验证控制台用户\"}\n");
  // With all four members set the full order shows: ok, error, pid, state. The pid is the largest
  // 32-bit value and must come out unsigned.
  EXPECT_EQ(reply_line(Reply{false, "e", 4294967295u, "s"}),
            "{\"ok\":false,\"error\":\"e\",\"pid\":4294967295,\"state\":\"s\"}\n");
  EXPECT_EQ(reply_line(Reply::failure("请求格式错误: duplicate field `cmd` at line 1 column 16")),
            "{\"ok\":false,\"error\":\"请求格式错误: duplicate field `cmd` at line 1 column 16\"}\n");
  // Probe output with line breaks, tabs and quotes stays on one line.
  EXPECT_EQ(reply_line(Reply::with_state("a\tb\r\n\"c\"\\\x01")),
            "{\"ok\":true,\"state\":\"a\\tb\\r\\n\\\"c\\\"\\\\\\u0001\"}\n");
}

}  // namespace
}  // namespace brox
