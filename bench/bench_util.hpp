// Small helpers shared by the benchmarks that run inside the simulated Mac:
// clocks, medians, a server process started and watched for its ready line,
// one request over the control socket, and a process's CPU time and status
// fields from /proc.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

inline std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which `q` (0..1) of the samples lie (nearest rank).
inline double quantile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()));
  return sorted[std::min(rank, sorted.size() - 1)];
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// User plus system CPU time of a whole process (exited threads included),
// in nanoseconds, from /proc/PID/stat.
inline double process_cpu_ns(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) is the first after the name; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A numeric field ("Threads", "VmRSS", "voluntary_ctxt_switches", ...) of
// /proc/PID/status or /proc/PID/task/TID/status.
inline long long status_field(const std::string& status_path, std::string_view name) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return std::atoll(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

// A process started by the benchmark, with one of its output streams on a
// pipe so that its ready line can be awaited.
struct Server {
  pid_t pid = 0;
  int out = -1;  // read end of the watched stream
  std::string seen;

  // Starts argv with stdin on /dev/null, stdout (or stderr when
  // `watch_stderr`) on a pipe and the other stream inherited.
  static Server start(const std::vector<std::string>& argv, bool watch_stderr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], watch_stderr ? 2 : 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Server s;
    int e = ::posix_spawn(&s.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (e != 0) die("cannot start " + argv[0] + ": " + std::strerror(e));
    s.out = fds[0];
    return s;
  }

  // Reads the watched stream until `needle` appears; false on end of stream
  // or after `timeout_ms`.
  bool wait_for(std::string_view needle, int timeout_ms = 10000) {
    std::int64_t deadline = now_ns() + std::int64_t{timeout_ms} * 1'000'000;
    while (seen.find(needle) == std::string::npos) {
      int left = static_cast<int>((deadline - now_ns()) / 1'000'000);
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out);
    pid = 0;
  }
};

inline int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Sends `line` plus a newline and reads until the server closes; the reply
// bytes, or nothing when the connection failed.
inline std::optional<std::string> request(const std::string& socket_path, std::string_view line) {
  int fd = connect_unix(socket_path);
  if (fd < 0) return std::nullopt;
  std::string out(line);
  out += '\n';
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Starts argv with stdio on /dev/null (or inherited when not `quiet`); its
// pid, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, bool quiet = true) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int e = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return e == 0 ? pid : -1;
}

// Waits for a child started by spawn(); its exit status, or -1.
inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv to its end; the exit status, or -1.
inline int run(const std::vector<std::string>& argv, bool quiet = true) {
  pid_t pid = spawn(argv, quiet);
  return pid < 0 ? -1 : wait_exit(pid);
}

inline constexpr const char* kHelperPath = "/Library/PrivilegedHelperTools/dev.brox.client/brox-helper";
inline constexpr const char* kHelperSocket = "/var/run/dev.brox.client.sock";

// Starts the installed helper and waits for its listening line; the
// nanoseconds that took are stored in `startup_ns` when given.
inline Server start_helper(std::int64_t* startup_ns = nullptr) {
  std::int64_t t0 = now_ns();
  Server s = Server::start({kHelperPath}, /*watch_stderr=*/true);
  if (!s.wait_for("listening on")) die("the helper did not start: " + s.seen);
  if (startup_ns) *startup_ns = now_ns() - t0;
  return s;
}

inline bool inside_mac() { return ::access(kHelperPath, X_OK) == 0 && ::getuid() == 0; }

// Ends the benchmark with `message` unless it runs as root inside the
// simulated Mac; a client whose server went away gets EPIPE, not a signal.
inline void require_mac(
    const char* message = "run me as root inside the simulated Mac (see the README)") {
  if (!inside_mac()) die(message);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace bench
