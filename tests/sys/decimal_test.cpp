// read_decimal against the standard library's std::from_chars, which reads
// the same numbers correctly rounded on the Linux test machines (the C++
// library of older macOS releases has no floating-point from_chars, which is
// why the readers do not use it). Both must give the same double, bit for
// bit, and the same verdict on range and form.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sys/decimal.hpp"

namespace brox {
namespace {

#if defined(__cpp_lib_to_chars)
constexpr bool kHasReference = true;

DecimalReading reference(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return {0, DecimalStatus::out_of_range};
  if (ec != std::errc{} || end != text.data() + text.size()) return {};
  return {value, DecimalStatus::ok};
}
#else
constexpr bool kHasReference = false;

DecimalReading reference(std::string_view) { return {}; }
#endif

// Empty when both readings agree, else what differs.
std::string disagreement(const std::string& text) {
  const DecimalReading got = read_decimal(text);
  const DecimalReading want = reference(text);
  if (got.status == want.status &&
      (got.status != DecimalStatus::ok ||
       std::bit_cast<std::uint64_t>(got.value) == std::bit_cast<std::uint64_t>(want.value))) {
    return {};
  }
  char line[160];
  std::snprintf(line, sizeof line, "read %a (status %d), reference %a (status %d): ", got.value,
                static_cast<int>(got.status), want.value, static_cast<int>(want.status));
  return line + (text.size() > 80 ? text.substr(0, 80) + "..." : text);
}

TEST(ReadDecimal, AgreesWithFromCharsOnTheReadersNumbersAndEdgeCases) {
  if (!kHasReference) GTEST_SKIP() << "no floating-point std::from_chars here";
  const std::vector<std::string> texts = {
      // The JSON and YAML readers' number tables.
      "0", "-0", "1.0", "1e2", "-1e-400", "1e400", "1" + std::string(400, '0'),
      "18446744073709551616", "-9223372036854775809", "9223372036854775809", "1.5", ".5", "1.",
      "-1.5e3", "1E+3", "1e3", "1e999", "-1e999", "1e-999", "0.000001e-400",
      // Rounding: halfway cases go to the even neighbour, a digit far behind
      // decides a case that looks halfway.
      "9007199254740993", "9007199254740995", "9007199254740993" + std::string(300, '0') + "1",
      "0.1", "0.3", "2.675", "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124",
      "1.00000000000000011102230246251565404236316680908203126",
      // The ends of the range, normal and subnormal.
      "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649"
      "017977587207096330286416692887910946555547851940402630657488671505820681908902000708383"
      "676273854845817711531764475730270069855571366959622842914819860834936475292719074168444"
      "365510704342711559699508093042880177904174497791.9999999999",
      "2.2250738585072014e-308", "2.2250738585072011e-308", "2.2250738585072012e-308",
      "4.9406564584124654e-324", "2.4703282292062328e-324", "2.4703282292062327e-324",
      "1e-320", "-1e-320", "0." + std::string(400, '0') + "1e80",
      // Exponents far beyond the range, with and without digits to scale.
      "0e999999999999999999999", "0.000e-99999999999999999999", "1e-99999999999999999999",
      "1e+99999999999999999999", "-1e99999999999999999999",
      // Not of the form: none of these is a number.
      "", "-", ".", "-.", "+1", "1e", "1e+", "1e+x", "e3", "1.2.3", "1..2", "--1", "0x10", " 1",
      "1 ", "1,5", "1_000",
  };
  for (const std::string& text : texts) EXPECT_EQ(disagreement(text), "");
  // Words the reference reads but no reader here takes for a number.
  for (const char* text : {"inf", "-infinity", "nan", "NAN(1)", "0x1p3"}) {
    EXPECT_EQ(read_decimal(text).status, DecimalStatus::invalid) << text;
  }
}

// Near-halfway texts around random doubles of every magnitude: the shortest
// digits that read back, the exact decimal midpoint between the double and
// its upper neighbour (a tie), and that midpoint with a digit added behind
// (just above the tie).
TEST(ReadDecimal, AgreesWithFromCharsAroundRandomDoubles) {
  if (!kHasReference) GTEST_SKIP() << "no floating-point std::from_chars here";
  if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "midpoints need a wider type";
  std::mt19937_64 random(20261218);
  std::vector<char> digits(1200);
  for (int i = 0; i < 3000; ++i) {
    // Every eighth a subnormal, else any finite positive double.
    const std::uint64_t bits = i % 8 == 0 ? random() & 0x000f'ffff'ffff'ffffULL
                                          : random() % 0x7ff0'0000'0000'0000ULL;
    const double d = std::bit_cast<double>(bits);
    std::snprintf(digits.data(), digits.size(), "%.17g", d);
    EXPECT_EQ(disagreement(digits.data()), "");
    const double up = std::nextafter(d, std::numeric_limits<double>::infinity());
    const long double mid = (static_cast<long double>(d) + static_cast<long double>(up)) / 2;
    std::snprintf(digits.data(), digits.size(), "%.1100Le", mid);
    std::string exact = digits.data();
    const std::size_t e = exact.find('e');
    std::string mantissa = exact.substr(0, e);
    mantissa.erase(mantissa.find_last_not_of('0') + 1);
    const std::string exponent = exact.substr(e);
    EXPECT_EQ(disagreement(mantissa + exponent), "");
    EXPECT_EQ(disagreement(mantissa + "1" + exponent), "");
  }
}

// Every run of characters that can make up a number in the public JSON and
// YAML suites (a leading "+", which the YAML reader strips, is dropped).
TEST(ReadDecimal, AgreesWithFromCharsOnTheConformanceSuitesNumbers) {
  if (!kHasReference) GTEST_SKIP() << "no floating-point std::from_chars here";
  if (std::string_view(BROX_CONFORMANCE_DIR).empty()) GTEST_SKIP() << "conformance suites not found";
  const auto is_number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  std::size_t numbers = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(BROX_CONFORMANCE_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string data = buffer.str();
    for (std::size_t i = 0; i < data.size();) {
      if (!is_number_char(data[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < data.size() && is_number_char(data[end])) ++end;
      std::string run = data.substr(i, end - i);
      i = end;
      if (run.front() == '+') run.erase(0, 1);
      if (run.find_first_of("0123456789") == std::string::npos) continue;
      ++numbers;
      EXPECT_EQ(disagreement(run), "") << entry.path();
    }
  }
  EXPECT_GT(numbers, 1000u) << "the suites hold far more numbers";
}

}  // namespace
}  // namespace brox
