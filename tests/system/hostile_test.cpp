// Hostile and careless callers on the simulated Mac: idle and trickling
// connections, oversized requests, running out of descriptors, a change of
// the console user. The helper must stay up, keep serving others, and hold
// only bounded threads, memory and descriptors.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "helper/app_watcher.hpp"
#include "ipc/listener.hpp"

namespace {

using macsim::Ann;
using macsim::Bob;
using macsim::Mac;
using macsim::Root;
using namespace std::chrono_literals;

// The address sanitizer keeps freed memory in quarantine: resident sizes
// say nothing about what the helper holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
// Sanitizer runtimes need address space of their own at any moment.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kVersion = "{\"ok\":true,\"state\":\"front-dns-12\"}\n";
const std::string kVersionRequest = R"({"cmd":"version"})";
const std::string kStopRequest = R"({"cmd":"stop"})";
const std::string kStopped = "{\"ok\":true}\n";

// What /proc tells about the helper inside the Mac.
struct Usage {
  long threads = -1;
  long rss_kib = -1;
  long fds = -1;
};

long status_field(const std::string& status, std::string_view name) {
  size_t at = status.find("\n" + std::string(name) + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

Usage helper_usage(Mac& mac) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(mac.helper_pid());
  std::optional<std::string> status = mac.read_file(proc + "/status");
  if (!status) return u;
  u.threads = status_field(*status, "Threads");
  u.rss_kib = status_field(*status, "VmRSS");
  u.fds = static_cast<long>(mac.list_dir(proc + "/fd").size());
  return u;
}

// Waits until the helper is back to `idle` threads and descriptors; the
// last reading.
// The helper's usage once its start-up threads are all there: two readings
// in a row that agree.
Usage idle_usage(Mac& mac) {
  Usage last = helper_usage(mac);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const Usage now = helper_usage(mac);
    if (now.threads == last.threads && now.fds == last.fds) return now;
    last = now;
  }
  return last;
}

void print_usage(const char* when, const Usage& u) {
  std::printf("helper %s: %ld threads, %ld descriptors, %.1f MiB resident\n", when, u.threads, u.fds,
              static_cast<double>(u.rss_kib) / 1024.0);
}

Usage settle(Mac& mac, const Usage& idle, std::chrono::seconds limit = 20s) {
  Usage now = helper_usage(mac);
  for (auto end = std::chrono::steady_clock::now() + limit;
       (now.threads != idle.threads || now.fds != idle.fds) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    now = helper_usage(mac);
  }
  return now;
}

// Lets this test process hold `count` descriptors more than it has.
void raise_descriptor_limit(rlim_t count) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t want = std::min(limit.rlim_max, std::max(limit.rlim_cur, count + 256));
  if (want > limit.rlim_cur) {
    limit.rlim_cur = want;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, count + 256) << "the descriptor limit of the test is too low";
}

