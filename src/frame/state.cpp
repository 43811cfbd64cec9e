#include "frame/state.hpp"

#include <sys/wait.h>

#include <cerrno>

namespace brox {

bool CoreChild::still_running() {
  if (exit_status) return false;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid) {
      exit_status = status;
      return false;
    }
    if (r < 0 && errno == EINTR) continue;
    // Not our child any more (or never was): nothing left to wait for.
    return false;
  }
}

}  // namespace brox
