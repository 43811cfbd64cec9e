// Start benchmark: "front_start" and "start" end to end (request sent to
// reply read) with a large configuration and geodata files of realistic
// size, side by side with the floor: reading the configuration once, one
// libyaml event pass over it, copying the geodata with cp and starting the
// core. Runs inside the
// simulated Mac as root; starts the helper and the stand-in app itself and
// alternates rounds between the floor and each command. Each figure is the
// median over the rounds; each ratio the median of the per-round ratios.
// The core (or front) is stopped after each round, outside the timing.
// Each round also times the command's policy check alone in this process,
// so that the share of the configuration check can be told apart.
//
// Each command is measured twice: with the text of the previous start (the
// helper finds it in the copy it wrote then and does not check it again),
// and with a text changed before every round (a comment line of its own),
// which the helper must check.
//
//   tools/macsim/run --build build-rel --helper build-rel/brox-helper --no-helper
//       -- build-rel/bench/start_bench [ROUNDS] [--config-mb 5] [--geodata-mb 40]
#include <sys/stat.h>
#include <yaml.h>

#include <filesystem>
#include <random>

#include "bench_util.hpp"
#include "policy/core_policy.hpp"
#include "policy/front_policy.hpp"
#include "sys/platform.hpp"

namespace {

using bench::now_ns;

const std::string kData = "/Users/ann/Library/Application Support/dev.brox.client";
const std::string kHelperDir = "/Library/PrivilegedHelperTools/dev.brox.client";
const std::string kCore = kHelperDir + "/brox-core";
const std::string kApp = "/Applications/Brox.app/Contents/MacOS/Brox";
constexpr uid_t kAnn = 501;
constexpr gid_t kStaff = 20;

// Geodata files by name, with their share of the total size (a full
// geoip.dat is the largest of them).
struct GeoFile {
  const char* name;
  double share;
};
constexpr GeoFile kGeodata[] = {
    {"geoip.dat", 0.45}, {"geosite.dat", 0.25}, {"Country.mmdb", 0.2}, {"ASN.mmdb", 0.1}};

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    bench::die("cannot write " + path);
  }
  if (::chown(path.c_str(), kAnn, kStaff) != 0) bench::die("cannot chown " + path);
}

std::string ipv4(std::mt19937& rng) {
  return std::to_string(rng() % 223 + 1) + "." + std::to_string(rng() % 256) + "." +
         std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
}

std::string domain(std::mt19937& rng, unsigned i) {
  static const char* kTlds[] = {"com", "net", "org", "cn", "io", "jp"};
  return "site" + std::to_string(i) + "-" + std::to_string(rng() % 100000) + "." + kTlds[rng() % 6];
}

// A front configuration of at least `bytes`: the one SEL group over the two
// local back ends, with a long route-exclude list, a long fake-ip filter
// and a large hosts table.
std::string front_config(size_t bytes) {
  std::mt19937 rng(7);
  std::string head =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
      "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 7891}\n"
      "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 7892}\n"
      "proxy-groups:\n  - name: SEL\n    type: select\n    proxies: [PRIMARY, STANDBY]\n"
      "rules:\n  - MATCH,SEL\n";
  std::string tun = "tun:\n  enable: true\n  stack: system\n  auto-route: true\n  route-exclude-address:\n";
  std::string dns =
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [223.5.5.5, 119.29.29.29]\n"
      "  fake-ip-filter:\n";
  std::string hosts = "hosts:\n";
  unsigned i = 0;
  while (head.size() + tun.size() + dns.size() + hosts.size() < bytes) {
    tun += "    - " + ipv4(rng) + "/" + std::to_string(rng() % 24 + 8) + "\n";
    dns += "    - '+." + domain(rng, i) + "'\n";
    hosts += "  " + domain(rng, i) + ": " + ipv4(rng) + "\n";
    ++i;
  }
  return head + tun + dns + hosts;
}

// A legacy core configuration of at least `bytes`: 2,000 proxies, 100
// groups and rules for the rest.
std::string core_config(size_t bytes) {
  std::mt19937 rng(11);
  std::string t = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
                  "external-controller: 127.0.0.1:9090\nproxies:\n";
  for (unsigned p = 0; p < 2000; ++p) {
    t += "  - {name: node-" + std::to_string(p) + ", type: ss, server: " + ipv4(rng) +
         ", port: " + std::to_string(rng() % 50000 + 1024) +
         ", cipher: aes-128-gcm, password: pw" + std::to_string(rng()) + ", udp: true}\n";
  }
  t += "proxy-groups:\n";
  for (unsigned g = 0; g < 100; ++g) {
    t += "  - name: group-" + std::to_string(g) + "\n    type: select\n    proxies:\n";
    for (unsigned m = 0; m < 60; ++m) t += "      - node-" + std::to_string(rng() % 2000) + "\n";
  }
  t += "rules:\n";
  static const char* kKinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD"};
  for (unsigned i = 0; t.size() < bytes; ++i) {
    if (i % 5 == 0) {
      t += "  - IP-CIDR," + ipv4(rng) + "/" + std::to_string(rng() % 24 + 8) + ",group-" +
           std::to_string(rng() % 100) + ",no-resolve\n";
    } else {
      t += std::string("  - ") + kKinds[rng() % 3] + "," + domain(rng, i) + ",group-" +
           std::to_string(rng() % 100) + "\n";
    }
  }
  return t + "  - MATCH,group-0\n";
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// One libyaml event pass over `text` (the least any check of it reads);
// false when libyaml refuses it.
bool yaml_pass(const std::string& text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return false;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = true;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      ok = false;
      break;
    }
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return ok;
}

