// The fixture itself: the helper it starts and restarts, the identities of
// its clients, its console, its processes and its view of the Mac's files.
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using macsim::Ann;
using macsim::Bob;
using macsim::Mac;
using macsim::Root;

// Exercises the simulated Mac that the system tests run on. Each test builds its own Mac, so no
// state passes from one test to another. Tests that need a served connection let the constructor
// start the helper and compare whole replies to the version request. The others pass start_helper
// = false and look only at processes, files or options. Within a test the order of steps matters,
// since later checks rely on the console, process or file state left by earlier ones.
const std::string kVersionRequest = R"({"cmd":"version"})";
const std::string kVersion = "{\"ok\":true,\"state\":\"front-dns-12\"}\n";
const std::string kRefused = "{\"ok\":false,\"error\":\"拒绝：无法验证控制台用户\"}\n";

// One helper process serves all the steps, so a step passes only if the console is looked up again
// for a request, not remembered from start-up.
TEST(Fixture, HelperAnswersVersionAndChecksPeersAsTheConsoleChanges) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac.helper_stderr(), std::vector<std::string>{macsim::kListeningLine});
  // The steps run in table order on one Mac. The last one follows "none", so it also shows that
  // set_console brings a removed console back and that Ann is then served again.
  struct Step {
    const char* console;  // "ann", "bob", "root" or "none" (removed)
    macsim::Who who;
    bool served;
  } steps[] = {
      {"ann", Root, true}, {"ann", Ann, true},   {"ann", Bob, false},
      {"bob", Bob, true},  {"bob", Ann, false},  {"root", Root, true},
      {"root", Ann, false}, {"none", Root, false}, {"ann", Ann, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.console) + " at the console, client uid " + std::to_string(s.who.euid));
    std::string console = s.console;
    if (console == "none") mac.remove_console();
    else mac.set_console(console == "ann" ? macsim::kAnnUid : console == "bob" ? macsim::kBobUid : 0);
    EXPECT_EQ(mac.exists("/dev/console"), console != "none");
    // With the console removed even Root is refused, although Root is served whoever owns the
    // console.
    EXPECT_EQ(mac.request(kVersionRequest, s.who), s.served ? kVersion : kRefused);
  }
}

TEST(Fixture, HelperCanBeKilledAndStartedAgain) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  pid_t first = mac.helper_pid();
  EXPECT_GT(first, 1);
  EXPECT_TRUE(mac.helper_running());
  mac.kill_helper();
  EXPECT_FALSE(mac.helper_running());
  // Death by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives 137.
  EXPECT_EQ(mac.helper_exit_status(), 128 + SIGKILL);
  EXPECT_FALSE(mac.alive(first));

  ASSERT_TRUE(mac.start_helper());
  EXPECT_NE(mac.helper_pid(), first);
  // Exactly one line is expected, so the standard error of the killed helper must not carry over
  // into that of the new one.
  EXPECT_EQ(mac.helper_stderr(), std::vector<std::string>{macsim::kListeningLine});
  EXPECT_EQ(mac.request(kVersionRequest), kVersion);
  EXPECT_EQ(mac.helper_exit_status(50ms), std::nullopt);  // still running
}

TEST(Fixture, FailedStartUpGivesStatusAndStandardError) {
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  // Pid 0 stands for a helper that was not started.
  EXPECT_EQ(mac.helper_pid(), 0);
  // A directory with content at the socket path can be neither removed nor bound.
  ASSERT_TRUE(mac.mkdir(std::string(macsim::kSocketPath) + "/blocker", 0755, 0, 0, true));
  // launch_helper succeeds even though this helper then exits with 1. Its result tells only that
  // the process was launched, not that it serves.
  ASSERT_TRUE(mac.launch_helper());
  EXPECT_EQ(mac.helper_exit_status(), 1);
  std::vector<std::string> err = mac.helper_stderr();
  // This has to be an ASSERT, because the next line reads err[0].
  ASSERT_EQ(err.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason after
  // "failed: " is left open.
  EXPECT_EQ(err[0].rfind("[helper] bind /var/run/dev.brox.client.sock failed: ", 0), 0u) << err[0];
}

TEST(Fixture, ConnectAsAnyIdentityWithOrWithoutTheSocketPermissions) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // The third argument makes the socket's permissions count. Without it Bob could connect despite
  // mode 0600, as the refusal tests rely on.
  EXPECT_FALSE(mac.connect(Bob, macsim::kSocketPath, true));  // 0600, owned by ann
  // errno belongs to the connect just above. A call put between the two lines could overwrite it.
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(mac.connect(Ann, macsim::kSocketPath, true));
  EXPECT_FALSE(mac.connect(Root, "/var/run/no-such.sock"));

  // A raw connection: the request in two writes, then a half-close.
  brox::UniqueFd fd = mac.connect(Ann);
  ASSERT_TRUE(fd);
  // The two pieces are 7 and 10 bytes and join to {"cmd":"version"}. The cut falls between key and
  // value, so neither piece is a request by itself.
  ASSERT_EQ(send(fd.get(), "{\"cmd\":", 7, MSG_NOSIGNAL), 7);
  ASSERT_EQ(send(fd.get(), "\"version\"}", 10, MSG_NOSIGNAL), 10);
  // No newline was sent, so closing the write side is what ends the request. The read side stays
  // open for the reply.
  ASSERT_EQ(shutdown(fd.get(), SHUT_WR), 0);
  EXPECT_EQ(Mac::read_all(fd.get()), kVersion);
}

