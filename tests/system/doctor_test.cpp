// brox-helperctl doctor inside the simulated Mac: what it reports on a
// clean Mac and with records left behind, the command it names for each
// finding, its exit status, and that it changes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace {

using macsim::Mac;

// Paths of the records that doctor reports on. The tests plant files here themselves instead of
// driving the helper into leaving them, so each case controls the exact bytes. The TUN lock is not
// in this directory but in /var/run.
const std::string kDir = macsim::kHelperDir;
const std::string kDnsJournal = kDir + "/front-dns.tsv";
const std::string kIpv6Journal = kDir + "/front-ipv6.tsv";
const std::string kSnapshot = kDir + "/proxy-snapshot.json";
const std::string kFrontLog = kDir + "/front-dns.log";

// `extra` is appended after the subcommand, so options such as --json or --dir always follow
// "doctor". The run is as root unless a test passes another user, because doctor refuses everyone
// else with status 2.
macsim::RunResult doctor(Mac& mac, std::vector<std::string> extra = {},
                         const macsim::Who& who = macsim::Root) {
  std::vector<std::string> argv{macsim::kHelperctlPath, "doctor"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return mac.run(argv, who);
}

// The report line about `what` ("DNS journal", "TUN lock", ...), or "".
std::string finding(const std::string& report, const std::string& what) {
  std::string found;
  size_t pos = 0;
  while (pos < report.size()) {
    size_t end = report.find('\n', pos);
    // A last line without a newline still counts: `end` becomes the report's size, and the step
    // past it ends the loop.
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(pos, end - pos);
    if (line.size() > 6 && line.compare(6, what.size() + 1, what + ":") == 0) {
      // Several lines on one subject are joined by newlines in report order. An EXPECT_EQ on the
      // result therefore also proves that there is no further line about that subject.
      found += (found.empty() ? "" : "\n") + line;
    }
    pos = end + 1;
  }
  return found;
}

// Every file under the directories doctor reads, with its content and mode.
std::map<std::string, std::string> files_of(const Mac& mac) {
  std::map<std::string, std::string> all;
  for (const std::string& dir : {kDir, std::string("/var/run")}) {
    for (const std::string& name : mac.list_dir(dir)) {
      std::string path = dir + "/" + name;
      auto st = mac.stat(path);
      // The nanosecond part of the modification time is there to expose a file rewritten with the
      // same bytes and mode, which content alone would miss. An entry whose content cannot be read
      // is recorded as "?", so its appearance or removal still changes the map.
      all[path] = mac.read_file(path).value_or("?") + "|" +
                  std::to_string(st ? st->st_mode : 0) + "|" +
                  std::to_string(st ? st->st_mtim.tv_nsec : 0);
    }
  }
  return all;
}

TEST(Doctor, CleanMacHasNothingToPutBack) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // Taken before doctor runs and compared at the end: the map must be equal, so a file added,
  // removed or rewritten in either directory fails the test.
  auto before = files_of(mac);
  auto r = doctor(mac);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Four subjects share the wording "ok    <subject>: none"; the others have sentences of their
  // own and are checked one by one below.
  for (const char* what : {"DNS journal", "IPv6 journal", "proxy snapshot", "TUN lock"}) {
    EXPECT_EQ(finding(r.out, what), std::string("ok    ") + what + ": none") << r.out;
  }
  EXPECT_EQ(finding(r.out, "cores"), "ok    cores: no brox-core running");
  EXPECT_EQ(finding(r.out, "helper"), "ok    helper: running, pid " + std::to_string(mac.helper_pid()));
  EXPECT_EQ(finding(r.out, "control socket"),
            "ok    control socket: /var/run/dev.brox.client.sock owned by ann (uid 501), the console "
            "user, mode 0600");
  EXPECT_NE(r.out.find("nothing to put back\n"), std::string::npos) << r.out;
  EXPECT_EQ(files_of(mac), before);
}