// One floor round: read the configuration, make one libyaml pass over it,
// copy the geodata with cp into a fresh directory and start the core there. Milliseconds; the core is
// stopped and the directory removed afterwards.
double floor_round(const std::string& config, int n) {
  const std::string dir = kHelperDir + "/floor-" + std::to_string(n);
  std::vector<std::string> cp{"/bin/cp"};
  for (const GeoFile& g : kGeodata) cp.push_back(kData + "/" + g.name);
  cp.push_back(dir);

  std::int64_t t0 = now_ns();
  std::string text = bench::read_text(config);
  if (text.empty()) bench::die("cannot read " + config);
  if (!yaml_pass(text)) bench::die("libyaml refuses " + config);
  if (::mkdir(dir.c_str(), 0700) != 0) bench::die("mkdir " + dir);
  if (bench::run(cp) != 0) bench::die("cp failed");
  pid_t core = bench::spawn({kCore, "-d", dir, "-f", config});
  std::int64_t t1 = now_ns();
  if (core < 0) bench::die("cannot start the core");

  ::kill(core, SIGKILL);
  bench::wait_exit(core);
  std::filesystem::remove_all(dir);
  return static_cast<double>(t1 - t0) / 1e6;
}

// One helper round: the start request until its reply, then the matching
// stop outside the timing. Milliseconds.
double helper_round(const std::string& start_line, const std::string& stop_line) {
  std::int64_t t0 = now_ns();
  std::optional<std::string> reply = bench::request(bench::kHelperSocket, start_line);
  std::int64_t t1 = now_ns();
  if (!reply || reply->find("\"state\":\"running\"") == std::string::npos) {
    bench::die("start failed: " + reply.value_or("no reply") + " for " + start_line.substr(0, 40));
  }
  std::optional<std::string> stopped = bench::request(bench::kHelperSocket, stop_line);
  if (!stopped || stopped->find("\"ok\":true") == std::string::npos) {
    bench::die("stop failed: " + stopped.value_or("no reply"));
  }
  return static_cast<double>(t1 - t0) / 1e6;
}

