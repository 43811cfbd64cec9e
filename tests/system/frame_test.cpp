// The service frame on the simulated Mac: socket, peer check, framing,
// concurrency of connections.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "ipc/listener.hpp"

namespace {

using macsim::Ann;
using macsim::Bob;
using macsim::Mac;
using macsim::Root;

// Checks how the helper accepts, vets, reads and answers connections on its Unix socket. A test
// starts a Mac, connects as some identity, sends raw bytes or a whole request, and compares
// everything read until the helper closes the connection. The version request serves as the probe
// throughout, because its reply is fixed: kVersion means served, kRefused means turned away by the
// peer check, and an empty read means closed without a reply. Several tests end with such a probe
// to show that the helper still works.
const std::string kVersion = "{\"ok\":true,\"state\":\"front-dns-12\"}\n";
const std::string kRefused = "{\"ok\":false,\"error\":\"拒绝：无法验证控制台用户\"}\n";
const std::string kVersionRequest = R"({"cmd":"version"})";

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test program. A short send counts as a failure. The ASSERT leaves only this function, so
// the calling test goes on after it.
void send_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(Listener, SocketBelongsToTheConsoleUserWithMode0600) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac.file_owner(macsim::kSocketPath), (macsim::Owner{macsim::kAnnUid, 0}));
  EXPECT_EQ(mac.file_mode(macsim::kSocketPath), 0600u);
  EXPECT_EQ(mac.helper_stderr(), std::vector<std::string>{macsim::kListeningLine});
}

TEST(Listener, NobodyAtTheConsoleLeavesTheSocketToRoot) {
  Mac mac(macsim::Options{.console = macsim::kRootUid});
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac.file_owner(macsim::kSocketPath), (macsim::Owner{0, 0}));
  EXPECT_EQ(mac.file_mode(macsim::kSocketPath), 0600u);
}

TEST(Listener, StaleSocketOrRegularFileAtThePathIsReplaced) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  mac.kill_helper();  // leaves its socket file behind
  // Confirms that the killed helper really left its socket file, without which the restart would
  // prove nothing about stale files.
  ASSERT_TRUE(mac.exists(macsim::kSocketPath));
  ASSERT_TRUE(mac.start_helper());
  EXPECT_EQ(mac.request(kVersionRequest), kVersion);

  mac.kill_helper();
  ASSERT_TRUE(mac.remove(macsim::kSocketPath));
  ASSERT_TRUE(mac.write_file(macsim::kSocketPath, "not a socket", 0644));
  ASSERT_TRUE(mac.start_helper());
  EXPECT_EQ(mac.request(kVersionRequest), kVersion);
  // The reply shows that the helper serves, and the file type shows that the regular file at this
  // path gave way to a real socket.
  auto st = mac.stat(macsim::kSocketPath);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISSOCK(st->st_mode));
}

