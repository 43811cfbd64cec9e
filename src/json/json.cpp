/*
 * Reads JSON text through a forward cursor and writes compact JSON into a string. A caller of
 * Reader opens a container, then alternates next_member or next_element with the read or skip of
 * one value until that call returns false, which also consumes the closing bracket; finish then
 * refuses leftover text. These calls share the cursor index_, the nesting count depth_ and the
 * stack first_, so skipping or repeating a step leaves them out of line. Failures carry a
 * description with the line and column of the cursor, which is not moved back afterwards. Writer
 * keeps a similar stack of flags to decide where commas go.
 */
#include "json/json.hpp"

#include "sys/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

namespace brox::json {
namespace {

// Descriptions without a position; error_at appends the line and column.
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view TRAILING_COMMA = "trailing comma";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is no hex digit, which parse_hex4 reports as an invalid
// escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check cp itself: parse_escape has already refused lone surrogates and joined pairs. For
// example 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decimal exponent of the leading digit of a JSON number text (the value is
// about 10^(result-1)); only its sign matters, so large exponents saturate.
// Returns nothing when every digit is zero.
std::optional<long long> decimal_magnitude(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  long long integer_digits = 0;
  long long position = 0;  // digits seen before the first non-zero one
  bool nonzero = false;
  bool in_fraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++integer_digits;
    // Zeros on both sides of the point count alike, since each moves the leading digit one place
    // down.
    if (!nonzero) {
      if (number[i] != '0') {
        nonzero = true;
      } else {
        ++position;
      }
    }
  }
  if (!nonzero) return std::nullopt;
  long long exponent = 0;
  if (i < number.size()) {
    ++i;
    bool negative = false;
    // scan_number has already required a digit after the exponent mark and its sign, so number[i]
    // exists here.
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    constexpr long long cap = 1'000'000'000'000LL;
    for (; i < number.size(); ++i) {
      // Clamping at each digit keeps the product near ten times the cap, far below the long long
      // limit, however long the exponent text is.
      exponent = std::min(cap, exponent * 10 + (number[i] - '0'));
    }
    if (negative) exponent = -exponent;
  }
  // For 0.05e3 there is 1 integer digit, 2 zeros come before the 5 and the exponent is 3, so the
  // result is 1 - 2 + 3 = 2, matching 50 with its leading digit at 10^1.
  return integer_digits - position + exponent;
}

// The string as a debugging aid shows it: in quotation marks, with the
// quotation mark, backslash and control characters escaped.
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    std::size_t width = 1;
    // C1 control characters arrive as the two bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        width = 2;
      }
    }
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (code < 0x20 || code == 0x7F || (width == 2 && code <= 0x9F)) {
          char hex[8];
          auto res = std::to_chars(hex, hex + sizeof hex, code, 16);
          out += "\\u{";
          out.append(hex, res.ptr);
          out += "}";
        } else {
          out.append(text.substr(i, width));
        }
    }
    // The loop adds one itself, so this skips just the second byte of a C2 pair.
    i += width - 1;
  }
  out += "\"";
  return out;
}

// The stored alternative picks the wording, so 1 is an integer but 1.0 and -0 are shown as
// floating point `1.0` and `-0.0`.
std::string describe_number(const Number& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number)) {
    return "integer `" + std::to_string(*u) + "`";
  }
  if (const auto* s = std::get_if<std::int64_t>(&number)) {
    return "integer `" + std::to_string(*s) + "`";
  }
  return "floating point `" + format_float(std::get<double>(number)) + "`";
}

}  // namespace

