// Power loss: the helper's file operations are recorded (by the preloaded
// test library) during real sessions in the simulated Mac, side by side
// with every change of the network settings, the helper's and the user's.
// From the record, every state a power cut can leave is built: at every
// point of the session, the network settings as they were then (a
// networksetup call that returned is kept), and the helper's directory as
// the flush order allows:
//   - what a successful flush covered survives;
//   - of each file's unflushed writes and truncations any prefix may
//     survive, the last one kept possibly torn (only its first half);
//   - of the directory's unflushed entry changes (creations, renames,
//     links, removals) any prefix may survive;
//   - /var/run is empty after the boot (macOS empties it), so no TUN lock.
// Each distinct state is replayed on a fresh Mac: the real helper starts
// (its start-up clean-up runs), the app asks for proxy_restore, and every
// setting (DNS servers, IPv6 mode, web and secure web proxy, bypass list of
// every service) is compared with the user's own at that point.
//
// BROX_POWER_STATES bounds the states replayed (default 300, sampled with
// BROX_POWER_SEED when there are more; 0 replays every state),
// BROX_POWER_THREADS runs replays side by side (default 4).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"
#include "record.hpp"

namespace {

using macsim::Mac;
using macsim::NetState;
using namespace std::chrono_literals;

const std::string kHelperDir = macsim::kHelperDir;
const std::string kDnsJournal = kHelperDir + "/front-dns.tsv";
// Entries of the helper's directory that no start-up or restore reads.
const std::set<std::string> kNotRead = {"front-dns.log", "front", "run", "brox-helper",
                                        "brox-core"};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 10);
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The settings the helper may touch, of every service.
struct Setting {
  std::vector<std::string> dns;
  std::string ipv6;
  macsim::ProxySetting web, secure;
  std::vector<std::string> bypass;
  bool operator==(const Setting&) const = default;
};
using Settings = std::map<std::string, Setting>;

Settings settings_of(const NetState& state) {
  Settings s;
  for (const macsim::Service& svc : state.services) {
    s[svc.name] = {svc.dns, svc.ipv6, svc.web, svc.secure, svc.bypass};
  }
  return s;
}

// networksetup cannot clear a proxy's server: a restored entry that had
// none is off and keeps the loopback address the takeover wrote.
bool same_proxy(const macsim::ProxySetting& now, const macsim::ProxySetting& had) {
  if (now == had) return true;
  const bool had_none = !had.enabled && had.server.empty() && had.port == 0;
  return had_none && !now.enabled && now.server == "127.0.0.1" &&
         (now.port == 7890 || now.port == 7891);
}

// The settings of `now` that are not the user's, as "service/field" words.
std::vector<std::string> differences(const Settings& now, const Settings& user) {
  std::vector<std::string> out;
  for (const auto& [name, had] : user) {
    auto it = now.find(name);
    if (it == now.end()) {
      out.push_back(name + "/service");
      continue;
    }
    const Setting& s = it->second;
    if (s.dns != had.dns) out.push_back(name + "/dns");
    if (s.ipv6 != had.ipv6) out.push_back(name + "/ipv6");
    if (!same_proxy(s.web, had.web)) out.push_back(name + "/web");
    if (!same_proxy(s.secure, had.secure)) out.push_back(name + "/secure");
    if (s.bypass != had.bypass) out.push_back(name + "/bypass");
  }
  return out;
}

// One state a power cut can leave.
struct CrashState {
  std::string net;                           // the state file's text
  Settings user;                             // the user's settings then
  std::map<std::string, std::string> files;  // the helper's directory: name -> content
  std::string where;                         // the session step, for reports

  // Equal for equal states, whatever the step.
  std::string key() const {
    std::vector<std::string> fields{net};
    for (const auto& [name, s] : user) {
      fields.push_back(name);
      fields.insert(fields.end(), s.dns.begin(), s.dns.end());
      fields.push_back(s.ipv6);
      for (const macsim::ProxySetting& p : {s.web, s.secure}) {
        fields.push_back(std::to_string(p.enabled) + p.server + ":" + std::to_string(p.port));
      }
      fields.insert(fields.end(), s.bypass.begin(), s.bypass.end());
      fields.push_back("|");
    }
    for (const auto& [name, content] : files) {
      fields.push_back(name);
      fields.push_back(content);
    }
    return macsim::encode_record(fields);
  }
};