TEST(Fixture, RunReportsStatusOutputAndIdentity) {
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  // A row holds a command, its identity, its options and the full expected result. A signal gives
  // 128 plus its number (SIGTERM, 15, gives 143), a timeout gives -1, and a program that cannot be
  // run gives 127 with a message on standard error.
  struct Case {
    std::vector<std::string> argv;
    macsim::Who who;
    macsim::RunOptions options;
    macsim::RunResult want;
  } cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, Root, {}, {3, "out\n", "err\n"}},
      {{"/usr/bin/id", "-u"}, Bob, {}, {0, "502\n", ""}},
      {{"/usr/bin/id", "-ru"}, macsim::as_uids(macsim::kAnnUid, macsim::kBobUid), {}, {0, "501\n", ""}},
      {{"/bin/cat"}, Root, {.stdin_text = "fed in\n"}, {0, "fed in\n", ""}},
      {{"/bin/sh", "-c", "echo $HOME $WHAT; pwd"}, Ann, {.env = {"WHAT=x"}, .cwd = "/tmp"},
       {0, "/Users/ann x\n/tmp\n", ""}},
      {{"/bin/sh", "-c", "kill -TERM $$"}, Root, {}, {128 + SIGTERM, "", ""}},
      {{"/bin/sleep", "1000"}, Root, {.timeout = 100ms}, {-1, "", ""}},
      {{"/no/such/program"}, Root, {}, {127, "", "macsim: cannot run /no/such/program: No such file or directory\n"}},
  };
  for (const Case& c : cases) {
    // The last argument labels a failure, as it is the script, option or program that tells the
    // rows apart.
    SCOPED_TRACE(c.argv.back());
    macsim::RunResult r = mac.run(c.argv, c.who, c.options);
    EXPECT_EQ(r.status, c.want.status);
    EXPECT_EQ(r.out, c.want.out);
    EXPECT_EQ(r.err, c.want.err);
  }
  EXPECT_TRUE(mac.pids_matching("/bin/sleep").empty());  // the timed-out one was killed
}

