// Crash consistency: random sessions of commands (front sessions with DNS
// takeover and IPv6 block, system proxy takeovers and restores, legacy
// cores) with the helper killed by SIGKILL at a random moment, then started
// again the way launchd would start it; after its start-up clean-up and the
// app's proxy restore, every network setting must be what the user had, and
// no lock, core, journal or snapshot may be left behind.
//
// BROX_CRASH_TRIALS sets the number of trials (default 24), BROX_CRASH_SEED
// replays one trial, BROX_CRASH_THREADS runs trials side by side (default 4).
// A failing trial prints its seed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"

namespace {

using macsim::Mac;
using namespace std::chrono_literals;

const std::string kData = macsim::data_dir("ann");
const std::string kCoreConfig = kData + "/config.yaml";
const std::string kHelperDir = macsim::kHelperDir;
const std::vector<std::string> kLeftovers = {
    kHelperDir + "/front-dns.tsv", kHelperDir + "/front-ipv6.tsv",
    kHelperDir + "/proxy-snapshot.json", macsim::kTunLockPath};

const std::string kCoreText = "mixed-port: 7890\nmode: rule\n";

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 10);
}

// What the user had, service by service: the settings the helper may touch.
struct UserSettings {
  struct Entry {
    std::string name;
    std::vector<std::string> dns;
    std::string ipv6;
    macsim::ProxySetting web, secure;
    std::vector<std::string> bypass;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> services;
  bool operator==(const UserSettings&) const = default;

  static UserSettings of(const macsim::NetState& state) {
    UserSettings s;
    for (const macsim::Service& svc : state.services) {
      s.services.push_back({svc.name, svc.dns, svc.ipv6, svc.web, svc.secure, svc.bypass});
    }
    return s;
  }
  // True when these settings are `user`'s again. networksetup has no way
  // to clear a proxy's server: the restore switches an entry that had no
  // server back off and leaves the loopback address the takeover wrote
  // in it (7890 or 7891 in these sessions). Everything else must match.
  bool restores(const UserSettings& user) const {
    if (services.size() != user.services.size()) return false;
    auto same = [](const macsim::ProxySetting& now, const macsim::ProxySetting& had) {
      if (now == had) return true;
      const bool had_none = !had.enabled && had.server.empty() && had.port == 0;
      return had_none && !now.enabled && now.server == "127.0.0.1" &&
             (now.port == 7890 || now.port == 7891) && now.authenticated == had.authenticated;
    };
    for (std::size_t i = 0; i < services.size(); ++i) {
      const Entry& now = services[i];
      const Entry& had = user.services[i];
      if (now.name != had.name || now.dns != had.dns || now.ipv6 != had.ipv6 ||
          now.bypass != had.bypass || !same(now.web, had.web) || !same(now.secure, had.secure)) {
        return false;
      }
    }
    return true;
  }
  std::string describe() const {
    std::ostringstream out;
    for (const Entry& e : services) {
      out << "  " << e.name << ": dns=[";
      for (const auto& d : e.dns) out << d << " ";
      out << "] ipv6=" << e.ipv6 << " web=" << e.web.enabled << ":" << e.web.server << ":"
          << e.web.port << " secure=" << e.secure.enabled << ":" << e.secure.server << ":"
          << e.secure.port << " bypass=[";
      for (const auto& b : e.bypass) out << b << " ";
      out << "]\n";
    }
    return out.str();
  }
};

class Trial {
 public:
  explicit Trial(std::uint64_t seed) : seed_(seed), rng_(seed) {}

