// Symbolic-link swaps racing the path admission of "start": while requests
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

namespace {

using macsim::Mac;

const std::string kData = macsim::data_dir("ann");
const std::string kSwapped = kData + "/sw";  // the real directory or the link
const std::string kOther = kData + "/alt";   // whichever of the two is not at kSwapped
const std::string kOutside = "/var/root/outside";
const std::string kWorkDir = std::string(macsim::kHelperDir) + "/run/data";
const std::string kConfigCopy = std::string(macsim::kHelperDir) + "/run/config.yaml";

const std::string kInsideConfig = "mixed-port: 7890\nmode: rule\n";
const std::string kOutsideConfig = "mixed-port: 7891\nmode: global\n# root's\n";
const std::string kInsideGeo = "inside geodata\n";
const std::string kOutsideGeo = "root's geodata\n";
const std::string kOutsideLog = "root's own log\n";

int attempts_wanted() {
  const char* text = std::getenv("BROX_LINK_RACE_ATTEMPTS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 1000;
}

// Exchanges two names of one directory; two renames where the file system
// cannot exchange atomically.
void exchange(int dir, const char* a, const char* b) {
  if (::syscall(SYS_renameat2, dir, a, dir, b, RENAME_EXCHANGE) == 0 || errno != EINVAL) return;
  (void)::renameat(dir, a, dir, "swap.tmp");
  (void)::renameat(dir, b, dir, a);
  (void)::renameat(dir, "swap.tmp", dir, b);
}

TEST(LinkRace, SwapsDuringStartNeverReachOutsideTheDataDirectory) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  ASSERT_TRUE(mac.set_core_mode("exit 0"));  // each started core ends at once
  ASSERT_TRUE(mac.mkdir(kOutside, 0700, 0, 0, true));
  ASSERT_TRUE(mac.write_file(kOutside + "/config.yaml", kOutsideConfig, 0600));
  ASSERT_TRUE(mac.write_file(kOutside + "/geoip.dat", kOutsideGeo, 0600));
  ASSERT_TRUE(mac.write_file(kOutside + "/core.log", kOutsideLog, 0600));
  ASSERT_TRUE(mac.mkdir(kSwapped, 0755, macsim::kAnnUid, macsim::kStaffGid));
  ASSERT_TRUE(mac.write_file(kSwapped + "/config.yaml", kInsideConfig, 0644, macsim::kAnnUid, macsim::kStaffGid));
  ASSERT_TRUE(mac.write_file(kSwapped + "/geoip.dat", kInsideGeo, 0644, macsim::kAnnUid, macsim::kStaffGid));
  ASSERT_TRUE(mac.symlink(kOutside, kOther));

  const std::string line = R"({"cmd":"start","config":")" + kSwapped + R"(/config.yaml","data":")" + kSwapped +
                           R"(","log":")" + kSwapped + R"(/core.log"})";
  // Without swaps the request works.
  const std::string first = mac.request(line);
  ASSERT_NE(first.find("\"state\":\"running\""), std::string::npos) << first;

  brox::UniqueFd dir(::open(mac.host_path(kData).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      exchange(dir.get(), "sw", "alt");
      swaps.fetch_add(1, std::memory_order_relaxed);
    }
  });

  const int attempts = attempts_wanted();
  std::map<std::string, int> outcomes;
  int outside_reads = 0;
  for (int i = 0; i < attempts; ++i) {
    const std::string reply = mac.request(line);
    std::string kind;
    if (reply.find("\"state\":\"running\"") != std::string::npos) {
      kind = "running";
      // What the core was given came from inside.
      if (mac.read_file(kConfigCopy) != kInsideConfig) ++outside_reads;
      if (auto geo = mac.read_file(kWorkDir + "/geoip.dat"); geo && *geo != kInsideGeo) ++outside_reads;
    } else {
      const std::size_t at = reply.find("\"error\":\"");
      kind = at == std::string::npos ? reply : reply.substr(at + 9, reply.find_first_of(":\"", at + 9) - at - 9);
    }
    ++outcomes[kind];
  }
  stop = true;
  swapper.join();

  std::string summary;
  for (const auto& [kind, count] : outcomes) summary += "  " + std::to_string(count) + " × " + kind + "\n";
  std::printf("%d start requests during %ld swaps:\n%s", attempts, swaps.load(), summary.c_str());

  EXPECT_EQ(outside_reads, 0);
  // Every refusal is one of admission or of the no-follow open.
  for (const auto& [kind, count] : outcomes) {
    EXPECT_TRUE(kind == "running" || kind == "配置路径不在 Brox 数据目录内" || kind == "数据路径不在 Brox 数据目录内" ||
                kind == "日志路径不在 Brox 数据目录内" || kind == "读取配置失败" || kind == "打开日志失败" ||
                kind.find("(os error ") != std::string::npos || kind.starts_with("复制 "))
        << count << " × " << kind;
  }
  // Root's directory is as it was: no log created, truncated or handed over.
  EXPECT_EQ(mac.list_dir(kOutside), (std::vector<std::string>{"config.yaml", "core.log", "geoip.dat"}));
  EXPECT_EQ(mac.read_file(kOutside + "/core.log"), kOutsideLog);
  EXPECT_EQ(mac.file_owner(kOutside + "/core.log"), (macsim::Owner{0, 0}));
  EXPECT_EQ(mac.file_mode(kOutside + "/core.log"), 0600u);
  EXPECT_EQ(mac.read_file(kOutside + "/config.yaml"), kOutsideConfig);
  EXPECT_EQ(mac.request(R"({"cmd":"stop"})"), "{\"ok\":true}\n");
}

}  // namespace