// The helper's directory through the session: what is on disk for sure,
// and what is not flushed yet.
class DiskModel {
 public:
  // Applies one recorded record; false for records it does not know.
  void apply(const std::vector<std::string>& r) {
    const std::string& op = r[0];
    if ((op == "create" || op == "write" || op == "trunc" || op == "sync" ||
         op == "syncfail") && r.size() >= 3) {
      const std::string& path = r[1];
      const long long ino = std::stoll(r[2]);
      if (path == kHelperDir) {
        if (op == "sync") {
          durable_names_ = names_;
          pending_dir_.clear();
        }
        return;
      }
      const std::optional<std::string> name = entry(path);
      if (op == "create") {
        if (!name) return;
        const int id = next_id_++;
        by_inode_[ino] = id;
        files_[id] = {};
        change_dir({{*name, id}});
        return;
      }
      auto it = by_inode_.find(ino);
      if (it == by_inode_.end()) return;
      File& f = files_[it->second];
      if (op == "write" && r.size() >= 5) {
        f.pending.push_back({true, std::stoll(r[3]), unhex(r[4])});
        apply_data(f.current, f.pending.back(), false);
      } else if (op == "trunc" && r.size() >= 4) {
        f.pending.push_back({false, std::stoll(r[3]), {}});
        apply_data(f.current, f.pending.back(), false);
      } else if (op == "sync") {
        f.durable = f.current;
        f.pending.clear();
      }
      return;
    }
    if ((op == "rename" || op == "link") && r.size() >= 3) {
      const std::optional<std::string> from = entry(r[1]), to = entry(r[2]);
      if (!from || !to) return;
      auto it = names_.find(*from);
      if (it == names_.end()) return;
      std::vector<std::pair<std::string, int>> change = {{*to, it->second}};
      if (op == "rename") change.push_back({*from, -1});
      change_dir(change);
      return;
    }
    if (op == "unlink" && r.size() >= 2) {
      if (const std::optional<std::string> name = entry(r[1]); name && names_.count(*name)) {
        change_dir({{*name, -1}});
      }
    }
  }

  // Every directory a power cut can leave now, as name -> content maps.
  // At most `cap` of them (the count of all is given in `*all`).
  std::vector<std::map<std::string, std::string>> outcomes(std::size_t cap,
                                                           std::size_t* all) const {
    std::vector<std::map<std::string, std::string>> out;
    *all = 0;
    for (std::size_t k = 0; k <= pending_dir_.size(); ++k) {
      std::map<std::string, int> names = durable_names_;
      for (std::size_t i = 0; i < k; ++i) {
        for (const auto& [name, id] : pending_dir_[i]) {
          if (id < 0) names.erase(name);
          else names[name] = id;
        }
      }
      // Each file: any prefix of its unflushed operations, the last kept
      // write whole or torn.
      std::vector<std::pair<std::string, std::vector<std::string>>> choices;
      for (const auto& [name, id] : names) {
        const File& f = files_.at(id);
        std::vector<std::string> contents;
        std::string content = f.durable;
        contents.push_back(content);
        for (const Data& d : f.pending) {
          if (d.write && d.bytes.size() > 1) {
            std::string torn = content;
            apply_data(torn, d, true);
            contents.push_back(torn);
          }
          apply_data(content, d, false);
          contents.push_back(content);
        }
        std::sort(contents.begin(), contents.end());
        contents.erase(std::unique(contents.begin(), contents.end()), contents.end());
        choices.push_back({name, contents});
      }
      std::vector<std::size_t> pick(choices.size(), 0);
      for (;;) {
        ++*all;
        if (out.size() < cap) {
          std::map<std::string, std::string> dir;
          for (std::size_t i = 0; i < choices.size(); ++i) {
            dir[choices[i].first] = choices[i].second[pick[i]];
          }
          out.push_back(std::move(dir));
        }
        std::size_t i = 0;
        while (i < pick.size() && ++pick[i] == choices[i].second.size()) pick[i++] = 0;
        if (i == pick.size()) break;
      }
    }
    return out;
  }

 private:
  struct Data {
    bool write;  // else a truncation to `at`
    long long at;
    std::string bytes;
  };
  struct File {
    std::string durable, current;
    std::vector<Data> pending;
  };

  static void apply_data(std::string& content, const Data& d, bool torn) {
    const auto at = static_cast<std::size_t>(d.at);
    if (!d.write) {
      content.resize(at, '\0');
      return;
    }
    const std::string bytes = torn ? d.bytes.substr(0, d.bytes.size() / 2) : d.bytes;
    if (content.size() < at + bytes.size()) content.resize(at + bytes.size(), '\0');
    content.replace(at, bytes.size(), bytes);
  }

  // The name of a file of the helper's directory that a start-up reads.
  static std::optional<std::string> entry(const std::string& path) {
    if (path.size() <= kHelperDir.size() + 1 || path.compare(0, kHelperDir.size(), kHelperDir) != 0 ||
        path[kHelperDir.size()] != '/') {
      return std::nullopt;
    }
    std::string name = path.substr(kHelperDir.size() + 1);
    if (name.find('/') != std::string::npos || kNotRead.count(name)) return std::nullopt;
    return name;
  }