TEST(Listener, SocketPathTooLongEndsTheStartUp) {
  Mac mac(macsim::Options{.start_helper = false});
  ASSERT_TRUE(mac.ok());
  // /var/run/ + name + .sock is 104 bytes: one more than a socket address holds.
  const std::string name(104 - 14, 'n');
  // The helper names its socket after the directory it runs from, so a copy in a directory with a
  // long name sets the length of the path. "/var/run/" (9) and ".sock" (5) take 14 bytes, which
  // leaves 90 for the name.
  const std::string dir = "/Library/PrivilegedHelperTools/" + name;
  ASSERT_TRUE(mac.mkdir(dir, 0755));
  ASSERT_TRUE(mac.run({"/bin/cp", macsim::kHelperPath, dir + "/brox-helper"}).ok());
  // run waits for the program to end, which suits this helper because it must give up at start-up.
  auto r = mac.run({dir + "/brox-helper"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[helper] bind /var/run/" + name + ".sock failed: path must be shorter than SUN_LEN\n");
  EXPECT_FALSE(mac.exists("/var/run/" + name + ".sock"));

  // One byte shorter fits.
  const std::string fits(103 - 14, 'f');
  // Here the name has 89 bytes, so the path is 9 + 89 + 5 = 103 bytes long.
  const std::string dir2 = "/Library/PrivilegedHelperTools/" + fits;
  ASSERT_TRUE(mac.mkdir(dir2, 0755));
  ASSERT_TRUE(mac.run({"/bin/cp", macsim::kHelperPath, dir2 + "/brox-helper"}).ok());
  // This helper keeps serving, so it is spawned in the background; run would wait for it to end.
  pid_t pid = mac.spawn({dir2 + "/brox-helper"});
  ASSERT_GT(pid, 0);
  const std::string sock = "/var/run/" + fits + ".sock";
  // The helper binds some time after spawn returns, so this polls up to 200 times with 20 ms
  // sleeps, about 4 s.
  for (int i = 0; i < 200 && !mac.exists(sock); ++i) ::usleep(20000);
  auto fd = mac.connect(Root, sock);
  ASSERT_TRUE(fd);
  send_all(fd.get(), kVersionRequest + "\n");
  EXPECT_EQ(Mac::read_all(fd.get()), kVersion);
  mac.kill(pid, SIGKILL);
}

struct PeerCase {
  const char* name;
  uid_t console;
  macsim::Who who;
  bool allowed;
};

// The effective uid decides, not the real one: with ann at the console, real bob with effective
// ann is served, while real ann with effective bob is refused.
TEST(PeerCheck, RootAndTheConsoleUserOnly) {
  const PeerCase cases[] = {
      {"root, ann at the console", macsim::kAnnUid, Root, true},
      {"ann at the console", macsim::kAnnUid, Ann, true},
      {"bob while ann is at the console", macsim::kAnnUid, Bob, false},
      {"real uid ann, effective uid bob", macsim::kAnnUid, macsim::as_uids(macsim::kAnnUid, macsim::kBobUid), false},
      {"real uid bob, effective uid ann", macsim::kAnnUid, macsim::as_uids(macsim::kBobUid, macsim::kAnnUid), true},
      {"real uid ann, effective root", macsim::kAnnUid, macsim::as_uids(macsim::kAnnUid, 0), true},
      {"nobody logged in: root", macsim::kRootUid, Root, true},
      {"nobody logged in: ann", macsim::kRootUid, Ann, false},
      {"bob at the console: bob", macsim::kBobUid, Bob, true},
      {"bob at the console: ann", macsim::kBobUid, Ann, false},
  };
  Mac mac;
  ASSERT_TRUE(mac.ok());
  for (const auto& c : cases) {
    // The console changes under a running helper, so each row is judged by the owner at the time
    // of its request.
    mac.set_console(c.console);
    EXPECT_EQ(mac.request(kVersionRequest, c.who), c.allowed ? kVersion : kRefused) << c.name;
  }
  // Refusals are not diagnosed on standard error.
  EXPECT_EQ(mac.helper_stderr(), std::vector<std::string>{macsim::kListeningLine});
}

// Root is let in only after the console's owner could be read. With the console gone there is no
// exception for Root.
TEST(PeerCheck, UnreadableConsoleRefusesEveryoneEvenRoot) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  mac.remove_console();
  EXPECT_EQ(mac.request(kVersionRequest, Root), kRefused);
  EXPECT_EQ(mac.request(kVersionRequest, Ann), kRefused);
}

TEST(PeerCheck, RefusedPeerIsAnsweredWithoutSendingAnything) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // This connection bypasses the socket permissions, which would otherwise stop Bob before the
  // helper's own check could answer him.
  auto fd = mac.connect(Bob);
  ASSERT_TRUE(fd);
  // Nothing written, write side still open: the refusal comes anyway.
  EXPECT_EQ(Mac::read_all(fd.get()), kRefused);
}

TEST(Framing, OnlyTheFirstOfTwoLinesInOneWriteIsAnswered) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  auto fd = mac.connect(Ann);
  ASSERT_TRUE(fd);
  // read_all returns all that arrives before the close, so a second reply, here an error for PING,
  // would show up in the comparison.
  send_all(fd.get(), kVersionRequest + "\n" + R"({"cmd":"PING"})" + "\n");
  EXPECT_EQ(Mac::read_all(fd.get()), kVersion);
}

