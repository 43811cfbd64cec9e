// One exchange with the helper over its control socket: connect, send one
// request line, read the reply up to the helper's close, all within one
// deadline.
#pragma once

#include <chrono>
#include <string>

#include "sys/result.hpp"

namespace brox::ctl {

// How long brox-helperctl waits for the whole exchange: well beyond the
// slowest command (a proxy script may run for 120 s, with tool runs of up
// to 30 s each around it), so that only a helper that hangs runs into it.
inline constexpr std::chrono::seconds kExchangeDeadline{300};

// Sends `line` and a newline to the socket at `socket_path` and returns the
// bytes the helper sent back before it closed (empty when it closed without
// a reply). The helper may reset the connection after its reply when it left
// input unread, so a reset after the reply still counts as the reply. A
// connection the helper does not accept, a request it does not take in and a
// reply that does not end before `deadline` fail.
[[nodiscard]] Result<std::string> exchange(const std::string& socket_path, const std::string& line,
                                           std::chrono::milliseconds deadline = kExchangeDeadline);

}  // namespace brox::ctl
