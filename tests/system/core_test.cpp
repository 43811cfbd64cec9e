// The legacy core on the simulated Mac: "start", "stop", "status" and "ping"
// with the stand-in core, the log rules, the app watcher, and the
// descriptors a core receives while other commands run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"
#include "policy/core_policy.hpp"

namespace {

using macsim::Mac;
using namespace std::chrono_literals;

const std::string kData = macsim::data_dir("ann");
const std::string kConfig = kData + "/config.yaml";
const std::string kLog = kData + "/core.log";
const std::string kRunDir = std::string(macsim::kHelperDir) + "/run";
const std::string kConfigCopy = kRunDir + "/config.yaml";
const std::string kWorkDir = kRunDir + "/data";
const std::string kGoodConfig = "mixed-port: 7890\nmode: rule\n";
const std::string kIdle = "{\"ok\":true,\"state\":\"idle\"}\n";
const std::string kOk = "{\"ok\":true}\n";

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct StartRequest {
  std::optional<std::string> config = kConfig;
  std::optional<std::string> data = kData;
  std::optional<std::string> log = kLog;
  std::optional<long> app_pid;
};

std::string start_line(const StartRequest& r) {
  std::string line = R"({"cmd":"start")";
  if (r.config) line += ",\"config\":" + quoted(*r.config);
  if (r.data) line += ",\"data\":" + quoted(*r.data);
  if (r.log) line += ",\"log\":" + quoted(*r.log);
  if (r.app_pid) line += ",\"app_pid\":" + std::to_string(*r.app_pid);
  return line + "}";
}

std::string failure(const std::string& message) {
  return "{\"ok\":false,\"error\":" + quoted(message) + "}\n";
}

std::string running(pid_t pid) {
  return "{\"ok\":true,\"pid\":" + std::to_string(pid) + ",\"state\":\"running\"}\n";
}

// The pid of a "running" reply, 0 for any other reply.
pid_t pid_of(const std::string& reply) {
  const std::string key = "\"pid\":";
  std::size_t at = reply.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(reply.c_str() + at + key.size()));
}

std::string started_line(pid_t pid) {
  return "[helper] core started pid=" + std::to_string(pid) + " config=" + kConfigCopy;
}
std::string stopped_line(pid_t pid) {
  return "[helper] core stopped (was pid " + std::to_string(pid) + ")";
}

int count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (const auto& line : lines) n += line.find(needle) != std::string::npos;
  return n;
}

class CoreOnMac : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mac_.ok());
    ASSERT_TRUE(mac_.write_file(kConfig, kGoodConfig, 0644, macsim::kAnnUid, macsim::kStaffGid));
  }

  std::string request(const std::string& line) { return mac_.request(line, macsim::Ann); }
  std::string start(const StartRequest& r = {}) { return request(start_line(r)); }
  std::string status() { return request(R"({"cmd":"status"})"); }

  // Starts a core and returns its pid (0 on failure, recorded).
  pid_t start_core(const StartRequest& r = {}) {
    std::string reply = start(r);
    pid_t pid = pid_of(reply);
    EXPECT_EQ(reply, running(pid));
    return pid;
  }

  // Starts a core and waits until it has recorded its start in the
  // simulated Mac (which it does itself, maybe after the reply), so that a
  // stop right after cannot come first.
  pid_t start_recorded_core() {
    const std::size_t before = mac_.core_starts().size();
    const pid_t pid = start_core();
    for (int i = 0; i < 2500 && mac_.core_starts().size() <= before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(mac_.core_starts().size(), before) << "the core did not record its start";
    return pid;
  }

  // Names and targets of the descriptors a process holds.
  std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& name : mac_.list_dir(dir)) {
      macsim::RunResult link = mac_.run({"/bin/readlink", dir + "/" + name});
      out.push_back(name + " " + (link.out.empty() ? link.out : link.out.substr(0, link.out.size() - 1)));
    }
    return out;
  }

  std::vector<std::string> core_descriptors() {
    return {"0 /dev/null", "1 " + kLog, "2 " + kLog};
  }

  // The core's descriptors once its own start-up (which opens and closes
  // files of its own) is over: what it got from the helper stays.
  std::vector<std::string> settled_core_descriptors(pid_t pid) {
    std::vector<std::string> seen;
    for (int i = 0; i < 100; ++i) {
      seen = descriptors(pid);
      if (seen == core_descriptors()) break;
      std::this_thread::sleep_for(30ms);
    }
    return seen;
  }

  Mac mac_;
};

