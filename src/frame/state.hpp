// The one record of what the helper runs, and the lock around it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "sys/fd.hpp"

namespace brox {

inline constexpr const char* kHelperVersion = "front-dns-12";

// The proxy core started by the helper. Dropping it closes the stream
// handles it holds; it never signals or waits for the process.
struct CoreChild {
  pid_t pid = -1;
  std::optional<int> exit_status;  // raw wait status once reaped
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;

  // Non-blocking wait: true while the process runs; when it has ended,
  // stores its status and returns false. An already reaped child is not
  // running.
  bool still_running();
};

struct HelperState {
  std::optional<std::string> session;
  std::optional<std::string> dns_service;
  std::optional<std::uint32_t> app_pid;
  std::optional<CoreChild> core_child;
  bool dns_taken = false;
};

// HelperState with its state lock. Read or write `state` only while
// `state_lock` is held.
struct SharedState {
  std::mutex state_lock;
  HelperState state;
};

}  // namespace brox
