// Speed and memory of the configuration policies on large configurations,
// against a floor: libyaml's own parser reading the same text and only
// consuming its events.
//
// Two generated texts:
//  - "large": a realistic general config of about 5 MB (50,000 rules,
//    2,000 proxies, 100 groups of 300 members, 10,000 sub-rules, DNS and
//    hosts sections). The core policy accepts it; the
//    front policy runs all core checks on it and then refuses it at its
//    first front rule.
//  - "front": an admissible front config whose TUN route-exclude list holds
//    50,000 CIDR entries, so every front rule runs to the end.
//
// Time: CPU time of the calling thread (page faults included, time spent
// waiting for a CPU on a busy machine excluded). Warm: the minimum and the
// median of several rounds, each running floor, core and front once,
// interleaved, with the allocator keeping freed memory. Cold: one first
// call in a fresh child process, paying for every page it touches. Memory: the peak of live heap bytes during one call,
// counted by wrapping the allocator of this program (libyaml allocates
// through malloc/realloc/strdup too, so the floor is measured the same way).
//
// Usage: policy_bench [ROUNDS] [--write DIR]
// --write also saves the two texts as DIR/large.yaml and DIR/front.yaml.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/front_policy.hpp"
#include "policy/core_policy.hpp"

// --- Heap accounting ---------------------------------------------------------
// Sanitizer builds bring their own allocator; there the wrappers are left
// out and no memory figure is given.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BROX_BENCH_COUNT_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BROX_BENCH_COUNT_HEAP 0
#endif
#endif
#ifndef BROX_BENCH_COUNT_HEAP
#define BROX_BENCH_COUNT_HEAP 1
#endif

namespace {
// Counting is on only while memory is measured, so that the timed runs
// pay nothing but a flag test per allocation.
std::atomic<bool> g_counting{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

[[maybe_unused]] void note_alloc(void* p) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
[[maybe_unused]] void note_free(void* p) {
  if (p != nullptr && g_counting.load(std::memory_order_relaxed)) {
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  }
}
}  // namespace

#if BROX_BENCH_COUNT_HEAP
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) noexcept {
  void* p = __libc_malloc(n);
  note_alloc(p);
  return p;
}
void* calloc(std::size_t a, std::size_t b) noexcept {
  void* p = __libc_calloc(a, b);
  note_alloc(p);
  return p;
}
void* realloc(void* old, std::size_t n) noexcept {
  bool counting = g_counting.load(std::memory_order_relaxed);
  std::size_t before = counting && old != nullptr ? malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, n);
  if (p == nullptr) return p;  // the old block is untouched
  if (counting) g_live.fetch_sub(static_cast<long long>(before));
  note_alloc(p);
  return p;
}
void free(void* p) noexcept {
  note_free(p);
  __libc_free(p);
}
char* strdup(const char* s) noexcept {
  std::size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(malloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}
}
#endif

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