// An administrator starting a second helper by hand (say with --help) while
// launchd's runs: refused before anything is touched, so the running helper
// keeps its socket and its core. --version alone is answered.
TEST_F(CoreOnMac, HelperStartedWithArgumentsTouchesNothing) {
  const pid_t core = start_recorded_core();
  ASSERT_GT(core, 0);
  const auto socket_before = mac_.stat(macsim::kSocketPath);
  ASSERT_TRUE(socket_before);
  const std::string refusal =
      "brox-helper: takes no arguments; launchd starts it as the job dev.brox.client (to restart "
      "it: sudo launchctl kickstart -k system/dev.brox.client; its version: brox-helper --version)\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"version"}, {""}, {"--version", "--help"}, {"--version=1"}}) {
    std::vector<std::string> argv{macsim::kHelperPath};
    argv.insert(argv.end(), args.begin(), args.end());
    const macsim::RunResult r = mac_.run(argv);
    EXPECT_EQ(r.status, 64) << testing::PrintToString(args);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.out, "");
  }
  const macsim::RunResult version = mac_.run({macsim::kHelperPath, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("brox-helper ") + BROX_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  const auto socket_after = mac_.stat(macsim::kSocketPath);
  ASSERT_TRUE(socket_after);
  EXPECT_EQ(socket_after->st_ino, socket_before->st_ino);
  EXPECT_TRUE(mac_.alive(core));
  EXPECT_EQ(status(), running(core));
  EXPECT_EQ(mac_.core_starts().size(), 1u);
}

TEST_F(CoreOnMac, StartRunsTheCoreOnPrivateCopiesAndStopEndsIt) {
  ASSERT_TRUE(mac_.write_file(kData + "/GeoIP.dat", "geo", 0644, macsim::kAnnUid, macsim::kStaffGid));
  EXPECT_EQ(status(), kIdle);
  const pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(status(), running(pid));
  EXPECT_EQ(request(R"({"cmd":"ping"})"), running(pid));

  std::vector<macsim::CoreStart> starts = mac_.core_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].pid, pid);
  EXPECT_EQ(starts[0].argv, (std::vector<std::string>{macsim::kCorePath, "-d", kWorkDir, "-f",
                                                      kConfigCopy}));
  EXPECT_EQ(settled_core_descriptors(pid), core_descriptors());

  EXPECT_EQ(mac_.read_file(kConfigCopy), kGoodConfig);
  EXPECT_EQ(mac_.file_mode(kConfigCopy), 0600u);
  EXPECT_EQ(mac_.file_mode(kRunDir), 0700u);
  EXPECT_EQ(mac_.file_mode(kWorkDir), 0700u);
  EXPECT_EQ(mac_.list_dir(kRunDir), (std::vector<std::string>{"config.yaml", "data"}))
      << "the temporary copy was renamed";
  EXPECT_EQ(mac_.read_file(kWorkDir + "/GeoIP.dat"), "geo");
  EXPECT_EQ(mac_.file_mode(kWorkDir + "/GeoIP.dat"), 0600u);
  EXPECT_EQ(mac_.file_mode(kLog), 0600u);
  EXPECT_EQ(mac_.file_owner(kLog), (macsim::Owner{macsim::kAnnUid, 0}));
  EXPECT_TRUE(mac_.wait_helper_stderr(started_line(pid)));

  EXPECT_EQ(request(R"({"cmd":"stop"})"), kOk);
  EXPECT_TRUE(mac_.wait_gone(pid));
  EXPECT_EQ(status(), kIdle);
  EXPECT_TRUE(mac_.wait_helper_stderr(stopped_line(pid)));
  std::string log = mac_.read_file(kLog).value_or("");
  EXPECT_NE(log.find("brox-core: started pid " + std::to_string(pid)), std::string::npos) << log;
  EXPECT_NE(log.find("brox-core: working directory"), std::string::npos) << "standard error: " << log;
  EXPECT_NE(log.find("brox-core: terminated"), std::string::npos) << log;

  // A second stop has nothing to stop and prints nothing.
  EXPECT_EQ(request(R"({"cmd":"stop"})"), kOk);
  EXPECT_EQ(count_lines(mac_.helper_stderr(), "core stopped"), 1);
}

// A text found in the copy the last start wrote is not checked again; any
// other text is, and so is the same text once anything has written the copy,
// however soon and with however many bytes.
TEST_F(CoreOnMac, OnlyTheTextOfAnUntouchedCopyIsSparedTheCheck) {
  const std::string refused = "mixed-port: 80  \nmode: rule\n";  // the size of kGoodConfig
  ASSERT_EQ(refused.size(), kGoodConfig.size());
  const brox::Status checked = brox::check_core_config(refused);
  const std::string refusal = checked ? "<accepted>" : checked.error();
  auto user_writes = [&](const std::string& text) {
    ASSERT_TRUE(mac_.write_file(kConfig, text, 0644, macsim::kAnnUid, macsim::kStaffGid));
  };
  auto start_and_stop = [&] {
    EXPECT_GT(start_recorded_core(), 0);
    EXPECT_EQ(request(R"({"cmd":"stop"})"), kOk);
  };

  start_and_stop();
  start_and_stop();  // the same text again
  EXPECT_EQ(mac_.read_file(kConfigCopy), kGoodConfig);

  user_writes(refused);
  EXPECT_EQ(start(), failure(refusal));
  EXPECT_EQ(mac_.read_file(kConfigCopy), kGoodConfig);

  // Root puts the refused text into the copy, in place and at once.
  ASSERT_TRUE(mac_.write_file(kConfigCopy, refused, 0600));
  EXPECT_EQ(start(), failure(refusal));

  user_writes(kGoodConfig);
  start_and_stop();
  EXPECT_EQ(mac_.read_file(kConfigCopy), kGoodConfig);
  EXPECT_EQ(mac_.core_starts().size(), 3u);
}