// CPU time of all the process's threads (a large configuration is checked
// on several).
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  double config_mb = 5;
  double geodata_mb = 40;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config-mb" && i + 1 < argc) {
      config_mb = std::atof(argv[++i]);
    } else if (a == "--geodata-mb" && i + 1 < argc) {
      geodata_mb = std::atof(argv[++i]);
    } else if (std::atoi(a.c_str()) > 0) {
      rounds = std::atoi(a.c_str());
    } else {
      bench::die("usage: start_bench [ROUNDS] [--config-mb MB] [--geodata-mb MB]");
    }
  }
  bench::require_mac();
  brox::platform::configure_allocator();  // the policy check alone, as in the helper

  const auto config_bytes = static_cast<size_t>(config_mb * 1e6);
  const std::string front_text = front_config(config_bytes);
  const std::string core_text = core_config(config_bytes);
  if (brox::Status checked = brox::check_front_config(front_text); !checked) {
    bench::die("front config refused: " + checked.error());
  }
  if (brox::Status checked = brox::check_core_config(core_text); !checked) {
    bench::die("core config refused: " + checked.error());
  }
  const std::string front_path = kData + "/front.yaml";
  const std::string core_path = kData + "/core.yaml";
  write_file(front_path, front_text);
  write_file(core_path, core_text);
  double total_geo = 0;
  unsigned seed = 1;
  for (const GeoFile& g : kGeodata) {
    const auto size = static_cast<size_t>(geodata_mb * 1e6 * g.share);
    write_file(kData + "/" + g.name, random_bytes(size, seed++));
    total_geo += static_cast<double>(size);
  }

  // Geodata files are downloaded now and then and are days old when a core
  // starts; the helper leaves current copies of files that have not changed
  // for two seconds alone, so the files settle before any round.
  ::sleep(3);

  // What the policies alone cost on this machine, for reading the figures.
  std::vector<double> front_policy, core_policy, front_cpu, core_cpu;
  // Wall and CPU time of one call.
  auto time_check = [](auto check, std::vector<double>& wall, std::vector<double>& cpu) {
    const std::int64_t w = now_ns();
    const double t = cpu_ms();
    check();
    cpu.push_back(cpu_ms() - t);
    wall.push_back(static_cast<double>(now_ns() - w) / 1e6);
  };
  for (int i = 0; i < 3; ++i) {
    time_check([&] { brox::ignore_failure(brox::check_front_config(front_text)); }, front_policy, front_cpu);
    time_check([&] { brox::ignore_failure(brox::check_core_config(core_text)); }, core_policy, core_cpu);
  }

  bench::Server app = bench::Server::start({kApp}, false);
  bench::Server helper = bench::start_helper();

  struct Subject {
    std::string name;
    std::string config;
    const std::string* text;
    std::string start;
    std::string stop;
    bool changed = false;  // a new text every round
  };
  std::vector<Subject> subjects;
  const std::string paths = ",\"data\":\"" + kData + "\",\"log\":\"" + kData + "/core.log\",\"app_pid\":" +
                            std::to_string(app.pid);
  subjects.push_back({"front_start", front_path, &front_text,
                      R"({"cmd":"front_start","config":")" + front_path + "\"" + paths +
                          R"(,"session":"bench-1"})",
                      R"({"cmd":"front_stop","session":"bench-1"})"});
  subjects.push_back({"start", core_path, &core_text, R"({"cmd":"start","config":")" + core_path + "\"" + paths + "}",
                      R"({"cmd":"stop"})"});
  for (auto it = subjects.begin(); it != subjects.end();) {
    std::optional<std::string> probe = bench::request(bench::kHelperSocket, it->stop);
    if (probe && probe->find("未知指令") != std::string::npos) {
      std::printf("%s: not measured, this helper does not serve it\n", it->name.c_str());
      it = subjects.erase(it);
    } else {
      ++it;
    }
  }

  std::printf("configuration %.2f MB (front) / %.2f MB (legacy), geodata %.1f MB in %zu files\n",
              static_cast<double>(front_text.size()) / 1e6, static_cast<double>(core_text.size()) / 1e6,
              total_geo / 1e6, std::size(kGeodata));
  std::printf("policy alone (best of 3; CPU of all threads): check_front_config %.1f ms (%.1f ms), "
              "check_core_config %.1f ms (%.1f ms)\n",
              *std::min_element(front_policy.begin(), front_policy.end()),
              *std::min_element(front_cpu.begin(), front_cpu.end()),
              *std::min_element(core_policy.begin(), core_policy.end()),
              *std::min_element(core_cpu.begin(), core_cpu.end()));
  std::printf("rounds: %d, alternating\n\n", rounds);
  for (std::size_t i = 0, n = subjects.size(); i < n; ++i) {
    Subject changed = subjects[i];
    changed.changed = true;
    subjects.push_back(changed);
  }
  std::printf("| command | text | floor ms | command ms | × floor | policy ms | command − policy ms | × floor |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  int n = 0;
  for (const Subject& s : subjects) {
    floor_round(s.config, n++);  // warm-up, not counted
    helper_round(s.start, s.stop);
    std::vector<double> floor_ms, cmd_ms, ratio, policy_ms, rest_ms, rest_ratio;
    auto policy = [&] {
      std::int64_t t0 = now_ns();
      const bool front = s.name == "front_start";
      if (!(front ? brox::check_front_config(*s.text).has_value()
                  : brox::check_core_config(*s.text).has_value())) {
        bench::die("refused");
      }
      return static_cast<double>(now_ns() - t0) / 1e6;
    };
    for (int r = 0; r < rounds; ++r) {
      if (s.changed) write_file(s.config, *s.text + "# round " + std::to_string(r) + "\n");
      double f = 0, c = 0;
      if (r % 2 == 0) {
        f = floor_round(s.config, n++);
        c = helper_round(s.start, s.stop);
      } else {
        c = helper_round(s.start, s.stop);
        f = floor_round(s.config, n++);
      }
      const double p = policy();
      floor_ms.push_back(f);
      cmd_ms.push_back(c);
      ratio.push_back(c / f);
      policy_ms.push_back(p);
      rest_ms.push_back(c - p);
      rest_ratio.push_back((c - p) / f);
    }
    std::printf("| \"%s\" | %s | %.1f | %.1f | %.2f |", s.name.c_str(),
                s.changed ? "changed" : "as before", bench::median(floor_ms),
                bench::median(cmd_ms), bench::median(ratio));
    if (s.changed) {
      std::printf(" %.1f | %.1f | %.2f |\n", bench::median(policy_ms), bench::median(rest_ms),
                  bench::median(rest_ratio));
    } else {
      std::printf(" – | – | – |\n");  // not checked again
    }
  }
  helper.stop();
  app.stop();
  return 0;
}
