// Strict JSON pull reader and compact JSON writer.
//
// The reader walks a JSON text one value at a time. Record decoders call
// its typed reads field by field; every error comes back as the text
// "{description} at line {l} column {c}", where the column counts the
// bytes of that line read up to and including the offending byte.
//
// Two kinds of position are used:
//  - syntax errors found by looking at the next byte point at that byte;
//  - errors about a value that was read (wrong type, out of range,
//    duplicate member, missing member) point at the last byte consumed.
// End-of-input errors point at the last byte of the text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys/result.hpp"

namespace brox::json {

// Containers deeper than this are refused ("recursion limit exceeded");
// the outermost value counts as level 1.
inline constexpr int DEFAULT_MAX_DEPTH = 127;

enum class ValueKind { null, boolean, number, string, array, object };

// A JSON number as read: an integer without fraction or exponent that fits
// u64 is unsigned, a negative one that fits i64 is signed; "-0", larger
// integers and anything with a fraction or exponent is floating point.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

// Shortest round-trip digits of `value`, written plainly for moderate
// exponents (1000.0, 1.5, 0.001) and in scientific form otherwise (1e21,
// 1.5e-7).
std::string format_float(double value);

// Member names already seen in one object. The first few are kept in
// place (records have a handful of members); more go to a set.
class MemberNames {
 public:
  // False when `name` was seen before.
  bool insert(std::string_view name);

 private:
  static constexpr std::size_t kInPlace = 8;
  std::array<std::string, kInPlace> few_;
  std::size_t count_ = 0;
  std::set<std::string, std::less<>> more_;
};

// One flag per open container; the first 128 levels need no allocation.
class FlagStack {
 public:
  void push(bool flag) {
    if (size_ < kInPlace) {
      set(size_, flag);
    } else {
      more_.push_back(flag);
    }
    ++size_;
  }
  void pop() {
    --size_;
    if (size_ >= kInPlace) more_.pop_back();
  }
  bool empty() const { return size_ == 0; }
  bool top() const {
    const std::size_t i = size_ - 1;
    return i < kInPlace ? ((bits_[i / 64] >> (i % 64)) & 1u) != 0 : more_.back();
  }
  void set_top(bool flag) {
    const std::size_t i = size_ - 1;
    if (i < kInPlace) {
      set(i, flag);
    } else {
      more_.back() = flag;
    }
  }

 private:
  static constexpr std::size_t kInPlace = 128;
  void set(std::size_t i, bool flag) {
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    bits_[i / 64] = flag ? bits_[i / 64] | bit : bits_[i / 64] & ~bit;
  }
  std::uint64_t bits_[kInPlace / 64] = {};
  std::size_t size_ = 0;
  std::vector<bool> more_;
};

class Reader {
 public:
  explicit Reader(std::string_view text, int max_depth = DEFAULT_MAX_DEPTH);

  // Skips white space and tells what the next value is, without consuming
  // it. Fails with "EOF while parsing a value" or "expected value".
  Result<ValueKind> peek_value();

  // Typed reads. When the value has another type, it is consumed (if it
  // is a scalar) and the error is "invalid type: {found}, expected
  // {expected}".
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  // Integers from 0 to `max`; others are "invalid value".
  Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max);
  Result<Number> read_number(std::string_view expected = "a number");
  // Consumes a null and returns true when one comes next; leaves anything
  // else in place and returns false.
  Result<bool> skip_null();

  // Objects: begin_object consumes "{"; next_member then yields each
  // member's name (escapes decoded) and consumes the ":" after it, or
  // consumes the closing "}" and returns false. With `seen`, a name given
  // twice fails with "duplicate field `{name}`", pointing just after the
  // name. The member's value must be read or skipped before the next call.
  Status begin_object(std::string_view expected);
  Result<bool> next_member(std::string& name, MemberNames* seen = nullptr);

  // Arrays: begin_array consumes "["; next_element returns true when an
  // element follows (the reader then stands before it) or consumes the
  // closing "]" and returns false. end_array closes an array of which no
  // more elements are wanted: anything else than "]" is "trailing
  // characters" (or "trailing comma").
  Status begin_array(std::string_view expected);
  Result<bool> next_element();
  Status end_array();

  // Validates and skips one value of any type, however deeply nested,
  // without recursion. Numbers are checked against the grammar only: one
  // too large for a double (1e400) is skipped like any other.
  Status skip_value();

  // Only white space may follow: else "trailing characters".
  Status finish();

  // Error texts with a position attached.
  // At the last byte consumed (decode errors, EOF).
  std::string error_here(std::string_view description) const;
  // At the next byte (syntax errors found by peeking).
  std::string error_at_next(std::string_view description) const;
  // "invalid type: {found}, expected {expected}" for the value at the
  // cursor (a scalar is consumed first; its own syntax error wins).
  std::string type_error(std::string_view expected);
  // "invalid value: integer `{n}`, expected {expected}" style texts.
  std::string value_error(const Number& found, std::string_view expected) const;

  // Bytes consumed so far.
  std::size_t offset() const { return index_; }

 private:
  enum class Token { null, boolean, number, string, array, object };
  struct Scalar {
    Token token;
    bool boolean = false;
    Number number;
    std::string text;
  };

  bool at_end() const { return index_ >= text_.size(); }
  unsigned char peek_byte() const { return static_cast<unsigned char>(text_[index_]); }
  void skip_space();
  std::string error_at(std::size_t consumed, std::string_view description) const;

  // Steps to the next item of the open container: consumes the separator
  // before it, or the closing byte (then false).
  Result<bool> next_item(unsigned char close, std::string_view eof,
                         std::string_view expected_separator);
  // Consumes an opening bracket, one level deeper.
  Status enter();
  Status parse_literal(std::string_view rest);
  // A number's text as the grammar has it, consumed; nothing converted.
  struct NumberText {
    std::string_view text;
    std::size_t integer_end = 0;  // offset just after the integer digits
    bool is_float = false;        // a fraction or an exponent follows them
  };
  Result<NumberText> scan_number();
  Result<Number> parse_number();
  // After the opening quote; appends the decoded text to `out` when given.
  Status parse_string(std::string* out);
  Status parse_escape(std::string* out);
  Result<std::uint16_t> parse_hex4();
  Result<Scalar> read_scalar();
  static std::string describe(const Scalar& found);

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 0;
  int max_depth_;
  // Open containers of the current array or object iteration: whether the
  // next element or member is the first one.
  FlagStack first_;
};

// Checks that `bytes` is exactly one JSON text (white space around it
// allowed): strict grammar, valid UTF-8 inside strings, paired surrogate
// escapes, at most `max_depth` levels of nesting.
Status validate(std::string_view bytes, int max_depth = DEFAULT_MAX_DEPTH);

// Appends `text` as a JSON string: quotation mark and backslash escaped
// with a backslash, control characters below U+0020 as \b \t \n \f \r or
// \u00xx, everything else as it is.
void write_string(std::string& out, std::string_view text);

// Compact JSON writer: commas and colons are put in by the calls.
class Writer {
 public:
  // `capacity`: bytes to set aside for the text up front.
  explicit Writer(std::size_t capacity = 0) { out_.reserve(capacity); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& unsigned_number(std::uint64_t value);
  Writer& signed_number(std::int64_t value);
  Writer& null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  Writer& open(char bracket);
  Writer& close(char bracket);

  std::string out_;
  // Per open container: whether it already holds an element.
  FlagStack filled_;
  bool after_key_ = false;
};

}  // namespace brox::json