// A "%TAG !!" directive after a byte-order mark holds for the whole text
// inside the running helper too: "!!str" far inside a large "hosts" mapping
// is a custom tag there, and "start" refuses the text; without the
// directive the same text runs.
TEST_F(CoreOnMac, ATagDirectiveAfterAByteOrderMarkHoldsForTheWholeText) {
  std::string body = "mixed-port: 7890\nmode: rule\nhosts:\n";
  for (int i = 0; i < 20000; ++i) {
    body += "  host-" + std::to_string(i) + ".example.lan: " + (i == 15000 ? "!!str " : "") + "192.0.2.1\n";
  }
  const std::string bom = "\xEF\xBB\xBF";
  ASSERT_TRUE(mac_.write_file(kConfig, bom + "%TAG !! tag:example.com,2000:\n---\n" + body, 0644, macsim::kAnnUid,
                              macsim::kStaffGid));
  EXPECT_EQ(start(), failure("配置包含 YAML 自定义标签，已拒绝"));
  EXPECT_FALSE(mac_.read_file(kConfigCopy).has_value());

  ASSERT_TRUE(mac_.write_file(kConfig, bom + body, 0644, macsim::kAnnUid, macsim::kStaffGid));
  EXPECT_GT(start_core(), 0);
  EXPECT_EQ(request(R"({"cmd":"stop"})"), kOk);
}

// Geodata copies that the helper knows to be current are left alone; a
// change of the user's file, or of the copy, is copied over at the next start.
TEST_F(CoreOnMac, EveryStartLeavesCopiesOfTheUsersGeodataAsTheyAreNow) {
  const std::string source = kData + "/geoip.dat";
  const std::string copy = kWorkDir + "/geoip.dat";
  ASSERT_TRUE(mac_.write_file(source, "geo-1", 0644, macsim::kAnnUid, macsim::kStaffGid));
  auto start_and_stop = [&] {
    EXPECT_GT(start_core(), 0);
    EXPECT_EQ(request(R"({"cmd":"stop"})"), kOk);
  };
  start_and_stop();
  EXPECT_EQ(mac_.read_file(copy), "geo-1");
  std::this_thread::sleep_for(3s);  // the user's file settles
  start_and_stop();
  start_and_stop();
  EXPECT_EQ(mac_.read_file(copy), "geo-1");

  ASSERT_TRUE(mac_.write_file(source, "geo-2", 0644, macsim::kAnnUid, macsim::kStaffGid));
  start_and_stop();
  EXPECT_EQ(mac_.read_file(copy), "geo-2");

  std::this_thread::sleep_for(3s);
  start_and_stop();
  ASSERT_TRUE(mac_.write_file(copy, "geo-x", 0644));  // root changes the copy
  start_and_stop();
  EXPECT_EQ(mac_.read_file(copy), "geo-2");
  EXPECT_EQ(mac_.file_mode(copy), 0600u);
}

