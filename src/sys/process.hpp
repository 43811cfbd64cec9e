// A child process the helper started and owns: its pid, its exit status once
// reaped, and the handles of its standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "sys/fd.hpp"

namespace brox {

// Lifecycle: running (no exit status) -> ended (exit status stored). The
// process is only ever waited for by its own pid, and a reaped child is never
// signalled again: its pid may belong to another process by then. Dropping
// the record closes the stream handles it holds; it never signals or waits.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;

  pid_t pid() const { return pid_; }
  // The raw wait status once the process has been reaped.
  std::optional<int> exit_status() const { return exit_status_; }
  bool reaped() const { return exit_status_.has_value(); }

  // Non-blocking wait: true while the process runs; when it has ended, stores
  // its status and returns false. A child that was already reaped, or that is
  // no longer ours to wait for, is not running.
  bool poll();

  // Sends `signal` unless the child has been reaped. True when it was sent.
  bool signal(int signal);

  // Waits until the child has ended or `timeout` has passed, polling every
  // `interval`. True when it has ended (and is reaped).
  bool wait_for(std::chrono::milliseconds timeout, std::chrono::milliseconds interval);

  // Blocking wait by pid. True when the child is reaped afterwards.
  bool wait();

  // SIGTERM, up to `grace` for it to end (polled every `interval`), then
  // SIGKILL and a blocking wait. Nothing is sent to a reaped child. True when
  // the child is reaped afterwards.
  bool terminate(std::chrono::milliseconds grace, std::chrono::milliseconds interval);

  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace brox