  void change_dir(const std::vector<std::pair<std::string, int>>& change) {
    for (const auto& [name, id] : change) {
      if (id < 0) names_.erase(name);
      else names_[name] = id;
    }
    pending_dir_.push_back(change);
  }

  std::map<long long, int> by_inode_;
  std::map<int, File> files_;
  std::map<std::string, int> names_, durable_names_;
  std::vector<std::vector<std::pair<std::string, int>>> pending_dir_;
  int next_id_ = 0;
};

// The sessions whose file operations are recorded: takeovers and restores
// of DNS, IPv6 and proxies, front start and stop, user changes between
// them, a helper killed mid-way and the start-up after it, failed flushes.
class Recording {
 public:
  // The record's lines; empty (with a failure) when the session failed.
  std::string record() {
    Mac mac(macsim::Options{.preload = true});
    if (!mac.ok()) return {};
    const pid_t app = front_test::prepare_front(mac);
    EXPECT_NE(app, 0);
    mac_ = &mac;
    // The user's own settings.
    EXPECT_TRUE(mac.set_dns("Wi-Fi", {"8.8.8.8", "1.1.1.1"}));
    EXPECT_TRUE(mac.set_proxy("Wi-Fi", "web", {true, "proxy.corp", 3128}));
    EXPECT_TRUE(mac.set_proxy("Wi-Fi", "secure", {false, "10.0.0.6", 3129}));
    EXPECT_TRUE(mac.set_bypass("Wi-Fi", {"*.corp"}));
    EXPECT_TRUE(mac.set_ipv6("Ethernet", macsim::kV6LinkLocal));
    initial_ = mac.net_state();
    EXPECT_TRUE(mac.write_file(macsim::kEventLog, ""));

    const std::string front_start = front_test::front_start_line(app);
    const std::string front_stop = R"({"cmd":"front_stop","session":"s-1"})";
    // A takeover and its restore; a front with DNS and IPv6 taken, stopped.
    ask(R"({"cmd":"proxy_begin","port":7890})");
    ask(R"({"cmd":"proxy_restore"})");
    ask(front_start);
    ask(R"({"cmd":"dns_take"})");
    ask(R"({"cmd":"ipv6_block"})");
    ask(front_stop);
    // The user changes what the helper has just put back.
    EXPECT_TRUE(mac.set_ipv6("Wi-Fi", macsim::kV6Manual));
    EXPECT_TRUE(mac.set_dns("Wi-Fi", {"9.9.9.9"}));
    // A restore left half done by a failed state call, then finished; the
    // user then switches that proxy on at its own server.
    ask(R"({"cmd":"proxy_begin","port":7890})");
    EXPECT_TRUE(mac.fail({.command = "-setsecurewebproxystate", .target = "Wi-Fi", .status = 1,
                          .err = "boom", .times = 1}));
    ask(R"({"cmd":"proxy_restore"})");
    ask(R"({"cmd":"proxy_restore"})");
    EXPECT_TRUE(mac.set_proxy("Wi-Fi", "secure", {true, "10.0.0.6", 3129}));
    // Everything taken over at once, the helper killed, started again.
    ask(front_start);
    ask(R"({"cmd":"dns_take"})");
    ask(R"({"cmd":"ipv6_block"})");
    ask(R"({"cmd":"proxy_begin","port":7891})");
    mac.kill_helper();
    EXPECT_TRUE(mac.start_helper());
    ask(R"({"cmd":"proxy_restore"})");
    // Failed flushes: of a journal line, of the directory of a new journal.
    EXPECT_TRUE(mac.fail_flush(kDnsJournal));
    ask(front_start);
    ask(R"({"cmd":"dns_take"})");
    ask(R"({"cmd":"dns_take"})");
    EXPECT_TRUE(mac.fail_flush(kHelperDir));
    ask(R"({"cmd":"ipv6_block"})");
    ask(R"({"cmd":"ipv6_block"})");
    EXPECT_TRUE(mac.set_ipv6("Wi-Fi", macsim::kV6Automatic));
    ask(front_stop);
    mac_ = nullptr;
    return mac.read_file(macsim::kEventLog).value_or("");
  }

  const NetState& initial() const { return initial_; }

 private:
  void ask(const std::string& line) {
    (void)mac_->append_file(macsim::kEventLog, macsim::encode_record({"mark", line}) + "\n");
    (void)mac_->request(line, macsim::Ann);
  }

  Mac* mac_ = nullptr;
  NetState initial_;
};