// Each failing step of "start" with its message, in step order; a request
// that is wrong in several ways gets the first step's message. None of them
// touches the running core.
TEST_F(CoreOnMac, StartFailuresLeaveARunningCoreAlone) {
  const pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  const std::string bob_data = macsim::data_dir("bob");
  ASSERT_TRUE(mac_.write_file(bob_data + "/config.yaml", kGoodConfig, 0644, macsim::kBobUid,
                              macsim::kStaffGid));
  ASSERT_TRUE(mac_.write_file(kData + "/config.yml", kGoodConfig, 0644, macsim::kAnnUid,
                              macsim::kStaffGid));
  ASSERT_TRUE(mac_.write_file(kData + "/latin1.yaml", "mode: r\xe9gle\n", 0644, macsim::kAnnUid,
                              macsim::kStaffGid));
  const std::string listening = "mixed-port: 7890\nsocks-port: 1080\n";
  ASSERT_TRUE(mac_.write_file(kData + "/listening.yaml", listening, 0644, macsim::kAnnUid,
                              macsim::kStaffGid));
  // A hard link into the data directory to a file only root may read.
  ASSERT_TRUE(mac_.mkdir("/etc/brox", 0755));
  ASSERT_TRUE(mac_.write_file("/etc/brox/secret.yaml", "secret-key: hunter2\n", 0600));
  ASSERT_TRUE(mac_.run({"/bin/ln", "/etc/brox/secret.yaml", kData + "/secret.yaml"}).ok());
  const brox::Status refusal = brox::check_core_config(listening);
  ASSERT_FALSE(refusal.has_value());

  const std::string outside = "/etc/passwd";
  const std::string bad_log = "/tmp/core.log";
  struct Case {
    StartRequest request;
    std::string message;
  };
  const Case cases[] = {
      {{.config = std::nullopt}, "配置路径不在 Brox 数据目录内"},
      {{.config = outside, .data = outside, .log = std::nullopt}, "配置路径不在 Brox 数据目录内"},
      {{.config = bob_data + "/config.yaml"}, "配置路径不在 Brox 数据目录内"},
      {{.config = kData + "/missing.yaml"}, "配置路径不在 Brox 数据目录内"},
      {{.config = kData + "/config.yml", .data = outside}, "配置必须是 yaml 文件"},
      {{.data = std::nullopt}, "数据路径不在 Brox 数据目录内"},
      {{.data = bob_data, .log = std::nullopt}, "数据路径不在 Brox 数据目录内"},
      {{.log = std::nullopt}, "缺少日志路径"},
      {{.log = bad_log}, "日志路径不在 Brox 数据目录内"},
      {{.log = kData + "/missing/core.log"}, "日志路径不在 Brox 数据目录内"},
      {{.config = kData + "/latin1.yaml"}, "读取配置失败: stream did not contain valid UTF-8"},
      {{.config = kData + "/secret.yaml"}, "读取配置失败: Permission denied (os error 13)"},
      {{.config = kData + "/listening.yaml", .log = kData + "/missing/core.log"},
       "日志路径不在 Brox 数据目录内"},
      {{.config = kData + "/listening.yaml"}, refusal.error()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start(c.request), failure(c.message)) << start_line(c.request);
  }
  EXPECT_EQ(mac_.list_dir(kRunDir), (std::vector<std::string>{"config.yaml", "data"}));
  EXPECT_EQ(mac_.read_file(kConfigCopy), kGoodConfig) << "a refused configuration is not copied";

  // Steps 11 to 13: the helper's own files are in the way. A text other
  // than the copy's, which the helper has to write.
  ASSERT_TRUE(mac_.write_file(kConfig, kGoodConfig + "# changed\n", 0644, macsim::kAnnUid,
                              macsim::kStaffGid));
  ASSERT_TRUE(mac_.remove(kConfigCopy));
  ASSERT_TRUE(mac_.mkdir(kConfigCopy + "/x", 0755, 0, 0, true));
  EXPECT_EQ(start(), failure("替换配置副本失败: Is a directory (os error 21)"));
  EXPECT_EQ(mac_.list_dir(kRunDir), (std::vector<std::string>{"config.yaml", "data"}))
      << "the temporary copy is removed";
  ASSERT_TRUE(mac_.remove(kConfigCopy));
  ASSERT_TRUE(mac_.write_file(kData + "/GeoSite.dat", "site", 0644, macsim::kAnnUid, macsim::kStaffGid));
  ASSERT_TRUE(mac_.mkdir(kWorkDir + "/GeoSite.dat"));
  EXPECT_EQ(start(), failure("复制 GeoSite.dat 失败: Is a directory (os error 21)"));
  ASSERT_TRUE(mac_.remove(kWorkDir + "/GeoSite.dat"));
  ASSERT_TRUE(mac_.remove(kRunDir));
  ASSERT_TRUE(mac_.write_file(kRunDir, "not a directory"));
  EXPECT_EQ(start().rfind("{\"ok\":false,\"error\":\"创建运行目录失败: ", 0), 0u);
  ASSERT_TRUE(mac_.remove(kRunDir));

  // The core executable missing comes before everything but a session.
  std::optional<std::string> core = mac_.read_file(macsim::kCorePath);
  ASSERT_TRUE(core);
  ASSERT_TRUE(mac_.remove(macsim::kCorePath));
  EXPECT_EQ(start({.config = std::nullopt}),
            failure(std::string("内核不存在: ") + macsim::kCorePath));
  ASSERT_TRUE(mac_.write_file(macsim::kCorePath, *core, 0755));

  EXPECT_EQ(status(), running(pid));
  EXPECT_EQ(mac_.core_starts().size(), 1u);
  EXPECT_EQ(count_lines(mac_.helper_stderr(), "core stopped"), 0);
  std::string stderr_text;
  for (const auto& line : mac_.helper_stderr()) stderr_text += line + "\n";
  EXPECT_EQ(stderr_text.find("hunter2"), std::string::npos);
}

