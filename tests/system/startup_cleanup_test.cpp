// The start-up clean-up on the simulated Mac: what a helper that starts does
// about orphan cores, the DNS and IPv6 journals and the TUN lock an earlier
// run left behind, before its socket exists.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"

namespace {

using front_test::kDnsJournal;
using front_test::kIpv6Journal;
using macsim::Mac;

const std::string kOrphanLine = "[helper] orphan core still alive, refuse to start";
const std::string kData = macsim::data_dir("ann");

class StartupCleanup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mac_.ok()); }

  // A core left running by an earlier helper, as the core runs it.
  pid_t orphan_core() {
    const pid_t pid = mac_.spawn({macsim::kCorePath, "-d", kData, "-f", kData + "/front.yaml"});
    for (int i = 0; pid != 0 && i < 2500; ++i) {
      std::vector<pid_t> found = mac_.pids_matching(macsim::kCorePath);
      if (std::find(found.begin(), found.end(), pid) != found.end()) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the orphan core did not start";
    return 0;
  }
  pid_t live_process() { return mac_.spawn({"/bin/sleep", "600"}); }
  // Another helper process, started before the helper under test (and
  // before anything it would clean up): it stays as a live helper.
  pid_t other_helper() {
    const pid_t pid = mac_.spawn({macsim::kHelperPath});
    for (int i = 0; pid != 0 && i < 2500 && !mac_.exists(macsim::kSocketPath); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(mac_.exists(macsim::kSocketPath)) << "the other helper did not start";
    return pid;
  }
  // Another installation (the helper and the core under another directory
  // name) with its helper running and a front of its core: their pids.
  void other_installation_front(pid_t& helper, pid_t& front) {
    const std::string beta = std::string(macsim::kHelperDir) + ".beta";
    ASSERT_TRUE(mac_.mkdir(beta, 0700));
    for (const char* source : {macsim::kHelperPath, macsim::kCorePath}) {
      ASSERT_TRUE(mac_.run({"/bin/cp", source, beta + "/"}).ok());
    }
    helper = mac_.spawn({beta + "/brox-helper"});
    const std::string socket = "/var/run/dev.brox.client.beta.sock";
    for (int i = 0; helper != 0 && i < 2500 && !mac_.exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(mac_.exists(socket)) << "the other installation's helper did not start";
    front = mac_.spawn({beta + "/brox-core", "-d", kData, "-f", kData + "/front.yaml"});
    for (int i = 0; front != 0 && i < 2500 && mac_.pids_matching(beta + "/brox-core").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(mac_.pids_matching(beta + "/brox-core").empty());
  }
  // The next process of this pid namespace, the helper started next, gets
  // `pid`.
  void plan_next_pid(pid_t pid) {
    ASSERT_EQ(mac_.run({"/bin/sh", "-c", "echo " + std::to_string(pid - 1) + " > /proc/sys/kernel/ns_last_pid"}).status,
              0);
  }
  pid_t dead_pid() {
    const pid_t pid = mac_.spawn({"/bin/true"});
    EXPECT_TRUE(mac_.wait(pid).has_value());
    return pid;
  }
  void write_lock(pid_t helper, pid_t front) {
    ASSERT_TRUE(mac_.write_file(macsim::kTunLockPath,
                                std::to_string(helper) + " " + std::to_string(front) + "\n", 0600));
  }
  std::string lock() const { return mac_.read_file(macsim::kTunLockPath).value_or("<absent>"); }
  // A DNS takeover and an IPv6 block that an earlier run journalled.
  void leave_journals() {
    ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"198.18.0.1"}));
    ASSERT_TRUE(mac_.write_file(kDnsJournal, "Wi-Fi\t8.8.8.8\n", 0600));
    ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", macsim::kV6Off));
    ASSERT_TRUE(mac_.write_file(kIpv6Journal, "Wi-Fi\tautomatic\n", 0600));
  }
  void expect_journals_restored() {
    const macsim::NetState state = mac_.net_state();
    const macsim::Service* wifi = state.service("Wi-Fi");
    ASSERT_NE(wifi, nullptr);
    EXPECT_EQ(wifi->dns, std::vector<std::string>{"8.8.8.8"});
    EXPECT_EQ(wifi->ipv6, macsim::kV6Automatic);
    EXPECT_FALSE(mac_.exists(kDnsJournal));
    EXPECT_FALSE(mac_.exists(kIpv6Journal));
  }
  // A helper restarted after a crash during a front session, with the
  // journals left, an orphaned front and a lock naming `helper` and that
  // front: the front is stopped, the journals restored, the lock removed.
  void expect_crash_cleaned_up(pid_t helper) {
    leave_journals();
    const pid_t front = orphan_core();
    write_lock(helper, front);
    ASSERT_TRUE(mac_.start_helper());
    EXPECT_TRUE(mac_.wait_gone(front));
    expect_journals_restored();
    EXPECT_EQ(lock(), "<absent>");
  }

  Mac mac_{macsim::Options{.start_helper = false}};
};