// Gives plain notation with at least one digit after the point while the decimal point lies near
// the digits, and exponent notation otherwise. JSON has no form for the non-finite words;
// parse_number never yields such a value.
std::string format_float(double value) {
  if (!std::isfinite(value)) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
  }
  std::string out;
  // The sign bit is tested because -0.0 is not less than zero and would lose its minus sign.
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  // Shortest round-trip digits in the form d[.ddd]e±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars accepts a leading minus but not a plus, so the plus of e+03 has to go first.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // The value is 0.digits × 10^k.
  const int k = exponent + 1;
  const int n = static_cast<int>(digits.size());
  // 1500 has digits 15 and k = 4, so two zeros and .0 are added to give 1500.0. 12.5 has digits
  // 125 and k = 2, so the point goes after the second digit.
  if (k > 0 && k <= 16) {
    if (n <= k) {
      out += digits;
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(k));
      out += '.';
      out.append(digits, static_cast<std::size_t>(k));
    }
  } else if (k > -5 && k <= 0) {
    // For 0.05 the digit is 5 and k = -1, so one zero goes between the point and the digit. The
    // smallest power written this way is 0.00001, with k = -4.
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += digits;
  } else {
    // Reached from 1e16 upwards, where k is 17, and from 1e-6 downwards, where k is -5. Taking one
    // from k gives back the exponent for a single digit before the point.
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(k - 1);
  }
  return out;
}

// Returns false when the name was seen before. The first kInPlace names are found by a linear
// scan; later ones go to more_, and only after the scan has found no match, so no name is held in
// both places.
bool MemberNames::insert(std::string_view name) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (few_[i] == name) return false;
  }
  if (count_ < kInPlace) {
    few_[count_++] = name;
    return true;
  }
  return more_.emplace(name).second;
}

Reader::Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

// Skips just the four white space characters of JSON; other Unicode spaces stay and are refused by
// whoever looks at the next byte.
void Reader::skip_space() {
  while (!at_end()) {
    unsigned char c = peek_byte();
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
    ++index_;
  }
}

std::string Reader::error_at(std::size_t consumed, std::string_view description) const {
  // error_at_next at the end of the text asks for one byte too many; the clamp makes it point at
  // the last byte instead.
  consumed = std::min(consumed, text_.size());
  std::string_view before = text_.substr(0, consumed);
  std::size_t newline = before.rfind('\n');
  std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  std::string out(description);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(consumed - line_start);
  return out;
}

// For a fault in a byte already consumed, or one found after a whole value has been read.
std::string Reader::error_here(std::string_view description) const {
  return error_at(index_, description);
}

// For a fault in a byte that was looked at but not consumed. At the end of the text it gives the
// same position as error_here.
std::string Reader::error_at_next(std::string_view description) const {
  return error_at(index_ + 1, description);
}

// Decides by the first byte alone and leaves the cursor on it, which parse_literal, parse_number
// and the string readers rely on. A broken word such as nul still counts as null here and fails in
// parse_literal.
Result<ValueKind> Reader::peek_value() {
  skip_space();
  if (at_end()) return fail(error_at_next(EOF_VALUE));
  switch (peek_byte()) {
    case 'n': return ValueKind::null;
    case 't':
    case 'f': return ValueKind::boolean;
    case '"': return ValueKind::string;
    case '[': return ValueKind::array;
    case '{': return ValueKind::object;
    default:
      if (peek_byte() == '-' || is_digit(peek_byte())) return ValueKind::number;
      return fail(error_at_next("expected value"));
  }
}

// Does not look at what follows the word: in nullx the x is left for the next separator check or
// finish to refuse.
Status Reader::parse_literal(std::string_view word) {
  ++index_;  // the first letter, already looked at
  for (char expected : word.substr(1)) {
    if (at_end()) return fail(error_here(EOF_VALUE));
    if (text_[index_++] != expected) return fail(error_here("expected ident"));
  }
  return {};
}