TEST(Doctor, RecordsLeftBehindAreListedWithTheCommandThatSettlesThem) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // A journal line is the service name, a tab, then the saved value. Ethernet's value is the
  // sentence networksetup prints when a service has no DNS servers; the report must repeat it word
  // for word, spaces and apostrophe included, and not split it.
  ASSERT_TRUE(mac.write_file(kDnsJournal, "Wi-Fi\t8.8.8.8,1.1.1.1\nEthernet\tThere aren't any DNS Servers set on Ethernet.\n", 0600));
  ASSERT_TRUE(mac.write_file(kIpv6Journal, "Wi-Fi\tautomatic\n", 0600));
  ASSERT_TRUE(mac.write_file(kSnapshot, R"({"port":7890,"services":[{"name":"Wi-Fi","web":{}},{"name":"Ethernet"}]})", 0600));
  ASSERT_TRUE(mac.write_file(kFrontLog, "take service=Wi-Fi applied=198.18.0.1\nipv6 off service=Wi-Fi\n", 0644));
  // Two pids expected to belong to no process, so that the lock reads as stale on both sides.
  ASSERT_TRUE(mac.write_file(macsim::kTunLockPath, "999990 999991\n", 0600));
  auto before = files_of(mac);

  auto r = doctor(mac);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(finding(r.out, "DNS journal"),
            "todo  DNS journal: service \"Wi-Fi\", DNS servers before the takeover 8.8.8.8,1.1.1.1  -> "
            "brox-helperctl dns-restore\n"
            "todo  DNS journal: service \"Ethernet\", DNS servers before the takeover There aren't any DNS "
            "Servers set on Ethernet.  -> brox-helperctl dns-restore");
  EXPECT_EQ(finding(r.out, "IPv6 journal"),
            "todo  IPv6 journal: service \"Wi-Fi\", IPv6 mode before the block automatic  -> "
            "brox-helperctl ipv6-restore");
  EXPECT_EQ(finding(r.out, "proxy snapshot"),
            "todo  proxy snapshot: the proxies of 2 service(s) were pointed at 127.0.0.1:7890 (\"Wi-Fi\", "
            "\"Ethernet\")  -> brox-helperctl proxy-restore");
  EXPECT_EQ(finding(r.out, "TUN lock"),
            "todo  TUN lock: stale: helper pid 999990 gone, front pid 999991 gone; the helper removes it "
            "when it starts  -> rm /var/run/brox-tun.lock (or restart the helper: launchctl kickstart -k "
            "system/dev.brox.client)");
  // The front log is only a note: it needs no settling, names no command and is left out of the
  // count below.
  EXPECT_EQ(finding(r.out, "front log"),
            "note  front log: " + kFrontLog + ", last line: \"ipv6 off service=Wi-Fi\"");
  // Two DNS services, one IPv6 service, one snapshot and one lock make 5. The DNS journal counts
  // once per service, while the snapshot counts once although it covers two services.
  EXPECT_NE(r.out.find("5 item(s) to settle\n"), std::string::npos) << r.out;

  // The same report as one JSON object, with the same exit status.
  auto json = doctor(mac, {"--json"});
  EXPECT_EQ(json.status, 1) << json.out << json.err;
  EXPECT_TRUE(json.out.starts_with(R"({"dir":"/Library/PrivilegedHelperTools/dev.brox.client","findings":[{)"))
      << json.out;
  // The quotes around the service name must arrive escaped inside the JSON string, and the command
  // sits in its own "settle" field instead of behind an arrow.
  EXPECT_NE(json.out.find(R"({"mark":"todo","what":"IPv6 journal","detail":"service \"Wi-Fi\", IPv6 mode )"
                          R"(before the block automatic","settle":"brox-helperctl ipv6-restore"})"),
            std::string::npos)
      << json.out;
  EXPECT_TRUE(json.out.ends_with("],\"todo\":5}\n")) << json.out;
  // Exactly one newline, the final one checked above, so the whole object is on a single line and
  // can be read as one record.
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  // Compared after both runs, so the text form and the JSON form are both covered.
  EXPECT_EQ(files_of(mac), before) << "doctor changed a file";
}