bool send_bytes(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when the helper has closed `fd` (end of stream or reset) without
// sending anything.
bool closed_without_reply(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

size_t lines_containing(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

TEST(HostileCallers, ThousandsOfIdleConnectionsNeitherEndTheHelperNorStarveOthers) {
  constexpr int kIdle = 2500;
  raise_descriptor_limit(kIdle + 64);
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // Before any request: no command thread has been started yet.
  const Usage idle = idle_usage(mac);
  ASSERT_GT(idle.threads, 0);

  std::vector<brox::UniqueFd> clients;
  for (int i = 0; i < kIdle; ++i) {
    clients.push_back(mac.connect(i % 2 ? Ann : Root));
    ASSERT_TRUE(clients.back()) << "connection " << i;
    if (i % 3 == 0) {
      ASSERT_TRUE(send_bytes(clients.back().get(), "{\"cmd\":"));  // a started line
    }
  }
  // Others are still answered, by root and by the console user.
  EXPECT_EQ(mac.request(kVersionRequest, Ann), kVersion);
  EXPECT_EQ(mac.request(kVersionRequest, Root), kVersion);
  ASSERT_TRUE(mac.helper_running());

  // Idle connections hold no thread; descriptors stay within the pending
  // bound; memory grows by little.
  const Usage held = helper_usage(mac);
  print_usage("idle", idle);
  print_usage("holding 2,500 idle connections", held);
  EXPECT_LE(held.threads, idle.threads + 2);
  EXPECT_LE(held.fds, idle.fds + static_cast<long>(brox::kMaxPendingConnections) + 4);
  if (kMeasureMemory) {
    EXPECT_LE(held.rss_kib - idle.rss_kib, 16 * 1024);
  }
  // To make room, the oldest idle connections were closed, not the new ones.
  EXPECT_TRUE(closed_without_reply(clients.front().get()));
  EXPECT_FALSE(closed_without_reply(clients.back().get()));

  clients.clear();
  const Usage after = settle(mac, idle);
  print_usage("after", after);
  EXPECT_EQ(after.threads, idle.threads);
  EXPECT_EQ(after.fds, idle.fds);
  EXPECT_EQ(mac.request(kVersionRequest, Ann), kVersion);
  // Closing idle clients is no failure worth a diagnostic.
  EXPECT_EQ(mac.helper_stderr(), std::vector<std::string>{macsim::kListeningLine});
}

TEST(HostileCallers, PendingRequestsHoldBoundedMemoryAndTheOldestGiveWay) {
  constexpr int kClients = 300;
  raise_descriptor_limit(kClients + 64);
  Mac mac;
  ASSERT_TRUE(mac.ok());
  const Usage idle = idle_usage(mac);

  // Each sends a line just under the request bound, without its newline.
  const std::string body = "{\"cmd\":\"version\",\"pad\":\"" + std::string(brox::kMaxRequestBytes - 64, 'x');
  std::vector<brox::UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(mac.connect(Ann));
    ASSERT_TRUE(clients.back());
    ::fcntl(clients.back().get(), F_SETFL, O_NONBLOCK);
    (void)::send(clients.back().get(), body.data(), body.size(), MSG_NOSIGNAL);
  }
  EXPECT_EQ(mac.request(kVersionRequest, Ann), kVersion);
  const Usage held = helper_usage(mac);
  print_usage("idle", idle);
  print_usage("with 300 pending requests of 64 KiB", held);
  const long bound_kib = static_cast<long>(brox::kMaxPendingBytes / 1024);
  if (kMeasureMemory) {
    EXPECT_LE(held.rss_kib - idle.rss_kib, bound_kib + 8 * 1024) << "held " << held.rss_kib << " KiB";
  }
  EXPECT_TRUE(closed_without_reply(clients.front().get()));

  // The newest may finish its request and is answered.
  brox::UniqueFd& last = clients.back();
  ::fcntl(last.get(), F_SETFL, 0);
  ASSERT_TRUE(send_bytes(last.get(), "\"}\n"));
  EXPECT_EQ(Mac::read_all(last.get()), kVersion);

  clients.clear();
  const Usage after = settle(mac, idle);
  EXPECT_EQ(after.threads, idle.threads);
  EXPECT_EQ(after.fds, idle.fds);
}

TEST(HostileCallers, RequestTrickledByteByByteIsClosedAtItsDeadline) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  auto fd = mac.connect(Ann);
  ASSERT_TRUE(fd);
  // One byte every two seconds: each read is quick, the request never ends.
  const std::string endless = "{\"cmd\":\"version\",\"pad\":\"" + std::string(1000, 'x');
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t i = 0; i < endless.size() && !closed; ++i) {
    if (!send_bytes(fd.get(), endless.substr(i, 1))) break;
    pollfd p{fd.get(), POLLIN, 0};
    closed = ::poll(&p, 1, 2000) == 1;
    if (std::chrono::steady_clock::now() - start > 3 * std::chrono::seconds(brox::kRequestTimeoutSeconds)) break;
  }
  EXPECT_EQ(Mac::read_all(fd.get(), 5s), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(brox::kRequestTimeoutSeconds - 1));
  EXPECT_EQ(mac.request(kVersionRequest), kVersion);
}

