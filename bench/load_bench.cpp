// Load on the control socket: many concurrent clients, each sending one
// request per connection in a closed loop for a fixed time, with a mix of
// commands that take no lock ("version", "dns_probe") and commands that take
// the state lock ("status", "dns_restore"). Every reply is checked against
// what a fresh helper answers. Meanwhile the helper's threads, resident
// memory and descriptors are sampled from /proc; afterwards the program
// waits for them to fall back to their idle values.
//
// Runs as root inside the simulated Mac, beside a fresh helper:
//   tools/macsim/run -- "$PWD/build/bench/load_bench" [--clients N] [--seconds S] [--idle N]
// --idle N first opens N connections that never send anything and keeps them
// open during the run (the helper closes the oldest to make room).
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSocket = "/var/run/dev.brox.client.sock";

struct Command {
  const char* name;
  const char* request;
  const char* expected;  // whole reply, or its beginning when `prefix`
  bool prefix;
  // Share of the requests in percent. The client loop draws 0 to 99 and subtracts weights until
  // one is larger, so the weights must add up to 100; with a smaller sum a high draw would run
  // past the end of the table.
  int weight;
};

// The order matters in one place: the idle-connection phase uses entry 0 as its version request.
// The status reply holds while no core runs.
const Command kCommands[] = {
    {"version", "{\"cmd\":\"version\"}\n", "{\"ok\":true,\"state\":\"front-dns-12\"}\n", false, 45},
    {"status", "{\"cmd\":\"status\"}\n", "{\"ok\":true,\"state\":\"idle\"}\n", false, 30},
    {"dns_restore", "{\"cmd\":\"dns_restore\"}\n", "{\"ok\":true}\n", false, 15},
    {"dns_probe", "{\"cmd\":\"dns_probe\"}\n", "{\"ok\":true,\"state\":\"service=Some(\\\"Wi-Fi\\\") dns=", true, 10},
};
constexpr int kKinds = sizeof kCommands / sizeof kCommands[0];

// Returns a blocking descriptor that the caller must close, or -1.
int connect_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSocket, sizeof addr.sun_path - 1);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on its own connection: the reply, or an error word.
std::string exchange(const char* request, std::chrono::seconds limit) {
  int fd = connect_socket();
  if (fd < 0) return std::string("connect: ") + std::strerror(errno);
  std::string_view out(request);
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::string("send: ") + std::strerror(errno);
    }
    out.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buf[4096];
  // The limit covers the wait for the whole reply and starts once the request has been sent;
  // connecting and sending are not bounded by it.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait forever, so a deadline already passed becomes 0,
    // which still picks up bytes that have arrived.
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // The leading words keep a partial or even complete reply from matching, since the expected
      // texts begin with a brace. The read error below works the same way.
      reply = "timeout after: " + reply;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reply = std::string("read: ") + std::strerror(errno) + " after: " + reply;
      break;
    }
    // End of stream is the normal end of a reply: the server closes the connection after
    // answering, so no newline is looked for here.
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

bool right_reply(const Command& c, const std::string& reply) {
  if (!c.prefix) return reply == c.expected;
  // The middle of a prefix reply varies, so its start and its closing quote, brace and newline are
  // checked. The first newline must also be the last byte, which rejects two replies run together.
  return reply.starts_with(c.expected) && reply.ends_with("\"}\n") &&
         reply.find('\n') == reply.size() - 1;
}

pid_t find_helper() {
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(d)) {
    const long pid = std::strtol(e->d_name, nullptr, 10);
    // Names that are not numbers, such as "self", parse as 0 and are skipped.
    if (pid <= 0) continue;
    std::ifstream comm("/proc/" + std::string(e->d_name) + "/comm");
    std::string name;
    // The scan goes on after a match, so with several helpers the last one listed is taken; 0
    // means none was found.
    if (std::getline(comm, name) && name == "brox-helper") found = static_cast<pid_t>(pid);
  }
  ::closedir(d);
  return found;
}

// A field stays -1 when its value could not be read, for instance because the process has ended.
struct Usage {
  long threads = -1;
  long rss_kib = -1;
  long fds = -1;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The offsets 8 and 6 are the lengths of the labels with their colon; strtol skips the blanks
    // that follow and stops at the unit.
    if (line.starts_with("Threads:")) u.threads = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.starts_with("VmRSS:")) u.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    u.fds = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++u.fds;
    }
    ::closedir(d);
  }
  return u;
}

std::string describe(const Usage& u) {
  std::ostringstream s;
  s << u.threads << " threads, " << u.fds << " descriptors, " << static_cast<double>(u.rss_kib) / 1024.0 << " MiB resident";
  return s.str();
}

// Each client thread writes its own element, so recording needs no lock. The main thread reads
// them after joining the clients.
struct Stats {
  std::vector<double> ms[kKinds];
  long wrong[kKinds] = {};
  std::string first_wrong;
};