TEST(Framing, RequestWithoutNewlineEndedByHalfClose) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  auto fd = mac.connect(Ann);
  ASSERT_TRUE(fd);
  // The blanks in front and the space and carriage return behind must not disturb the parsing.
  send_all(fd.get(), "  " + kVersionRequest + " \r");
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(Mac::read_all(fd.get()), kVersion);
}

TEST(Framing, RequestSplitAcrossWritesIsReadWhole) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  auto fd = mac.connect(Root);
  ASSERT_TRUE(fd);
  // The line is 24 + 20000 + 3 = 20027 bytes long, so the loop sends pieces of 7000, 7000 and 6027
  // bytes. The short pause makes it likely that the helper needs several reads. The unknown key
  // "pad" is ignored.
  std::string line = "{\"cmd\":\"version\",\"pad\":\"" + std::string(20000, 'x') + "\"}\n";
  for (size_t i = 0; i < line.size(); i += 7000) {
    send_all(fd.get(), std::string_view(line).substr(i, 7000));
    ::usleep(2000);
  }
  EXPECT_EQ(Mac::read_all(fd.get()), kVersion);
}

TEST(Framing, MalformedRequestsGetTheReadersMessage) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // Columns count from 1 within the line. The first object in the third row takes 17 characters,
  // so the trailing text starts at column 18; in the two number rows column 27 is the last digit.
  // The blank line reports column 0 like the empty one, so blanks do not count there.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t ", "EOF while parsing a value at line 1 column 0"},
      {R"({"cmd":"version"}{"cmd":"version"})", "trailing characters at line 1 column 18"},
      {R"({"cmd":"start","app_pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {R"({"cmd":"proxy","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 27"},
  };
  for (const auto& [line, message] : cases) {
    EXPECT_EQ(mac.request(line, Ann), "{\"ok\":false,\"error\":\"请求格式错误: " + message + "\"}\n") << line;
  }
  // An array is accepted too, with the command as its first element.
  EXPECT_EQ(mac.request(R"(["version"])"), kVersion);
  // A null config, a command that is not the first key and an unknown key are all tolerated.
  EXPECT_EQ(mac.request(R"({"config":null,"cmd":"version","extra":[1,2,3]})"), kVersion);
  // This request is well formed, so it gets past the reader and fails on the command name, which
  // the reply repeats as sent.
  EXPECT_EQ(mac.request(R"({"cmd":"Status"})"), "{\"ok\":false,\"error\":\"未知指令: Status\"}\n");
}

TEST(Framing, InvalidUtf8OrOversizedRequestIsClosedWithoutReply) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // The byte 0xFF never occurs in valid UTF-8, so the line cannot be decoded although it is
  // otherwise complete.
  EXPECT_EQ(mac.request("{\"cmd\":\"version\",\"x\":\"\xFF\"}"), "");

  auto fd = mac.connect(Root);
  ASSERT_TRUE(fd);
  // Far more than the request bound without a newline: the helper gives up.
  std::string chunk(64 * 1024, ' ');
  bool closed = false;
  // At most 40 chunks of 64 KiB are offered, about 2.5 MiB. The loop stops early once a send fails
  // because the helper has closed its end.
  for (int i = 0; i < 40 && !closed; ++i) {
    closed = ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0;
  }
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(Mac::read_all(fd.get()), "");
  // The helper is still serving.
  EXPECT_EQ(mac.request(kVersionRequest), kVersion);

  // The bound counts the whole line, its newline included: a line of
  // exactly the bound is answered, one byte more is closed.
  auto line_of = [](size_t size) {
    // The padding fills whatever head (24 bytes) and tail (3 bytes) leave, so the line has exactly
    // the given size. A size below 27 would wrap around in the subtraction.
    const std::string head = "{\"cmd\":\"version\",\"pad\":\"";
    const std::string tail = "\"}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  auto at_bound = mac.connect(Root);
  ASSERT_TRUE(at_bound);
  send_all(at_bound.get(), line_of(brox::kMaxRequestBytes));
  EXPECT_EQ(Mac::read_all(at_bound.get()), kVersion);
  auto beyond = mac.connect(Root);
  ASSERT_TRUE(beyond);
  // The result of this send is ignored, because the helper may close the connection before all of
  // the line is written.
  const std::string longer = line_of(brox::kMaxRequestBytes + 1);
  (void)::send(beyond.get(), longer.data(), longer.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Mac::read_all(beyond.get()), "");
}

