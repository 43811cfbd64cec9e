#include "sys/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace brox {

bool ChildProcess::poll() {
  if (exit_status_ || pid_ <= 0) return false;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
      exit_status_ = status;
      return false;
    }
    if (r < 0 && errno == EINTR) continue;
    // Not our child any more (or never was): nothing left to wait for.
    return false;
  }
}

bool ChildProcess::signal(int sig) {
  if (exit_status_ || pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout,
                            std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!poll()) return reaped();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
  }
}

bool ChildProcess::wait() {
  if (exit_status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      exit_status_ = status;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ChildProcess::terminate(std::chrono::milliseconds grace, std::chrono::milliseconds interval) {
  if (reaped()) return true;
  signal(SIGTERM);
  if (wait_for(grace, interval)) return true;
  signal(SIGKILL);
  return wait();
}

}  // namespace brox
