// Speed and memory of the configuration policies against a floor:
// libyaml's own parser reading the same text and only consuming its events.
//
// Three shapes of text, each generated at several sizes (by default about
// 0.1, 1, 5 and 20 MB):
//  - "realistic": a general configuration with many rules (at 5 MB: 50,000
//    rules, 2,000 proxies, 100 groups of 300 members, 10,000 sub-rules, DNS
//    and hosts sections). The core policy accepts it; the front policy runs
//    the core checks and refuses it at its first front rule.
//  - "excludes": an admissible front configuration whose TUN route-exclude
//    list holds one CIDR entry per line (50,000 at 1.2 MB), so every front
//    rule runs to the end.
//  - "keys": one mapping of many keys (500,000 at 20 MB), a text both
//    policies must read to the end (for repeated keys) before they refuse
//    its first key.
//  - "hosts": an admissible configuration whose "hosts" mapping under the
//    root holds quoted host names (200,000 at 7.7 MB), each checked for
//    repeats; the front policy refuses it at its first front rule.
//  - "crowded" (only when asked for): "hosts" with host names chosen so
//    that, were the reader's hash key 0, every one of them would be placed
//    in the first 256th of the key index, where each look-up would walk
//    all the keys before it. The reader draws its hash key once per
//    process, so these names cost what any others do.
//
// Time is the time the caller waits (wall clock), and beside it the CPU
// time of all the process's threads (the checks read on the calling thread
// alone, as the floor does). Each figure is set against the floor measured
// beside it in the same run:
//  - warm: rounds in the benchmark process, each running the floor and the
//    two policies once in a rotating order; the figure is the median of the
//    rounds, its ratio the median of the per-round ratios to the floor.
//  - cold: the first call in a fresh process (the program runs itself
//    again for every call), which reads the text from a file as the helper
//    does and then checks it once; floor and policies take turns, the
//    figure is the median of the calls, its ratio the median of the
//    per-turn ratios to the floor.
// Memory: how far the cold call raises the peak resident memory of its
// process above what was resident before it (the text included), so heap
// blocks, pages the reader maps itself and libyaml's buffers all count.
// The program sets the allocator up as the helper does, and nothing else.
//
// Usage: policy_bench [--quick] [--rounds N] [--cold N] [--sizes MB,...]
//                     [--shapes realistic,excludes,keys,hosts,crowded] [--write DIR]
// --quick runs fewer rounds; --write saves the generated texts in DIR.
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sys/platform.hpp"
#include "policy/core_policy.hpp"
#include "policy/yaml.hpp"
#include "policy/front_policy.hpp"