TEST(Framing, SilentClientIsDroppedAfterTheReadTimeout) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  auto fd = mac.connect(Ann);
  ASSERT_TRUE(fd);
  // With neither a newline nor a half-close the request stays unfinished, so only the helper's
  // timeout can end the connection. The 90 s limit on reading leaves ample room beyond it.
  send_all(fd.get(), "{\"cmd\":");
  // The helper closes the connection on its own (30 s) without a reply.
  EXPECT_EQ(Mac::read_all(fd.get(), std::chrono::seconds(90)), "");
}

TEST(Concurrency, SilentClientDoesNotBlockOthers) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  auto silent = mac.connect(Ann);
  ASSERT_TRUE(silent);
  // The second client stalls in the middle of a request, the first before sending a byte. Both
  // descriptors stay open to the end of the test, so both connections are pending during the two
  // requests below.
  auto half = mac.connect(Ann);
  ASSERT_TRUE(half);
  send_all(half.get(), "{\"cmd\":\"vers");
  EXPECT_EQ(mac.request(kVersionRequest, Ann), kVersion);
  EXPECT_EQ(mac.request(kVersionRequest, Root), kVersion);
}

TEST(Concurrency, ManyClientsAtOnceAreAllAnswered) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  std::vector<brox::UniqueFd> fds;
  // All 32 connections, 16 for each identity, are opened before a request is sent, and all
  // requests are sent before a reply is read. The helper thus has to hold them at the same time.
  for (int i = 0; i < 32; ++i) {
    fds.push_back(mac.connect(i % 2 ? Ann : Root));
    ASSERT_TRUE(fds.back());
  }
  for (auto& fd : fds) send_all(fd.get(), kVersionRequest + "\n");
  for (auto& fd : fds) EXPECT_EQ(Mac::read_all(fd.get()), kVersion);
}

TEST(Concurrency, VersionAnswersWhileAnotherCommandHoldsTheStateLock) {
  Mac mac;
  ASSERT_TRUE(mac.ok());
  // dns_restore holds the state lock while networksetup runs; make that
  // run hang so the lock stays held.
  ASSERT_TRUE(mac.write_file(std::string(macsim::kHelperDir) + "/front-dns.tsv", "Wi-Fi\t8.8.8.8\n", 0600));
  // The record written above gives dns_restore something to restore, which makes it run
  // networksetup. Only the first matching call hangs, for 8 s.
  ASSERT_TRUE(mac.fail({.command = "-getdnsservers", .hang_ms = 8000, .times = 1}));
  // Emptying the call record first means that a call seen later comes from this restore.
  mac.clear_calls();
  auto restore = mac.connect(Root);
  ASSERT_TRUE(restore);
  send_all(restore.get(), R"({"cmd":"dns_restore"})" "\n");
  // Wait until the locked command is inside networksetup.
  for (int i = 0; i < 500 && mac.calls().empty(); ++i) ::usleep(10000);
  ASSERT_FALSE(mac.calls().empty());

  // If version needed the state lock, this request would have to wait until the hanging call is
  // over.
  EXPECT_EQ(mac.request(kVersionRequest, Ann), kVersion);
  // The locked command has not answered yet.
  pollfd p{restore.get(), POLLIN, 0};
  // A zero timeout makes poll return at once, and 0 means nothing to read. This proves that the
  // version reply came while the restore was still busy, not after it had released the lock.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // Waits out the hang and shows that the delayed restore still succeeds.
  EXPECT_EQ(Mac::read_all(restore.get()), "{\"ok\":true}\n");
}

}  // namespace
