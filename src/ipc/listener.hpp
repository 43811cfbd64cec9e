// The control socket, its accept loop and the connection handling. The
// transport knows nothing of commands: every parsed request goes to the
// dispatch function it is handed.
//
// One thread (the caller of serve) accepts, checks each peer at once and
// reads the request lines of every admitted connection through poll, without
// a thread per connection. It parses each complete request and answers it
// itself when the request can be answered at once; any other request goes to
// a command thread, which dispatches it and writes the reply. The same
// thread also does the owner's periodic work, so that an idle process has
// this one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "ipc/protocol.hpp"
#include "sys/fd.hpp"
#include "sys/result.hpp"

namespace brox {

// Longest request line accepted, and how long a client has from its accept
// to send it. A connection that exceeds either is closed without a reply.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
inline constexpr int kRequestTimeoutSeconds = 30;

// Connections whose request line is not complete yet (plus complete ones
// waiting for a command thread): at most this many, and at most half of the
// process's descriptor limit. When a new client comes in beyond the bound,
// the oldest of them is closed to make room.
inline constexpr std::size_t kMaxPendingConnections = 1024;
// Request bytes all those connections may hold together, with the rest of
// the replies waiting for a command thread to send them; the oldest are
// closed first when a read or a waiting job would go beyond it.
inline constexpr std::size_t kMaxPendingBytes = 8 * 1024 * 1024;
// Command threads running at once; further complete requests wait, in the
// order they came, for one of them to finish.
inline constexpr std::size_t kMaxCommandThreads = 256;

// How long the accept loop stops accepting after running out of
// descriptors or memory.
inline constexpr int kAcceptBackoffMillis = 100;

// Longest socket path (the smallest Unix socket address of the platforms).
inline constexpr std::size_t kMaxSocketPath = 103;

// How parsed requests become replies.
struct Dispatch {
  // The reply when it can be given at once: without waiting for a lock,
  // another process or a file that may block, and without changing anything
  // that the full answer would then do differently. Nothing, with the
  // request left as it was, when it cannot. Called on the accept loop's
  // thread only.
  std::function<std::optional<Reply>(Request&)> at_once;
  // The reply; may wait. Never fails itself. Called on command threads, so
  // it must be safe to call from several at once.
  std::function<Reply(Request)> full;
};

// Work the accept loop does every `period` besides serving: its owner's
// one periodic wake-up. `at_once` runs on the loop's thread and must not
// wait (a lock it cannot take at once, another process, a file that may
// block); it returns true when work remains that may wait, which `full`
// then does on a thread of its own. Passes follow each other a `period`
// after the previous one ends, however long its `full` took: while a
// `full` runs, `at_once` is not called.
struct Periodic {
  std::chrono::milliseconds period{0};  // zero: no periodic work
  std::function<bool()> at_once;
  std::function<void()> full;
};

// True when the peer is root or the console user.
bool peer_allowed(int fd);

// Creates the listening socket at `path` (stale file removed, close-on-exec,
// non-blocking, no SIGPIPE), or the system error text.
Result<UniqueFd> open_control_socket(const std::string& path);

// Hands the socket file to the console user with mode 0600 and announces it.
// Neither this nor reown_control_socket follows a symbolic link at `path`
// or changes anything but a socket there.
void publish_control_socket(const std::string& path);

// Gives the socket file to the current console user (group 0, mode 0600)
// when it belongs to somebody else; nothing when the console cannot be read.
// The helper calls it from its one periodic pass, so that the socket
// follows a switch of console users.
void reown_control_socket(const std::string& path);

// Accepts and serves forever; never wakes unless a client, a deadline or
// the periodic work calls for it. `dispatch` and `periodic` must live as
// long as the process.
[[noreturn]] void serve(UniqueFd listener, const Dispatch& dispatch, const Periodic& periodic);

}  // namespace brox