TEST(Doctor, TunLockStates) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  const std::string helper = std::to_string(mac.helper_pid());
  struct Case {
    std::string text;
    std::string line;
  };
  // Four kinds of lock. A live helper with front pid 0 is held, and is settled by "stop", not by
  // removing the file. "  42\t0 \n\n" shows that spaces, tabs and blank lines around the pids are
  // accepted: it reads as 42 and 0. "abc" holds no pids at all. "1 0" has two numbers, yet pid 1
  // is not accepted as a helper, so it is reported as malformed, quoted without its trailing
  // newline.
  const Case cases[] = {
      {helper + " 0\n",
       "todo  TUN lock: held: helper pid " + helper +
           " running, front pid 0 (front not started)  -> brox-helperctl stop"},
      {"  42\t0 \n\n",
       "todo  TUN lock: stale: helper pid 42 gone, front pid 0 (front not started); the helper removes "
       "it when it starts  -> rm /var/run/brox-tun.lock (or restart the helper: launchctl kickstart -k "
       "system/dev.brox.client)"},
      {"abc",
       "todo  TUN lock: /var/run/brox-tun.lock does not hold two pids (\"abc\"); no helper starts a front "
       "until it is removed  -> make sure no brox-core runs (ps -A | grep brox-core), then: rm "
       "/var/run/brox-tun.lock"},
      {"1 0\n",
       "todo  TUN lock: /var/run/brox-tun.lock does not hold two pids (\"1 0\"); no helper starts a front "
       "until it is removed  -> make sure no brox-core runs (ps -A | grep brox-core), then: rm "
       "/var/run/brox-tun.lock"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(mac.write_file(macsim::kTunLockPath, c.text, 0600));
    auto r = doctor(mac);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(finding(r.out, "TUN lock"), c.line) << c.text;
    // The lock must hold the same bytes after the report, even when it is stale or malformed:
    // doctor only names the rm command.
    EXPECT_EQ(mac.read_file(macsim::kTunLockPath), c.text);
  }
}

// A child of `parent` that has ended and awaits its wait (state Z in
// /proc), or 0 when none shows up within two seconds.
pid_t unreaped_child_of(const Mac& mac, pid_t parent) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    for (const std::string& name : mac.list_dir("/proc")) {
      // Only the all-digit names in /proc are processes; the rest, such as "self" or "meminfo",
      // are skipped.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may vanish between the listing and this read. The text is then empty, has no ')'
      // and is skipped below.
      std::string stat = mac.read_file("/proc/" + name + "/stat").value_or("");
      // The stat line is "pid (name) state ppid ...", and the name may itself hold spaces or
      // parentheses, so the search is for the last ')'. For "12 (a) b) Z 7" the rest is " Z 7",
      // which gives state Z and parent 7.
      std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      if (rest >> state >> ppid && state == "Z" && ppid == parent) return static_cast<pid_t>(std::stol(name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

// A lock pid of a process that has ended but is not yet waited for counts
// as gone, as it does for the helper.
TEST(Doctor, ALockPidThatEndedUnreapedIsGone) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // The shell's child ends; the shell becomes a sleep that never waits.
  const pid_t parent = mac.spawn({"/bin/sh", "-c", "/bin/true & exec /bin/sleep 60"});
  const pid_t ended = unreaped_child_of(mac, parent);
  // Going on with 0 would write "0 0" into the lock and test a different case.
  ASSERT_NE(ended, 0);
  const std::string pid = std::to_string(ended);
  ASSERT_TRUE(mac.write_file(macsim::kTunLockPath, pid + " 0\n", 0600));
  auto r = doctor(mac);
  EXPECT_EQ(finding(r.out, "TUN lock"),
            "todo  TUN lock: stale: helper pid " + pid + " gone, front pid 0 (front not started); the helper "
            "removes it when it starts  -> rm /var/run/brox-tun.lock (or restart the helper: launchctl "
            "kickstart -k system/dev.brox.client)");
  // Only after the report: while the parent lives and does not wait, the ended child keeps its
  // pid, so the number in the lock cannot pass to another process in between.
  EXPECT_TRUE(mac.kill(parent, SIGKILL));
  EXPECT_TRUE(mac.wait(parent).has_value());
}

// A journal that is a link or a named pipe is named, never followed or read.
TEST(Doctor, FilesThatAreNotRegularAreNotFollowed) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // The name "secret-server" serves as a marker. Were the link followed, the target would parse as
  // a valid journal line and the marker would appear in the report.
  ASSERT_TRUE(mac.write_file("/tmp/secret", "Wi-Fi\tsecret-server\n", 0600));
  ASSERT_TRUE(mac.symlink("/tmp/secret", kDnsJournal));
  // A directory takes the snapshot's place, so the three records cover three kinds of file that
  // are not regular.
  ASSERT_TRUE(mac.mkdir(kSnapshot));
  // Opening a named pipe for reading normally blocks until a writer comes, and none does here. A
  // doctor that simply opened it would hang instead of returning a report.
  ASSERT_EQ(mac.run({"/usr/bin/mkfifo", kIpv6Journal}).status, 0);

  auto r = doctor(mac);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("secret-server"), std::string::npos) << r.out;
  EXPECT_EQ(finding(r.out, "DNS journal"),
            "todo  DNS journal: " + kDnsJournal +
                " is a symbolic link; the helper cannot use it  -> inspect it, then remove it: rm " +
                kDnsJournal);
  EXPECT_NE(finding(r.out, "IPv6 journal").find("is a named pipe"), std::string::npos) << r.out;
  EXPECT_NE(finding(r.out, "proxy snapshot").find("is a directory"), std::string::npos) << r.out;
}

