#include "sys/decimal.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "sys/platform.hpp"

namespace brox {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the form read_decimal accepts; sets `nonzero` when a digit before
// the exponent is not zero.
bool decimal_form(std::string_view text, bool& nonzero) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  bool digit = false, point = false;
  for (; i < n; ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      digit = true;
      nonzero = nonzero || c != '0';
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digit) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n) return false;
    while (i < n && is_digit(text[i])) ++i;
  }
  return i == n;
}

}  // namespace

DecimalReading read_decimal(std::string_view text) {
  bool nonzero = false;
  if (!decimal_form(text, nonzero)) return {};
  // The system's conversion wants a terminated string: short numbers are
  // copied to the stack.
  char small[64];
  std::string large;
  const char* terminated = small;
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
  } else {
    large.assign(text);
    terminated = large.c_str();
  }
  char* end = nullptr;
  const double value = platform::strtod_c_locale(terminated, &end);
  if (end != terminated + text.size()) return {};
  if (std::isinf(value) || (value == 0 && nonzero)) return {0, DecimalStatus::out_of_range};
  return {value, DecimalStatus::ok};
}

}  // namespace brox