// Checks the grammar and moves past the number without converting it, so skip_value can use it for
// numbers of whatever size. The cursor must stand on a minus sign or a digit.
Result<Reader::NumberText> Reader::scan_number() {
  NumberText found;
  const std::size_t start = index_;
  const bool negative = peek_byte() == '-';
  if (negative) ++index_;
  if (at_end()) return fail(error_here(EOF_VALUE));
  unsigned char c = static_cast<unsigned char>(text_[index_++]);
  if (c == '0') {
    // Only one leading zero.
    if (!at_end() && is_digit(peek_byte())) return fail(error_at_next(INVALID_NUMBER));
  } else if (is_digit(c)) {
    while (!at_end() && is_digit(peek_byte())) ++index_;
  } else {
    return fail(error_here(INVALID_NUMBER));
  }
  // An index into the whole text, not into found.text; parse_number relies on that for its end
  // pointer.
  found.integer_end = index_;
  if (!at_end() && peek_byte() == '.') {
    ++index_;
    found.is_float = true;
    if (at_end()) return fail(error_at_next(EOF_VALUE));
    if (!is_digit(peek_byte())) return fail(error_at_next(INVALID_NUMBER));
    while (!at_end() && is_digit(peek_byte())) ++index_;
  }
  if (!at_end() && (peek_byte() == 'e' || peek_byte() == 'E')) {
    ++index_;
    // An exponent alone makes the number floating point, so 1e2 is not accepted by read_unsigned
    // although its value is whole.
    found.is_float = true;
    if (!at_end() && (peek_byte() == '+' || peek_byte() == '-')) ++index_;
    if (at_end()) return fail(error_here(EOF_VALUE));
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) return fail(error_here(INVALID_NUMBER));
    while (!at_end() && is_digit(peek_byte())) ++index_;
  }
  found.text = text_.substr(start, index_ - start);
  return found;
}

