#include "sys/tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "sys/fd.hpp"
#include "sys/platform.hpp"
#include "sys/text.hpp"

extern char** environ;

namespace brox {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Reads both pipes until both reach end of file.
int drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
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
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  return 0;
}

}  // namespace

bool ToolRun::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<ToolRun> run_tool(const std::string& path, const std::vector<std::string>& args,
                         ToolOutput output) {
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
  if (int e = posix_spawn_file_actions_init(&setup.actions)) return fail(os_error_text(e));
  setup.actions_ok = true;
  if (int e = posix_spawnattr_init(&setup.attr)) return fail(os_error_text(e));
  setup.attr_ok = true;

  int e = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0 && capture) e = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  if (e == 0 && capture) e = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (e == 0) e = platform::spawn_close_other_fds(&setup.actions, &setup.attr, &flags);
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (e == 0) e = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (e == 0) e = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (e == 0) e = posix_spawnattr_setflags(&setup.attr, flags);
  if (e != 0) return fail(os_error_text(e));

  pid_t pid = -1;
  e = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (e != 0) return fail(os_error_text(e));
  out_write.reset();
  err_write.reset();

  ToolRun run;
  int drain_error = capture ? drain(out_read, err_read, run.out, run.err) : 0;
  out_read.reset();
  err_read.reset();
  for (;;) {
    pid_t r = ::waitpid(pid, &run.wait_status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(last_os_error());
  }
  if (drain_error != 0) return fail(os_error_text(drain_error));
  return run;
}

}  // namespace brox