TEST(Doctor, UnreadableSnapshotNeedsAHand) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // Well-formed JSON that lacks "services", so the failure comes from the missing field and not
  // from the syntax. The report must name that field and still end in the rm command for the file.
  ASSERT_TRUE(mac.write_file(kSnapshot, R"({"port":7890})", 0600));
  auto r = doctor(mac);
  EXPECT_EQ(r.status, 1);
  std::string line = finding(r.out, "proxy snapshot");
  EXPECT_NE(line.find("cannot be read (missing field `services`)"), std::string::npos) << line;
  EXPECT_NE(line.find("then: rm " + kSnapshot), std::string::npos) << line;
}

// A snapshot larger than the doctor reads is the helper's to restore, not
// one to put back by hand and remove.
TEST(Doctor, ALargeSnapshotIsLeftToProxyRestore) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  std::string domains;
  // Adds quoted host names until the list alone reaches 1 MiB (1 << 20 bytes); the JSON around it
  // then takes the file over the limit. Each name carries the length so far, host-0, host-20 and
  // so on, so no two are alike. The result is valid JSON, which leaves its size as the only reason
  // not to read it.
  while (domains.size() < (1u << 20)) domains += (domains.empty() ? "\"" : ",\"") + std::string("host-") +
                                                 std::to_string(domains.size()) + ".example.com\"";
  ASSERT_TRUE(mac.write_file(kSnapshot, R"({"port":7890,"services":[{"name":"Wi-Fi","bypass":[)" + domains + "]}]}",
                             0600));
  auto r = doctor(mac);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(finding(r.out, "proxy snapshot"),
            "todo  proxy snapshot: " + kSnapshot + " is larger than 1 MiB and is not read here  -> "
            "brox-helperctl proxy-restore");
}

// Lock pids that other programs have come to carry are gone for the doctor
// as they are for the helper: only a helper and a core count.
TEST(Doctor, LockPidsOfOtherProgramsAreGone) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // The sleep is alive, so a check for a running pid alone would call the lock held. Writing its
  // pid into both fields tests the helper side and the front side at once.
  const std::string other = std::to_string(mac.spawn({"/bin/sleep", "60"}, macsim::Bob));
  ASSERT_TRUE(mac.write_file(macsim::kTunLockPath, other + " " + other + "\n", 0600));
  auto r = doctor(mac);
  EXPECT_EQ(finding(r.out, "TUN lock"),
            "todo  TUN lock: stale: helper pid " + other + " gone, front pid " + other + " gone; the helper "
            "removes it when it starts  -> rm /var/run/brox-tun.lock (or restart the helper: launchctl "
            "kickstart -k system/dev.brox.client)");
}

