#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sys/text.hpp"

namespace brox {
namespace {

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), std::string(std::strerror(ENOENT)) + " (os error 2)");
  errno = EACCES;
  EXPECT_EQ(last_os_error(), std::string(std::strerror(EACCES)) + " (os error 13)");
}

struct LossyCase {
  std::string bytes;
  std::string text;
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubpart) {
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},          // 中文
      {"a\x80" "b", "a" + R + "b"},                                        // lone continuation
      {"\xC0\xAF", R + R},                                                 // overlong lead never valid
      {"\xE2\x82", R},                                                     // truncated 3-byte
      {"\xE2\x82" "A", R + "A"},                                           // truncated, then ASCII
      {"\xF0\x9F\x98", R},                                                 // truncated 4-byte
      {"\xED\xA0\x80", R + R + R},                                         // surrogate: ED then A0 invalid
      {"\xF4\x90\x80\x80", R + R + R + R},                                 // above U+10FFFF
      {"\xE0\x80\x80", R + R + R},                                         // overlong 3-byte
      {"\xF0\x80\x80\x80", R + R + R + R},                                 // overlong 4-byte
      {"\xFF\xFE", R + R},
      {"\xF1\x80\x80\xE1\x80\xC2", R + R + R},                             // three truncated sequences
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
  }
}

// Runs of ASCII are passed over eight bytes at a time: whatever comes after
// such a run, at any place within or after an eight-byte step, is still
// judged byte by byte.
TEST(ValidUtf8, AfterRunsOfAsciiAtEveryOffset) {
  const struct {
    std::string piece;
    bool valid;
  } pieces[] = {
      {"\x80", false},     {"\xC3\xA9", true},         {"\xC3", false},  {"\xE4\xB8\xAD", true},
      {"\xE4\xB8", false}, {"\xF0\x9F\x98\x80", true}, {"\xED\xA0\x80", false},
      {"\xFF", false},     {std::string(1, '\0'), true},
  };
  for (const auto& p : pieces) {
    for (std::size_t before = 0; before <= 24; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{17}}) {
        const std::string text = std::string(before, 'a') + p.piece + std::string(after, 'b');
        EXPECT_EQ(valid_utf8(text), p.valid) << testing::PrintToString(text);
        EXPECT_EQ(valid_utf8(text), lossy_utf8(text) == text) << testing::PrintToString(text);
      }
    }
  }
  EXPECT_TRUE(valid_utf8(std::string(1000, 'x')));
}

TEST(Whitespace, WholeUnicodePropertyIsTrimmed) {
  // Every White_Space code point, UTF-8 encoded.
  const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0",
                          "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                          "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* s : spaces) {
    std::string text = std::string(s) + "x y" + s;
    EXPECT_EQ(trim(text), "x y") << testing::PrintToString(text);
  }
  // Look-alikes that are not White_Space stay.
  for (const char* s : {"\xE2\x80\x8B" /* ZWSP */, "\xEF\xBB\xBF" /* BOM */, "\xE1\xA0\x8E"}) {
    std::string text = std::string(s) + "x";
    EXPECT_EQ(trim(text), text);
  }
  EXPECT_EQ(trim(" \t\r\n "), "");
  EXPECT_EQ(trim(""), "");
  // An invalid byte is never white space.
  EXPECT_EQ(trim(" \x85 "), "\x85");
}

// trim against the plain definition (the span from the first to the end of
// the last code point that is not white space, decoding forward) on texts
// built from white space, ASCII, multi-byte spaces and broken sequences,
// in every order up to four pieces.
TEST(Whitespace, TrimMatchesTheForwardDefinition) {
  const auto reference = [](std::string_view text) {
    size_t first = text.size(), end = 0;
    for (size_t i = 0; i < text.size();) {
      const size_t at = i;
      if (!is_unicode_space(next_code_point(text, i))) {
        first = std::min(first, at);
        end = i;
      }
    }
    return first < end ? text.substr(first, end - first) : std::string_view();
  };
  const std::vector<std::string> pieces = {" ", "\n", "x", "\xC2\x85", "\xE3\x80\x80", "\xC2",
                                           "\xE2\x80", "\x85", "\xF0\x9F\x98\x80", "\xE2\x80\x8B", "\xFF"};
  std::vector<std::string> texts = {""};
  for (int length = 0; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& t : texts) {
      const std::string_view got = trim(t);
      const std::string_view want = reference(t);
      ASSERT_EQ(got, want) << testing::PrintToString(t);
      if (!want.empty()) {
        ASSERT_EQ(got.data(), want.data()) << testing::PrintToString(t);
      }
      if (length < 4) {
        for (const std::string& p : pieces) longer.push_back(t + p);
      }
    }
    texts = std::move(longer);
  }
}

TEST(Whitespace, SplitIntoTokens) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_whitespace("  42\t0  \n\n"), (V{"42", "0"}));
  EXPECT_EQ(split_whitespace("a\xE3\x80\x80" "b"), (V{"a", "b"}));
  EXPECT_EQ(split_whitespace(""), V{});
  EXPECT_EQ(split_whitespace(" \n "), V{});
}

TEST(Lines, SplitRules) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    V lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\n", {"a\r"}},  // only one carriage return goes with the newline
      {"a\rb", {"a\rb"}},
      {"last\r", {"last\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(JoinPath, OneSeparator) {
  EXPECT_EQ(join_path("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(join_path("/a/b/", "c"), "/a/b/c");
  EXPECT_EQ(join_path("/", "c"), "/c");
  EXPECT_EQ(join_path("", "c"), "c");
}

}  // namespace
}  // namespace brox