// Sorts the caller's vector in place. The index is p times the size, cut down to the last element:
// 200 samples at 0.99 give index 198, and 4 samples at 0.5 give index 2, the third smallest.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 1000;
  int seconds = 20;
  int idle_count = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = v;
    else if (a == "--seconds") seconds = v;
    else if (a == "--idle") idle_count = v;
    else {
      std::fprintf(stderr, "usage: load_bench [--clients N] [--seconds S] [--idle N]\n");
      return 2;
    }
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A client holds one socket at a time, so one descriptor per client and idle connection is
  // enough, with 256 spare for /proc reads and standard streams. The defaults ask for 1256, or the
  // hard limit if that is lower.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(clients + idle_count + 256));
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const pid_t helper = find_helper();
  if (helper == 0) {
    std::fprintf(stderr, "load_bench: no brox-helper runs here (run it inside the simulated Mac)\n");
    return 2;
  }
  std::this_thread::sleep_for(300ms);
  // This baseline must be taken before the program opens its first connection, because the end of
  // the run is compared with it.
  const Usage idle = usage_of(helper);
  std::printf("helper idle: %s\n", describe(idle).c_str());

  std::vector<int> idle_fds;
  if (idle_count > 0) {
    for (int i = 0; i < idle_count; ++i) {
      int fd = connect_socket();
      if (fd >= 0) idle_fds.push_back(fd);
    }
    const auto t0 = Clock::now();
    const std::string reply = exchange(kCommands[0].request, 60s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("%zu idle connections opened; a new client's version request: %s in %.1f ms; helper: %s\n",
                idle_fds.size(), right_reply(kCommands[0], reply) ? "right reply" : "WRONG reply", ms,
                describe(usage_of(helper)).c_str());
  }

  std::atomic<bool> stop{false};
  // Written by the monitor thread alone while it runs; the main thread prints it after the join. A
  // failed sample of -1 cannot lower a maximum.
  Usage peak = idle;
  std::thread monitor([&] {
    while (!stop.load()) {
      const Usage u = usage_of(helper);
      peak.threads = std::max(peak.threads, u.threads);
      peak.rss_kib = std::max(peak.rss_kib, u.rss_kib);
      peak.fds = std::max(peak.fds, u.fds);
      std::this_thread::sleep_for(50ms);
    }
  });

  // Sized in full before the threads start, so the reference each thread keeps to its element
  // stays valid.
  std::vector<Stats> stats(static_cast<size_t>(clients));
  // Holds back the clients until all threads exist, so the time spent creating them is not part of
  // the measured run.
  std::atomic<bool> go{false};
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      Stats& s = stats[static_cast<size_t>(t)];
      // The seed depends on the thread number alone, so each client draws its own sequence and
      // repeats it in the next run.
      unsigned seed = static_cast<unsigned>(t) * 2654435761u + 1;
      while (!go.load()) std::this_thread::sleep_for(1ms);
      while (running.load()) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after short periods, so the lowest eight
        // are dropped.
        int pick = static_cast<int>((seed >> 8) % 100);
        // Walks the weights 45, 30, 15, 10: a draw of 80 becomes 35, then 5, which is below 15, so
        // kind 2 (dns_restore) is sent.
        int kind = 0;
        while (pick >= kCommands[kind].weight) pick -= kCommands[kind++].weight;
        const auto t0 = Clock::now();
        const std::string reply = exchange(kCommands[kind].request, 120s);
        s.ms[kind].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!right_reply(kCommands[kind], reply)) {
          // The count is raised first, so every wrong reply is counted though just the client's
          // first text is kept.
          if (s.wrong[kind]++ == 0 && s.first_wrong.empty()) s.first_wrong = std::string(kCommands[kind].name) + ": " + reply;
        }
      }
    });
  }
  const auto start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  running.store(false);
  for (auto& th : threads) th.join();
  // Requests in flight when the time ran out are finished and counted, so the rate divides by the
  // time up to the last join, not by the seconds asked for.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The monitor stops after the clients, so the peak also covers those last requests.
  stop.store(true);
  monitor.join();

  // Connections still held here would keep descriptors open in the helper and spoil the comparison
  // with the baseline.
  for (int fd : idle_fds) ::close(fd);
  Usage after = usage_of(helper);
  // Polls for at most 30 seconds. Resident memory is left out of the condition, since an allocator
  // may keep freed pages.
  for (auto end = Clock::now() + 30s; (after.threads != idle.threads || after.fds != idle.fds) && Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    after = usage_of(helper);
  }

  long total = 0, wrong = 0;
  std::string first_wrong;
  std::printf("\n%d clients for %.1f s, one request per connection\n", clients, elapsed);
  std::printf("%-12s %9s %7s %9s %9s %9s\n", "command", "requests", "wrong", "p50 ms", "p99 ms", "max ms");
  for (int k = 0; k < kKinds; ++k) {
    std::vector<double> all;
    long bad = 0;
    for (auto& s : stats) {
      all.insert(all.end(), s.ms[k].begin(), s.ms[k].end());
      bad += s.wrong[k];
      // First in client order, not in time.
      if (first_wrong.empty() && !s.first_wrong.empty()) first_wrong = s.first_wrong;
    }
    total += static_cast<long>(all.size());
    wrong += bad;
    const double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    std::printf("%-12s %9zu %7ld %9.2f %9.2f %9.2f\n", kCommands[k].name, all.size(), bad, percentile(all, 0.5),
                percentile(all, 0.99), max);
  }
  std::printf("total %ld requests (%.0f/s), %ld errors or wrong replies\n", total, static_cast<double>(total) / elapsed,
              wrong);
  if (!first_wrong.empty()) std::printf("first wrong reply: %s\n", first_wrong.c_str());
  std::printf("helper peak: %s\n", describe(peak).c_str());
  std::printf("helper after: %s (%s)\n", describe(after).c_str(),
              after.threads == idle.threads && after.fds == idle.fds ? "back to idle" : "NOT back to idle");
  // Status 1 means a wrong reply or a helper not back at its baseline; 2 is kept for bad usage and
  // a missing helper.
  return wrong == 0 && after.threads == idle.threads && after.fds == idle.fds ? 0 : 1;
}
