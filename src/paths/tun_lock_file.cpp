/*
 * Turns lock text into a pid pair and, separately, tests whether a pid still runs a given program.
 * Reading from a path uses the same parser as text in hand, and a pair that parses says nothing
 * about liveness.
 */
#include "paths/tun_lock_file.hpp"

#include <limits>
#include <vector>

#include "sys/io.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace brox {
namespace {

// Optional single sign, then one or more ASCII digits, within int32.
std::optional<std::int32_t> parse_i32(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token.front() == '+' || token.front() == '-')) {
    negative = token.front() == '-';
    token.remove_prefix(1);
  }
  // Catches a lone sign too: "+" is empty once its sign is removed.
  if (token.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked at each digit, so a long token cannot overflow the 64-bit value. The extra 1 lets
    // 2147483648 through for "-2147483648"; without a minus sign the range check below refuses it.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

Result<std::pair<std::int32_t, std::int32_t>> parse_tun_lock(std::string_view text) {
  std::vector<std::string_view> tokens = split_whitespace(text);
  if (tokens.size() != 2) return fail("锁格式不是两个整数");
  std::optional<std::int32_t> helper = parse_i32(tokens[0]);
  if (!helper) return fail("锁 helper pid 无效");
  std::optional<std::int32_t> front = parse_i32(tokens[1]);
  if (!front) return fail("锁 front pid 无效");
  // "2 0" passes, "1 0" does not.
  if (*helper < 2 || *front < 0) return fail("锁 pid 超出有效范围");
  return std::pair{*helper, *front};
}

std::optional<std::pair<std::int32_t, std::int32_t>> read_tun_lock_at(const std::string& path) {
  std::optional<std::string> text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto pids = parse_tun_lock(*text);
  // The parser's message is dropped here.
  if (!pids) return std::nullopt;
  return *pids;
}

bool lock_pid_runs(std::int32_t pid, const ProgramIdentity& program) {
  return process_alive(pid) && process_runs_program_named(pid, program);
}

}  // namespace brox
