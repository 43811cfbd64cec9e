// Idle benchmark: what the helper costs the machine while nobody talks to
// it — threads, resident memory and wake-ups (voluntary context switches of
// all its threads) over a window — beside the floor server idling in
// accept. Runs inside the simulated Mac as root and starts the helper
// itself. Three states, each after a settling pause longer than any
// lingering thread:
//   fresh   just started, nothing running (the app watcher's passes only)
//   core    a legacy core running for a live app (the watcher checks it)
//   after   the same, after a burst of requests from 16 clients
//
//   tools/macsim/run --build build-rel --helper build-rel/brox-helper --no-helper
//       -- build-rel/bench/idle_bench [SECONDS] [--settle S]
#include <dirent.h>
#include <sys/stat.h>

#include <thread>

#include "bench_util.hpp"

namespace {

struct Sample {
  long long threads = 0;
  long long rss_kb = 0;
  long long anon_kb = 0;  // private memory; the rest is mapped files (code of the libraries)
  long long voluntary = 0;    // summed over the live threads
  long long involuntary = 0;
};

Sample sample(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  Sample s;
  s.threads = bench::status_field(base + "/status", "Threads");
  s.rss_kb = bench::status_field(base + "/status", "VmRSS");
  s.anon_kb = bench::status_field(base + "/status", "RssAnon");
  DIR* tasks = ::opendir((base + "/task").c_str());
  if (!tasks) bench::die("cannot list " + base + "/task");
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string status = base + "/task/" + e->d_name + "/status";
    s.voluntary += bench::status_field(status, "voluntary_ctxt_switches");
    s.involuntary += bench::status_field(status, "nonvoluntary_ctxt_switches");
  }
  ::closedir(tasks);
  return s;
}

struct Row {
  std::string state;
  Sample floor0, floor1, helper0, helper1;
};

Row measure(const std::string& state, pid_t floor, pid_t helper, double seconds, double settle) {
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  Row r{state, sample(floor), {}, sample(helper), {}};
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  r.floor1 = sample(floor);
  r.helper1 = sample(helper);
  return r;
}

void write_owned(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) bench::die("cannot write " + path);
  if (::chown(path.c_str(), 501, 20) != 0) bench::die("cannot chown " + path);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  double settle = 12;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--settle" && i + 1 < argc) {
      settle = std::atof(argv[++i]);
    } else if (std::atof(a.c_str()) > 0) {
      seconds = std::atof(a.c_str());
    } else {
      bench::die("usage: idle_bench [SECONDS] [--settle S]");
    }
  }
  bench::require_mac();

  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) bench::die("readlink");
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  bench::Server floor = bench::Server::start({dir + "/floor_server", "/var/run/floor.sock"}, false);
  if (!floor.wait_for("listening")) bench::die("the floor server did not start");
  bench::Server helper = bench::start_helper();
  // The floor serves one request too, so that both have touched their
  // request path before they idle.
  (void)bench::request("/var/run/floor.sock", R"({"cmd":"version"})");
  (void)bench::request(bench::kHelperSocket, R"({"cmd":"version"})");

  std::vector<Row> rows;
  rows.push_back(measure("fresh", floor.pid, helper.pid, seconds, settle));

  const std::string data = "/Users/ann/Library/Application Support/dev.brox.client";
  write_owned(data + "/idle.yaml", "mixed-port: 7890\nmode: rule\nlog-level: info\nrules:\n  - MATCH,DIRECT\n");
  bench::Server app = bench::Server::start({"/Applications/Brox.app/Contents/MacOS/Brox"}, false);
  std::optional<std::string> started = bench::request(
      bench::kHelperSocket, R"({"cmd":"start","config":")" + data + R"(/idle.yaml","data":")" + data +
                                R"(","log":")" + data + R"(/idle.log","app_pid":)" + std::to_string(app.pid) + "}");
  const bool core = started && started->find("\"running\"") != std::string::npos;
  if (core) {
    rows.push_back(measure("core", floor.pid, helper.pid, seconds, settle));
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([] {
        for (int i = 0; i < 200; ++i) {
          (void)bench::request(bench::kHelperSocket, i % 2 ? R"({"cmd":"status"})" : R"({"cmd":"version"})");
        }
      });
    }
    for (std::thread& t : clients) t.join();
    rows.push_back(measure("after", floor.pid, helper.pid, seconds, settle));

    // A core started again, twice, with a 5 MB configuration: what the
    // helper read and checked must not stay with it (the C library's
    // allocator keeps a large block for the next one only from the second
    // on, once it has raised its thresholds).
    std::string large = "mixed-port: 7890\nmode: rule\nlog-level: info\nrules:\n";
    for (int i = 0; large.size() < 5000000; ++i) {
      large += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.com,DIRECT\n";
    }
    write_owned(data + "/idle.yaml", large + "  - MATCH,DIRECT\n");
    for (int i = 0; i < 2; ++i) started = bench::request(
        bench::kHelperSocket, R"({"cmd":"start","config":")" + data + R"(/idle.yaml","data":")" + data +
                                  R"(","log":")" + data + R"(/idle.log","app_pid":)" + std::to_string(app.pid) + "}");
    if (started && started->find("\"running\"") != std::string::npos) {
      rows.push_back(measure("core, 5 MB configuration", floor.pid, helper.pid, seconds, settle));
    } else {
      std::printf("core, 5 MB configuration: not measured, start answered %s",
                  started.value_or("nothing\n").c_str());
    }
    (void)bench::request(bench::kHelperSocket, R"({"cmd":"stop"})");
  } else {
    std::printf("core, after: not measured, start answered %s", started.value_or("nothing\n").c_str());
  }

  std::printf("window %.0f s after %.0f s of settling\n\n", seconds, settle);
  std::printf("| state | server | threads | VmRSS MiB | of it anonymous MiB | wake-ups per 10 s | involuntary per 10 s |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    auto line = [&](const char* who, const Sample& a, const Sample& b) {
      std::printf("| %s | %s | %lld | %.2f | %.2f | %.2f | %.2f |\n", r.state.c_str(), who, b.threads,
                  static_cast<double>(b.rss_kb) / 1024.0, static_cast<double>(b.anon_kb) / 1024.0,
                  static_cast<double>(b.voluntary - a.voluntary) * 10.0 / seconds,
                  static_cast<double>(b.involuntary - a.involuntary) * 10.0 / seconds);
    };
    line("floor", r.floor0, r.floor1);
    line("helper", r.helper0, r.helper1);
  }
  helper.stop();
  floor.stop();
  app.stop();
  return 0;
}
