// The accept loop, in a child process that serves a socket of its own: each
// periodic pass begins a period after the previous one ended, and what the
// connections waiting for a command thread hold stays within its bound.
#include "ipc/listener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// A client's stream to `path`, or an empty one.
UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Replies that the peers do not take wait, with every command thread busy,
// for a thread to send the rest. Together they stay within the bound on
// pending bytes: the oldest are closed to make room for the newer.
TEST(ListenerBounds, RepliesLeftForACommandThreadStayWithinTheByteBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "the peer check serves root or the console user";
  ::signal(SIGPIPE, SIG_IGN);  // a closed client is what the test looks for
  constexpr std::size_t kReplyBytes = 1 << 20;
  constexpr int kBigClients = 24;
  char dir[] = "/tmp/listener-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string socket_path = std::string(dir) + "/s.sock";
  const pid_t child = ::fork();
  if (child == 0) {
    Result<UniqueFd> listener = open_control_socket(socket_path);
    if (!listener) ::_exit(2);
    // "big" is answered at once with more than a socket takes at once; any
    // other request holds its command thread for the whole test.
    static const Dispatch dispatch{[](Request& request) {
                                     if (request.cmd != "big") return std::optional<Reply>();
                                     return std::optional<Reply>(Reply::with_state(std::string(kReplyBytes, 'x')));
                                   },
                                   [](Request) {
                                     std::this_thread::sleep_for(120s);
                                     return Reply::success();
                                   }};
    static const Periodic none{};
    serve(std::move(*listener), dispatch, none);
  }
  auto finish = [&] {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::unlink(socket_path.c_str());
    ::rmdir(dir);
  };
  std::vector<UniqueFd> holders;
  for (int tries = 0; tries < 500 && holders.empty(); ++tries) {
    if (UniqueFd fd = connect_to(socket_path)) holders.push_back(std::move(fd));
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(holders.empty()) << (finish(), "the server never listened");
  holders.pop_back();
  const std::string hold = "{\"cmd\":\"hold\"}\n";
  for (std::size_t i = 0; i < kMaxCommandThreads; ++i) {
    UniqueFd fd = connect_to(socket_path);
    ASSERT_TRUE(fd && ::send(fd.get(), hold.data(), hold.size(), 0) > 0) << (finish(), "holder");
    holders.push_back(std::move(fd));
  }
  // Every command thread is busy from here on: the loop reads the clients in
  // the order they came, and starts a thread for each of these requests.
  std::vector<UniqueFd> big;
  const std::string ask = "{\"cmd\":\"big\"}\n";
  for (int i = 0; i < kBigClients; ++i) {
    UniqueFd fd = connect_to(socket_path);
    ASSERT_TRUE(fd && ::send(fd.get(), ask.data(), ask.size(), 0) > 0) << (finish(), "big");
    big.push_back(std::move(fd));
  }
  // The last one is answered last.
  pollfd last{big.back().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&last, 1, 20000), 1) << (finish(), "no answer");
  // A kept client has the part of its reply the socket took and waits for
  // the rest; a closed one reads the end of its stream.
  int kept = 0;
  std::vector<char> buf(1 << 16);
  for (UniqueFd& fd : big) {
    for (;;) {
      const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EAGAIN) ++kept;
      break;
    }
  }
  finish();
  EXPECT_GE(kept, 1) << "the newest is kept";
  EXPECT_LE(static_cast<std::size_t>(kept) * (kReplyBytes / 2), kMaxPendingBytes)
      << kept << " replies of 1 MiB, each with more than half of it left for a command thread";
}

}  // namespace
}  // namespace brox