TEST_F(StartupCleanup, NothingToCleanThenTheJournalsAreRestoredBeforeTheSocket) {
  ASSERT_TRUE(mac_.start_helper());
  EXPECT_EQ(lock(), "<absent>");
  EXPECT_EQ(mac_.helper_stderr(), std::vector<std::string>{macsim::kListeningLine});

  Mac again{macsim::Options{.start_helper = false}};
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.set_dns("Wi-Fi", {"198.18.0.1"}));
  ASSERT_TRUE(again.write_file(kDnsJournal, "Wi-Fi\t8.8.8.8\n", 0600));
  ASSERT_TRUE(again.set_ipv6("Wi-Fi", macsim::kV6Off));
  ASSERT_TRUE(again.write_file(kIpv6Journal, "Wi-Fi\tautomatic\n", 0600));
  ASSERT_TRUE(again.start_helper());
  const macsim::NetState state = again.net_state();
  EXPECT_EQ(state.service("Wi-Fi")->dns, std::vector<std::string>{"8.8.8.8"});
  EXPECT_EQ(state.service("Wi-Fi")->ipv6, macsim::kV6Automatic);
  // The IPv6 restore runs before the DNS restore.
  std::vector<std::vector<std::string>> calls = again.calls();
  auto position = [&](const std::string& option) {
    return std::find_if(calls.begin(), calls.end(),
                        [&](const auto& call) { return call.size() > 1 && call[1] == option; }) -
           calls.begin();
  };
  EXPECT_LT(position("-setv6automatic"), position("-setdnsservers"));
}

TEST_F(StartupCleanup, AnOrphanCoreIsTerminatedAndARestartedHelperRestoresEverything) {
  expect_crash_cleaned_up(dead_pid());
}

TEST_F(StartupCleanup, ACoreIgnoringSigtermThatIsTheLocksFrontGetsSigkillAfterTheFirstStage) {
  ASSERT_TRUE(mac_.set_core_mode("ignore-term"));
  const pid_t orphan = orphan_core();
  write_lock(dead_pid(), orphan);
  ASSERT_TRUE(mac_.start_helper(std::chrono::seconds(30)));
  EXPECT_FALSE(mac_.alive(orphan));
  EXPECT_EQ(lock(), "<absent>");
}

TEST_F(StartupCleanup, AnOrphanThatSurvivesEverythingStopsTheStartWithoutASocket) {
  ASSERT_TRUE(mac_.set_core_mode("ignore-term"));
  const pid_t orphan = orphan_core();
  leave_journals();
  ASSERT_TRUE(mac_.launch_helper());
  EXPECT_EQ(mac_.helper_exit_status(std::chrono::seconds(30)), 1);
  EXPECT_EQ(mac_.helper_stderr(), std::vector<std::string>{kOrphanLine});
  EXPECT_FALSE(mac_.exists(macsim::kSocketPath));
  EXPECT_TRUE(mac_.alive(orphan)) << "not the lock's front: no SIGKILL";
  EXPECT_TRUE(mac_.exists(kDnsJournal)) << "nothing is restored";
}

TEST_F(StartupCleanup, AnotherLiveHelpersLiveFrontIsLeftAlone) {
  const pid_t other = other_helper();
  leave_journals();
  const pid_t front = orphan_core();
  write_lock(other, front);
  ASSERT_TRUE(mac_.start_helper());
  EXPECT_TRUE(mac_.alive(front));
  EXPECT_TRUE(mac_.exists(kDnsJournal));
  EXPECT_TRUE(mac_.exists(kIpv6Journal));
  EXPECT_EQ(lock(), std::to_string(other) + " " + std::to_string(front) + "\n");
}

