// Symbolic-link swaps racing the path admission of "start" and
// "front_start": while requests
// run, a directory inside the data directory is exchanged, as fast as the
// system allows, with a link to a directory of root's. Whatever moment a
// swap hits, root must neither read the configuration or geodata outside
// the data directory nor create, truncate or hand over a log file there.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"

namespace {

using macsim::Mac;

const std::string kData = macsim::data_dir("ann");
const std::string kSwapped = kData + "/sw";  // the real directory or the link
const std::string kOther = kData + "/alt";   // whichever of the two is not at kSwapped
const std::string kOutside = "/var/root/outside";
const std::string kWorkDir = std::string(macsim::kHelperDir) + "/run/data";
const std::string kConfigCopy = std::string(macsim::kHelperDir) + "/run/config.yaml";

// Passes both the core and the front policy.
const std::string& kInsideConfig = front_test::kFrontConfigText;
const std::string kOutsideConfig = "mixed-port: 7891\nmode: global\n# root's\n";
const std::string kInsideGeo = "inside geodata\n";
const std::string kOutsideGeo = "root's geodata\n";
const std::string kOutsideLog = "root's own log\n";

int attempts_wanted() {
  const char* text = std::getenv("BROX_LINK_RACE_ATTEMPTS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 500;
}

// Exchanges two names of one directory; two renames where the file system
// cannot exchange atomically.
void exchange(int dir, const char* a, const char* b) {
  if (::syscall(SYS_renameat2, dir, a, dir, b, RENAME_EXCHANGE) == 0 || errno != EINVAL) return;
  (void)::renameat(dir, a, dir, "swap.tmp");
  (void)::renameat(dir, b, dir, a);
  (void)::renameat(dir, "swap.tmp", dir, b);
}

// A command raced: its request line, where the core's copies of the
// configuration and geodata land, and how to end a run it started.
struct Raced {
  const char* name;
  std::string line;
  std::string config_copy;
  std::string geodata_copy;
  std::string stop_line;
};

// Runs `attempts` requests while the swapper exchanges the directory and
// the link; the number of each outcome (the error text up to its first
// colon, or "running").
std::map<std::string, int> race(Mac& mac, const Raced& raced, int attempts, int& outside_reads, long& swaps) {
  brox::UniqueFd dir(::open(mac.host_path(kData).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::map<std::string, int> outcomes;
  if (!dir) {
    ADD_FAILURE() << "cannot open the data directory";
    return outcomes;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> swapped{0};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      exchange(dir.get(), "sw", "alt");
      swapped.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int i = 0; i < attempts; ++i) {
    const std::string reply = mac.request(raced.line);
    std::string kind;
    if (reply.find("\"state\":\"running\"") != std::string::npos) {
      kind = "running";
      // What the core was given came from inside. The stand-in core ends at
      // once, so the app watcher may have ended a front's session, and
      // removed its copies, before they are read here.
      if (auto copy = mac.read_file(raced.config_copy); copy && *copy != kInsideConfig) {
        ++outside_reads;
        ADD_FAILURE() << raced.name << ": configuration copy " << *copy;
      }
      if (auto geo = mac.read_file(raced.geodata_copy); geo && *geo != kInsideGeo) {
        ++outside_reads;
        ADD_FAILURE() << raced.name << ": geodata copy " << *geo;
      }
      if (!raced.stop_line.empty()) {
        const std::string stopped = mac.request(raced.stop_line);
        if (stopped != "{\"ok\":true}\n") ADD_FAILURE() << "stop: " << stopped;
      }
    } else {
      const std::size_t at = reply.find("\"error\":\"");
      kind = at == std::string::npos ? reply : reply.substr(at + 9, reply.find_first_of(":\"", at + 9) - at - 9);
    }
    ++outcomes[kind];
  }
  stop = true;
  swapper.join();
  swaps = swapped.load();
  // Leave the real directory in place.
  if (auto st = mac.stat(kSwapped); st && S_ISLNK(st->st_mode)) exchange(dir.get(), "sw", "alt");
  return outcomes;
}

TEST(LinkRace, SwapsDuringStartAndFrontStartNeverReachOutsideTheDataDirectory) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  ASSERT_TRUE(mac.set_core_mode("exit 0"));  // each legacy core ends at once
  ASSERT_TRUE(mac.mkdir(kOutside, 0700, 0, 0, true));
  ASSERT_TRUE(mac.write_file(kOutside + "/config.yaml", kOutsideConfig, 0600));
  ASSERT_TRUE(mac.write_file(kOutside + "/geoip.dat", kOutsideGeo, 0600));
  ASSERT_TRUE(mac.write_file(kOutside + "/core.log", kOutsideLog, 0600));
  ASSERT_TRUE(mac.mkdir(kSwapped, 0755, macsim::kAnnUid, macsim::kStaffGid));
  ASSERT_TRUE(mac.write_file(kSwapped + "/config.yaml", kInsideConfig, 0644, macsim::kAnnUid, macsim::kStaffGid));
  ASSERT_TRUE(mac.write_file(kSwapped + "/geoip.dat", kInsideGeo, 0644, macsim::kAnnUid, macsim::kStaffGid));
  ASSERT_TRUE(mac.symlink(kOutside, kOther));
  const pid_t app = mac.spawn_app();
  ASSERT_GT(app, 0);

  const std::string paths = R"("config":")" + kSwapped + R"(/config.yaml","data":")" + kSwapped +
                            R"(","log":")" + kSwapped + R"(/core.log")";
  const std::string session_dir = std::string(macsim::kHelperDir) + "/front/race1";
  const Raced commands[] = {
      {"start", R"({"cmd":"start",)" + paths + "}", kConfigCopy, kWorkDir + "/geoip.dat", ""},
      {"front_start", R"({"cmd":"front_start",)" + paths + R"(,"session":"race1","app_pid":)" + std::to_string(app) + "}",
       session_dir + "/config.yaml", session_dir + "/geoip.dat", R"({"cmd":"front_stop","session":"race1"})"},
  };
  const int attempts = attempts_wanted();
  for (const Raced& raced : commands) {
    ASSERT_EQ(mac.request(R"({"cmd":"stop"})"), "{\"ok\":true}\n");
    // Without swaps the request works.
    const std::string first = mac.request(raced.line);
    ASSERT_NE(first.find("\"state\":\"running\""), std::string::npos) << raced.name << ": " << first;
    if (!raced.stop_line.empty()) {
      ASSERT_EQ(mac.request(raced.stop_line), "{\"ok\":true}\n");
    }

    int outside_reads = 0;
    long swaps = 0;
    const auto outcomes = race(mac, raced, attempts, outside_reads, swaps);
    std::string summary;
    for (const auto& [kind, count] : outcomes) summary += "  " + std::to_string(count) + " × " + kind + "\n";
    std::printf("%s: %d requests during %ld swaps:\n%s", raced.name, attempts, swaps, summary.c_str());

    EXPECT_EQ(outside_reads, 0) << raced.name;
    // Every refusal is one of the admission or of the no-follow opens.
    for (const auto& [kind, count] : outcomes) {
      EXPECT_TRUE(kind == "running" || kind.find("不在 Brox 数据目录内") != std::string::npos ||
                  kind == "配置路径无效" || kind == "数据路径无效" || kind == "读取配置失败" ||
                  kind == "打开日志失败" || kind.find("(os error ") != std::string::npos || kind.starts_with("复制 "))
          << raced.name << ": " << count << " × " << kind;
    }
    // Root's directory is as it was: no log created, truncated or handed over.
    EXPECT_EQ(mac.list_dir(kOutside), (std::vector<std::string>{"config.yaml", "core.log", "geoip.dat"}));
    EXPECT_EQ(mac.read_file(kOutside + "/core.log"), kOutsideLog);
    EXPECT_EQ(mac.file_owner(kOutside + "/core.log"), (macsim::Owner{0, 0}));
    EXPECT_EQ(mac.file_mode(kOutside + "/core.log"), 0600u);
    EXPECT_EQ(mac.read_file(kOutside + "/config.yaml"), kOutsideConfig);
  }
  EXPECT_EQ(mac.request(R"({"cmd":"stop"})"), "{\"ok\":true}\n");
}

}  // namespace