// A core that runs from the helper's directory but not as the helper's
// child: nobody stops it.
TEST(Doctor, CoreOutsideTheHelperIsReported) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  ASSERT_TRUE(mac.mkdir(kDir + "/front/s-1", 0700, 0, 0, true));
  // Started by the test and not by the helper, so its parent is the wrong one. The session name
  // s-1 in the report matches the last part of the directory given with -d.
  pid_t core = mac.spawn({macsim::kCorePath, "-d", kDir + "/front/s-1", "-f", "/tmp/c.yaml"});
  ASSERT_GT(core, 0);
  // The helper pid is dead and the front pid is the live core: one live side is enough for the
  // lock to count as held.
  ASSERT_TRUE(mac.write_file(macsim::kTunLockPath, "999990 " + std::to_string(core) + "\n", 0600));

  auto r = doctor(mac);
  EXPECT_EQ(r.status, 1) << r.out;
  std::string line = finding(r.out, "front core");
  EXPECT_NE(line.find("todo  front core: pid " + std::to_string(core) + ", session s-1, working directory " +
                      kDir + "/front/s-1; its parent"),
            std::string::npos)
      << r.out;
  // With no helper as parent, the command for the core is a plain kill, unlike the front-stop
  // given for a core the helper started.
  EXPECT_NE(line.find("is not the helper, nobody will stop it  -> kill " + std::to_string(core)),
            std::string::npos)
      << line;
  EXPECT_EQ(finding(r.out, "TUN lock"),
            "todo  TUN lock: held: helper pid 999990 gone, front pid " + std::to_string(core) +
                " running  -> brox-helperctl front-stop --session s-1");
  // Reporting must not stop the core; it has to outlive the doctor run.
  EXPECT_TRUE(mac.alive(core));
}

// Another user's processes named as the helper and as a front core of this
// directory are neither: the report lists no core (nothing that would keep
// the uninstaller from removing the helper) and only the real helper.
TEST(Doctor, ProcessesNamedLikeTheHelpersAreNotTheHelpers) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  std::vector<pid_t> fakes;
  for (const std::string& name : {kDir + "/brox-helper", kDir + "/brox-core"}) {
    // `exec -a` gives the process the helper's or core's path as its argv[0] while the program is
    // really /bin/sh, and the -d argument imitates a front session. The ":" after the sleep keeps
    // the shell from replacing itself with sleep, which would lose the borrowed name.
    fakes.push_back(mac.spawn({"/bin/bash", "-c",
                               "exec -a \"$0\" /bin/sh -c 'sleep 60; :' -d \"$1\" -f /tmp/c.yaml",
                               name, kDir + "/front/s-9"},
                              macsim::Bob));
    ASSERT_GT(fakes.back(), 0);
  }
  for (int i = 0; i < 2500; ++i) {  // until both run under their new names
    // The real helper matches its own path too, so two matches are needed there before the fake
    // one is known to run. No real core is running, so one match is enough for it.
    if (!mac.pids_matching(kDir + "/brox-core").empty() && mac.pids_matching(kDir + "/brox-helper").size() >= 2) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto r = doctor(mac);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(finding(r.out, "cores"), "ok    cores: no brox-core running") << r.out;
  EXPECT_EQ(finding(r.out, "front core"), "") << r.out;
  EXPECT_EQ(finding(r.out, "helper"), "ok    helper: running, pid " + std::to_string(mac.helper_pid())) << r.out;
  for (pid_t fake : fakes) EXPECT_TRUE(mac.alive(fake));
}

