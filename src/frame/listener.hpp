// The control socket, its accept loop and the per-connection handler.
#pragma once

#include <cstddef>
#include <string>

#include "frame/state.hpp"
#include "sys/fd.hpp"
#include "sys/result.hpp"

namespace brox {

// Longest request line accepted, and how long a client may take to send it.
// A connection that exceeds either is closed without a reply.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;
inline constexpr int kRequestTimeoutSeconds = 30;

// Longest socket path (the smallest Unix socket address of the platforms).
inline constexpr std::size_t kMaxSocketPath = 103;

// Writes one "[helper] " diagnostic line to standard error in one write.
void helper_log(const std::string& message);

// True when the peer is root or the console user.
bool peer_allowed(int fd);

// Serves one connection: peer check, one request line, one reply line.
// Always closes the stream.
void handle_connection(UniqueFd stream, SharedState& shared);

// Creates the listening socket at `path` (stale file removed, close-on-exec,
// no SIGPIPE), or the system error text.
Result<UniqueFd> open_control_socket(const std::string& path);

// Hands the socket file to the console user with mode 0600, announces it,
// and accepts forever, one detached thread per connection.
[[noreturn]] void serve(UniqueFd listener, const std::string& path, SharedState& shared);

// Starts a detached thread running `body`; ends the process when the
// thread cannot be created.
void spawn_detached(void (*body)(void*), void* arg);

}  // namespace brox
