#include "sys/tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "sys/fd.hpp"
#include "sys/platform.hpp"
#include "sys/process.hpp"
#include "sys/spawn_setup.hpp"
#include "sys/text.hpp"

extern char** environ;

namespace brox {
namespace {

using Clock = std::chrono::steady_clock;

// How often an ended run's exit is looked for once its outputs are closed
// (or, for inherited outputs, while it runs): soon at first, because a tool
// that closed its outputs is usually exiting and is reaped a few
// microseconds later, then less often up to the longest interval.
constexpr std::chrono::microseconds kFirstExitPoll{50};
constexpr std::chrono::microseconds kExitPollInterval{2000};

// Milliseconds left until `end` for poll(2), rounded up; 0 once it passed.
int poll_timeout(Clock::time_point end) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// posix_spawn's attribute and file-action objects, destroyed on every path.

// Reads both pipes until both reach end of file: 0, ETIMEDOUT when `end`
// came first, EFBIG when a stream went beyond kMaxToolOutput, or the errno
// of a failed poll.
int drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err,
          Clock::time_point end) {
  std::array<char, 16384> buf;
  while (out_fd || err_fd) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    std::array<UniqueFd*, 2> owners{};
    std::array<std::string*, 2> sinks{};
    if (out_fd) {
      fds[n] = {out_fd.get(), POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n++] = &out;
    }
    if (err_fd) {
      fds[n] = {err_fd.get(), POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n++] = &err;
    }
    int ready = ::poll(fds.data(), n, poll_timeout(end));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) return ETIMEDOUT;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(got));
        if (sinks[i]->size() > kMaxToolOutput) return EFBIG;
      } else if (got == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  return 0;
}

// Waits by pid until the child ends or `end` passes: 0 when it was reaped
// (status stored), ETIMEDOUT when it still runs, or the errno of waitpid.
int wait_until(pid_t pid, int& status, Clock::time_point end) {
  Clock::duration interval = kFirstExitPoll;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto now = Clock::now();
    if (now >= end) return ETIMEDOUT;
    std::this_thread::sleep_for(std::min<Clock::duration>(interval, end - now));
    interval = std::min<Clock::duration>(2 * interval, kExitPollInterval);
  }
}

// Kills a tool that is not reaped yet (so its pid and the group it leads
// are still the run's own) with its group, and reaps it: 0, or the errno
// of the wait. A tool stuck in the kernel can outlive SIGKILL for a while:
// it is waited for as long as a core is, then left to a background reaper
// (ETIMEDOUT), so that no caller waits without a deadline.
int kill_and_reap(pid_t pid, int& status) {
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  const int e = wait_until(pid, status, Clock::now() + ChildProcess::kKillWait);
  if (e == ETIMEDOUT) reap_in_background(pid);
  return e;
}

}  // namespace

bool ToolRun::succeeded() const {
  return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<ToolRun> run_tool(const std::string& path, const std::vector<std::string>& args,
                         ToolOutput output, std::chrono::milliseconds deadline) {
  Result<StartedTool> started = start_tool(path, args, output, deadline);
  if (!started) return fail(started.error());
  return finish_tool(std::move(*started));
}

StartedTool::StartedTool(StartedTool&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      end_(other.end_) {}

StartedTool& StartedTool::operator=(StartedTool&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    end_ = other.end_;
  }
  return *this;
}

StartedTool::~StartedTool() { abandon(); }

// Not finished: the tool and its group are killed and the tool reaped.
void StartedTool::abandon() noexcept {
  UniqueFd out(std::exchange(out_, -1)), err(std::exchange(err_, -1));
  const pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  if (pid > 0) (void)kill_and_reap(pid, status);
}

Result<StartedTool> start_tool(const std::string& path, const std::vector<std::string>& args,
                               ToolOutput output, std::chrono::milliseconds deadline) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const bool capture = output == ToolOutput::Capture;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (capture) {
    if (int e = platform::make_pipe(out_pipe)) return fail(os_error_text(e));
    if (int e = platform::make_pipe(err_pipe)) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return fail(os_error_text(e));
    }
  }
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  if (int e = setup.init()) return fail(os_error_text(e));

  int e = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0 && capture) e = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  if (e == 0 && capture) e = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  // Where the system closes every descriptor the actions do not name, the
  // helper's own outputs must be named to be inherited.
  if (e == 0 && !capture) e = platform::spawn_inherit_fd(&setup.actions, 1);
  if (e == 0 && !capture) e = platform::spawn_inherit_fd(&setup.actions, 2);
  // A group of its own, so that a run killed at its deadline takes along
  // whatever it started.
  if (e == 0) e = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (e == 0) e = setup.finish(POSIX_SPAWN_SETPGROUP);
  if (e != 0) return fail(os_error_text(e));

  StartedTool tool;
  tool.end_ = Clock::now() + deadline;
  pid_t pid = -1;
  e = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (e != 0) return fail(os_error_text(e));
  tool.pid_ = pid;
  tool.out_ = out_read.release();
  tool.err_ = err_read.release();
  return tool;
}

Result<ToolRun> finish_tool(StartedTool tool) {
  UniqueFd out_read(std::exchange(tool.out_, -1)), err_read(std::exchange(tool.err_, -1));
  const pid_t pid = std::exchange(tool.pid_, -1);
  const Clock::time_point end = tool.end_;

  ToolRun run;
  int problem = out_read ? drain(out_read, err_read, run.out, run.err, end) : 0;
  out_read.reset();
  err_read.reset();
  if (problem == 0) {
    problem = wait_until(pid, run.wait_status, end);
    if (problem == 0) return run;
    // waitpid itself failed: the pid is not ours to wait for or to signal.
    if (problem != ETIMEDOUT) return fail(os_error_text(problem));
  }
  // Past its deadline, or its outputs could not be read.
  if (int w = kill_and_reap(pid, run.wait_status)) return fail(os_error_text(w));
  if (problem == EFBIG) return fail("more than " + std::to_string(kMaxToolOutput >> 20) + " MiB of output");
  if (problem != ETIMEDOUT) return fail(os_error_text(problem));
  run.timed_out = true;
  return run;
}

}  // namespace brox