// The settle commands of every "todo" line that are brox-helperctl runs,
// each once, in report order, as argument vectors.
std::vector<std::vector<std::string>> helperctl_settles(const std::string& report) {
  std::vector<std::vector<std::string>> commands;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find("  -> brox-helperctl ");
    if (line.rfind("todo", 0) != 0 || arrow == std::string::npos) continue;
    // The offset 5 steps over "  -> ", so the first word is "brox-helperctl"; it is replaced below
    // by the installed program's path, since the vector is run directly.
    std::istringstream words(line.substr(arrow + 5));
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    argv[0] = macsim::kHelperctlPath;
    // The front core and the TUN lock can both name the same front-stop, which must then run once.
    // A linear search keeps the report's order, which a set would lose.
    if (std::find(commands.begin(), commands.end(), argv) == commands.end()) commands.push_back(argv);
  }
  return commands;
}

// A front the helper started, with DNS taken over and IPv6 blocked on top
// of journals an earlier run left: the commands the report names put
// everything back, and the report is clean afterwards.
TEST(Doctor, TheCommandsItNamesSettleWhatItFound) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  const std::string data = macsim::data_dir("ann");
  ASSERT_TRUE(mac.write_file(data + "/front.yaml",
                             "mixed-port: 7890\nmode: rule\n"
                             "tun:\n  enable: true\n  stack: system\n  route-exclude-address:\n"
                             "    - 10.0.0.0/8\n"
                             "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [223.5.5.5]\n"
                             "rules:\n  - MATCH,SEL\n"
                             "proxy-groups:\n  - name: SEL\n    type: select\n    proxies: [PRIMARY, STANDBY]\n"
                             "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 7891}\n"
                             "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 7892}\n",
                             0644, macsim::kAnnUid, macsim::kStaffGid));
  pid_t app = mac.spawn_app();
  ASSERT_GT(app, 0);
  // At most 2500 waits of 2 ms, about five seconds. The pid goes into front_start as app_pid
  // below, so the process should have its final command line by then.
  for (int i = 0; i < 2500; ++i) {  // until it runs under its own command line
    auto found = mac.pids_matching(macsim::kAppPath);
    if (std::find(found.begin(), found.end(), app) != found.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Must come before dns_take: this is the value the journal has to record, the report has to show
  // and the restore has to bring back at the end.
  ASSERT_TRUE(mac.set_dns("Wi-Fi", {"8.8.8.8"}));
  std::string reply = mac.request(R"({"cmd":"front_start","config":")" + data + R"(/front.yaml","data":")" +
                                  data + R"(","log":")" + data + R"(/front.log","session":"s-1","app_pid":)" +
                                  std::to_string(app) + "}");
  ASSERT_NE(reply.find("\"state\":\"running\""), std::string::npos) << reply;
  ASSERT_EQ(mac.request(R"({"cmd":"dns_take"})"), "{\"ok\":true}\n");
  ASSERT_EQ(mac.request(R"({"cmd":"ipv6_block"})"), "{\"ok\":true}\n");
  std::vector<macsim::CoreStart> starts;
  for (int i = 0; i < 2500 && (starts = mac.core_starts()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Exactly one core may have been started; its pid is the one that both the front core line and
  // the lock line must name.
  ASSERT_EQ(starts.size(), 1u);
  const std::string front = std::to_string(starts[0].pid);
  const std::string helper = std::to_string(mac.helper_pid());

  auto r = doctor(mac);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(finding(r.out, "front core"),
            "todo  front core: pid " + front + ", session s-1, working directory " + kDir +
                "/front/s-1, started by the helper (pid " + helper +
                ")  -> brox-helperctl front-stop --session s-1");
  EXPECT_EQ(finding(r.out, "TUN lock"), "todo  TUN lock: held: helper pid " + helper + " running, front pid " +
                                            front + " running  -> brox-helperctl front-stop --session s-1");
  EXPECT_EQ(finding(r.out, "DNS journal"),
            "todo  DNS journal: service \"Wi-Fi\", DNS servers before the takeover 8.8.8.8  -> "
            "brox-helperctl dns-restore");

  auto commands = helperctl_settles(r.out);
  // Four findings but three commands, because the front core and the lock share one front-stop.
  EXPECT_EQ(commands.size(), 3u) << r.out;  // dns-restore, ipv6-restore, front-stop
  // The exit status of each command is not looked at here. The second report and the DNS setting
  // below decide whether they worked.
  for (const auto& argv : commands) mac.run(argv);
  auto after = doctor(mac);
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_NE(after.out.find("nothing to put back\n"), std::string::npos) << after.out;
  EXPECT_EQ(mac.net_state().service("Wi-Fi")->dns, std::vector<std::string>{"8.8.8.8"});
}

TEST(Doctor, WorksWithoutTheHelper) {
  Mac mac(macsim::Options{.start_helper = false});
  ASSERT_TRUE(mac.ok());
  // The saved mode "off" is a record like any other: it still has to be settled, even though IPv6
  // was off before the block.
  ASSERT_TRUE(mac.write_file(kIpv6Journal, "Wi-Fi\toff\n", 0600));
  auto r = doctor(mac);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // A helper that is not running is a note, and a missing socket is "ok" in that case. The status
  // 1 above therefore comes from the IPv6 journal alone.
  EXPECT_NE(finding(r.out, "helper").find("note  helper: not running"), std::string::npos) << r.out;
  EXPECT_NE(finding(r.out, "helper").find("-> launchctl kickstart system/dev.brox.client"), std::string::npos);
  EXPECT_EQ(finding(r.out, "control socket"), "ok    control socket: none (the helper is not running)");
  EXPECT_EQ(finding(r.out, "IPv6 journal"),
            "todo  IPv6 journal: service \"Wi-Fi\", IPv6 mode before the block off  -> brox-helperctl "
            "ipv6-restore");
}

// After a user switch the socket still belongs to the earlier user: a
// note (it is nothing to put back), with the restart that hands it over.
TEST(Doctor, SocketOfAnotherUserIsANote) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // The helper has already created its socket for ann, so changing the console user now leaves the
  // socket with the wrong owner.
  mac.set_console(macsim::kBobUid);
  auto r = doctor(mac);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(finding(r.out, "control socket"),
            "note  control socket: /var/run/dev.brox.client.sock owned by ann (uid 501), but the console "
            "user is bob (uid 502); the app cannot reach the helper  -> launchctl kickstart -k "
            "system/dev.brox.client");
}

