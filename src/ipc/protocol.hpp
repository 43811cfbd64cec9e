// Records of the control protocol and their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace brox {

struct Request {
  std::string cmd;
  std::optional<std::string> config;
  std::optional<std::string> data;
  std::optional<std::string> log;
  std::optional<std::uint32_t> app_pid;
  std::optional<std::string> session;
  std::optional<bool> enabled;
  std::optional<std::uint16_t> port;

  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> state;

  static Reply success() { return Reply{true, {}, {}, {}}; }
  static Reply failure(std::string message) { return Reply{false, std::move(message), {}, {}}; }
  static Reply with_state(std::string state, std::optional<std::uint32_t> pid = {}) {
    return Reply{true, {}, pid, std::move(state)};
  }
  // ok only on success, the message otherwise.
  static Reply from(const Status& status) {
    return status ? success() : failure(status.error());
  }

  friend bool operator==(const Reply&, const Reply&) = default;
};

// Parses an already trimmed request text. The error is the reader's text
// "{description} at line {l} column {c}".
Result<Request> parse_request(std::string_view text);

// Compact JSON of the reply, keys in the order ok, error, pid, state,
// absent fields left out, followed by "\n".
std::string reply_line(const Reply& reply);

}  // namespace brox