// Non-negative integers become u64 and negative ones i64, as far as they fit; everything else
// becomes a double. Callers can therefore tell the written form from the alternative held.
Result<Number> Reader::parse_number() {
  const std::size_t start = index_;
  const bool negative = peek_byte() == '-';
  auto scanned = scan_number();
  if (!scanned) return fail(scanned.error());
  const std::string_view number = scanned->text;
  if (!scanned->is_float) {
    const char* first = text_.data() + start + (negative ? 1 : 0);
    const char* last = text_.data() + scanned->integer_end;
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(first, last, magnitude);
    if (res.ec == std::errc{} && res.ptr == last) {
      if (!negative) return Number{magnitude};
      // An integer has no negative zero, so -0 is kept as a double to preserve its sign.
      if (magnitude == 0) return Number{-0.0};
      constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
      // Subtracting in unsigned arithmetic wraps: 5 becomes 2^64 - 5, which converts to -5. It
      // also works for 2^63, whose positive value does not fit in i64.
      if (magnitude <= min_magnitude) return Number{static_cast<std::int64_t>(0 - magnitude)};
    }
    // Beyond u64 / i64: a floating point value.
  }
  const DecimalReading res = read_decimal(number);
  double value = res.value;
  // This status is taken to cover both too large and too small, and the magnitude tells them
  // apart. 1e400 gives 401 and is an error; 1e-400 gives -399 and becomes zero with the sign of
  // the text.
  if (res.status == DecimalStatus::out_of_range) {
    auto magnitude = decimal_magnitude(number);
    if (magnitude && *magnitude > 0) return fail(error_here("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (res.status != DecimalStatus::ok || !std::isfinite(value)) {
    return fail(error_here("number out of range"));
  }
  return Number{value};
}

// With fewer than four bytes left the cursor goes to the end and the text counts as cut short,
// even if one of those bytes is not a hex digit.
Result<std::uint16_t> Reader::parse_hex4() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(error_here(EOF_STRING));
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(static_cast<unsigned char>(text_[index_++]));
    if (digit < 0) return fail(error_here(INVALID_ESCAPE));
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

// Starts just after the backslash. A null out runs the same checks and stores nothing, which is
// how skip_value uses it.
Status Reader::parse_escape(std::string* out) {
  if (at_end()) return fail(error_here(EOF_STRING));
  char c = text_[index_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return fail(error_here(INVALID_ESCAPE));
  }
  if (c != 'u') {
    if (out) out->push_back(plain);
    return {};
  }
  auto first = parse_hex4();
  if (!first) return fail(first.error());
  char32_t cp = *first;
  // A trailing surrogate has no meaning without a leading one before it.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here(LONE_SURROGATE));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail(error_here(EOF_STRING));
      if (text_[index_++] != expected) return fail(error_here(END_OF_HEX_ESCAPE));
    }
    auto second = parse_hex4();
    if (!second) return fail(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) return fail(error_here(LONE_SURROGATE));
    // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  if (out) append_utf8(*out, cp);
  return {};
}

// Starts after the opening quotation mark and returns once the closing one is consumed. Text is
// appended to out, so the caller clears it first if needed; null means check only. Raw bytes must
// be well-formed UTF-8.
Status Reader::parse_string(std::string* out) {
  for (;;) {
    const std::size_t run = index_;
    while (!at_end()) {
      unsigned char c = peek_byte();
      // Plain ASCII is gathered into a run and copied in one piece; the loop stops at a byte that
      // needs a decision.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++index_;
    }
    if (out) out->append(text_.substr(run, index_ - run));
    if (at_end()) return fail(error_here(EOF_STRING));
    const unsigned char c = peek_byte();
    // The byte is consumed before it is judged, so that error_here counts it in the column.
    ++index_;
    if (c == '"') return {};
    if (c == '\\') {
      if (auto st = parse_escape(out); !st) return st;
      continue;
    }
    if (c < 0x20) return fail(error_here(CONTROL_CHARACTER));

    // A multi-byte UTF-8 sequence: lead byte c, then continuation bytes,
    // the first of them in a narrower range for E0, ED, F0 and F4.
    const std::size_t sequence = index_ - 1;
    int continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, 80..BF are continuation bytes, and leads
    // above F4 would pass U+10FFFF; all of them end in the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
      continuation = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      continuation = 2;
      // E0 followed by a byte below A0 would be an overlong form, and ED followed by one above 9F
      // would encode a surrogate: ED A0 80 is U+D800.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      continuation = 3;
      // F0 followed by a byte below 90 would be overlong, and F4 followed by one above 8F would
      // exceed U+10FFFF.
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return fail(error_here(INVALID_CODE_POINT));
    }
    for (int i = 0; i < continuation; ++i) {
      if (at_end()) return fail(error_here(EOF_STRING));
      unsigned char next = static_cast<unsigned char>(text_[index_++]);
      if (next < low || next > high) return fail(error_here(INVALID_CODE_POINT));
      // The narrow range holds for the first continuation byte only; the others may be 80..BF.
      low = 0x80;
      high = 0xBF;
    }
    if (out) out->append(text_.substr(sequence, index_ - sequence));
  }
}

// Consumes a null, boolean, number or string in full, but leaves the cursor on the bracket of an
// array or object, since its kind is enough for a message.
Result<Reader::Scalar> Reader::read_scalar() {
  auto kind = peek_value();
  if (!kind) return fail(kind.error());
  Scalar found{Token::null, false, Number{}, {}};
  switch (*kind) {
    case ValueKind::null:
      if (auto st = parse_literal("null"); !st) return fail(st.error());
      break;
    case ValueKind::boolean:
      found.token = Token::boolean;
      found.boolean = peek_byte() == 't';
      if (auto st = parse_literal(found.boolean ? "true" : "false"); !st) return fail(st.error());
      break;
    case ValueKind::number: {
      found.token = Token::number;
      auto number = parse_number();
      if (!number) return fail(number.error());
      found.number = *number;
      break;
    }
    case ValueKind::string:
      found.token = Token::string;
      ++index_;
      if (auto st = parse_string(&found.text); !st) return fail(st.error());
      break;
    case ValueKind::array: found.token = Token::array; break;
    case ValueKind::object: found.token = Token::object; break;
  }
  return found;
}