std::string large_config() {
  Rng r;
  std::string t;
  t.reserve(6 << 20);
  t += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
       "external-controller: 127.0.0.1:9090\nsecret: \"bench-secret\"\nunified-delay: true\n"
       "tcp-concurrent: true\nipv6: false\nfind-process-mode: strict\nglobal-client-fingerprint: chrome\n"
       "keep-alive-interval: 30\ngeodata-mode: true\ngeo-auto-update: false\n";
  t += "sniffer:\n  enable: true\n  sniff:\n    TLS: {ports: [443, 8443]}\n    HTTP: {ports: [80, 8080-8880], "
       "override-destination: true}\n";
  t += "tun:\n  enable: false\n  stack: system\n  auto-route: true\n";
  t += "experimental:\n  quic-go-disable-gso: true\n";
  t += "hosts:\n";
  for (unsigned i = 0; i < 500; ++i) {
    t += "  host" + num(i) + ".lan: 192.168." + num(i / 250) + "." + num(i % 250 + 1) + "\n";
  }
  t += "dns:\n  enable: true\n  listen: 127.0.0.1:1053\n  ipv6: false\n  enhanced-mode: fake-ip\n"
       "  fake-ip-range: 198.18.0.1/16\n  default-nameserver: [223.5.5.5, 119.29.29.29]\n"
       "  nameserver:\n    - https://dns.alidns.example/dns-query\n    - tls://dot.example:853\n"
       "  fallback: [https://1.1.1.1/dns-query, tls://8.8.4.4:853]\n  fake-ip-filter:\n";
  for (unsigned i = 0; i < 2000; ++i) t += "    - '+.filtered" + num(i) + ".example.net'\n";
  t += "  nameserver-policy:\n";
  for (unsigned i = 0; i < 300; ++i) {
    t += "    '+.policy" + num(i) + ".example.org': [https://dns" + num(i % 4) + ".example/dns-query]\n";
  }

  static const char* kTypes[] = {"ss", "vmess", "trojan", "hysteria2", "vless"};
  t += "proxies:\n";
  for (unsigned i = 0; i < 2000; ++i) {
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
  for (unsigned g = 0; g < 100; ++g) {
    t += "  - name: Group" + num(g) + "\n    type: " + (g % 3 == 0 ? "select" : g % 3 == 1 ? "url-test" : "fallback") +
         "\n";
    if (g % 3 != 0) t += "    url: http://www.gstatic.com/generate_204\n    interval: 300\n    tolerance: 50\n";
    t += "    proxies: [";
    for (unsigned k = 0; k < 300; ++k) {
      if (k) t += ", ";
      t += "\"node-" + num((g * 37 + k * 11) % 2000) + " | region " + num(((g * 37 + k * 11) % 2000) % 40) + "\"";
    }
    t += "]\n";
  }

  static const char* kRule[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "PROCESS-NAME"};
  t += "rules:\n";
  for (unsigned i = 0; i < 50000; ++i) {
    unsigned kind = r.below(5);
    std::string target = i % 7 == 0 ? "DIRECT" : i % 11 == 0 ? "REJECT" : "Group" + num(r.below(100));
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
  for (unsigned sub = 0; sub < 10; ++sub) {
    t += "  sub" + num(sub) + ":\n";
    for (unsigned i = 0; i < 1000; ++i) {
      t += "    - DOMAIN-SUFFIX,svc" + num(r.below(1000000)) + ".internal-sub" + num(sub) + ".example.net,Group" +
           num(r.below(100)) + "\n";
    }
    t += "    - MATCH,DIRECT\n";
  }
  return t;
}

std::string front_config() {
  Rng r;
  std::string t;
  t += "mixed-port: 7890\nmode: rule\nlog-level: info\n"
       "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [223.5.5.5]\n"
       "rules:\n  - MATCH,SEL\n"
       "proxy-groups:\n  - {name: SEL, type: select, proxies: [PRIMARY, STANDBY]}\n"
       "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 7891}\n"
       "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 7892}\n"
       "tun:\n  enable: true\n  stack: system\n  route-exclude-address:\n";
  char buf[96];
  for (unsigned i = 0; i < 50000; ++i) {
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

struct Subject {
  const char* name = "";
  std::function<std::string()> run;  // a short outcome text
  std::vector<double> ms;
  long long peak_bytes = 0;
  double cold_ms = 0;  // the first call, on memory not yet touched
  std::string outcome;
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double cold_call_ms(const std::function<std::string()>& run) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    double start = thread_cpu_ms();
    (void)run();
    double ms = thread_cpu_ms() - start;
    ssize_t n = write(fds[1], &ms, sizeof ms);
    _exit(n == sizeof ms ? 0 : 1);
  }
  close(fds[1]);
  double ms = -1;
  if (pid > 0) {
    if (read(fds[0], &ms, sizeof ms) != sizeof ms) ms = -1;
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Bench {
  const char* title;
  const std::string* text;
  std::vector<Subject> subjects;
};

Bench make_bench(const char* title, const std::string& text) {
  Bench b{title, &text, std::vector<Subject>(3)};
  b.subjects[0].name = "libyaml events (floor)";
  b.subjects[0].run = [&text] { return std::string(libyaml_events(text) ? "parsed" : "error"); };
  b.subjects[1].name = "check_core_config";
  b.subjects[1].run = [&text] { return brox::check_core_config(text).value_or("accepted"); };
  b.subjects[2].name = "check_front_config";
  b.subjects[2].run = [&text] { return brox::check_front_config(text).value_or("accepted"); };
  return b;
}

// Cold: the first call in a fresh child process, on memory the process has
// not used for a call before (as in the helper, where a configuration is
// checked now and then, not in a loop); the median of five children.
void run_cold(Bench& b) {
  for (Subject& s : b.subjects) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(cold_call_ms(s.run));
    s.cold_ms = median(runs);
  }
}

// Warm: repeated calls on memory the allocator keeps (see main), so the
// figures are the work itself, free of page faults; and one counted call
// each for memory. Blocks freed during a call that were allocated before
// it would lower the count; these calls free only their own.
void run_warm(Bench& b, int rounds) {
  for (Subject& s : b.subjects) {
    g_live.store(0);
    g_peak.store(0);
    g_counting.store(true);
    s.outcome = s.run();
    g_counting.store(false);
    s.peak_bytes = g_peak.load();
  }
  for (int i = 0; i < rounds; ++i) {
    for (Subject& s : b.subjects) {
      double start = thread_cpu_ms();
      std::string out = s.run();
      s.ms.push_back(thread_cpu_ms() - start);
    }
  }
}

void report(const Bench& b, int rounds) {
  const std::string& text = *b.text;
  const auto& subjects = b.subjects;
  double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  double floor = *std::min_element(subjects[0].ms.begin(), subjects[0].ms.end());
  std::printf("\n%s: %zu bytes (%.2f MiB), %d rounds\n", b.title, text.size(), mib, rounds);
  std::printf("  %-24s %8s %9s %8s %8s %8s %8s %12s %7s  %s\n", "", "warm min", "median ms", "MiB/s", "x floor",
              "cold ms", "x floor", "peak heap", "x text", "outcome");
  for (const Subject& s : subjects) {
    double med = median(s.ms);
    double mn = *std::min_element(s.ms.begin(), s.ms.end());
    std::printf("  %-24s %8.1f %9.1f %8.1f %8.2f %8.1f %8.2f %8.1f MiB %7.2f  %s\n", s.name, mn, med,
                mib / (mn / 1000.0), mn / floor, s.cold_ms, s.cold_ms / subjects[0].cold_ms,
                BROX_BENCH_COUNT_HEAP ? static_cast<double>(s.peak_bytes) / (1024.0 * 1024.0) : -1.0,
                static_cast<double>(s.peak_bytes) / static_cast<double>(text.size()), s.outcome.c_str());
  }
}

}  // namespace

void write_file(const std::string& path, const std::string& text) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

int main(int argc, char** argv) {
  int rounds = 9;
  std::string write_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--write" && i + 1 < argc) {
      write_dir = argv[++i];
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  std::string large = large_config();  // about 5 MB
  std::string front = front_config();
  if (!write_dir.empty()) {
    write_file(write_dir + "/large.yaml", large);
    write_file(write_dir + "/front.yaml", front);
  }
  std::vector<Bench> benches;
  benches.push_back(make_bench("large config (50000 rules, 2000 proxies, 100 groups)", large));
  benches.push_back(make_bench("front config (50000 route-exclude entries)", front));
  for (Bench& b : benches) run_cold(b);
  // From here on the allocator keeps freed memory instead of handing it
  // back to the system after each call: otherwise glibc's adaptive
  // thresholds decide, run by run, how much of each call pays page faults.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  for (Bench& b : benches) run_warm(b, rounds);
  std::printf("time: CPU time of the calling thread; warm: minimum and median of the rounds; cold: first call\n"
              "in a fresh child process (median of 5); peak heap: highest live heap bytes during one call\n");
  for (const Bench& b : benches) report(b, rounds);
  return 0;
}