TEST(HostileCallers, RunningOutOfDescriptorsIsReportedOnceAndServingResumes) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // The helper may hold only a few descriptors from now on.
  auto limited = mac.run({"/usr/bin/prlimit", "--pid", std::to_string(mac.helper_pid()), "--nofile=12:12"});
  ASSERT_TRUE(limited.ok()) << limited.err;

  std::vector<brox::UniqueFd> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(mac.connect(Ann));
    ASSERT_TRUE(clients.back());
  }
  ASSERT_TRUE(mac.wait_helper_stderr("accept failed"));
  std::this_thread::sleep_for(1500ms);  // a spinning loop would write thousands of lines here
  const auto lines = mac.helper_stderr();
  EXPECT_EQ(lines_containing(lines, "[helper] accept failed: "), 1u);
  EXPECT_EQ(lines_containing(lines, "(os error 24)"), 1u);
  ASSERT_TRUE(mac.helper_running());

  // The idle clients give up; the ones still waiting in the backlog are
  // taken in turn; then a new client is served.
  clients.clear();
  EXPECT_EQ(mac.request(kVersionRequest, Ann, 60s), kVersion);
  EXPECT_TRUE(mac.helper_running());
}

TEST(HostileCallers, ThreadThatCannotBeStartedClosesOnlyItsConnection) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime cannot live in a tight address space";
  Mac mac;
  ASSERT_TRUE(mac.ok());
  const std::string pid = std::to_string(mac.helper_pid());
  // Measure the address space once the helper is down to its one thread
  // and the address space has stayed the same for a while.
  std::optional<std::string> status;
  long size_kib = 0;
  for (int i = 0, same = 0; i < 400 && same < 8; ++i) {
    status = mac.read_file("/proc/" + pid + "/status");
    const long size = status ? status_field(*status, "VmSize") : 0;
    same = status && status_field(*status, "Threads") == 1 && size == size_kib ? same + 1 : 0;
    size_kib = size;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status);
  ASSERT_EQ(status_field(*status, "Threads"), 1);
  ASSERT_GT(size_kib, 0);
  // Too little address space left for another thread's stack.
  auto tight = mac.run({"/usr/bin/prlimit", "--pid", pid, "--as=" + std::to_string((size_kib + 256) * 1024) + ":unlimited"});
  ASSERT_TRUE(tight.ok()) << tight.err;
  // "stop" needs a command thread; "version" is answered by the accept loop.
  EXPECT_EQ(mac.request(kStopRequest), "");
  EXPECT_EQ(mac.request(kStopRequest, Ann), "");
  EXPECT_EQ(mac.request(kVersionRequest, Ann), kVersion);
  ASSERT_TRUE(mac.helper_running());
  auto loose = mac.run({"/usr/bin/prlimit", "--pid", pid, "--as=unlimited:unlimited"});
  ASSERT_TRUE(loose.ok()) << loose.err;
  EXPECT_EQ(mac.request(kStopRequest, Ann), kStopped);
  const auto lines = mac.helper_stderr();
  EXPECT_EQ(lines_containing(lines, "[helper] failed to spawn thread: "), 1u);
  EXPECT_EQ(lines.size(), 2u);
}