TEST(Fixture, BackgroundProcesses) {
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  pid_t sleeper = mac.spawn({"/bin/sleep", "1000"}, Ann);
  ASSERT_GT(sleeper, 1);
  EXPECT_TRUE(mac.alive(sleeper));
  // No value means that the 20 ms ran out with the process still running.
  EXPECT_EQ(mac.wait(sleeper, 20ms), std::nullopt);
  // The new command line may not be visible right after spawn, so this polls up to 5000 times with
  // 1 ms sleeps, at least 5 s in all, before the exact comparison.
  for (int i = 0; i < 5000 && mac.pids_matching("sleep 1000").empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(mac.pids_matching("sleep 1000"), std::vector<pid_t>{sleeper});
  EXPECT_TRUE(mac.kill(sleeper, SIGTERM));
  EXPECT_EQ(mac.wait(sleeper), 128 + SIGTERM);
  EXPECT_FALSE(mac.alive(sleeper));
  // Signal 0 only probes whether the process exists, so it must fail once the sleeper has ended
  // and been waited for.
  EXPECT_FALSE(mac.kill(sleeper, 0));
  EXPECT_FALSE(mac.alive(99999));
}

TEST(Fixture, FilesResolveInsideTheMac) {
  Mac mac({.start_helper = false});
  ASSERT_TRUE(mac.ok());
  const std::string dir = macsim::data_dir("ann");
  ASSERT_TRUE(mac.write_file(dir + "/config.yaml", "mixed-port: 7890\n", 0640, macsim::kAnnUid, macsim::kStaffGid));
  EXPECT_EQ(mac.read_file(dir + "/config.yaml"), "mixed-port: 7890\n");
  EXPECT_EQ(mac.file_mode(dir + "/config.yaml"), 0640u);
  EXPECT_EQ(mac.file_owner(dir + "/config.yaml"), (macsim::Owner{macsim::kAnnUid, macsim::kStaffGid}));
  EXPECT_TRUE(mac.append_file(dir + "/config.yaml", "mode: rule\n"));
  EXPECT_EQ(mac.read_file(dir + "/config.yaml"), "mixed-port: 7890\nmode: rule\n");
  EXPECT_TRUE(mac.chmod(dir + "/config.yaml", 0600));
  EXPECT_TRUE(mac.chown(dir + "/config.yaml", macsim::kBobUid, 0));
  // The mode is read after both changes, so this also shows that chown left the 0600 from chmod in
  // place.
  EXPECT_EQ(mac.file_mode(dir + "/config.yaml"), 0600u);
  EXPECT_EQ(mac.file_owner(dir + "/config.yaml"), (macsim::Owner{macsim::kBobUid, 0}));

  // Absolute links resolve against the Mac's root, never the host's.
  ASSERT_TRUE(mac.mkdir("/tmp/a/b", 0700, macsim::kAnnUid, macsim::kStaffGid, true));
  // /tmp/a was created only as a parent of /tmp/a/b, yet it must get the requested owner as well.
  EXPECT_EQ(mac.file_owner("/tmp/a"), (macsim::Owner{macsim::kAnnUid, macsim::kStaffGid}));
  ASSERT_TRUE(mac.symlink("/tmp/a", "/tmp/link"));
  ASSERT_TRUE(mac.write_file("/tmp/link/b/f", "x"));
  EXPECT_EQ(mac.list_dir("/tmp/a/b"), std::vector<std::string>{"f"});
  // stat describes the link itself by default; passing true follows it to the directory.
  EXPECT_TRUE(S_ISLNK(mac.stat("/tmp/link")->st_mode));
  EXPECT_TRUE(S_ISDIR(mac.stat("/tmp/link", true)->st_mode));
  ASSERT_TRUE(mac.symlink("/etc", "/tmp/etc-link"));
  ASSERT_TRUE(mac.write_file("/tmp/etc-link/macsim-probe", "inside"));
  EXPECT_EQ(mac.read_file("/etc/macsim-probe"), "inside");
  // This path is looked up on the host. Had the absolute link been followed from the host's root,
  // the probe file would have appeared here.
  EXPECT_FALSE(std::filesystem::exists("/etc/macsim-probe"));
  // A final link is not written through.
  ASSERT_TRUE(mac.symlink("/tmp/a/b/f", "/tmp/f-link"));
  EXPECT_FALSE(mac.write_file("/tmp/f-link", "y"));
  EXPECT_EQ(mac.read_file("/tmp/a/b/f"), "x");

  // The directory still holds b/f, so remove has to take the whole tree.
  EXPECT_TRUE(mac.remove("/tmp/a"));
  EXPECT_FALSE(mac.exists("/tmp/a"));
  EXPECT_TRUE(mac.exists("/tmp/link"));  // now dangling
  EXPECT_FALSE(mac.read_file("/tmp/link/b/f"));
  // /proc/<pid>/root is that process's root directory as seen from outside, so host code can reach
  // the Mac's files through its init process.
  EXPECT_EQ(mac.host_path("/var/db"), "/proc/" + std::to_string(mac.init_pid()) + "/root/var/db");
}

TEST(Fixture, OptionsChooseConsoleAndNetworkLayout) {
  Mac mac({.console = macsim::kRootUid, .start_helper = false, .layout = "ethernet"});
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac.file_owner("/dev/console"), (macsim::Owner{0, 0}));
  // No helper was started, so nothing has created the socket yet.
  EXPECT_FALSE(mac.exists(macsim::kSocketPath));
  macsim::NetState net = mac.net_state();
  // The whole list is compared, so a route left over from another layout would fail the test.
  EXPECT_EQ(net.routes, (std::vector<macsim::Route>{{"en5", "10.0.0.1", ""}}));
  EXPECT_EQ(net.interface("en5")->status, "active");
}

}  // namespace
