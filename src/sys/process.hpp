// A child process the helper started and owns: its pid, its exit status once
// reaped, and the handles of its standard streams; and the start of such a
// child with posix_spawn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/fd.hpp"
#include "sys/result.hpp"

namespace brox {

// What a non-blocking look at a child found.
enum class ChildState : std::uint8_t {
  Running,  // not ended yet
  Exited,   // ended; the status is stored in the record
  Unknown,  // the query failed (the pid is not ours to wait for)
};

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

  // Non-blocking wait by pid. A child reaped before is Exited without a
  // new query.
  ChildState check();

  // Non-blocking wait: true while the process runs; when it has ended, stores
  // its status and returns false. A child that was already reaped, or that is
  // no longer ours to wait for, is not running.
  bool poll();

  // Sends `signal` unless the child has been reaped. True when it was sent.
  bool signal(int signal);

  // Waits until the child has ended or `timeout` has passed, looking every
  // `interval`; a failed look counts as "not ended yet". True when it has
  // ended (and is reaped).
  bool wait_for(std::chrono::milliseconds timeout, std::chrono::milliseconds interval);

  // Blocking wait by pid. True when the child is reaped afterwards.
  bool wait();

  // SIGTERM, up to `grace` for it to end (looked at at once, then every
  // `interval`), then SIGKILL and up to kKillWait for it to go. Nothing is
  // sent to a reaped child. A child that outlives even SIGKILL for that long
  // (stuck in the kernel) is handed to a background reaper, so the caller is
  // never held without a deadline. True when the child is reaped afterwards.
  bool terminate(std::chrono::milliseconds grace, std::chrono::milliseconds interval);

  // How long terminate() waits for a child after SIGKILL (and a tool run
  // for a tool it has killed).
  static constexpr std::chrono::milliseconds kKillWait{10000};

  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Whether `pid` names a live process: at least 1, signal 0 can be
// delivered to it, and it is not a process that has ended and awaits its
// parent's wait (a front killed a moment ago is gone all the same). The one
// liveness test of the helper and of brox-helperctl doctor.
bool process_alive(std::int32_t pid);

// Where a child's standard stream comes from.
struct StreamSource {
  enum class Kind : std::uint8_t {
    Inherit,     // the helper's own descriptor of that number
    NullDevice,  // "/dev/null", read-only for input, write-only for output
    Descriptor,  // a descriptor of the caller, duplicated onto the stream
  };
  Kind kind = Kind::Inherit;
  int fd = -1;

  static StreamSource inherit() { return {}; }
  static StreamSource null_device() { return {Kind::NullDevice, -1}; }
  static StreamSource descriptor(int fd) { return {Kind::Descriptor, fd}; }
};

struct ChildStreams {
  StreamSource in;
  StreamSource out;
  StreamSource err;
};

// Waits for `pid`, a child of this process not reaped yet, on a detached
// thread of its own, so that it does not stay a zombie once it ends (a
// child stuck in the kernel can outlive SIGKILL for a while). A thread that
// cannot be started leaves it be.
void reap_in_background(pid_t pid);

// Starts `path` (argv[0] is `path` itself) with `args`, without a shell.
// The child inherits the environment, the working directory, the user and
// group and the process group; its SIGPIPE is at the default action and its
// signal mask empty; it receives no descriptor of the helper besides its
// standard streams 0, 1 and 2 as `streams` sets them up. The caller keeps
// its own descriptors (and closes them). The record's stream handles are
// empty. Fails with the system error text ("... (os error n)").
Result<ChildProcess> spawn_process(const std::string& path, const std::vector<std::string>& args,
                                   const ChildStreams& streams);

}  // namespace brox