TEST(HostileCallers, SocketFollowsTheConsoleUser) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // The socket's owner is looked at once per watcher pass.
  auto owner_becomes = [&](uid_t uid) {
    const int tries = static_cast<int>(2 * brox::kWatchPeriod / 50ms);
    for (int i = 0; i < tries; ++i) {
      if (mac.file_owner(macsim::kSocketPath) == macsim::Owner{uid, 0}) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // Connects through the socket file's permissions, as a real client does.
  auto ask = [&](const macsim::Who& who) -> std::string {
    brox::UniqueFd fd = mac.connect(who, macsim::kSocketPath, true);
    if (!fd) return "no access";
    if (!send_bytes(fd.get(), kVersionRequest + "\n")) return "send failed";
    return Mac::read_all(fd.get());
  };
  EXPECT_EQ(ask(Ann), kVersion);
  EXPECT_EQ(ask(Bob), "no access");

  mac.set_console(macsim::kBobUid);  // ann switches to bob
  ASSERT_TRUE(owner_becomes(macsim::kBobUid));
  EXPECT_EQ(mac.file_mode(macsim::kSocketPath), 0600u);
  EXPECT_EQ(ask(Bob), kVersion);
  EXPECT_EQ(ask(Ann), "no access");

  mac.set_console(macsim::kRootUid);  // bob logs out: only root
  ASSERT_TRUE(owner_becomes(macsim::kRootUid));
  EXPECT_EQ(ask(Root), kVersion);
  EXPECT_EQ(ask(Bob), "no access");

  mac.set_console(macsim::kAnnUid);  // ann logs in again
  ASSERT_TRUE(owner_becomes(macsim::kAnnUid));
  EXPECT_EQ(ask(Ann), kVersion);

  mac.remove_console();  // an unreadable console changes nothing
  std::this_thread::sleep_for(brox::kWatchPeriod + 1s);
  EXPECT_EQ(mac.file_owner(macsim::kSocketPath), (macsim::Owner{macsim::kAnnUid, 0}));
  EXPECT_EQ(mac.helper_stderr(), std::vector<std::string>{macsim::kListeningLine});
}

// The periodic pass gives the socket file to the console user. Whatever is
// put in the socket's place (a link to a file of root's, or a file of
// root's) is neither followed nor handed over: root's file keeps its owner
// and mode.
TEST(HostileCallers, AnythingButTheSocketAtItsPathIsNotHandedToTheConsoleUser) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  const std::string target = "/etc/root-secret";
  struct Case {
    const char* name;
    bool link;  // a link to `target` at the socket's path, else `target` itself
  };
  for (const Case c : {Case{"a link to a file of root's", true}, Case{"a file of root's", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mac.remove(macsim::kSocketPath));
    const std::string root_file = c.link ? target : std::string(macsim::kSocketPath);
    ASSERT_TRUE(mac.write_file(root_file, "root's\n", 0644));
    if (c.link) {
      ASSERT_TRUE(mac.symlink(target, macsim::kSocketPath));
    }
    std::this_thread::sleep_for(brox::kWatchPeriod + 1s);  // at least one pass
    EXPECT_EQ(mac.file_owner(root_file), (macsim::Owner{0, 0}));
    EXPECT_EQ(mac.file_mode(root_file), 0644u);
    if (c.link) {
      EXPECT_TRUE(mac.remove(target));
    }
  }
  EXPECT_EQ(mac.helper_stderr(), std::vector<std::string>{macsim::kListeningLine});
}

// A connection admitted while ann was at the console cannot act once the
// console has passed to bob: the peer is checked again when the request
// line is complete.
TEST(HostileCallers, AConnectionOpenedBeforeAConsoleSwitchCannotAct) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  const std::string refusal = "{\"ok\":false,\"error\":\"拒绝：无法验证控制台用户\"}\n";
  brox::UniqueFd early = mac.connect(Ann);
  ASSERT_TRUE(early);
  ASSERT_TRUE(send_bytes(early.get(), R"({"cmd":"ipv6_)"));  // admitted, line not yet complete
  brox::UniqueFd still_ann = mac.connect(Ann);
  ASSERT_TRUE(still_ann);
  ASSERT_TRUE(send_bytes(still_ann.get(), R"({"cmd":"vers)"));
  std::this_thread::sleep_for(200ms);

  mac.set_console(macsim::kBobUid);
  ASSERT_TRUE(send_bytes(early.get(), "block\"}\n"));
  EXPECT_EQ(Mac::read_all(early.get()), refusal);
  EXPECT_EQ(mac.net_state().service("Wi-Fi")->ipv6, macsim::kV6Automatic);
  EXPECT_FALSE(mac.exists(macsim::kHelperDir + std::string("/front-ipv6.tsv")));

  mac.set_console(macsim::kAnnUid);  // back at the screen: her open connection is served
  ASSERT_TRUE(send_bytes(still_ann.get(), "ion\"}\n"));
  EXPECT_EQ(Mac::read_all(still_ann.get()), kVersion);
}

TEST(HostileCallers, ConcurrentClientsWhileIdleConnectionsAreHeldAreAllAnswered) {
  constexpr int kIdle = 600;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  raise_descriptor_limit(kIdle + kThreads * 4 + 64);
  Mac mac;
  ASSERT_TRUE(mac.ok());
  std::vector<brox::UniqueFd> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(mac.connect(Ann));
  std::vector<std::thread> threads;
  std::vector<int> right(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        brox::UniqueFd fd = mac.connect(t % 2 ? Ann : Root);
        if (!fd || !send_bytes(fd.get(), kVersionRequest + "\n")) continue;
        if (Mac::read_all(fd.get()) == kVersion) ++right[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(right[t], kEach) << "thread " << t;
  // Nothing else on standard error (a sanitizer build reports there).
  EXPECT_EQ(mac.helper_stderr(), std::vector<std::string>{macsim::kListeningLine});
}

}  // namespace
