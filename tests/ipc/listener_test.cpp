// The accept loop's periodic work, in a child process that serves a socket
// of its own: each pass begins a period after the previous one ended.
#include "ipc/listener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace brox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Runs serve() in a child with a quick look that always leaves work and a
// full part that takes `full_takes`; the times of the looks ('L') and of
// the ends of the full parts ('E') in microseconds, for `watch`.
std::vector<std::pair<char, long long>> passes(std::chrono::milliseconds period,
                                               std::chrono::milliseconds full_takes,
                                               std::chrono::milliseconds watch) {
  char dir[] = "/tmp/listener-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string socket_path = std::string(dir) + "/s.sock";
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    static int out = pipe_fds[1];
    static std::chrono::milliseconds takes = full_takes;
    Result<UniqueFd> listener = open_control_socket(socket_path);
    if (!listener) ::_exit(2);
    static const Dispatch dispatch{[](Request&) { return std::optional<Reply>(); },
                                   [](Request) { return Reply::success(); }};
    static const Periodic periodic{period,
                                   [] {
                                     const std::string line = "L " + std::to_string(now_us()) + "\n";
                                     (void)!::write(out, line.data(), line.size());
                                     return true;
                                   },
                                   [] {
                                     std::this_thread::sleep_for(takes);
                                     const std::string line = "E " + std::to_string(now_us()) + "\n";
                                     (void)!::write(out, line.data(), line.size());
                                   }};
    serve(std::move(*listener), dispatch, periodic);
  }
  ::close(pipe_fds[1]);
  std::this_thread::sleep_for(watch);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ::unlink(socket_path.c_str());
  ::rmdir(dir);
  std::vector<std::pair<char, long long>> events;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    events.emplace_back(text[at], std::stoll(text.substr(at + 2, end - at - 2)));
    at = end + 1;
  }
  return events;
}

TEST(ListenerPeriodic, APassBeginsAPeriodAfterTheLongerFullPartBeforeItEnded) {
  const auto events = passes(100ms, 250ms, 1500ms);
  ASSERT_GE(events.size(), 4u) << "at least two passes with their full parts";
  long long last_end = -1;
  bool full_running = false;
  for (const auto& [kind, at] : events) {
    if (kind == 'L') {
      EXPECT_FALSE(full_running) << "no look while a full part runs";
      if (last_end >= 0) {
        EXPECT_GE(at - last_end, 100'000) << "a look a period after the last pass ended";
      }
      full_running = true;
    } else {
      full_running = false;
      last_end = at;
    }
  }
}

}  // namespace
}  // namespace brox
