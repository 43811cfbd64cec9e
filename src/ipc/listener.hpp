// The control socket, its accept loop and the per-connection handler. The
// transport knows nothing of commands: every parsed request goes to the
// dispatch function it is handed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "ipc/protocol.hpp"
#include "sys/fd.hpp"
#include "sys/result.hpp"

namespace brox {

// Longest request line accepted, and how long a client may take to send it.
// A connection that exceeds either is closed without a reply.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;
inline constexpr int kRequestTimeoutSeconds = 30;

// Longest socket path (the smallest Unix socket address of the platforms).
inline constexpr std::size_t kMaxSocketPath = 103;

// Turns one parsed request into its reply; never fails itself. Called on the
// connection's thread, so it must be safe to call from several at once.
using Dispatch = std::function<Reply(Request)>;

// True when the peer is root or the console user.
bool peer_allowed(int fd);

// Serves one connection: peer check, one request line, one reply line.
// Always closes the stream.
void handle_connection(UniqueFd stream, const Dispatch& dispatch);

// Creates the listening socket at `path` (stale file removed, close-on-exec,
// no SIGPIPE), or the system error text.
Result<UniqueFd> open_control_socket(const std::string& path);

// Hands the socket file to the console user with mode 0600 and announces it.
void publish_control_socket(const std::string& path);

// Accepts forever, one detached thread per connection. `dispatch` must live
// as long as the process.
[[noreturn]] void serve(UniqueFd listener, const Dispatch& dispatch);

// Starts a detached thread running `body`; ends the process when the
// thread cannot be created.
void spawn_detached(void (*body)(void*), void* arg);

}  // namespace brox