std::string Reader::describe(const Scalar& found) {
  switch (found.token) {
    case Token::null: return "null";
    case Token::boolean: return found.boolean ? "boolean `true`" : "boolean `false`";
    case Token::number: return describe_number(found.number);
    case Token::string: return "string " + quoted_for_message(found.text);
    case Token::array: return "sequence";
    case Token::object: return "map";
  }
  return {};
}

std::string Reader::type_error(std::string_view expected) {
  auto found = read_scalar();
  if (!found) return found.error();
  std::string description = "invalid type: " + describe(*found) + ", expected ";
  description += expected;
  return error_here(description);
}

// For an integer that was read but lies outside the accepted range; the position is the end of the
// number.
std::string Reader::value_error(const Number& found, std::string_view expected) const {
  std::string description = "invalid value: " + describe_number(found) + ", expected ";
  description += expected;
  return error_here(description);
}

// A null is a type error here, so a caller that takes null as absent has to call skip_null first.
Result<std::string> Reader::read_string(std::string_view expected) {
  auto kind = peek_value();
  if (!kind) return fail(kind.error());
  if (*kind != ValueKind::string) return fail(type_error(expected));
  ++index_;
  std::string out;
  if (auto st = parse_string(&out); !st) return fail(st.error());
  return out;
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto kind = peek_value();
  if (!kind) return fail(kind.error());
  if (*kind != ValueKind::boolean) return fail(type_error(expected));
  const bool value = peek_byte() == 't';
  if (auto st = parse_literal(value ? "true" : "false"); !st) return fail(st.error());
  return value;
}

Result<Number> Reader::read_number(std::string_view expected) {
  auto kind = peek_value();
  if (!kind) return fail(kind.error());
  if (*kind != ValueKind::number) return fail(type_error(expected));
  return parse_number();
}

// expected is just the name used in messages, while max sets the limit, so callers must keep the
// two in step. With u16 and 65535, 70000 and -1 are invalid values, whereas 80.0, -0 and integers
// beyond the 64-bit types arrive as doubles and are invalid types.
Result<std::uint64_t> Reader::read_unsigned(std::string_view expected, std::uint64_t max) {
  auto number = read_number(expected);
  if (!number) return fail(number.error());
  if (const auto* u = std::get_if<std::uint64_t>(&*number)) {
    if (*u <= max) return *u;
    return fail(value_error(*number, expected));
  }
  if (std::holds_alternative<std::int64_t>(*number)) return fail(value_error(*number, expected));
  std::string description = "invalid type: " + describe_number(*number) + ", expected ";
  description += expected;
  return fail(error_here(description));
}

// On false nothing but white space is consumed, so the caller can go on to read the value. The end
// of the text also gives false and is left for that read to report.
Result<bool> Reader::skip_null() {
  skip_space();
  if (at_end() || peek_byte() != 'n') return false;
  if (auto st = parse_literal("null"); !st) return fail(st.error());
  return true;
}

// Refuses the bracket before consuming it once max_depth_ containers are open. Each success must
// be matched by one decrement of depth_ when the container closes.
Status Reader::enter() {
  if (depth_ >= max_depth_) return fail(error_at_next("recursion limit exceeded"));
  ++depth_;
  ++index_;
  return {};
}

Status Reader::begin_object(std::string_view expected) {
  auto kind = peek_value();
  if (!kind) return fail(kind.error());
  if (*kind != ValueKind::object) return fail(type_error(expected));
  if (auto st = enter(); !st) return st;
  // True means that no item has been read yet, so next_item does not ask for a comma.
  first_.push(true);
  return {};
}