// The lock is the machine's: a live front of another installation (the
// helper and the core under another directory name) is left alone as well,
// its lock included.
TEST_F(StartupCleanup, AnotherInstallationsLiveFrontIsLeftAlone) {
  pid_t helper = 0, front = 0;
  ASSERT_NO_FATAL_FAILURE(other_installation_front(helper, front));
  leave_journals();
  write_lock(helper, front);
  ASSERT_TRUE(mac_.start_helper());
  EXPECT_TRUE(mac_.alive(front));
  EXPECT_TRUE(mac_.exists(kDnsJournal)) << "nothing is restored";
  EXPECT_EQ(lock(), std::to_string(helper) + " " + std::to_string(front) + "\n");
  // Nor does a front_start of this installation take the lock over.
  const pid_t app = front_test::prepare_front(mac_);
  ASSERT_GT(app, 0);
  EXPECT_EQ(mac_.request(front_test::front_start_line(app), macsim::Ann),
            "{\"ok\":false,\"error\":\"已有另一个 TUN 会话在运行\"}\n");
  EXPECT_TRUE(mac_.alive(front));
  mac_.kill(front, SIGKILL);
  mac_.kill(helper, SIGKILL);
}

// While the clean-up waits for a core that ignores SIGTERM, another
// installation's helper takes the lock for a live front of its own: that
// front is not the orphan's, and it gets no SIGKILL.
TEST_F(StartupCleanup, ALockTakenByAnotherHelperDuringTheWaitKeepsItsFront) {
  pid_t helper = 0, front = 0;
  ASSERT_NO_FATAL_FAILURE(other_installation_front(helper, front));
  ASSERT_TRUE(mac_.set_core_mode("ignore-term"));
  const pid_t orphan = orphan_core();

  ASSERT_TRUE(mac_.launch_helper());
  // Once the orphan got its SIGTERM, the first stage waits for it.
  const std::string termed = std::to_string(orphan) + "\n";
  for (int i = 0; i < 5000 && mac_.read_file(macsim::kCoreTerms).value_or("") != termed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(mac_.read_file(macsim::kCoreTerms).value_or(""), termed);
  write_lock(helper, front);
  EXPECT_EQ(mac_.helper_exit_status(std::chrono::seconds(30)), 1);
  EXPECT_EQ(mac_.helper_stderr(), std::vector<std::string>{kOrphanLine});
  EXPECT_TRUE(mac_.alive(front));
  EXPECT_TRUE(mac_.alive(orphan));
  EXPECT_EQ(lock(), std::to_string(helper) + " " + std::to_string(front) + "\n");
  mac_.kill(orphan, SIGKILL);
  mac_.kill(front, SIGKILL);
  mac_.kill(helper, SIGKILL);
}

// Which locks the clean-up trusts, and which it removes at the end. In every
// case but the first the orphan core is killed. A pid counts as alive only
// while it runs a helper (the helper pid) or a core (the front pid).
TEST_F(StartupCleanup, TheLockDecidesOnlyWhenAnotherLiveHelperHasALiveFront) {
  struct Case {
    const char* what;
    std::string lock;
    bool lock_stays;
  };
  const std::string helper = std::to_string(other_helper());
  const std::string other = std::to_string(live_process());
  const std::string dead = std::to_string(dead_pid());
  const std::string dead2 = std::to_string(dead_pid());
  const std::vector<Case> cases = {
      {"a live helper with a dead front", helper + " " + dead + "\n", true},
      {"both dead", dead + " " + dead2 + "\n", false},
      {"a dead helper, its front pid now another program", dead + " " + other + "\n", false},
      {"both pids now other programs", other + " " + other + "\n", false},
      {"a live helper, its front pid now another program", helper + " " + other + "\n", true},
      {"garbage", "garbage text\n", true},
      {"out of range", "1 5\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mac_.kill_helper();
    const pid_t orphan = orphan_core();
    ASSERT_TRUE(mac_.write_file(macsim::kTunLockPath, c.lock, 0600));
    ASSERT_TRUE(mac_.start_helper());
    EXPECT_TRUE(mac_.wait_gone(orphan));
    EXPECT_EQ(lock(), c.lock_stays ? c.lock : "<absent>");
  }
}

// After a crash during a front session the lock's helper pid has been
// taken by another process (any user's): the restarted helper does not
// mistake it for a live helper, stops the orphaned front and puts
// everything back.
TEST_F(StartupCleanup, ALockWhoseHelperPidAnotherProcessTookIsNotTrusted) {
  const pid_t bobs = mac_.spawn({"/bin/sleep", "600"}, macsim::Bob);
  ASSERT_NO_FATAL_FAILURE(expect_crash_cleaned_up(bobs));
  EXPECT_TRUE(mac_.alive(bobs));
}

// Another user's processes that merely look like a core by their command
// line, one of them ignoring SIGTERM, are neither signalled nor counted: a
// helper restarted after a crash during a front session still cleans up
// and serves.
TEST_F(StartupCleanup, LookAlikeCoresOfAnotherUserNeitherStopTheStartNorAreSignalled) {
  const std::string look_alike = std::string("x ") + macsim::kCorePath;
  const pid_t stubborn = mac_.spawn(
      {"/bin/bash", "-c", "trap '' TERM; exec -a '" + look_alike + "' /bin/sleep 100000"}, macsim::Bob);
  const pid_t plain = mac_.spawn({"/bin/bash", "-c", "exec -a '" + look_alike + "' /bin/sleep 100000"}, macsim::Bob);
  const pid_t roots = mac_.spawn({"/bin/bash", "-c", "exec -a '" + look_alike + "' /bin/sleep 100000"});
  // Wait until each has run its exec: before it the shell's own command line
  // matches too, and during it the command line reads empty for a moment.
  const auto execed = [&](pid_t pid) {
    std::optional<std::string> cmdline = mac_.read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline && cmdline->starts_with(look_alike + '\0');
  };
  for (int i = 0; i < 2500 && !(execed(stubborn) && execed(plain) && execed(roots)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(execed(stubborn) && execed(plain) && execed(roots));
  std::vector<pid_t> three = {stubborn, plain, roots};
  std::sort(three.begin(), three.end());
  ASSERT_EQ(mac_.pids_matching(look_alike), three);
  ASSERT_NO_FATAL_FAILURE(expect_crash_cleaned_up(dead_pid()));
  EXPECT_EQ(mac_.request(R"({"cmd":"front_status"})", macsim::Ann), "{\"ok\":true,\"state\":\"idle\"}\n");
  for (pid_t pid : {stubborn, plain, roots}) EXPECT_TRUE(mac_.alive(pid)) << pid;
  EXPECT_EQ(mac_.helper_stderr(), std::vector<std::string>{macsim::kListeningLine});
}

// A lock naming the new helper's own pid (reused since the lock was written)
// is not trusted, even with a live front: the clean-up runs, and the lock,
// whose front is no core, goes as one whose processes are gone. Kept, it
// would refuse every front of this helper as another helper's.
// A helper killed in the middle of writing a record or the configuration
// copy leaves a temporary file; a later helper removes those whose writer
// is gone and keeps one whose writer still runs.
TEST_F(StartupCleanup, TemporaryFilesOfAStoppedWriterAreRemoved) {
  const std::string run = std::string(macsim::kHelperDir) + "/run";
  ASSERT_TRUE(mac_.mkdir(run, 0700));
  const std::string gone = std::to_string(dead_pid());
  const std::string live = std::to_string(live_process());
  const std::vector<std::string> removed = {
      run + "/.config.yaml." + gone + ".0.5f3a.tmp",
      front_test::helper_file(".proxy-snapshot.json." + gone + ".3.1c.tmp"),
      front_test::helper_file(".front-dns.tsv." + gone + ".1.2b.tmp"),
      front_test::helper_file(".front-ipv6.tsv." + gone + ".1.2b.tmp"),
      // The helper's own pid, planned below, is an earlier process's.
      front_test::helper_file(".front-dns.tsv.5000.1.2b.tmp"),
  };
  const std::vector<std::string> kept = {
      run + "/.config.yaml." + live + ".0.5f3a.tmp",
      run + "/.notes.yaml." + gone + ".0.5f3a.tmp",
  };
  for (const std::string& path : removed) ASSERT_TRUE(mac_.write_file(path, "x", 0600)) << path;
  for (const std::string& path : kept) ASSERT_TRUE(mac_.write_file(path, "x", 0600)) << path;
  ASSERT_NO_FATAL_FAILURE(plan_next_pid(5000));
  ASSERT_TRUE(mac_.start_helper());
  ASSERT_EQ(mac_.helper_pid(), 5000) << "the helper did not get the planned pid";
  for (const std::string& path : removed) EXPECT_FALSE(mac_.exists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(mac_.exists(path)) << path;
}

TEST_F(StartupCleanup, ALockNamingThisVeryProcessIsNotTrusted) {
  const pid_t front = live_process();
  // The lock's front pid a process that is no core, then a live core: the
  // orphan, which a lock of another helper would keep running.
  for (const int planned : {5000, 6000}) {
    SCOPED_TRACE(planned);
    mac_.kill_helper();
    const pid_t orphan = orphan_core();
    ASSERT_NO_FATAL_FAILURE(plan_next_pid(planned));
    write_lock(planned, planned == 5000 ? front : orphan);
    ASSERT_TRUE(mac_.start_helper());
    ASSERT_EQ(mac_.helper_pid(), planned) << "the helper did not get the planned pid";
    EXPECT_TRUE(mac_.wait_gone(orphan));
    EXPECT_EQ(lock(), "<absent>");
  }
  EXPECT_TRUE(mac_.alive(front)) << "not a core: left alone";
  EXPECT_EQ(mac_.request(R"({"cmd":"front_stop","session":"s-1"})", macsim::Ann), "{\"ok\":true}\n");
}


// A helper killed while its networksetup call runs: the call outlives it
// (each tool runs in a process group of its own) and may change the
// setting after the next helper has started. The setting must still come
// back: the start-up restores, and the socket opens for the app's proxy
// restore, only once such a call is over.
TEST_F(StartupCleanup, ASettingCallOfAKilledHelperThatEndsAfterTheRestartIsStillPutBack) {
  struct Row {
    const char* request;
    const char* option;  // the call that changes the setting
  };
  for (const Row& row : {Row{R"({"cmd":"dns_take"})", "-setdnsservers"},
                         Row{R"({"cmd":"ipv6_block"})", "-setv6off"},
                         Row{R"({"cmd":"proxy_begin","port":7890})", "-setwebproxy"}}) {
    SCOPED_TRACE(row.request);
    Mac mac{macsim::Options{.start_helper = false}};
    ASSERT_TRUE(mac.ok());
    ASSERT_TRUE(mac.set_dns("Wi-Fi", {"8.8.8.8"}));
    ASSERT_TRUE(mac.set_ipv6("Wi-Fi", macsim::kV6Automatic));
    const macsim::NetState user = mac.net_state();
    const pid_t app = front_test::prepare_front(mac);
    ASSERT_NE(app, 0);
    ASSERT_TRUE(mac.start_helper());
    ASSERT_NE(mac.request(front_test::front_start_line(app), macsim::Ann).find("\"ok\":true"),
              std::string::npos);
    ASSERT_TRUE(mac.fail({.command = row.option, .target = "Wi-Fi", .hang_ms = 1500, .times = 1}));
    mac.clear_calls();
    std::thread client([&mac, &row] { (void)mac.request(row.request, macsim::Ann); });
    auto call_started = [&mac, &row] {
      for (const auto& call : mac.calls()) {
        if (call.size() > 1 && call[1] == row.option) return true;
      }
      return false;
    };
    for (int i = 0; i < 2500 && !call_started(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(call_started());
    mac.kill_helper();  // the call sleeps on, then changes the setting
    client.join();
    ASSERT_TRUE(mac.start_helper());
    // The app asks for its proxies back as soon as the helper answers.
    (void)mac.request(R"({"cmd":"proxy_restore"})", macsim::Ann);
    for (int i = 0; i < 2500 && !mac.pids_matching(macsim::kNetworksetupPath).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // What the start-up left to restore, the app's stop puts back.
    (void)mac.request(R"({"cmd":"front_stop","session":"s-1"})", macsim::Ann);
    const macsim::NetState now = mac.net_state();
    EXPECT_EQ(now.service("Wi-Fi")->dns, user.service("Wi-Fi")->dns);
    EXPECT_EQ(now.service("Wi-Fi")->ipv6, user.service("Wi-Fi")->ipv6);
    EXPECT_EQ(now.service("Wi-Fi")->web.enabled, user.service("Wi-Fi")->web.enabled);
  }
}

}  // namespace