// The copy is written beside its place and renamed over it: a link, a hard
// link or another user's file left at the copy's name is replaced, never
// written through, and the copy is root's and private whatever was there.
TEST_F(CoreOnMac, NothingLeftAtTheCopysNameRedirectsTheWrite) {
  ASSERT_GT(start_core(), 0);
  const std::string victim = "/etc/brox-victim";
  const struct {
    const char* what;
    std::function<bool(Mac&)> plant;
  } cases[] = {
      {"a link", [&](Mac& m) { return m.symlink(victim, kConfigCopy); }},
      {"a hard link",
       [&](Mac& m) { return ::link(m.host_path(victim).c_str(), m.host_path(kConfigCopy).c_str()) == 0; }},
      {"another user's file",
       [](Mac& m) { return m.write_file(kConfigCopy, "ann's\n", 0666, macsim::kAnnUid, macsim::kStaffGid); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(mac_.write_file(victim, "victim\n", 0644));
    ASSERT_TRUE(mac_.remove(kConfigCopy));
    ASSERT_TRUE(c.plant(mac_));
    const std::string text = kGoodConfig + "# " + std::to_string(++round) + "\n";
    ASSERT_TRUE(mac_.write_file(kConfig, text, 0644, macsim::kAnnUid, macsim::kStaffGid));
    EXPECT_GT(start_core(), 0);
    EXPECT_EQ(mac_.read_file(victim), "victim\n");
    ASSERT_NO_FATAL_FAILURE(front_test::expect_private_copy(mac_, kConfigCopy, text));
    EXPECT_EQ(mac_.list_dir(kRunDir), (std::vector<std::string>{"config.yaml", "data"}));
  }
  ASSERT_TRUE(mac_.remove(victim));
}

// The log rules apply after the old core has been stopped: a refused log
// leaves no core running.
TEST_F(CoreOnMac, TheLogMustBeAPrivateRegularFileAndIsEmptiedAboveTwoMebibytes) {
  const std::string target = kData + "/target.log";
  ASSERT_TRUE(mac_.write_file(target, "", 0644, macsim::kAnnUid, macsim::kStaffGid));
  ASSERT_TRUE(mac_.symlink(target, kData + "/link.log"));
  ASSERT_TRUE(mac_.run({"/bin/ln", target, kData + "/second.log"}).ok());
  ASSERT_TRUE(mac_.run({"/usr/bin/mkfifo", kData + "/fifo.log"}).ok());
  // A file of root's that ann could move into her directory but not read:
  // neither handed over to her nor emptied.
  const std::string roots = kData + "/roots.log";
  const std::string secret(3 << 20, 's');
  ASSERT_TRUE(mac_.write_file(roots, secret, 0600, 0, 0));

  struct Case {
    std::string log;
    std::string message;
  };
  const Case refused[] = {
      {kData + "/link.log", "打开日志失败: 打开路径失败: " + kData + "/link.log (errno 40)"},
      {kData + "/second.log", "日志路径不是普通文件，已拒绝"},
      // No reader: the open does not wait for one.
      {kData + "/fifo.log", "打开日志失败: 打开路径失败: " + kData + "/fifo.log (errno 6)"},
      {roots, "日志路径不是普通文件，已拒绝"},
  };
  for (const Case& c : refused) {
    const pid_t pid = start_core();
    EXPECT_EQ(start({.log = c.log}), failure(c.message)) << c.log;
    EXPECT_TRUE(mac_.wait_gone(pid)) << c.log;
    EXPECT_EQ(status(), kIdle) << c.log;
  }
  EXPECT_EQ(mac_.file_owner(roots), (macsim::Owner{0, 0}));
  EXPECT_EQ(mac_.read_file(roots), secret);

  // A FIFO with a reader is opened, then refused as not a regular file.
  const pid_t reader = mac_.spawn({"/bin/sh", "-c", "exec 3<>'" + kData + "/fifo.log'; exec sleep 30"});
  ASSERT_GT(reader, 0);
  auto reading = [&] {
    for (const std::string& fd : descriptors(reader)) {
      if (fd.ends_with("fifo.log")) return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && !reading(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(start({.log = kData + "/fifo.log"}), failure("日志路径不是普通文件，已拒绝"));
  mac_.kill(reader, SIGKILL);

  // Until the core has written its first line to the log (a stop before it
  // could end the core before it writes anything).
  auto wait_core_wrote = [&](pid_t pid) {
    const std::string line = "brox-core: started pid " + std::to_string(pid);
    for (int i = 0; i < 500; ++i) {
      if (mac_.read_file(kLog).value_or("").find(line) != std::string::npos) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the core wrote nothing to its log";
  };
  const std::string at_limit(2097152, 'a');
  ASSERT_TRUE(mac_.write_file(kLog, at_limit, 0644, macsim::kAnnUid, macsim::kStaffGid));
  pid_t pid = start_core();
  ASSERT_TRUE(mac_.wait_helper_stderr(started_line(pid)));
  wait_core_wrote(pid);
  EXPECT_EQ(request(R"({"cmd":"stop"})"), kOk);
  std::string log = mac_.read_file(kLog).value_or("");
  EXPECT_EQ(log.substr(0, at_limit.size()), at_limit) << "exactly 2 MiB is appended to";
  EXPECT_GT(log.size(), at_limit.size());

  ASSERT_TRUE(mac_.write_file(kLog, std::string(3 << 20, 'b'), 0644, macsim::kAnnUid, macsim::kStaffGid));
  pid = start_core();
  wait_core_wrote(pid);
  EXPECT_EQ(request(R"({"cmd":"stop"})"), kOk);
  log = mac_.read_file(kLog).value_or("");
  EXPECT_EQ(log.rfind("brox-core: ", 0), 0u) << "emptied before the core wrote: " << log.substr(0, 40);
  EXPECT_EQ(mac_.file_mode(kLog), 0644u) << "an existing log keeps its mode";
}

TEST_F(CoreOnMac, AStartStopsTheOldCoreFirstAndACoreIgnoringSigtermIsKilled) {
  ASSERT_TRUE(mac_.set_core_mode("ignore-term"));
  const pid_t first = start_core();
  ASSERT_GT(first, 0);
  // Until the core has set SIGTERM aside (it catches and notes it), SIGTERM
  // would still end it.
  auto ignoring_term = [&] {
    std::string status = mac_.read_file("/proc/" + std::to_string(first) + "/status").value_or("");
    std::size_t at = status.find("SigCgt:");
    return at != std::string::npos &&
           (std::strtoull(status.c_str() + at + 7, nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  };
  for (int i = 0; i < 200 && !ignoring_term(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ignoring_term());
  ASSERT_TRUE(mac_.set_core_mode(""));
  // The old core ignores SIGTERM: the reply comes after the grace and SIGKILL.
  const pid_t second = start_core();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(mac_.alive(first));
  EXPECT_EQ(status(), running(second));
  std::vector<std::string> lines = mac_.helper_stderr();
  std::vector<std::string> core_lines;
  for (const auto& line : lines) {
    if (line.starts_with("[helper] core")) core_lines.push_back(line);
  }
  EXPECT_EQ(core_lines,
            (std::vector<std::string>{started_line(first), stopped_line(first), started_line(second)}));
  std::string log = mac_.read_file(kLog).value_or("");
  EXPECT_EQ(log.find("brox-core: terminated"), std::string::npos) << "the first core got SIGKILL";
}

// A core that ends by itself: status clears it and puts DNS back (not IPv6);
// a second status finds nothing to do.
TEST_F(CoreOnMac, StatusClearsACoreThatEndedByItself) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"198.18.0.1"}));
  ASSERT_TRUE(mac_.write_file(std::string(macsim::kHelperDir) + "/front-dns.tsv", "Wi-Fi\t8.8.8.8\n", 0600));
  const std::string ipv6_journal = std::string(macsim::kHelperDir) + "/front-ipv6.tsv";
  ASSERT_TRUE(mac_.write_file(ipv6_journal, "Wi-Fi\tautomatic\n", 0600));
  ASSERT_TRUE(mac_.set_core_mode("exit 3"));
  const pid_t pid = start_core();
  ASSERT_TRUE(mac_.wait_gone(pid));
  mac_.clear_calls();
  EXPECT_EQ(request(R"({"cmd":"ping"})"), kIdle);
  EXPECT_EQ(mac_.net_state().service("Wi-Fi")->dns, (std::vector<std::string>{"8.8.8.8"}));
  EXPECT_TRUE(mac_.exists(ipv6_journal)) << "status does not restore IPv6";
  EXPECT_FALSE(mac_.calls().empty());
  mac_.clear_calls();
  EXPECT_EQ(status(), kIdle);
  EXPECT_TRUE(mac_.calls().empty());
  EXPECT_EQ(count_lines(mac_.helper_stderr(), "core exited"), 0);
  EXPECT_EQ(count_lines(mac_.helper_stderr(), "core stopped"), 0);
}

// The watcher (a pass every 10 s) clears a core that exited, restoring IPv6
// and DNS even for a legacy core.
TEST_F(CoreOnMac, TheWatcherClearsACoreThatExitedAndRestoresIpv6AndDns) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"198.18.0.1"}));
  ASSERT_TRUE(mac_.write_file(std::string(macsim::kHelperDir) + "/front-dns.tsv", "Wi-Fi\t8.8.8.8\n", 0600));
  ASSERT_TRUE(mac_.set_ipv6("Wi-Fi", "Off"));
  const std::string ipv6_journal = std::string(macsim::kHelperDir) + "/front-ipv6.tsv";
  ASSERT_TRUE(mac_.write_file(ipv6_journal, "Wi-Fi\tautomatic\n", 0600));
  ASSERT_TRUE(mac_.set_core_mode("exit 3"));
  const pid_t app = mac_.spawn_app();
  ASSERT_GT(app, 0);
  start_core({.app_pid = app});
  EXPECT_TRUE(mac_.wait_helper_stderr("[helper] core exited: exit status: 3", 25s));
  EXPECT_EQ(status(), kIdle);
  EXPECT_EQ(mac_.net_state().service("Wi-Fi")->dns, (std::vector<std::string>{"8.8.8.8"}));
  EXPECT_FALSE(mac_.exists(ipv6_journal));
  EXPECT_NE(mac_.net_state().service("Wi-Fi")->ipv6, "Off");
  EXPECT_TRUE(mac_.alive(app));
}

TEST_F(CoreOnMac, TheWatcherStopsTheCoreWhenTheAppIsGone) {
  const pid_t app = mac_.spawn_app();
  ASSERT_GT(app, 0);
  const pid_t pid = start_core({.app_pid = app});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(mac_.kill(app, SIGKILL));
  ASSERT_TRUE(mac_.wait(app));
  EXPECT_TRUE(mac_.wait_helper_stderr("[helper] app pid " + std::to_string(app) + " gone, stopping core", 25s));
  EXPECT_TRUE(mac_.wait_helper_stderr(stopped_line(pid), 20s));
  EXPECT_FALSE(mac_.alive(pid));
  EXPECT_EQ(status(), kIdle);
  EXPECT_EQ(count_lines(mac_.helper_stderr(), "core exited"), 0);
}

// Without app_pid no app is watched: the core outlives a watcher pass and is
// still cleared when it ends.
TEST_F(CoreOnMac, ACoreStartedWithoutAnAppIsOnlyClearedWhenItEnds) {
  ASSERT_TRUE(mac_.set_core_mode("die-after 15000 5"));
  const pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(mac_.wait_helper_stderr("[helper] core exited: exit status: 5", 35s));
  EXPECT_EQ(count_lines(mac_.helper_stderr(), "gone, stopping core"), 0);
  EXPECT_EQ(count_lines(mac_.helper_stderr(), "core stopped"), 0);
  EXPECT_EQ(status(), kIdle);
}

// While other commands run tools (pipes) and connections come and go, every
// core that starts holds nothing of the helper's but its three streams.
TEST_F(CoreOnMac, SimultaneousCommandsLeakNoDescriptorIntoTheCore) {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const char* line = i % 2 ? R"({"cmd":"dns_probe"})" : R"({"cmd":"version"})";
      while (!done) mac_.request(line, macsim::Ann);
    });
  }
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = start_core();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(settled_core_descriptors(pid), core_descriptors()) << "round " << round;
  }
  done = true;
  for (auto& t : threads) t.join();
}