// Every distinct crash state of a record; `all` counts them before the
// distinct ones are kept.
std::vector<CrashState> crash_states(const std::string& record, const NetState& initial,
                                     std::size_t* all) {
  std::map<std::string, CrashState> states;
  DiskModel disk;
  NetState net = initial;
  net.faults.clear();
  std::string net_text = macsim::format_state(net);
  Settings user = settings_of(initial);
  Settings last = user;
  std::string where = "before the session";
  *all = 0;
  auto add_point = [&] {
    std::size_t here = 0;
    for (auto& files : disk.outcomes(100000, &here)) {
      CrashState state{net_text, user, std::move(files), where};
      std::string key = state.key();
      states.emplace(std::move(key), std::move(state));
    }
    *all += here;
  };
  add_point();
  for (const std::vector<std::string>& r : macsim::decode_records(record)) {
    if (r[0] == "mark" && r.size() >= 2) {
      where = r[1];
      continue;
    }
    if (r[0] == "net" && r.size() >= 3) {
      std::optional<NetState> state = macsim::parse_state(r[2]);
      if (!state) continue;
      state->faults.clear();
      net_text = macsim::format_state(*state);
      const Settings now = settings_of(*state);
      if (r[1] == "user") {
        // What the user changed is the user's from now on.
        for (const auto& [name, s] : now) {
          auto before = last.find(name);
          if (before == last.end()) {
            user[name] = s;
            continue;
          }
          Setting& mine = user[name];
          if (s.dns != before->second.dns) mine.dns = s.dns;
          if (s.ipv6 != before->second.ipv6) mine.ipv6 = s.ipv6;
          if (s.web != before->second.web) mine.web = s.web;
          if (s.secure != before->second.secure) mine.secure = s.secure;
          if (s.bypass != before->second.bypass) mine.bypass = s.bypass;
        }
      }
      last = now;
    } else {
      disk.apply(r);
    }
    add_point();
  }
  std::vector<CrashState> out;
  for (auto& [key, state] : states) out.push_back(std::move(state));
  return out;
}

// Replays one state on a fresh Mac; the settings that are not the user's.
std::vector<std::string> replay(const CrashState& state, std::string* failure) {
  Mac mac(macsim::Options{.start_helper = false});
  if (!mac.ok()) {
    *failure = "the simulated Mac could not be built";
    return {};
  }
  std::optional<NetState> net = macsim::parse_state(state.net);
  if (!net || !mac.set_net_state(*net)) {
    *failure = "cannot set the network state";
    return {};
  }
  for (const auto& [name, content] : state.files) {
    if (!mac.write_file(kHelperDir + "/" + name, content, 0600)) {
      *failure = "cannot write " + name;
      return {};
    }
  }
  if (!mac.start_helper()) {
    *failure = "the helper did not start";
    return {};
  }
  (void)mac.request(R"({"cmd":"proxy_restore"})", macsim::Ann);
  return differences(settings_of(mac.net_state()), state.user);
}

std::string describe(const CrashState& state, const std::vector<std::string>& wrong) {
  std::ostringstream out;
  out << "after \"" << state.where << "\": not the user's:";
  for (const std::string& w : wrong) out << " " << w;
  out << "\n  files:";
  for (const auto& [name, content] : state.files) {
    out << " " << name << "=";
    for (char c : content) out << (c == '\n' ? std::string("\\n") : std::string(1, c));
  }
  out << "\n";
  return out.str();
}

TEST(PowerLoss, EveryStateTheFlushOrderAllowsGivesTheUserEverySettingBack) {
  Recording recording;
  const std::string record = recording.record();
  ASSERT_FALSE(record.empty());
  std::size_t all = 0;
  std::vector<CrashState> states = crash_states(record, recording.initial(), &all);
  const std::uint64_t bound = env_number("BROX_POWER_STATES", 300);
  const std::uint64_t seed = env_number("BROX_POWER_SEED", std::random_device{}());
  const std::size_t distinct = states.size();
  if (bound != 0 && states.size() > bound) {
    std::mt19937_64 rng(seed);
    std::shuffle(states.begin(), states.end(), rng);
    states.resize(bound);
  }
  const std::uint64_t threads = std::max<std::uint64_t>(1, env_number("BROX_POWER_THREADS", 4));
  std::atomic<std::size_t> next{0}, wrong_states{0}, wrong_settings{0};
  std::mutex report;
  std::vector<std::thread> workers;
  for (std::uint64_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < states.size();) {
        std::string failure;
        const std::vector<std::string> wrong = replay(states[i], &failure);
        std::lock_guard lock(report);
        if (!failure.empty()) {
          ADD_FAILURE() << failure << " (" << states[i].where << ")";
        } else if (!wrong.empty()) {
          ++wrong_states;
          wrong_settings += wrong.size();
          ADD_FAILURE() << describe(states[i], wrong);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  std::printf(
      "power loss: %zu crash points' states (%zu distinct), %zu replayed (seed %llu); "
      "settings lost or wrong: %zu (in %zu states)\n",
      all, distinct, states.size(), static_cast<unsigned long long>(seed),
      wrong_settings.load(), wrong_states.load());
}

}  // namespace