// Returns true with the cursor on the first byte of an item, or false after consuming the closing
// bracket and dropping the container's state. Calling it again after false would act on the
// enclosing container.
Result<bool> Reader::next_item(unsigned char close, std::string_view eof,
                               std::string_view expected_separator) {
  skip_space();
  if (at_end()) return fail(error_at_next(eof));
  unsigned char c = peek_byte();
  if (c == close) {
    ++index_;
    --depth_;
    first_.pop();
    return false;
  }
  // A comma before the first item is not consumed here, so in [,1] it reaches peek_value and fails
  // as a value.
  if (!first_.top()) {
    if (c != ',') return fail(error_at_next(expected_separator));
    ++index_;
    skip_space();
    if (at_end()) return fail(error_at_next(EOF_VALUE));
    // Without this check, the close test at the next call would accept [1,] after a caller had
    // failed to find a value.
    if (peek_byte() == close) return fail(error_at_next(TRAILING_COMMA));
  }
  first_.set_top(false);
  return true;
}

// On true the cursor is just behind the colon, and the caller must read or skip exactly one value
// before the next call. name is overwritten each time, also for members the caller does not know.
Result<bool> Reader::next_member(std::string& name, MemberNames* seen) {
  auto more = next_item('}', EOF_OBJECT, "expected `,` or `}`");
  if (!more || !*more) return more;
  if (peek_byte() != '"') return fail(error_at_next("key must be a string"));
  ++index_;
  name.clear();
  if (auto st = parse_string(&name); !st) return fail(st.error());
  if (seen && !seen->insert(name)) return fail(error_here("duplicate field `" + name + "`"));
  skip_space();
  if (at_end()) return fail(error_at_next(EOF_OBJECT));
  if (peek_byte() != ':') return fail(error_at_next("expected `:`"));
  ++index_;
  return true;
}

Status Reader::begin_array(std::string_view expected) {
  auto kind = peek_value();
  if (!kind) return fail(kind.error());
  if (*kind != ValueKind::array) return fail(type_error(expected));
  if (auto st = enter(); !st) return st;
  first_.push(true);
  return {};
}

Result<bool> Reader::next_element() {
  return next_item(']', EOF_LIST, "expected `,` or `]`");
}

// For a caller that has read a fixed number of elements, as decode_array does after its eighth
// field. It must not follow a next_element that returned false, since that call has already closed
// the array.
Status Reader::end_array() {
  skip_space();
  if (at_end()) return fail(error_at_next(EOF_LIST));
  unsigned char c = peek_byte();
  if (c == ']') {
    ++index_;
    --depth_;
    first_.pop();
    return {};
  }
  // Both outcomes fail: a comma right before the bracket is named as a trailing comma, and an
  // extra element as trailing characters.
  if (c == ',') {
    ++index_;
    skip_space();
    if (!at_end() && peek_byte() == ']') return fail(error_at_next(TRAILING_COMMA));
  }
  return fail(error_at_next(TRAILING_CHARACTERS));
}