// A helper installed under a directory whose name is not UTF-8 shows that
// name decoded lossily wherever it becomes text: in the reply naming a
// missing core (which stays UTF-8) and in the line of a core started (the
// socket's and the data directory's names are derived the same way).
TEST_F(CoreOnMac, TheHelperDirectoryIsShownInUtf8WhenItsNameIsNot) {
  const std::string dir = "/Library/PrivilegedHelperTools/brox\xff";
  const std::string shown = "/Library/PrivilegedHelperTools/brox\xEF\xBF\xBD";
  const std::string socket = "/var/run/brox\xEF\xBF\xBD.sock";
  const std::string data = "/Users/ann/Library/Application Support/brox\xEF\xBF\xBD";
  const std::string err_file = "/var/tmp/other-helper.err";
  ASSERT_TRUE(mac_.mkdir(dir, 0755));
  ASSERT_TRUE(mac_.run({"/bin/cp", macsim::kHelperPath, dir + "/"}).ok());
  ASSERT_TRUE(mac_.mkdir(data, 0755, macsim::kAnnUid, macsim::kStaffGid));
  ASSERT_TRUE(mac_.write_file(data + "/config.yaml", kGoodConfig, 0644, macsim::kAnnUid,
                              macsim::kStaffGid));
  const pid_t helper =
      mac_.spawn({"/bin/sh", "-c", "exec \"$0\" 2>" + err_file, dir + "/brox-helper"});
  ASSERT_GT(helper, 0);
  for (int i = 0; i < 2500 && !mac_.exists(socket); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(mac_.exists(socket)) << "the helper did not start";
  const auto ask = [&](const std::string& line) {
    brox::UniqueFd fd = mac_.connect(macsim::Ann, socket);
    const std::string sent = line + "\n";
    if (!fd || ::write(fd.get(), sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) {
      return std::string("<not sent>");
    }
    return Mac::read_all(fd.get());
  };
  const StartRequest request{data + "/config.yaml", data, data + "/core.log"};

  EXPECT_EQ(ask(start_line(request)), failure("内核不存在: " + shown + "/brox-core"));

  ASSERT_TRUE(mac_.run({"/bin/cp", macsim::kCorePath, dir + "/"}).ok());
  const std::string reply = ask(start_line(request));
  const pid_t core = pid_of(reply);
  ASSERT_EQ(reply, running(core));
  EXPECT_EQ(mac_.read_file(err_file).value_or(""),
            "[helper] listening on " + socket + "\n[helper] core started pid=" +
                std::to_string(core) + " config=" + shown + "/run/config.yaml\n");
  EXPECT_EQ(ask(R"({"cmd":"stop"})"), kOk);
  mac_.kill(helper, SIGKILL);
  EXPECT_TRUE(mac_.wait(helper).has_value());
}

// --- with a TUN front in the slot -------------------------------------------

const std::string kFrontDns = "198.18.0.1";

class CoreWithFront : public CoreOnMac {
 protected:
  void SetUp() override {
    CoreOnMac::SetUp();
    ASSERT_TRUE(mac_.write_file(front_test::kFrontConfigPath, front_test::kFrontConfigText, 0644,
                                macsim::kAnnUid, macsim::kStaffGid));
    ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
    app_ = mac_.spawn_app();
    ASSERT_GT(app_, 0);
    // front_start reads the app's command line: wait until it runs as the app.
    for (int i = 0; i < 2500; ++i) {
      std::vector<pid_t> found = mac_.pids_matching(macsim::kAppPath);
      if (std::find(found.begin(), found.end(), app_) != found.end()) break;
      std::this_thread::sleep_for(2ms);
    }
  }

  // A front with the DNS takeover and the IPv6 block in force; its pid.
  pid_t start_front() {
    std::string reply = request(front_test::front_start_line(app_));
    const pid_t pid = pid_of(reply);
    EXPECT_EQ(reply, running(pid));
    EXPECT_EQ(request(R"({"cmd":"dns_take"})"), kOk);
    EXPECT_EQ(request(R"({"cmd":"ipv6_block"})"), kOk);
    EXPECT_EQ(dns(), std::vector<std::string>{kFrontDns});
    EXPECT_EQ(ipv6(), macsim::kV6Off);
    return pid;
  }

  std::vector<std::string> dns() const { return mac_.net_state().service("Wi-Fi")->dns; }
  std::string ipv6() const { return mac_.net_state().service("Wi-Fi")->ipv6; }
  bool lock_present() const { return mac_.exists(macsim::kTunLockPath); }

  // Waits up to a few watcher passes for `done`.
  bool within_passes(const std::function<bool()>& done) {
    for (int i = 0; i < 250; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  pid_t app_ = 0;
};

TEST_F(CoreWithFront, StartIsRefusedWhileAFrontRunsAndStopEndsTheFrontSession) {
  const pid_t front = start_front();
  ASSERT_GT(front, 0);
  EXPECT_EQ(start(), failure("front TUN 正在运行，拒绝启动 legacy 内核"));
  EXPECT_TRUE(mac_.alive(front));
  EXPECT_EQ(status(), running(front)) << "status reports the slot, front or not";

  EXPECT_EQ(request(R"({"cmd":"stop"})"), kOk);
  EXPECT_TRUE(mac_.wait_gone(front));
  EXPECT_TRUE(mac_.wait_helper_stderr(stopped_line(front)));
  EXPECT_FALSE(lock_present());
  EXPECT_EQ(dns(), std::vector<std::string>{"8.8.8.8"});
  EXPECT_EQ(ipv6(), macsim::kV6Automatic);
  EXPECT_EQ(request(R"({"cmd":"front_status"})"), kIdle);
  EXPECT_EQ(mac_.core_starts().size(), 1u);
}

// The watcher puts the takeover back when the user changed the servers, and
// ends the front (restores included) once its app is gone.
TEST_F(CoreWithFront, TheWatcherKeepsTheDnsTakeoverAndEndsTheFrontOfAVanishedApp) {
  const pid_t front = start_front();
  ASSERT_GT(front, 0);
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"1.1.1.1"}));
  EXPECT_TRUE(within_passes([&] { return dns() == std::vector<std::string>{kFrontDns}; }));
  // A takeover still in force on the same service is only looked at.
  EXPECT_EQ(status(), running(front));  // waits for the pass to release the state
  mac_.clear_calls();
  const auto calls_with = [&](const std::string& option) {
    std::size_t n = 0;
    for (const auto& call : mac_.calls()) n += call.size() > 1 && call[1] == option;
    return n;
  };
  EXPECT_TRUE(within_passes([&] { return calls_with("-getdnsservers") > 0; }));
  EXPECT_EQ(status(), running(front));  // waits for the pass to release the state
  EXPECT_EQ(calls_with("-setdnsservers"), 0u);
  // Undone by the user there, it is applied again.
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"1.1.1.1"}));
  EXPECT_TRUE(within_passes([&] { return dns() == std::vector<std::string>{kFrontDns}; }));

  ASSERT_TRUE(mac_.kill(app_, SIGKILL));
  ASSERT_TRUE(mac_.wait(app_));
  EXPECT_TRUE(mac_.wait_helper_stderr("[helper] app pid " + std::to_string(app_) + " gone, stopping core", 25s));
  EXPECT_TRUE(mac_.wait_helper_stderr(stopped_line(front)));
  EXPECT_FALSE(mac_.alive(front));
  // The stop line comes first, the session's restores right after it.
  EXPECT_TRUE(within_passes([&] { return !lock_present(); }));
  EXPECT_EQ(status(), kIdle);  // waits for the pass to release the state
  EXPECT_EQ(dns(), std::vector<std::string>{"8.8.8.8"});
  EXPECT_EQ(ipv6(), macsim::kV6Automatic);
}

// front_stop whose DNS restore failed keeps the session without a core; the
// watcher's next pass ends it silently, restores included.
TEST_F(CoreWithFront, TheWatcherEndsASessionLeftWithoutACore) {
  const pid_t front = start_front();
  ASSERT_GT(front, 0);
  ASSERT_TRUE(mac_.fail({.command = "-setdnsservers", .target = "Wi-Fi", .status = 1, .err = "boom"}));
  EXPECT_EQ(request(R"({"cmd":"front_stop","session":"s-1"})"),
            failure("系统 DNS/IPv6 恢复失败，已保留恢复记录"));
  ASSERT_TRUE(lock_present());
  ASSERT_TRUE(mac_.clear_faults());
  const std::size_t lines_before = mac_.helper_stderr().size();
  EXPECT_TRUE(within_passes([&] { return !lock_present(); }));
  EXPECT_TRUE(within_passes([&] { return dns() == std::vector<std::string>{"8.8.8.8"}; }));
  EXPECT_EQ(mac_.helper_stderr().size(), lines_before) << "nothing is printed";
  // The session is gone: a legacy core may start again.
  EXPECT_GT(start_core(), 0);
}

}  // namespace
