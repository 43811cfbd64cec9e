// Request path benchmark: "version" and "status" round trips against the
// helper, side by side with the floor (floor_server: accept, peer
// credentials, console status, one line in, one fixed line out). Runs inside
// the simulated Mac as root, starts both servers itself and alternates
// rounds between them, so that the machine's load at any moment falls on
// both alike. Each figure is the median over the rounds; each ratio is the
// median of the per-round ratios to the floor of the same round.
//
//   tools/macsim/run --build build-rel --helper build-rel/brox-helper --no-helper
//       -- build-rel/bench/request_bench [ROUNDS] [--seconds S] [--clients 1,16]
#include <atomic>
#include <thread>

#include "bench_util.hpp"

namespace {

using bench::now_ns;

// One row of the result table: the request sent to a socket, the reply it must get and the process
// whose CPU time is charged for it. Two targets may share one server, as "version" and "status"
// do.
struct Target {
  std::string name;
  std::string socket;
  std::string line;
  std::string expect;  // exact reply
  pid_t server = 0;
};

struct RoundResult {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us = 0;  // server CPU per request
  long errors = 0;
};

// Runs a closed loop: each of the client threads sends its next request only once the previous one
// has returned, until the deadline passes. CPU time is the difference between two readings of the
// server process around the round, so anything else that process does meanwhile is charged to the
// requests too.
RoundResult run_round(const Target& target, int clients, double seconds) {
  std::atomic<bool> go{false};
  // Both vectors get their full size before a thread starts and each thread touches only its own
  // index, so no lock is needed and the references held by the threads stay valid.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<long> errors(static_cast<size_t>(clients), 0);
  std::vector<std::thread> threads;
  std::int64_t stop_at = 0;
  std::atomic<std::int64_t> stop_shared{0};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double>& mine = latencies[static_cast<size_t>(c)];
      // Reserved before the start signal, so that up to 200000 samples need no reallocation during
      // the round.
      mine.reserve(200000);
      while (!go.load(std::memory_order_acquire)) {
      }
      // The deadline is stored before go is released, so a thread that has seen go set reads the
      // final value here and not the initial 0, which would end its loop at once.
      std::int64_t end = stop_shared.load();
      for (;;) {
        std::int64_t t0 = now_ns();
        // Checked only between requests: one begun just before the deadline still runs to its end
        // and is counted.
        if (t0 >= end) break;
        std::optional<std::string> reply = bench::request(target.socket, target.line);
        std::int64_t t1 = now_ns();
        // A missing or different reply counts as an error, yet its time still enters the latencies
        // and the request rate.
        if (!reply || *reply != target.expect) ++errors[static_cast<size_t>(c)];
        mine.push_back(static_cast<double>(t1 - t0) / 1000.0);
      }
    });
  }
  double cpu0 = bench::process_cpu_ns(target.server);
  std::int64_t t0 = now_ns();
  stop_at = t0 + static_cast<std::int64_t>(seconds * 1e9);
  stop_shared.store(stop_at);
  go.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
  // Taken after the joins, so the rate is divided by the real length of the round, including
  // requests that overran the deadline.
  std::int64_t t1 = now_ns();
  double cpu1 = bench::process_cpu_ns(target.server);

  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  RoundResult r;
  double n = static_cast<double>(all.size());
  r.per_second = n / (static_cast<double>(t1 - t0) / 1e9);
  r.p50_us = bench::quantile(all, 0.50);
  r.p99_us = bench::quantile(all, 0.99);
  // Nanoseconds to microseconds per request: 50,000,000 ns over 1000 requests gives 50. A round
  // without requests gives 0 instead of a division by zero.
  r.cpu_us = n > 0 ? (cpu1 - cpu0) / 1000.0 / n : 0;
  for (long e : errors) r.errors += e;
  return r;
}

