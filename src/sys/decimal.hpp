// Reading decimal numbers into doubles, the same in every locale and on
// every system the helper runs on.
#pragma once

#include <string_view>

namespace brox {

enum class DecimalStatus {
  ok,
  // The magnitude rounds to infinity, or to zero while the digits before
  // the exponent are not all zero.
  out_of_range,
  // The text is not of the form below.
  invalid,
};

struct DecimalReading {
  double value = 0;  // meaningful only when the status is ok
  DecimalStatus status = DecimalStatus::invalid;
};

// Reads the whole of `text` as a decimal number: an optional "-", digits
// with at most one "." among them (at least one digit, on either side), and
// an optional exponent ("e" or "E", an optional "+" or "-", digits). The
// value is the double nearest to the number (ties to the even one), "." is
// the decimal point whatever the process's locale, and any count of digits
// is read exactly.
[[nodiscard]] DecimalReading read_decimal(std::string_view text);

}  // namespace brox
