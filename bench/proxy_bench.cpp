// Tool-heavy commands: "proxy_begin" and "proxy_restore" with 1, 4 and 16
// enabled network services, per networksetup run, side by side with the
// floor: the same networksetup runs (the argument vectors the command just
// used, from the simulator's call log) as bare posix_spawn and wait calls
// with the output on the null device. Each command round is followed at
// once by its floor round; the settings they write are the ones already in
// place, so the floor changes nothing. Runs inside the simulated Mac as
// root and starts the helper itself. Each figure is the median over the
// rounds, each ratio the median of the per-round ratios.
//
//   tools/macsim/run --build build-rel --helper build-rel/brox-helper --no-helper
//       -- build-rel/bench/proxy_bench [ROUNDS] [--services 1,4,16]
#include "bench_util.hpp"

namespace {

using bench::now_ns;

const std::string kNetAdmin = "/usr/local/bin/macsim-net";
const std::string kNetworksetup = "/usr/sbin/networksetup";
const std::string kCallLog = "/var/db/macsim/calls.log";

void net(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kNetAdmin};
  argv.insert(argv.end(), args.begin(), args.end());
  if (bench::run(argv) != 0) bench::die("macsim-net failed: " + args[0]);
}

using Calls = std::vector<std::vector<std::string>>;

// networksetup runs recorded since the last clear, as argument vectors
// (the log holds one tab-separated call per line).
Calls networksetup_calls() {
  Calls calls;
  std::stringstream log(bench::read_text(kCallLog));
  std::string line;
  while (std::getline(log, line)) {
    std::vector<std::string> argv;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) argv.push_back(field);
    if (argv.empty() || argv[0] != "networksetup") continue;
    argv[0] = kNetworksetup;
    calls.push_back(std::move(argv));
  }
  return calls;
}

// A command round: milliseconds and the networksetup runs it made.
std::pair<double, Calls> command_round(const std::string& line) {
  net({"calls", "clear"});
  std::int64_t t0 = now_ns();
  std::optional<std::string> reply = bench::request(bench::kHelperSocket, line);
  std::int64_t t1 = now_ns();
  if (!reply || *reply != "{\"ok\":true}\n") bench::die(line + " failed: " + reply.value_or("no reply"));
  return {static_cast<double>(t1 - t0) / 1e6, networksetup_calls()};
}

// Milliseconds per bare run of the same calls.
double floor_round(const Calls& calls) {
  std::int64_t t0 = now_ns();
  for (const auto& argv : calls) {
    if (bench::run(argv) != 0) bench::die("networksetup failed: " + argv[1]);
  }
  return static_cast<double>(now_ns() - t0) / 1e6 / static_cast<double>(calls.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  std::vector<int> service_counts{1, 4, 16};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--services" && i + 1 < argc) {
      service_counts.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) service_counts.push_back(std::atoi(item.c_str()));
    } else if (std::atoi(a.c_str()) > 0) {
      rounds = std::atoi(a.c_str());
    } else {
      bench::die("usage: proxy_bench [ROUNDS] [--services 1,4,16]");
    }
  }
  bench::require_mac();
  bench::Server helper = bench::start_helper();
  std::optional<std::string> probe = bench::request(bench::kHelperSocket, R"({"cmd":"proxy_restore"})");
  if (!probe || probe->find("未知指令") != std::string::npos) {
    std::printf("proxy_begin, proxy_restore: not measured, this helper does not serve them\n");
    return 0;
  }

  const std::string begin = R"({"cmd":"proxy_begin","port":7890})";
  const std::string restore = R"({"cmd":"proxy_restore"})";
  std::printf("rounds: %d, each command followed by its floor\n\n", rounds);
  std::printf("| services | command | networksetup runs | command ms | ms per run | bare run ms | × floor |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (int services : service_counts) {
    net({"reset", "empty"});
    for (int s = 1; s <= services; ++s) {
      net({"service", "add", "Service " + std::to_string(s), "dev=en" + std::to_string(s)});
    }
    command_round(begin);  // warm-up, not counted
    command_round(restore);
    struct Row {
      std::vector<double> ms, per_run, bare, ratio;
      int runs = 0;
    } rows[2];
    for (int r = 0; r < rounds; ++r) {
      for (int c = 0; c < 2; ++c) {
        const std::string& line = c == 0 ? begin : restore;
        std::pair<double, Calls> cmd = command_round(line);
        if (cmd.second.empty()) bench::die(line + " ran no networksetup");
        const double bare = floor_round(cmd.second);
        const double per_run = cmd.first / static_cast<double>(cmd.second.size());
        Row& row = rows[c];
        row.runs = static_cast<int>(cmd.second.size());
        row.ms.push_back(cmd.first);
        row.per_run.push_back(per_run);
        row.bare.push_back(bare);
        row.ratio.push_back(per_run / bare);
      }
    }
    for (int c = 0; c < 2; ++c) {
      const Row& row = rows[c];
      std::printf("| %d | %s | %d | %.1f | %.2f | %.2f | %.2f |\n", services,
                  c == 0 ? "proxy_begin" : "proxy_restore", row.runs, bench::median(row.ms),
                  bench::median(row.per_run), bench::median(row.bare), bench::median(row.ratio));
    }
  }
  helper.stop();
  return 0;
}
