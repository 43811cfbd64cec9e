// Messages between the fixture and the sandbox's init: one record of text
// fields per datagram of a SOCK_SEQPACKET socket, with descriptors riding
// along as SCM_RIGHTS.
#pragma once

#include <string>
#include <vector>

#include "sys/fd.hpp"

namespace macsim {

struct Message {
  std::vector<std::string> fields;
  std::vector<brox::UniqueFd> fds;
};

// Sends one message; false when the socket is broken.
bool send_message(int sock, const std::vector<std::string>& fields, const std::vector<int>& fds = {});
// Receives one message. Returns false at end of stream, on error, or when
// `timeout_ms` (>= 0) passes first (then `timed_out` is set).
bool recv_message(int sock, Message& out, int timeout_ms = -1, bool* timed_out = nullptr);

// Operations of the init's control socket.
inline constexpr const char* kOpSpawn = "spawn";      // ruid euid rgid egid cwd fdmask flags argc argv... env...
inline constexpr int kSpawnNewSession = 1;
inline constexpr int kSpawnExactEnv = 2;
inline constexpr const char* kOpKill = "kill";        // pid sig
inline constexpr const char* kOpConnect = "connect";  // ruid euid rgid egid path check-permissions(0|1)

}  // namespace macsim
