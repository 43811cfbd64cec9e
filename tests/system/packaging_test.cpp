// The macOS install and uninstall scripts on the simulated Mac, with a
// stand-in launchctl that starts and stops the real helper as launchd
// would: install, upgrade over an installation with records, an uninstall
// that refuses while a restore fails, and the uninstall that puts DNS back
// and removes everything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using macsim::Mac;

const std::string kScripts = std::string(BROX_SOURCE_DIR) + "/packaging/macos";
const std::string kDir = macsim::kHelperDir;
const std::string kPlist = "/Library/LaunchDaemons/dev.brox.client.plist";
const std::string kLogDir = "/Library/Logs/dev.brox.client";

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

  // First install: the core is already in place (the stand-in).
  auto installed = script(mac, "install.sh", {"--build", BROX_BUILD_DIR});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("brox-helper is running: ok state="), std::string::npos) << installed.out;
  EXPECT_EQ(mac.file_mode(kPlist), 0644u);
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
  auto upgraded = script(mac, "install.sh", {"--build", BROX_BUILD_DIR});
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
  for (const std::string& gone : {kDir, kPlist, kLogDir, std::string(macsim::kHelperctlPath),
                                  std::string(macsim::kSocketPath)}) {
    EXPECT_FALSE(mac.exists(gone)) << gone;
  }
  EXPECT_TRUE(helpers(mac).empty());
  EXPECT_TRUE(mac.exists(macsim::data_dir("ann")));
}

}  // namespace