TEST(Doctor, AnotherDirectoryNamesItsOwnSocket) {
  Mac mac(macsim::Options{.start_helper = false});
  ASSERT_TRUE(mac.ok());
  // The socket's name follows the directory's last part: dev.brox.other gives
  // /var/run/dev.brox.other.sock. The command must carry it with --socket, or it would address the
  // default helper and not the one this journal belongs to.
  const std::string other = "/Library/PrivilegedHelperTools/dev.brox.other";
  ASSERT_TRUE(mac.mkdir(other, 0700));
  ASSERT_TRUE(mac.write_file(other + "/front-dns.tsv", "Wi-Fi\t1.1.1.1\n", 0600));
  auto r = doctor(mac, {"--dir", other});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(finding(r.out, "DNS journal"),
            "todo  DNS journal: service \"Wi-Fi\", DNS servers before the takeover 1.1.1.1  -> "
            "brox-helperctl --socket /var/run/dev.brox.other.sock dns-restore");
  // The directory holds nothing but the journal, so the helper program is reported as missing.
  EXPECT_NE(finding(r.out, "helper program").find("is missing"), std::string::npos) << r.out;
}

TEST(Doctor, RefusesWithoutRootAndBadArguments) {
  Mac mac(macsim::Options{.start_helper = false});
  ASSERT_TRUE(mac.ok());
  auto r = doctor(mac, {}, macsim::Ann);
  // Status 2 marks a refusal and stays apart from 0 (nothing to settle) and 1 (something to
  // settle), so a caller can tell a report from a run that made none. The reason goes to stderr
  // and stdout stays empty.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("must run as root"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // One option without its value and one that doctor does not take. Both run as root, so the
  // refusal can only come from the arguments.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--dir"},
                                              std::vector<std::string>{"--session", "x"}}) {
    EXPECT_EQ(doctor(mac, bad).status, 2);
  }
}

}  // namespace