namespace {

// --- Generated configurations ------------------------------------------------

struct Rng {
  std::uint64_t s = 0x2545F4914F6CDD1DULL;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

std::string num(unsigned v) { return std::to_string(v); }

// `base` scaled by `scale`, at least `least`.
unsigned scaled(unsigned base, double scale, unsigned least = 1) {
  return std::max(least, static_cast<unsigned>(base * scale + 0.5));
}

// The realistic configuration; scale 1 is about 4.95 MB.
std::string realistic_config(double scale) {
  Rng r;
  std::string t;
  t.reserve(static_cast<std::size_t>(5.2e6 * scale) + 4096);
  const unsigned proxies = scaled(2000, scale, 4);
  const unsigned groups = scaled(100, scale, 2);
  const unsigned members = std::min(300u, proxies);
  const unsigned rules = scaled(50000, scale);
  const unsigned subs = scaled(10, scale);
  const unsigned hosts = scaled(500, scale);
  const unsigned filters = scaled(2000, scale);
  const unsigned policies = scaled(300, scale);
  t += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
       "external-controller: 127.0.0.1:9090\nsecret: \"bench-secret\"\nunified-delay: true\n"
       "tcp-concurrent: true\nipv6: false\nfind-process-mode: strict\nglobal-client-fingerprint: chrome\n"
       "keep-alive-interval: 30\ngeodata-mode: true\ngeo-auto-update: false\n";
  t += "sniffer:\n  enable: true\n  sniff:\n    TLS: {ports: [443, 8443]}\n    HTTP: {ports: [80, 8080-8880], "
       "override-destination: true}\n";
  t += "tun:\n  enable: false\n  stack: system\n  auto-route: true\n";
  t += "experimental:\n  quic-go-disable-gso: true\n";
  t += "hosts:\n";
  for (unsigned i = 0; i < hosts; ++i) {
    t += "  host" + num(i) + ".lan: 192.168." + num(i / 250) + "." + num(i % 250 + 1) + "\n";
  }
  t += "dns:\n  enable: true\n  listen: 127.0.0.1:1053\n  ipv6: false\n  enhanced-mode: fake-ip\n"
       "  fake-ip-range: 198.18.0.1/16\n  default-nameserver: [223.5.5.5, 119.29.29.29]\n"
       "  nameserver:\n    - https://dns.alidns.example/dns-query\n    - tls://dot.example:853\n"
       "  fallback: [https://1.1.1.1/dns-query, tls://8.8.4.4:853]\n  fake-ip-filter:\n";
  for (unsigned i = 0; i < filters; ++i) t += "    - '+.filtered" + num(i) + ".example.net'\n";
  t += "  nameserver-policy:\n";
  for (unsigned i = 0; i < policies; ++i) {
    t += "    '+.policy" + num(i) + ".example.org': [https://dns" + num(i % 4) + ".example/dns-query]\n";
  }

  static const char* kTypes[] = {"ss", "vmess", "trojan", "hysteria2", "vless"};
  t += "proxies:\n";
  for (unsigned i = 0; i < proxies; ++i) {
    const char* type = kTypes[i % 5];
    t += "  - name: \"node-" + num(i) + " | region " + num(i % 40) + "\"\n";
    t += std::string("    type: ") + type + "\n";
    t += "    server: s" + num(i) + ".nodes.example.com\n";
    t += "    port: " + num(10000 + r.below(50000)) + "\n";
    t += "    udp: true\n";
    switch (i % 5) {
      case 0:
        t += "    cipher: aes-256-gcm\n    password: \"pw-" + num(r.below(1u << 30)) + "\"\n"
             "    plugin: obfs\n    plugin-opts: {mode: tls, host: cdn" + num(i % 17) + ".example.com}\n";
        break;
      case 1:
        t += "    uuid: 8f2a6c3e-" + num(1000 + i % 9000) + "-4c1e-9b7a-0d5e3f2a1b9c\n    alterId: 0\n"
             "    cipher: auto\n    tls: true\n    network: ws\n    ws-opts:\n      path: /ws/" + num(i) +
             "\n      headers:\n        Host: edge" + num(i % 23) + ".example.com\n";
        break;
      case 2:
        t += "    password: \"tr-" + num(r.below(1u << 30)) + "\"\n    sni: t" + num(i) +
             ".example.com\n    skip-cert-verify: false\n    alpn: [h2, http/1.1]\n";
        break;
      case 3:
        t += "    password: hy-" + num(i) + "\n    up: '30 Mbps'\n    down: '200 Mbps'\n    sni: h" + num(i) +
             ".example.com\n";
        break;
      default:
        t += "    uuid: 1b7e3c5a-" + num(1000 + i % 9000) + "-4d2f-8a6b-3e9c1f7d2a4b\n    flow: xtls-rprx-vision\n"
             "    tls: true\n    servername: v" + num(i) + ".example.com\n    reality-opts:\n      public-key: "
             "Zx9cVbNmAsDfGhJkLqWeRtYuIoP" + num(i) + "\n      short-id: " + num(r.below(1u << 24)) + "\n"
             "    client-fingerprint: chrome\n";
        break;
    }
  }

  t += "proxy-groups:\n";
  for (unsigned g = 0; g < groups; ++g) {
    t += "  - name: Group" + num(g) + "\n    type: " + (g % 3 == 0 ? "select" : g % 3 == 1 ? "url-test" : "fallback") +
         "\n";
    if (g % 3 != 0) t += "    url: http://www.gstatic.com/generate_204\n    interval: 300\n    tolerance: 50\n";
    t += "    proxies: [";
    for (unsigned k = 0; k < members; ++k) {
      if (k) t += ", ";
      unsigned m = (g * 37 + k * 11) % proxies;
      t += "\"node-" + num(m) + " | region " + num(m % 40) + "\"";
    }
    t += "]\n";
  }

  static const char* kRule[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "PROCESS-NAME"};
  t += "rules:\n";
  for (unsigned i = 0; i < rules; ++i) {
    unsigned kind = r.below(5);
    std::string target = i % 7 == 0 ? "DIRECT" : i % 11 == 0 ? "REJECT" : "Group" + num(r.below(groups));
    t += std::string("  - ") + kRule[kind] + ",";
    switch (kind) {
      case 3:
        t += num(r.below(224)) + "." + num(r.below(256)) + "." + num(r.below(256)) + ".0/24," + target + ",no-resolve";
        break;
      case 4:
        t += "app" + num(i) + ".exe," + target;
        break;
      default:
        t += "cdn-" + num(r.below(1000000)) + ".static.assets.example-domain" + num(i % 300) + ".com," + target;
        break;
    }
    t += "\n";
  }
  t += "  - GEOIP,CN,DIRECT\n  - MATCH,Group0\n";
  t += "sub-rules:\n";
  for (unsigned sub = 0; sub < subs; ++sub) {
    t += "  sub" + num(sub) + ":\n";
    for (unsigned i = 0; i < 1000; ++i) {
      t += "    - DOMAIN-SUFFIX,svc" + num(r.below(1000000)) + ".internal-sub" + num(sub) + ".example.net,Group" +
           num(r.below(groups)) + "\n";
    }
    t += "    - MATCH,DIRECT\n";
  }
  return t;
}

// An admissible front configuration with `entries` route-exclude entries.
std::string excludes_config(unsigned entries) {
  Rng r;
  std::string t;
  t.reserve(entries * 24ull + 1024);
  t += "mixed-port: 7890\nmode: rule\nlog-level: info\n"
       "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [223.5.5.5]\n"
       "rules:\n  - MATCH,SEL\n"
       "proxy-groups:\n  - {name: SEL, type: select, proxies: [PRIMARY, STANDBY]}\n"
       "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 7891}\n"
       "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 7892}\n"
       "tun:\n  enable: true\n  stack: system\n  route-exclude-address:\n";
  char buf[96];
  for (unsigned i = 0; i < entries; ++i) {
    if (i % 4 == 3) {
      std::snprintf(buf, sizeof buf, "    - '%x:%x:%x::/%u'\n", 0x2000 + r.below(0x1000), r.below(0x10000),
                    r.below(0x10000), 32 + r.below(17));
    } else {
      std::snprintf(buf, sizeof buf, "    - %u.%u.%u.0/%u\n", 1 + r.below(223), r.below(256), r.below(256),
                    8 + r.below(17));
    }
    t += buf;
  }
  return t;
}

// One mapping of `keys` entries, host names to addresses (about 42 bytes a
// line).
std::string keys_config(unsigned keys) {
  Rng r;
  std::string t;
  t.reserve(keys * 44ull + 64);
  char buf[96];
  for (unsigned i = 0; i < keys; ++i) {
    std::snprintf(buf, sizeof buf, "h%07u.svc%u.example.internal: 10.%u.%u.%u\n", i, r.below(100), r.below(256),
                  r.below(256), 1 + r.below(254));
    t += buf;
  }
  return t;
}

// A configuration whose "hosts" mapping holds `keys` quoted host names
// (about 34 bytes a line).
std::string hosts_config(unsigned keys) {
  Rng r;
  std::string t = "mixed-port: 7890\nmode: rule\nhosts:\n";
  t.reserve(keys * 36ull + 64);
  char buf[96];
  for (unsigned i = 0; i < keys; ++i) {
    std::snprintf(buf, sizeof buf, "  \"h%06u.example.org\": 10.%u.%u.%u\n", i, r.below(256), r.below(256),
                  1 + r.below(254));
    t += buf;
  }
  return t;
}

// The "hosts" text with `keys` names chosen as described for "crowded".
std::string crowded_config(unsigned keys) {
  std::string t = "mixed-port: 7890\nmode: rule\nhosts:\n";
  t.reserve(keys * 40ull + 64);
  char name[64];
  unsigned made = 0;
  for (unsigned long long i = 0; made < keys; ++i) {
    const int n = std::snprintf(name, sizeof name, "h%010llu.example.org", i);
    if (brox::yaml::detail::index_place(std::string_view(name, static_cast<size_t>(n)), 0) >= (1u << 24)) continue;
    t += "  \"";
    t.append(name, static_cast<size_t>(n));
    t += "\": 10.0.0.1\n";
    ++made;
  }
  return t;
}

// The text of `shape` of about `mb` megabytes ("hosts": 200,000 keys at
// 7.7 MB).
std::string make_text(std::string_view shape, double mb) {
  if (shape == "realistic") return realistic_config(mb / 4.95);
  if (shape == "excludes") return excludes_config(static_cast<unsigned>(mb * 1e6 / 23.1));
  if (shape == "hosts") return hosts_config(static_cast<unsigned>(mb * 1e6 / 38.5));
  if (shape == "crowded") return crowded_config(static_cast<unsigned>(mb * 1e6 / 38.5));
  return keys_config(static_cast<unsigned>(mb * 1e6 / 41.5));
}

// --- Measurement -------------------------------------------------------------

bool libyaml_events(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return false;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = true;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      ok = false;
      break;
    }
    bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return ok;
}

constexpr int kSubjects = 3;
const char* const kSubjectNames[kSubjects] = {"libyaml floor", "check_core_config", "check_front_config"};

// Runs subject `s` on `text`; a short outcome text.
std::string run_subject(int s, std::string_view text) {
  switch (s) {
    case 0: return libyaml_events(text) ? "parsed" : "error";
    case 1: {
      const brox::Status checked = brox::check_core_config(text);
      return checked ? "accepted" : checked.error();
    }
    default: {
      const brox::Status checked = brox::check_front_config(text);
      return checked ? "accepted" : checked.error();
    }
  }
}

double clock_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One call's time: as the caller waits for it, and the processor time of
// all the process's threads (a large text is read on several).
struct Time {
  double wall = 0;
  double cpu = 0;
};

template <class F>
Time timed(F&& f) {
  double w = clock_ms(CLOCK_MONOTONIC), c = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
  f();
  return {clock_ms(CLOCK_MONOTONIC) - w, clock_ms(CLOCK_PROCESS_CPUTIME_ID) - c};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool read_file(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out.resize(static_cast<std::size_t>(std::max(0L, size)));
  bool ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  std::fclose(f);
  return ok;
}

bool write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
long long status_bytes(std::string_view field) {
  long long kb = -1;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string_view l(line);
      if (l.starts_with(field) && l.size() > field.size() && l[field.size()] == ':') {
        kb = std::atoll(line + field.size() + 1);
        break;
      }
    }
    std::fclose(f);
  }
  return kb < 0 ? -1 : kb * 1024;
}

