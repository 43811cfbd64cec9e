/*
 * Starts children with posix_spawn and follows each one to its end through waitpid on its own pid.
 * spawn_process turns the three stream sources into file actions and returns a ChildProcess; from
 * then on check and wait store the raw status in exit_status_, and that stored value is what stops
 * later waits and signals. wait_for polls check, and terminate escalates through signal and
 * wait_for.
 */
#include "sys/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "sys/platform.hpp"
#include "sys/spawn_setup.hpp"
#include "sys/text.hpp"

extern char** environ;

namespace brox {

bool process_alive(std::int32_t pid) {
  // The range test comes first because kill takes 0 and negative numbers as process groups. Signal
  // 0 still succeeds for a zombie, hence the last test.
  return pid >= 1 && ::kill(pid, 0) == 0 && !platform::process_is_zombie(pid);
}

ChildState ChildProcess::check() {
  // The stored status has to answer first: once the child is reaped, waitpid on its pid fails,
  // which would turn Exited into Unknown.
  if (exit_status_) return ChildState::Exited;
  if (pid_ <= 0) return ChildState::Unknown;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return ChildState::Running;
    if (r == pid_) {
      exit_status_ = status;
      return ChildState::Exited;
    }
    if (r < 0 && errno == EINTR) continue;
    return ChildState::Unknown;
  }
}

bool ChildProcess::poll() { return check() == ChildState::Running; }

bool ChildProcess::signal(int sig) {
  // An ended child keeps its pid until it is reaped, so the number cannot have passed to another
  // process before exit_status_ is set. The default pid_ of -1 would make kill address every
  // process it may signal.
  if (exit_status_ || pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout,
                            std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looking before testing the deadline gives even a zero timeout one look. The sleep is cut to
    // the time left: a timeout of 250 ms with an interval of 100 ms looks at about 0, 100, 200 and
    // 250 ms.
    if (check() == ChildState::Exited) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // sleep_for repeats the remainder after an interruption.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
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

void reap_in_background(pid_t pid) {
  try {
    // The pid is captured by value, so the detached thread does not depend on the ChildProcess it
    // came from.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

bool ChildProcess::terminate(std::chrono::milliseconds grace, std::chrono::milliseconds interval) {
  if (reaped()) return true;
  signal(SIGTERM);
  if (wait_for(grace, interval)) return true;
  signal(SIGKILL);
  if (wait_for(kKillWait, interval)) return true;
  if (check() == ChildState::Running) reap_in_background(pid_);
  return false;
}

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.

}  // namespace

Result<ChildProcess> spawn_process(const std::string& path, const std::vector<std::string>& args,
                                   const ChildStreams& streams) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int e = setup.init()) return fail(os_error_text(e));

  // A caller's descriptor numbered 0 to 2 would be overwritten by the
  // set-up of a lower stream before it is duplicated; such a descriptor is
  // first copied above 2 (close-on-exec, so the copy never reaches the child
  // as itself).
  const std::array<const StreamSource*, 3> sources = {&streams.in, &streams.out, &streams.err};
  // File actions only record descriptor numbers, so the copies must stay open until posix_spawn
  // has carried the actions out.
  std::array<UniqueFd, 3> lifted;
  int e = 0;
  for (int target = 0; target < 3 && e == 0; ++target) {
    const StreamSource& source = *sources[static_cast<std::size_t>(target)];
    switch (source.kind) {
      case StreamSource::Kind::Inherit:
        e = platform::spawn_inherit_fd(&setup.actions, target);
        break;
      case StreamSource::Kind::NullDevice:
        e = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StreamSource::Kind::Descriptor: {
        int fd = source.fd;
        if (fd < 0) {
          e = EBADF;
          break;
        }
        // With input from the null device and output from descriptor 0, the open onto 0 runs
        // first, and duplicating 0 onto 1 would then yield /dev/null. A copy numbered 3 or above
        // still refers to the original.
        if (fd <= 2) {
          UniqueFd& copy = lifted[static_cast<std::size_t>(target)];
          copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
          if (!copy) {
            e = errno;
            break;
          }
          fd = copy.get();
        }
        e = posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
        break;
      }
    }
  }
  if (e == 0) e = setup.finish();
  if (e != 0) return fail(os_error_text(e));

  pid_t pid = -1;
  // posix_spawn returns the error number itself, and it takes the path as it stands, without a
  // PATH search.
  e = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (e != 0) return fail(os_error_text(e));
  return ChildProcess(pid);
}

}  // namespace brox