// Walks one value of whatever kind with a loop and its own stack instead of recursion, so nesting
// does not use up the call stack; enter still applies the depth limit. Keys are checked but not
// kept, so repeated names inside a skipped object pass.
Status Reader::skip_value() {
  // Open containers of this value, innermost last: '[' or '{'.
  std::vector<unsigned char> open;
  const int outer_depth = depth_;
  // False only right after a closing bracket, when the container just closed is itself the
  // finished value. In [[1],2] the inner bracket clears it, and the following comma sets it again.
  bool want_value = true;
  for (;;) {
    if (want_value) {
      auto kind = peek_value();
      if (!kind) return fail(kind.error());
      // Kept because the cursor moves on while the literal, or the closing bracket to look for,
      // still depends on this byte.
      const unsigned char c = peek_byte();
      switch (*kind) {
        case ValueKind::null:
          if (auto st = parse_literal("null"); !st) return st;
          break;
        case ValueKind::boolean:
          if (auto st = parse_literal(c == 't' ? "true" : "false"); !st) return st;
          break;
        case ValueKind::number:
          // Only its grammar: a value skipped is never converted, so
          // its size does not matter.
          if (auto n = scan_number(); !n) return fail(n.error());
          break;
        case ValueKind::string:
          ++index_;
          if (auto st = parse_string(nullptr); !st) return st;
          break;
        case ValueKind::array:
        case ValueKind::object: {
          if (auto st = enter(); !st) return st;
          open.push_back(c);
          skip_space();
          if (at_end()) return fail(error_at_next(c == '[' ? EOF_LIST : EOF_OBJECT));
          const unsigned char next = peek_byte();
          if (next == (c == '[' ? ']' : '}')) {
            ++index_;
            --depth_;
            open.pop_back();
            break;  // an empty container is a complete value
          }
          // The first key and its colon are consumed here, and later ones after their comma, so
          // the top of the loop meets values alone.
          if (c == '{') {
            if (next != '"') return fail(error_at_next("key must be a string"));
            ++index_;
            if (auto st = parse_string(nullptr); !st) return st;
            skip_space();
            if (at_end()) return fail(error_at_next(EOF_OBJECT));
            if (peek_byte() != ':') return fail(error_at_next("expected `:`"));
            ++index_;
          }
          continue;  // read the first element or member value
        }
      }
    }
    // A value is complete: close containers or move to the next element.
    if (open.empty()) {
      depth_ = outer_depth;
      return {};
    }
    const unsigned char top = open.back();
    const unsigned char close = top == '[' ? ']' : '}';
    skip_space();
    if (at_end()) return fail(error_at_next(top == '[' ? EOF_LIST : EOF_OBJECT));
    const unsigned char c = peek_byte();
    if (c == close) {
      ++index_;
      --depth_;
      open.pop_back();
      want_value = false;
      continue;
    }
    if (c != ',') {
      return fail(error_at_next(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
    }
    ++index_;
    skip_space();
    if (at_end()) return fail(error_at_next(EOF_VALUE));
    const unsigned char next = peek_byte();
    // Has to be caught before the loop goes round, where the bracket would be reported as a
    // missing value.
    if (next == close) return fail(error_at_next(TRAILING_COMMA));
    if (top == '{') {
      if (next != '"') return fail(error_at_next("key must be a string"));
      ++index_;
      if (auto st = parse_string(nullptr); !st) return st;
      skip_space();
      if (at_end()) return fail(error_at_next(EOF_OBJECT));
      if (peek_byte() != ':') return fail(error_at_next("expected `:`"));
      ++index_;
    }
    want_value = true;
  }
}

// White space after the value is allowed. Without this call, text behind a complete value would go
// unnoticed.
Status Reader::finish() {
  skip_space();
  if (!at_end()) return fail(error_at_next(TRAILING_CHARACTERS));
  return {};
}

Status validate(std::string_view bytes, int max_depth) {
  Reader reader(bytes, max_depth);
  if (auto st = reader.skip_value(); !st) return st;
  return reader.finish();
}

// Copies unescaped stretches in one piece and escapes quotation marks, backslashes and bytes below
// 0x20. Bytes from 0x80 up pass unchanged, so the text must already be UTF-8 for the output to be
// valid JSON.
void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    // The next stretch starts behind the escaped byte, which is replaced and not copied.
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

// Runs before each key and value. filled_ holds one flag per open container, true once it has an
// item, and a comma is due when the flag is already set. In {"ok":true,"pid":7} the value true
// skips the comma through after_key_, and the key pid gets one. Outside a container nothing is
// added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.top()) out_.push_back(',');
    filled_.set_top(true);
  }
}

Writer& Writer::open(char bracket) {
  // Must come before the push, because the comma depends on the flag of the enclosing container
  // and not on the new one.
  before_value();
  out_.push_back(bracket);
  filled_.push(false);
  return *this;
}

// The stack does not record the kind of bracket, so the caller has to pair each end with its own
// begin.
Writer& Writer::close(char bracket) {
  out_.push_back(bracket);
  filled_.pop();
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

// Must be followed by one value: after_key_ stays set until then and would suppress the comma of
// whatever comes next.
Writer& Writer::key(std::string_view name) {
  before_value();
  write_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  write_string(out_, text);
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::unsigned_number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::signed_number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

}  // namespace brox::json