// Starts a new peak of resident memory at what is resident now.
void reset_peak_resident() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The child of a cold measurement: reads the text, checks it once and
// writes "ms cpu-ms peak-growth-bytes outcome" to standard output. With
// `data`, the check first runs once on a text of two lines, so that the
// code it runs is in memory and the growth is the memory the text itself
// needs (its data).
int cold_child(const char* path, int subject, bool data) {
  std::string text;
  if (!read_file(path, text)) return 1;
  if (data) (void)run_subject(subject, "a: 1\nb: [c, {d: e}]\n");
  reset_peak_resident();
  long long before = status_bytes("VmRSS");
  std::string outcome;
  Time t = timed([&] { outcome = run_subject(subject, text); });
  long long growth = std::max(0LL, status_bytes("VmHWM") - before);
  std::printf("%.4f %.4f %lld %s\n", t.wall, t.cpu, growth, outcome.c_str());
  return 0;
}

struct Cold {
  double ms = -1;
  double cpu = -1;
  long long peak = 0;
  std::string outcome;
};

// Runs this program again as a cold child for one call (see cold_child).
Cold run_cold(const std::string& self, const std::string& path, int subject, bool data = false) {
  Cold c;
  int fds[2];
  if (pipe(fds) != 0) return c;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::string s = std::to_string(subject);
    execl(self.c_str(), self.c_str(), data ? "--data-child" : "--cold-child", path.c_str(), s.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  std::istringstream in(out);
  if (!(in >> c.ms >> c.cpu >> c.peak)) c.ms = -1;
  std::getline(in >> std::ws, c.outcome);
  return c;
}

struct Cell {
  std::string shape;
  double mb = 0;
  std::size_t bytes = 0;
  int rounds = 0;
  double warm_ms[kSubjects] = {};
  double warm_ratio[kSubjects] = {};
  double warm_cpu_ratio[kSubjects] = {};
  double cold_ms[kSubjects] = {};
  double cold_ratio[kSubjects] = {};
  double cold_cpu_ratio[kSubjects] = {};
  long long peak[kSubjects] = {};
  long long data[kSubjects] = {};  // growth after the code was brought in
  std::string outcome[kSubjects];
};

Cell measure(const std::string& self, const std::string& shape, double mb, const std::string& dir, int rounds,
             int colds, const std::string& write_dir) {
  Cell c;
  c.shape = shape;
  c.mb = mb;
  std::string path;
  {
    std::string text = make_text(shape, mb);
    c.bytes = text.size();
    char name[64];
    std::snprintf(name, sizeof name, "/%s-%g.yaml", shape.c_str(), mb);
    path = dir + name;
    if (!write_file(path, text)) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    if (!write_dir.empty()) write_file(write_dir + name, text);
  }
  // Cold calls first, in turns (rotating order), while this process has
  // run no call yet.
  std::vector<double> cold[kSubjects];
  std::vector<double> cold_ratio[kSubjects];
  std::vector<double> cold_cpu_ratio[kSubjects];
  for (int i = 0; i < colds; ++i) {
    Cold r[kSubjects];
    for (int k = 0; k < kSubjects; ++k) {
      int s = (i + k) % kSubjects;
      r[s] = run_cold(self, path, s);
    }
    if (r[0].ms <= 0) continue;
    for (int s = 0; s < kSubjects; ++s) {
      if (r[s].ms < 0) continue;
      cold[s].push_back(r[s].ms);
      cold_ratio[s].push_back(r[s].ms / r[0].ms);
      cold_cpu_ratio[s].push_back(r[s].cpu / r[0].cpu);
      c.peak[s] = std::max(c.peak[s], r[s].peak);
      c.outcome[s] = r[s].outcome;
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int s = 0; s < kSubjects; ++s) c.data[s] = std::max(c.data[s], run_cold(self, path, s, true).peak);
  }
  std::string text;
  read_file(path, text);
  std::vector<double> warm[kSubjects];
  std::vector<double> ratio[kSubjects];
  std::vector<double> cpu_ratio[kSubjects];
  for (int i = 0; i < rounds; ++i) {
    Time t[kSubjects];
    for (int k = 0; k < kSubjects; ++k) {
      int s = (i + k) % kSubjects;  // rotating order
      t[s] = timed([&] { run_subject(s, text); });
    }
    for (int s = 0; s < kSubjects; ++s) {
      warm[s].push_back(t[s].wall);
      ratio[s].push_back(t[s].wall / t[0].wall);
      cpu_ratio[s].push_back(t[s].cpu / t[0].cpu);
    }
  }
  c.rounds = rounds;
  for (int s = 0; s < kSubjects; ++s) {
    c.warm_ms[s] = median(warm[s]);
    c.warm_ratio[s] = median(ratio[s]);
    c.warm_cpu_ratio[s] = median(cpu_ratio[s]);
    c.cold_ms[s] = median(cold[s]);
    c.cold_ratio[s] = median(cold_ratio[s]);
    c.cold_cpu_ratio[s] = median(cold_cpu_ratio[s]);
  }
  std::remove(path.c_str());
  return c;
}

void print_cell(const Cell& c) {
  std::printf("\n%s, %.2f MB (%zu bytes), %d warm rounds\n", c.shape.c_str(), static_cast<double>(c.bytes) / 1e6,
              c.bytes, c.rounds);
  std::printf("  %-20s %9s %7s %7s %9s %7s %7s %10s %7s %10s %7s  %s\n", "", "warm ms", "x floor", "cpu x",
              "cold ms", "x floor", "cpu x", "peak MiB", "x text", "data MiB", "x text", "outcome");
  for (int s = 0; s < kSubjects; ++s) {
    std::printf("  %-20s %9.2f %7.2f %7.2f %9.2f %7.2f %7.2f %10.2f %7.2f %10.2f %7.2f  %s\n", kSubjectNames[s],
                c.warm_ms[s], c.warm_ratio[s], c.warm_cpu_ratio[s], c.cold_ms[s], c.cold_ratio[s], c.cold_cpu_ratio[s],
                static_cast<double>(c.peak[s]) / (1024.0 * 1024.0),
                static_cast<double>(c.peak[s]) / static_cast<double>(c.bytes),
                static_cast<double>(c.data[s]) / (1024.0 * 1024.0),
                static_cast<double>(c.data[s]) / static_cast<double>(c.bytes), c.outcome[s].c_str());
  }
  std::fflush(stdout);
}

// One table row per shape, size and policy, in the README's form.
void print_table(const std::vector<Cell>& cells) {
  std::printf(
      "\n| text | check | warm ms (floor) | × floor | CPU × floor | cold ms (floor) | × floor | CPU × floor | peak memory "
      "MiB (× text; floor) | of it data MiB (× text; floor) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Cell& c : cells) {
    for (int s = 1; s < kSubjects; ++s) {
      std::printf(
          "| %s %.1f MB | `%s` | %.1f (%.1f) | %.2f | %.2f | %.1f (%.1f) | %.2f | %.2f | %.2f (%.2f; %.2f) | %.2f (%.2f; "
          "%.2f) |\n",
          c.shape.c_str(), static_cast<double>(c.bytes) / 1e6, kSubjectNames[s], c.warm_ms[s], c.warm_ms[0],
          c.warm_ratio[s], c.warm_cpu_ratio[s], c.cold_ms[s], c.cold_ms[0], c.cold_ratio[s], c.cold_cpu_ratio[s],
          static_cast<double>(c.peak[s]) / (1024.0 * 1024.0), static_cast<double>(c.peak[s]) / static_cast<double>(c.bytes),
          static_cast<double>(c.peak[0]) / (1024.0 * 1024.0), static_cast<double>(c.data[s]) / (1024.0 * 1024.0),
          static_cast<double>(c.data[s]) / static_cast<double>(c.bytes), static_cast<double>(c.data[0]) / (1024.0 * 1024.0));
    }
  }
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    std::size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  brox::platform::configure_allocator();  // as the helper does
  if (argc == 4 && std::string_view(argv[1]) == "--cold-child") return cold_child(argv[2], std::atoi(argv[3]), false);
  if (argc == 4 && std::string_view(argv[1]) == "--data-child") return cold_child(argv[2], std::atoi(argv[3]), true);
  int rounds = 0, colds = 9;
  bool quick = false;
  std::vector<std::string> shapes = {"realistic", "excludes", "keys", "hosts"};
  std::vector<double> sizes = {0.1, 1, 5, 20};
  std::string write_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool more = i + 1 < argc;
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--rounds" && more) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--cold" && more) {
      colds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sizes" && more) {
      sizes.clear();
      for (const std::string& s : split(argv[++i])) sizes.push_back(std::atof(s.c_str()));
    } else if (arg == "--shapes" && more) {
      shapes = split(argv[++i]);
    } else if (arg == "--write" && more) {
      write_dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: policy_bench [--quick] [--rounds N] [--cold N] [--sizes MB,...] "
                   "[--shapes realistic,excludes,keys,hosts,crowded] [--write DIR]\n");
      return 2;
    }
  }
  if (quick) colds = std::min(colds, 3);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  char dir[] = "/tmp/policy_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;

  std::printf("time: wall clock (cpu: CPU time of all threads); warm: median of the rounds, ratio the median of the\n"
              "per-round ratios to the floor; cold: first call in a fresh process, median of %d each, ratio the\n"
              "median of the per-turn ratios; peak: most growth of resident memory during a cold call\n",
              colds);
  std::vector<Cell> cells;
  for (const std::string& shape : shapes) {
    for (double mb : sizes) {
      // Enough rounds for a steady median, fewer on large texts.
      int r = rounds > 0 ? rounds : std::clamp(static_cast<int>(40.0 / mb), quick ? 3 : 9, quick ? 9 : 31);
      cells.push_back(measure(self, shape, mb, dir, r, colds, write_dir));
      print_cell(cells.back());
    }
  }
  rmdir(dir);
  print_table(cells);
  return 0;
}