// Directory of the running binary, without the trailing slash; floor_server is expected next to
// it. readlink adds no terminating zero, so the string is built from the returned length.
std::string self_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) bench::die("readlink /proc/self/exe");
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  double seconds = 1.0;
  std::vector<int> client_counts{1, 16};
  std::string only;  // one target alone (for profiling), besides the floor
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--clients" && i + 1 < argc) {
      client_counts.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) client_counts.push_back(std::atoi(item.c_str()));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (std::atoi(a.c_str()) > 0) {
      rounds = std::atoi(a.c_str());
    } else {
      bench::die("usage: request_bench [ROUNDS] [--seconds S] [--clients 1,16]");
    }
  }
  bench::require_mac(
      "run me as root inside the simulated Mac: tools/macsim/run --build DIR --helper "
      "DIR/brox-helper --no-helper -- DIR/bench/request_bench");

  const std::string floor_socket = "/var/run/floor.sock";
  bench::Server floor = bench::Server::start({self_dir() + "/floor_server", floor_socket}, false);
  if (!floor.wait_for("listening")) bench::die("the floor server did not start");
  std::int64_t startup_ns = 0;
  bench::Server helper = bench::start_helper(&startup_ns);

  // Compared byte for byte, newline included, for both the floor and the helper's "version"; a
  // helper reporting another state string would have every request counted as an error.
  const std::string version_reply = "{\"ok\":true,\"state\":\"front-dns-12\"}\n";
  std::vector<Target> targets{
      {"floor", floor_socket, R"({"cmd":"version"})", version_reply, floor.pid},
      {"version", bench::kHelperSocket, R"({"cmd":"version"})", version_reply, helper.pid},
  };
  std::optional<std::string> status = bench::request(bench::kHelperSocket, R"({"cmd":"status"})");
  if (status && status->starts_with("{\"ok\":true")) {
    // The reply just received becomes the expected one, so a status that changes during the run
    // shows up as errors.
    targets.push_back({"status", bench::kHelperSocket, R"({"cmd":"status"})", *status, helper.pid});
  } else {
    std::printf("status: not measured, the helper answers %s", status ? status->c_str() : "nothing\n");
  }

  if (!only.empty()) {
    // This removes the floor as well unless it is the one named, so no ratios can be formed. The
    // remaining target runs once per client count for the whole time, 7 s with the defaults, and
    // its results are dropped.
    std::erase_if(targets, [&](const Target& t) { return t.name != only; });
    if (targets.empty()) bench::die("no target " + only);
    for (int clients : client_counts) run_round(targets[0], clients, seconds * rounds);
    return 0;
  }
  std::printf("helper start-up to the listening line: %.2f ms\n", static_cast<double>(startup_ns) / 1e6);
  std::printf("rounds: %d of %.1f s per target, alternating\n\n", rounds, seconds);
  std::printf("| clients | server | req/s | × floor | p50 µs | p99 µs | p99 × floor | CPU µs/req | CPU × floor | errors |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (int clients : client_counts) {
    // One warm-up round each, not counted.
    for (const Target& t : targets) run_round(t, clients, seconds / 4);
    size_t k = targets.size();
    std::vector<std::vector<RoundResult>> results(k);
    for (int r = 0; r < rounds; ++r) {
      for (size_t j = 0; j < k; ++j) {
        // With three targets the order is 0, 1, 2 in round 0 and 1, 2, 0 in round 1. Results are
        // filed under i, not j, so entry r of each target belongs to the same round.
        size_t i = (j + static_cast<size_t>(r)) % k;  // rotate who goes first
        results[i].push_back(run_round(targets[i], clients, seconds));
      }
    }
    for (size_t i = 0; i < k; ++i) {
      std::vector<double> rate, p50, p99, cpu, rate_x, p99_x, cpu_x;
      long errors = 0;
      for (int r = 0; r < rounds; ++r) {
        const RoundResult& x = results[i][static_cast<size_t>(r)];
        // The floor must stay first in targets, since index 0 is the divisor for each ratio; its
        // own rate ratio is therefore 1.
        const RoundResult& f = results[0][static_cast<size_t>(r)];
        rate.push_back(x.per_second);
        p50.push_back(x.p50_us);
        p99.push_back(x.p99_us);
        cpu.push_back(x.cpu_us);
        rate_x.push_back(x.per_second / f.per_second);
        p99_x.push_back(x.p99_us / f.p99_us);
        // A floor round with no measurable CPU time yields a ratio of 0 here, which then takes
        // part in the median.
        cpu_x.push_back(f.cpu_us > 0 ? x.cpu_us / f.cpu_us : 0);
        // Errors are summed over the counted rounds, unlike the other columns, which are medians.
        errors += x.errors;
      }
      std::printf("| %d | %s | %.0f | %.2f | %.0f | %.0f | %.2f | %.1f | %.2f | %ld |\n", clients,
                  targets[i].name.c_str(), bench::median(rate), bench::median(rate_x),
                  bench::median(p50), bench::median(p99), bench::median(p99_x),
                  bench::median(cpu), bench::median(cpu_x), errors);
    }
  }
  helper.stop();
  floor.stop();
  return 0;
}