  // Empty when the trial passed, else what went wrong.
  std::string run() {
    Mac mac;
    if (!mac.ok()) return "the simulated Mac could not be built";
    if (!mac.write_file(front_test::kFrontConfigPath, front_test::kFrontConfigText, 0644,
                        macsim::kAnnUid, macsim::kStaffGid) ||
        !mac.write_file(kCoreConfig, kCoreText, 0644, macsim::kAnnUid, macsim::kStaffGid)) {
      return "cannot write the configurations";
    }
    app_ = mac.spawn_app(macsim::Ann);
    if (app_ == 0) return "cannot start the app";
    randomise_user_settings(mac);
    const UserSettings before = UserSettings::of(mac.net_state());

    // A session of commands, made of the app's usual sequences interleaved
    // with stray ones; one of them is interrupted by the crash.
    const std::vector<std::string> session = make_session();
    const int crash_at = pick(0, static_cast<int>(session.size()) - 1);
    for (int i = 0; i < static_cast<int>(session.size()); ++i) {
      const std::string& line = session[static_cast<std::size_t>(i)];
      log_ << "  " << line << "\n";
      if (i < crash_at) {
        log_ << "    -> " << mac.request(line, macsim::Ann);
        continue;
      }
      // The helper may be gone before the client connects: no failure then.
      std::thread client([&mac, line] {
        brox::UniqueFd fd = mac.connect(macsim::Ann);
        if (!fd) return;
        const std::string data = line + "\n";
        if (::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL) > 0) {
          (void)Mac::read_all(fd.get(), 5s);
        }
      });
      std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 80000)));
      mac.kill_helper();
      client.join();
      log_ << "  -- helper killed\n";
      break;
    }

    // Tool runs the dead helper had started finish on their own; launchd
    // then starts the helper again, and the app, still running, asks for
    // its proxy settings back.
    for (int i = 0; i < 500 && !mac.pids_matching(macsim::kNetworksetupPath).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (!mac.start_helper()) return "the helper did not start again";
    const std::string restored = mac.request(R"({"cmd":"proxy_restore"})", macsim::Ann);

    std::ostringstream problems;
    const UserSettings after = UserSettings::of(mac.net_state());
    if (!after.restores(before)) {
      problems << "settings differ\nbefore:\n" << before.describe() << "after:\n" << after.describe();
      problems << "proxy_restore: " << restored;
    }
    for (const std::string& path : kLeftovers) {
      if (mac.exists(path)) {
        problems << path << " left behind: " << mac.read_file(path).value_or("") << "\n";
      }
    }
    if (!mac.pids_matching(macsim::kCorePath).empty()) problems << "a core still runs\n";
    const std::string status = mac.request(R"({"cmd":"status"})");
    if (status != "{\"ok\":true,\"state\":\"idle\"}\n") problems << "status: " << status;
    if (problems.str().empty()) return {};
    std::ostringstream out;
    out << "seed " << seed_ << " (replay with BROX_CRASH_SEED=" << seed_ << ")\ncommands:\n"
        << log_.str() << problems.str() << "helper stderr:\n";
    for (const std::string& l : mac.helper_stderr()) out << "  " << l << "\n";
    return out.str();
  }

 std::string transcript() const { return log_.str(); }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  template <typename T>
  const T& one_of(const std::vector<T>& options) {
    return options[static_cast<std::size_t>(pick(0, static_cast<int>(options.size()) - 1))];
  }

  void randomise_user_settings(Mac& mac) {
    const std::vector<std::vector<std::string>> dns = {
        {}, {"8.8.8.8"}, {"1.1.1.1", "9.9.9.9"}, {"192.168.1.1"}};
    const std::vector<std::string> ipv6 = {macsim::kV6Automatic, macsim::kV6LinkLocal,
                                           macsim::kV6Off};
    const std::vector<std::vector<std::string>> bypass = {
        {}, {"*.local", "169.254/16"}, {"example.com"}};
    for (const std::string service : {"Wi-Fi", "Ethernet"}) {
      mac.set_dns(service, one_of(dns));
      mac.set_ipv6(service, one_of(ipv6));
      mac.set_bypass(service, one_of(bypass));
      for (const std::string kind : {"web", "secure"}) {
        macsim::ProxySetting p;
        if (pick(0, 2) == 0) p = {true, "10.0.0." + std::to_string(pick(1, 9)), pick(1000, 9000)};
        mac.set_proxy(service, kind, p);
      }
    }
  }

  std::vector<std::string> make_session() {
    const std::string app = std::to_string(app_);
    const std::string front_start = front_test::front_start_line(app_);
    const std::string core_start = R"({"cmd":"start","config":")" + kCoreConfig +
                                   R"(","data":")" + kData + R"(","log":")" + kData +
                                   R"(/core.log","app_pid":)" + app + "}";
    const std::vector<std::vector<std::string>> usual = {
        {front_start, R"({"cmd":"dns_take"})", R"({"cmd":"ipv6_block"})",
         R"({"cmd":"front_stop","session":"s-1"})"},
        {R"({"cmd":"proxy_begin","port":7890})", R"({"cmd":"proxy_restore"})"},
        {core_start, R"({"cmd":"proxy_begin","port":7890})", R"({"cmd":"stop"})"},
        {R"({"cmd":"ipv6_block"})", R"({"cmd":"ipv6_restore"})"},
    };
    const std::vector<std::string> stray = {
        R"({"cmd":"dns_restore"})", R"({"cmd":"ipv6_restore"})", R"({"cmd":"status"})",
        R"({"cmd":"front_status"})", R"({"cmd":"proxy_begin","port":7891})"};
    // Up to three usual sequences, their steps interleaved in order.
    std::vector<std::vector<std::string>> picked;
    for (int n = pick(1, 3); n > 0; --n) picked.push_back(one_of(usual));
    std::vector<std::size_t> next(picked.size(), 0);
    std::vector<std::string> session;
    for (;;) {
      std::vector<std::size_t> open;
      for (std::size_t i = 0; i < picked.size(); ++i)
        if (next[i] < picked[i].size()) open.push_back(i);
      if (open.empty()) break;
      const std::size_t which = open[static_cast<std::size_t>(pick(0, static_cast<int>(open.size()) - 1))];
      session.push_back(picked[which][next[which]++]);
      if (pick(0, 5) == 0) session.push_back(one_of(stray));
    }
    return session;
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  pid_t app_ = 0;
  std::ostringstream log_;
};

TEST(CrashConsistency, EverySettingIsBackAfterAHelperKilledAtRandomMoments) {
  if (const char* replay = std::getenv("BROX_CRASH_SEED"); replay && *replay) {
    Trial trial(std::strtoull(replay, nullptr, 10));
    const std::string failure = trial.run();
    EXPECT_TRUE(failure.empty()) << failure;
    std::printf("%s", trial.transcript().c_str());
    return;
  }
  const std::uint64_t trials = env_number("BROX_CRASH_TRIALS", 24);
  const std::uint64_t threads = std::max<std::uint64_t>(1, env_number("BROX_CRASH_THREADS", 4));
  const std::uint64_t base = std::random_device{}() * 1000003ull + static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() & 0xFFFFF);
  std::atomic<std::uint64_t> next{0}, failed{0};
  std::mutex report;
  std::vector<std::thread> workers;
  for (std::uint64_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::uint64_t i; (i = next++) < trials;) {
        const std::uint64_t seed = base + i;
        const std::string failure = Trial(seed).run();
        if (!failure.empty()) {
          ++failed;
          std::lock_guard lock(report);
          ADD_FAILURE() << failure;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  std::printf("crash trials: %llu, lost settings or leftovers: %llu\n",
              static_cast<unsigned long long>(trials), static_cast<unsigned long long>(failed.load()));
}

}  // namespace
