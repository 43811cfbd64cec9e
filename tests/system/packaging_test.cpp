// The macOS install and uninstall scripts on the simulated Mac, with a
// stand-in launchctl that starts and stops the real helper as launchd
// would: install, upgrade over an installation with records, an uninstall
// that refuses while a restore fails, and the uninstall that puts DNS back
// and removes everything.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using macsim::Mac;

// The checkout may live under /tmp, which the Mac mounts afresh: the
// scripts, the job and the programs are staged inside it as an
// administrator's copy would be.
const std::string kStage = "/var/db/stage";
const std::string kScripts = kStage + "/packaging/macos";
const std::string kBuild = kStage + "/build";

std::optional<std::string> host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool stage(Mac& mac) {
  const std::string source = std::string(BROX_SOURCE_DIR) + "/packaging/macos/";
  const std::string build = std::string(BROX_BUILD_DIR) + "/";
  if (!mac.mkdir(kScripts, 0755, 0, 0, true) || !mac.mkdir(kBuild, 0755)) return false;
  struct Item {
    std::string from, to;
    mode_t mode;
  };
  for (const Item& item : {Item{source + "install.sh", kScripts + "/install.sh", 0755},
                           Item{source + "uninstall.sh", kScripts + "/uninstall.sh", 0755},
                           Item{source + "dev.brox.client.plist", kScripts + "/dev.brox.client.plist", 0644},
                           Item{source + "dev.brox.client.newsyslog.conf",
                                kScripts + "/dev.brox.client.newsyslog.conf", 0644},
                           Item{build + "brox-helper", kBuild + "/brox-helper", 0755},
                           Item{build + "brox-helperctl", kBuild + "/brox-helperctl", 0755}}) {
    std::optional<std::string> bytes = host_file(item.from);
    if (!bytes || !mac.write_file(item.to, *bytes, item.mode)) {
      ADD_FAILURE() << "cannot stage " << item.from;
      return false;
    }
  }
  return true;
}
const std::string kDir = macsim::kHelperDir;
const std::string kPlist = "/Library/LaunchDaemons/dev.brox.client.plist";
const std::string kLogDir = "/Library/Logs/dev.brox.client";
const std::string kRotation = "/etc/newsyslog.d/dev.brox.client.conf";

// launchctl as far as the scripts use it: the job is loaded while the
// helper it started lives.
const char* kLaunchctl = R"sh(#!/bin/bash
pidfile=/var/db/launchctl-stub.pid
echo "launchctl $*" >>/var/db/launchctl-stub.calls
case $1 in
  print) [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null ;;
  bootstrap)
    setsid /Library/PrivilegedHelperTools/dev.brox.client/brox-helper </dev/null \
      >>/Library/Logs/dev.brox.client/brox-helper.log 2>&1 &
    echo $! >"$pidfile" ;;
  bootout)
    pid=$(cat "$pidfile")
    kill "$pid"
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$pidfile" ;;
esac
)sh";

macsim::RunResult script(Mac& mac, const std::string& name, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"/bin/bash", kScripts + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  return mac.run(argv, macsim::Root, {.timeout = std::chrono::seconds(60)});
}

std::vector<pid_t> helpers(const Mac& mac) { return mac.pids_matching(macsim::kHelperPath); }

TEST(Packaging, InstallUpgradeAndUninstallOnTheMac) {
  Mac mac(macsim::Options{.start_helper = false});
  ASSERT_TRUE(mac.ok());
  ASSERT_TRUE(mac.write_file("/usr/local/bin/launchctl", kLaunchctl, 0755));
  ASSERT_TRUE(stage(mac));

  // First install: the core is already in place (the stand-in).
  auto installed = script(mac, "install.sh", {"--build", kBuild});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("brox-helper is running: ok state="), std::string::npos) << installed.out;
  EXPECT_EQ(mac.file_mode(kPlist), 0644u);
  EXPECT_EQ(mac.file_mode(kRotation), 0644u);
  EXPECT_EQ(mac.file_mode(kDir), 0700u);
  EXPECT_EQ(mac.file_owner(macsim::kHelperPath), (macsim::Owner{0, 0}));
  ASSERT_EQ(helpers(mac).size(), 1u);
  EXPECT_TRUE(mac.read_file(kLogDir + "/brox-helper.log")
                  .value_or("")
                  .find("[helper] listening on /var/run/dev.brox.client.sock") != std::string::npos);

  // Upgrade over records: the snapshot and the front log stay byte for byte.
  const std::string snapshot = R"({"port":7890,"services":[]})";
  ASSERT_TRUE(mac.write_file(kDir + "/proxy-snapshot.json", snapshot, 0600));
  ASSERT_TRUE(mac.write_file(kDir + "/front-dns.log", "restored\n", 0644));
  const pid_t old_helper = helpers(mac).front();
  auto upgraded = script(mac, "install.sh", {"--build", kBuild});
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  EXPECT_EQ(mac.read_file(kDir + "/proxy-snapshot.json"), snapshot);
  EXPECT_EQ(mac.read_file(kDir + "/front-dns.log"), "restored\n");
  ASSERT_EQ(helpers(mac).size(), 1u);
  EXPECT_NE(helpers(mac).front(), old_helper);
  ASSERT_TRUE(mac.remove(kDir + "/proxy-snapshot.json"));

  // A DNS takeover whose restore fails: the uninstall keeps everything.
  ASSERT_TRUE(mac.set_dns("Wi-Fi", {"198.18.0.1"}));
  ASSERT_TRUE(mac.write_file(kDir + "/front-dns.tsv", "Wi-Fi\t8.8.8.8\n", 0600));
  ASSERT_TRUE(mac.fail({.command = "-setdnsservers", .target = "Wi-Fi", .status = 1, .err = "refused"}));
  auto refused = script(mac, "uninstall.sh");
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("todo  DNS journal: service \"Wi-Fi\""), std::string::npos) << refused.out;
  EXPECT_TRUE(mac.exists(kPlist));
  EXPECT_TRUE(mac.exists(kDir + "/front-dns.tsv"));
  EXPECT_EQ(helpers(mac).size(), 1u);

  // Once networksetup works again the uninstall puts DNS back and removes
  // the job, the programs and the records.
  ASSERT_TRUE(mac.clear_faults());
  auto removed = script(mac, "uninstall.sh");
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(mac.net_state().service("Wi-Fi")->dns, std::vector<std::string>{"8.8.8.8"});
  for (const std::string& gone : {kDir, kPlist, kLogDir, kRotation, std::string(macsim::kHelperctlPath),
                                  std::string(macsim::kSocketPath)}) {
    EXPECT_FALSE(mac.exists(gone)) << gone;
  }
  EXPECT_TRUE(helpers(mac).empty());
  EXPECT_TRUE(mac.exists(macsim::data_dir("ann")));
}

}  // namespace
