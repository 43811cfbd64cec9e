// front_start, front_stop and front_status on the simulated Mac, with the
// stand-in core as the front and the stand-in app as the app it runs for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"
#include "policy/front_policy.hpp"
#include "sys/text.hpp"

namespace {

using front_test::kDnsJournal;
using front_test::kFrontConfigText;
using front_test::kIpv6Journal;
using front_test::kOk;
using macsim::Mac;

const std::string kData = macsim::data_dir("ann");
const std::string kConfig = front_test::kFrontConfigPath;
const std::string kLog = kData + "/front.log";
const std::string kFrontDir = std::string(macsim::kHelperDir) + "/front";
const std::string kSessionDir = kFrontDir + "/s-1";
const std::string kBadLock =
    "TUN 锁状态异常，请确认没有残留进程后手动删除 /var/run/brox-tun.lock";
const std::string kBusy = "已有另一个 TUN 会话在运行";
const std::string kRestoreFailed = "系统 DNS/IPv6 恢复失败，已保留恢复记录";
const std::string kStatus = R"({"cmd":"front_status"})";
const std::string kIdle = "{\"ok\":true,\"state\":\"idle\"}\n";

std::string error_reply(const std::string& message) {
  return "{\"ok\":false,\"error\":\"" + message + "\"}\n";
}
std::string running_reply(pid_t pid) {
  return "{\"ok\":true,\"pid\":" + std::to_string(pid) + ",\"state\":\"running\"}\n";
}

// The fields of a front_start request; an absent field is left out.
struct Start {
  std::optional<std::string> config = kConfig;
  std::optional<std::string> data = kData;
  std::optional<std::string> log = kLog;
  std::optional<std::string> session = "s-1";
  std::optional<std::string> app_pid;  // JSON number text; default: the app's pid
};

std::string stop_line(const std::string& session) {
  return R"({"cmd":"front_stop","session":")" + session + "\"}";
}

class FrontOnMac : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(prepare(mac_)); }

  // The app's configuration and a running app in a Mac.
  bool prepare(Mac& mac) {
    if (!mac.ok() || !mac.write_file(kConfig, kFrontConfigText, 0644, macsim::kAnnUid, macsim::kStaffGid))
      return false;
    app_ = spawned(mac, {macsim::kAppPath});
    return app_ != 0;
  }

  // Starts a program and waits until it runs under its own command line.
  static pid_t spawned(Mac& mac, const std::vector<std::string>& argv) {
    const pid_t pid = mac.spawn(argv);
    for (int i = 0; pid != 0 && i < 2500; ++i) {
      std::vector<pid_t> found = mac.pids_matching(argv[0]);
      if (std::find(found.begin(), found.end(), pid) != found.end()) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "cannot start " << argv[0];
    return 0;
  }

  std::string start_line(const Start& s) const {
    std::string line = R"({"cmd":"front_start")";
    auto field = [&](const char* key, const std::optional<std::string>& value, bool quoted) {
      if (!value) return;
      line += std::string(",\"") + key + "\":" + (quoted ? "\"" + *value + "\"" : *value);
    };
    field("config", s.config, true);
    field("data", s.data, true);
    field("log", s.log, true);
    field("session", s.session, true);
    field("app_pid", s.app_pid ? s.app_pid : std::optional(std::to_string(app_)), false);
    return line + "}";
  }
  std::string start(Mac& mac, const Start& s = {}) { return mac.request(start_line(s)); }

  // Starts a front in mac_; its pid (0 on failure).
  pid_t start_front(const Start& s = {}) {
    const std::size_t before = mac_.core_starts().size();
    std::string reply = start(mac_, s);
    // The core records its start itself, maybe after the reply.
    std::vector<macsim::CoreStart> starts;
    for (int i = 0; i < 2500 && (starts = mac_.core_starts()).size() <= before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (starts.size() <= before || reply != running_reply(starts.back().pid)) {
      ADD_FAILURE() << "front_start: " << reply;
      return 0;
    }
    return starts.back().pid;
  }

  std::string lock() const { return mac_.read_file(macsim::kTunLockPath).value_or("<absent>"); }
  std::string dns() const {
    const macsim::NetState state = mac_.net_state();
    const macsim::Service* s = state.service("Wi-Fi");
    std::string out;
    for (const auto& server : s ? s->dns : std::vector<std::string>{}) out += server + " ";
    return out;
  }
  std::string ipv6() const {
    const macsim::NetState state = mac_.net_state();
    const macsim::Service* s = state.service("Wi-Fi");
    return s ? s->ipv6 : "<no service>";
  }

  // A pid that no process carries any more.
  pid_t dead_pid(Mac& mac) {
    pid_t pid = mac.spawn({"/bin/true"});
    EXPECT_TRUE(mac.wait(pid).has_value());
    return pid;
  }

  Mac mac_;
  pid_t app_ = 0;
};

TEST_F(FrontOnMac, StartRunsTheCoreInItsSessionDirectoryUnderTheLockAndStopPutsEverythingBack) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
  ASSERT_TRUE(mac_.write_file(kData + "/GeoIP.dat", "geo", 0644, macsim::kAnnUid, macsim::kStaffGid));
  const std::string ipv6_before = ipv6();
  EXPECT_EQ(mac_.request(R"({"cmd":"dns_take"})"), error_reply("front 未运行，拒绝接管 DNS"));

  const pid_t front = start_front();
  ASSERT_NE(front, 0);
  const macsim::CoreStart started = mac_.core_starts().back();
  EXPECT_EQ(started.argv, (std::vector<std::string>{macsim::kCorePath, "-d", kSessionDir, "-f",
                                                    kSessionDir + "/config.yaml"}));
  EXPECT_EQ(lock(), std::to_string(mac_.helper_pid()) + " " + std::to_string(front) + "\n");
  EXPECT_EQ(mac_.file_mode(macsim::kTunLockPath), 0600u);
  EXPECT_EQ(mac_.file_mode(kSessionDir), 0700u);
  EXPECT_EQ(mac_.read_file(kSessionDir + "/config.yaml"), kFrontConfigText);
  EXPECT_EQ(mac_.file_mode(kSessionDir + "/config.yaml"), 0600u);
  EXPECT_EQ(mac_.read_file(kSessionDir + "/GeoIP.dat"), "geo");
  EXPECT_EQ(mac_.file_mode(kSessionDir + "/GeoIP.dat"), 0600u);
  EXPECT_EQ(mac_.file_owner(kLog), (macsim::Owner{macsim::kAnnUid, 0}));
  EXPECT_EQ(mac_.file_mode(kLog), 0600u);
  // Output and error both reach the log; input is the helper's own.
  for (int i = 0; i < 500 && mac_.read_file(kLog).value_or("").find("working directory") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string log = mac_.read_file(kLog).value_or("");
  EXPECT_NE(log.find("brox-core: started pid " + std::to_string(front)), std::string::npos) << log;
  EXPECT_NE(log.find("brox-core: working directory " + kSessionDir), std::string::npos) << log;
  auto input_of = [&](pid_t pid) {
    return mac_.run({"/bin/readlink", "/proc/" + std::to_string(pid) + "/fd/0"}).out;
  };
  EXPECT_EQ(input_of(front), input_of(mac_.helper_pid()));
  EXPECT_NE(input_of(front), "");

  EXPECT_EQ(mac_.request(kStatus), running_reply(front));
  EXPECT_EQ(mac_.request(R"({"cmd":"dns_take"})"), kOk);
  EXPECT_EQ(mac_.request(R"({"cmd":"ipv6_block"})"), kOk);
  EXPECT_EQ(dns(), "198.18.0.1 ");
  EXPECT_EQ(ipv6(), macsim::kV6Off);

  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
  EXPECT_TRUE(mac_.wait_gone(front));
  EXPECT_EQ(dns(), "8.8.8.8 ");
  EXPECT_EQ(ipv6(), ipv6_before);
  EXPECT_EQ(lock(), "<absent>");
  EXPECT_FALSE(mac_.exists(kDnsJournal));
  EXPECT_FALSE(mac_.exists(kIpv6Journal));
  EXPECT_FALSE(mac_.exists(kSessionDir)) << "an ended session's directory goes with it";
  EXPECT_EQ(mac_.request(kStatus), kIdle);
  EXPECT_EQ(mac_.request(R"({"cmd":"dns_take"})"), error_reply("front 未运行，拒绝接管 DNS"));

  // The same session id again makes the directory afresh.
  const pid_t again = start_front();
  ASSERT_NE(again, 0);
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
}

// Only the live session keeps a directory: ended sessions leave no copies,
// whichever way they end, and a helper restarted after a crash removes
// those of the run before. A sparse geodata file stays sparse in the copy,
// so 256 MiB of holes cost root's disk nothing.
TEST_F(FrontOnMac, OnlyTheLiveSessionKeepsADirectoryAndSparseGeodataStaysSparse) {
  const std::string sparse = kData + "/GeoSite.dat";
  ASSERT_TRUE(mac_.write_file(sparse, "", 0644, macsim::kAnnUid, macsim::kStaffGid));
  ASSERT_EQ(::truncate(mac_.host_path(sparse).c_str(), 256ll << 20), 0);
  ASSERT_TRUE(mac_.write_file(kData + "/GeoIP.dat", std::string(4 << 20, 'g'), 0644, macsim::kAnnUid,
                              macsim::kStaffGid));
  // A start that failed after making its session directory leaves it; the
  // next start removes it.
  Start failed;
  failed.session = "a-0";
  failed.log.reset();
  EXPECT_EQ(start(mac_, failed), error_reply("缺少日志路径"));
  EXPECT_EQ(mac_.list_dir(kFrontDir), std::vector<std::string>{"a-0"});
  for (const char* session : {"a-1", "a-2", "a-3", "a-4"}) {
    SCOPED_TRACE(session);
    Start s;
    s.session = session;
    const pid_t front = start_front(s);
    ASSERT_NE(front, 0);
    EXPECT_EQ(mac_.list_dir(kFrontDir), std::vector<std::string>{session});
    const std::optional<struct stat> copy = mac_.stat(kFrontDir + "/" + session + "/GeoSite.dat");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->st_size, 256ll << 20);
    EXPECT_LT(copy->st_blocks * 512, 1ll << 20) << "the holes were filled in";
    if (std::string(session) == "a-2") {
      ASSERT_TRUE(mac_.kill(front, SIGKILL));  // ends by itself; front_status notices
      ASSERT_TRUE(mac_.wait_gone(front));
      EXPECT_EQ(mac_.request(kStatus), kIdle);
    } else if (std::string(session) != "a-4") {
      EXPECT_EQ(mac_.request(stop_line(session)), kOk);
    }
    if (std::string(session) != "a-4") {
      EXPECT_EQ(mac_.list_dir(kFrontDir), std::vector<std::string>{});
    }
  }
  // The helper dies in the middle of a-4; its successor cleans up.
  mac_.kill_helper();
  ASSERT_TRUE(mac_.mkdir(kFrontDir + "/left-over/deeper", 0700, 0, 0, true));
  ASSERT_TRUE(mac_.symlink(kData, kFrontDir + "/left-over/link"));
  ASSERT_TRUE(mac_.start_helper());
  EXPECT_EQ(mac_.list_dir(kFrontDir), std::vector<std::string>{});
  EXPECT_TRUE(mac_.exists(sparse)) << "links are removed, never followed";
}

// Each case breaks one step of front_start, all earlier steps passing, and
// says what the failure leaves behind. Every case runs in a fresh Mac.
TEST_F(FrontOnMac, StartFailsAtEachStepInOrderAndLeavesOnlyWhatItsStepLeaves) {
  const std::string other = kData + "/other.yaml";
  const std::string refused_config = "mixed-port: 7890\n";
  const brox::Status checked = brox::check_front_config(refused_config);
  const std::string refusal = checked ? "<accepted>" : checked.error();
  struct Case {
    const char* what;
    std::function<void(Mac&, Start&)> setup;
    std::string message;
    bool session_dir_left = false;
    bool log_left = false;
  };
  auto as_ann = [](Mac& mac, const std::string& path, const std::string& text) {
    ASSERT_TRUE(mac.write_file(path, text, 0644, macsim::kAnnUid, macsim::kStaffGid));
  };
  const std::vector<Case> cases = {
      {"core binary missing", [](Mac& m, Start&) { ASSERT_TRUE(m.remove(macsim::kCorePath)); },
       "内核不存在"},
      {"no session", [](Mac&, Start& s) { s.session.reset(); }, "缺少有效 session"},
      {"session too long", [](Mac&, Start& s) { s.session = std::string(65, 'a'); }, "缺少有效 session"},
      {"session with _", [](Mac&, Start& s) { s.session = "a_b"; }, "session 含非法字符"},
      {"no app pid", [](Mac&, Start& s) { s.app_pid = "null"; }, "缺少有效的 App PID"},
      {"app pid 1", [](Mac&, Start& s) { s.app_pid = "1"; }, "缺少有效的 App PID"},
      {"app pid negative as int32", [](Mac&, Start& s) { s.app_pid = "4294967295"; }, "缺少有效的 App PID"},
      {"app pid dead", [this](Mac& m, Start& s) { s.app_pid = std::to_string(dead_pid(m)); },
       "缺少有效的 App PID"},
      {"app pid the helper", [](Mac& m, Start& s) { s.app_pid = std::to_string(m.helper_pid()); },
       "缺少有效的 App PID"},
      {"app pid not in a bundle",
       [](Mac& m, Start& s) { s.app_pid = std::to_string(m.spawn({"/bin/sleep", "60"})); },
       "缺少有效的 App PID"},
      {"app pid a bundle named mihomo",
       [](Mac& m, Start& s) {
         ASSERT_TRUE(m.mkdir("/Applications/mihomo.app/Contents/MacOS", 0755, 0, 0, true));
         ASSERT_EQ(m.run({"/bin/cp", macsim::kAppPath, "/Applications/mihomo.app/Contents/MacOS/m"}).status, 0);
         s.app_pid = std::to_string(spawned(m, {"/Applications/mihomo.app/Contents/MacOS/m"}));
       },
       "缺少有效的 App PID"},
      {"ps cannot be started", [](Mac& m, Start&) { ASSERT_TRUE(m.remove_tool("/bin/ps")); },
       "缺少有效的 App PID"},
      {"app pid dead and the config refused as well",
       [&](Mac& m, Start& s) {
         s.app_pid = std::to_string(dead_pid(m));
         as_ann(m, other, refused_config);
         s.config = other;
       },
       "缺少有效的 App PID"},
      {"app pid not in a bundle and no config",
       [](Mac& m, Start& s) {
         s.app_pid = std::to_string(m.spawn({"/bin/sleep", "60"}));
         s.config.reset();
       },
       "缺少有效的 App PID"},
      {"no config", [](Mac&, Start& s) { s.config.reset(); }, "配置路径无效"},
      {"config outside", [](Mac&, Start& s) { s.config = "/etc/hostname"; }, "配置路径无效"},
      {"config .yml",
       [&](Mac& m, Start& s) {
         as_ann(m, kData + "/front.yml", kFrontConfigText);
         s.config = kData + "/front.yml";
       },
       "配置路径无效"},
      {"no data", [](Mac&, Start& s) { s.data.reset(); }, "数据路径无效"},
      {"data outside", [](Mac&, Start& s) { s.data = "/etc"; }, "数据路径无效"},
      {"config not UTF-8",
       [&](Mac& m, Start& s) {
         as_ann(m, other, "a: \xff\n");
         s.config = other;
       },
       "读取配置失败: stream did not contain valid UTF-8"},
      {"config a directory",
       [](Mac& m, Start& s) {
         ASSERT_TRUE(m.mkdir(kData + "/dir.yaml", 0755, macsim::kAnnUid, macsim::kStaffGid));
         s.config = kData + "/dir.yaml";
       },
       "读取配置失败: " + brox::os_error_text(EISDIR)},
      {"config ann cannot read",
       [&](Mac& m, Start& s) {
         ASSERT_TRUE(m.write_file(other, kFrontConfigText, 0600, 0, 0));
         s.config = other;
       },
       "读取配置失败: " + brox::os_error_text(EACCES)},
      {"config refused",
       [&](Mac& m, Start& s) {
         as_ann(m, other, refused_config);
         s.config = other;
       },
       refusal},
      {"lock unparsable",
       [](Mac& m, Start&) { ASSERT_TRUE(m.write_file(macsim::kTunLockPath, "garbage\n", 0600)); },
       kBadLock},
      {"session directory not created",
       [](Mac& m, Start&) { ASSERT_TRUE(m.write_file(kFrontDir, "", 0644)); },
       "创建会话目录失败: " + brox::os_error_text(ENOTDIR)},
      {"geodata not copied",
       [&](Mac& m, Start&) {
         as_ann(m, kData + "/GeoIP.dat", "geo");
         ASSERT_TRUE(m.mkdir(kSessionDir + "/GeoIP.dat", 0755, 0, 0, true));
       },
       "复制 GeoIP.dat 失败: " + brox::os_error_text(EISDIR), true},
      {"config copy not written",
       [](Mac& m, Start&) { ASSERT_TRUE(m.mkdir(kSessionDir + "/config.yaml", 0755, 0, 0, true)); },
       "写入配置失败: " + brox::os_error_text(EISDIR), true},
      {"no log", [](Mac&, Start& s) { s.log.reset(); }, "缺少日志路径", true},
      {"log outside", [](Mac&, Start& s) { s.log = "/tmp/front.log"; }, "日志路径不在 Brox 数据目录内", true},
      {"log a symbolic link",
       [](Mac& m, Start&) { ASSERT_TRUE(m.symlink("/etc/passwd", kLog)); },
       "打开日志失败: 打开路径失败: " + kLog + " (errno " + std::to_string(ELOOP) + ")", true, true},
      {"log a named pipe without a reader",
       [](Mac& m, Start&) { ASSERT_EQ(m.run({"/usr/bin/mkfifo", kLog}).status, 0); },
       "打开日志失败: 打开路径失败: " + kLog + " (errno " + std::to_string(ENXIO) + ")", true, true},
      {"log with two links",
       [&](Mac& m, Start&) {
         as_ann(m, kLog, "");
         ASSERT_EQ(m.run({"/bin/ln", kLog, kData + "/second.log"}).status, 0);
       },
       "日志路径不是普通文件，已拒绝", true, true},
      {"log a file of root's",
       [](Mac& m, Start&) { ASSERT_TRUE(m.write_file(kLog, "root's\n", 0600, 0, 0)); },
       "日志路径不是普通文件，已拒绝", true, true},
      {"log created, then the core cannot start",
       [](Mac& m, Start&) { ASSERT_TRUE(m.chmod(macsim::kCorePath, 0644)); },
       "启动 front 失败: " + brox::os_error_text(EACCES), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mac mac;
    ASSERT_TRUE(prepare(mac));
    Start request;
    c.setup(mac, request);
    if (::testing::Test::HasFatalFailure()) return;
    const std::optional<std::string> lock_before = mac.read_file(macsim::kTunLockPath);
    EXPECT_EQ(start(mac, request), error_reply(c.message));
    EXPECT_EQ(mac.read_file(macsim::kTunLockPath), lock_before) << "the lock is as it was";
    EXPECT_EQ(mac.exists(kSessionDir), c.session_dir_left);
    EXPECT_EQ(mac.exists(kLog), c.log_left);
    EXPECT_TRUE(mac.core_starts().empty());
    EXPECT_EQ(mac.request(kStatus), kIdle);
  }
}

// A "%TAG !!" directive after a byte-order mark holds for the whole text:
// "!!str" far inside a large "hosts" mapping is a custom tag, and
// front_start refuses the text before it takes the lock; without the
// directive the same text starts a front.
TEST_F(FrontOnMac, ATagDirectiveAfterAByteOrderMarkHoldsForTheWholeText) {
  std::string body = kFrontConfigText + "hosts:\n";
  for (int i = 0; i < 20000; ++i) {
    body += "  host-" + std::to_string(i) + ".example.lan: " + (i == 15000 ? "!!str " : "") + "192.0.2.1\n";
  }
  const std::string bom = "\xEF\xBB\xBF";
  ASSERT_TRUE(mac_.write_file(kConfig, bom + "%TAG !! tag:example.com,2000:\n---\n" + body, 0644, macsim::kAnnUid,
                              macsim::kStaffGid));
  EXPECT_EQ(start(mac_), error_reply("配置包含 YAML 自定义标签，已拒绝"));
  EXPECT_EQ(lock(), "<absent>");

  ASSERT_TRUE(mac_.write_file(kConfig, bom + body, 0644, macsim::kAnnUid, macsim::kStaffGid));
  EXPECT_GT(start_front(), 0);
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
}

// A large configuration is checked on the command's thread alone: while
// "front_start" and "start" check one, the helper runs at most three
// threads (the accept loop, the command's and a watcher pass).
TEST_F(FrontOnMac, ALargeCheckRunsOnAtMostThreeThreads) {
  std::string text = kFrontConfigText + "hosts:\n";
  for (int i = 0; text.size() < (std::size_t{8} << 20); ++i) {
    text += "  host-" + std::to_string(i) + ".example.lan: 192.0.2.1\n";
  }
  text += "listeners: []\n";
  ASSERT_TRUE(mac_.write_file(kConfig, text, 0644, macsim::kAnnUid, macsim::kStaffGid));
  const std::string status = "/proc/" + std::to_string(mac_.helper_pid()) + "/status";
  const std::string legacy =
      R"({"cmd":"start","config":")" + kConfig + R"(","data":")" + kData + R"(","log":")" + kData + "/core.log\"}";
  for (const std::string& line : {start_line({}), legacy}) {
    SCOPED_TRACE(line);
    std::atomic<bool> done{false};
    long most = 0;
    int samples = 0;
    std::thread sampler([&] {
      while (!done.load()) {
        const std::string now = mac_.read_file(status).value_or("");
        const std::size_t at = now.find("\nThreads:");
        if (at == std::string::npos) continue;
        most = std::max(most, std::strtol(now.c_str() + at + 9, nullptr, 10));
        ++samples;
      }
    });
    const std::string reply = mac_.request(line);
    done.store(true);
    sampler.join();
    EXPECT_EQ(reply, error_reply("配置包含不允许的键: listeners"));
    EXPECT_GT(samples, 10) << "the check was not watched";
    EXPECT_LE(most, 3);
  }
  EXPECT_EQ(lock(), "<absent>");
  EXPECT_TRUE(mac_.core_starts().empty());
}

// A configuration of the largest size admitted, made of one flow list of
// tiny items, is checked without memory for each item: numbers around the
// one rule are no text items, so the front starts; a list of empty proxy
// entries, which the check must keep, is refused once the reading would
// hold more than its bound. The helper's peak resident memory stays well
// below what a node for every item would take (about 1 GiB).
TEST_F(FrontOnMac, AConfigurationOfManyTinyItemsIsCheckedInBoundedMemory) {
  // The address sanitizer keeps freed memory in quarantine and reads far
  // slower: there the same shapes are checked at an eighth of the size, for
  // the verdicts only.
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kMeasure = false;
  constexpr std::size_t kSize = std::size_t{8} << 20;
#else
  constexpr bool kMeasure = true;
  constexpr std::size_t kSize = std::size_t{64} << 20;  // the largest configuration read
#endif
  auto flow_list = [](std::string text, const std::string& item, const std::string& last) {
    const std::string tail = last + "]\n";
    while (text.size() + item.size() + tail.size() <= kSize) text += item;
    return text + tail;
  };
  auto peak_mib = [&] {
    const std::string status =
        mac_.read_file("/proc/" + std::to_string(mac_.helper_pid()) + "/status").value_or("");
    const std::size_t at = status.find("\nVmHWM:");
    return at == std::string::npos ? -1L : std::strtol(status.c_str() + at + 8, nullptr, 10) / 1024;
  };
  std::string rules = kFrontConfigText;
  rules.replace(rules.find("rules:\n  - MATCH,SEL\n"), 21, "");
  {
    std::string text = flow_list(rules + "rules: [", "0,", "'MATCH,SEL'");
    ASSERT_TRUE(mac_.write_file(kConfig, text, 0644, macsim::kAnnUid, macsim::kStaffGid));
  }
  EXPECT_GT(start_front(), 0);
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
  if (kMeasure) {
    EXPECT_LT(peak_mib(), 256) << "MiB at the peak, for a text of 64 MiB";
  }

  std::string proxies = kFrontConfigText.substr(0, kFrontConfigText.find("proxies:\n"));
  {
    std::string text = flow_list(proxies + "proxies: [", "{},", "{}");
    ASSERT_TRUE(mac_.write_file(kConfig, text, 0644, macsim::kAnnUid, macsim::kStaffGid));
  }
  const std::string reply = start(mac_);
  EXPECT_TRUE(reply.starts_with("{\"ok\":false,\"error\":\"配置不是合法 YAML: reading needs more than ") &&
              reply.find(" MiB of working memory at line 1") != std::string::npos)
      << reply;
  EXPECT_EQ(lock(), "<absent>");
  if (kMeasure) {
    EXPECT_LT(peak_mib(), 512) << "MiB at the peak, for a text of 64 MiB";
  }
}

// A text found in the session's copy that the last front_start wrote is not
// checked again; any other text is, and so is the same text once anything
// has written that copy. The copy lives only as long as its session: a
// session that ended left none, so the next start checks its text again.
TEST_F(FrontOnMac, OnlyTheTextOfAnUntouchedSessionCopyIsSparedTheCheck) {
  std::string refused = kFrontConfigText;  // the same size, a back end that is not local
  refused.replace(refused.find("127.0.0.1, port: 7892"), 9, "127.0.0.2");
  const brox::Status checked = brox::check_front_config(refused);
  const std::string refusal = checked ? "<accepted>" : checked.error();
  ASSERT_NE(refusal, "<accepted>");
  const std::string copy = kSessionDir + "/config.yaml";

  EXPECT_GT(start_front(), 0);
  EXPECT_EQ(mac_.read_file(copy), kFrontConfigText);
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
  EXPECT_FALSE(mac_.exists(kSessionDir));

  // A copy planted where the ended session's was is not the helper's record.
  ASSERT_TRUE(mac_.mkdir(kSessionDir, 0700, 0, 0, true));
  ASSERT_TRUE(mac_.write_file(copy, refused, 0600));
  ASSERT_TRUE(mac_.write_file(kConfig, refused, 0644, macsim::kAnnUid, macsim::kStaffGid));
  EXPECT_EQ(start(mac_), error_reply(refusal));
  EXPECT_EQ(lock(), "<absent>");
}

// The session's copy is written beside its place and renamed over it: a
// link, a hard link or another user's file left at its name is replaced,
// never written through.
TEST_F(FrontOnMac, NothingLeftAtTheSessionCopysNameRedirectsTheWrite) {
  const std::string copy = kSessionDir + "/config.yaml";
  const std::string victim = "/etc/brox-victim";
  const struct {
    const char* what;
    std::function<bool(Mac&)> plant;
  } cases[] = {
      {"a link", [&](Mac& m) { return m.symlink(victim, copy); }},
      {"a hard link",
       [&](Mac& m) { return ::link(m.host_path(victim).c_str(), m.host_path(copy).c_str()) == 0; }},
      {"another user's file",
       [&](Mac& m) { return m.write_file(copy, "ann's\n", 0666, macsim::kAnnUid, macsim::kStaffGid); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!mac_.exists(kSessionDir)) {
      ASSERT_TRUE(mac_.mkdir(kSessionDir, 0700, 0, 0, true));
    }
    ASSERT_TRUE(mac_.write_file(victim, "victim\n", 0644));
    if (mac_.exists(copy)) {
      ASSERT_TRUE(mac_.remove(copy));
    }
    ASSERT_TRUE(c.plant(mac_));
    const std::string text = kFrontConfigText + "# " + std::to_string(++round) + "\n";
    ASSERT_TRUE(mac_.write_file(kConfig, text, 0644, macsim::kAnnUid, macsim::kStaffGid));
    EXPECT_GT(start_front(), 0);
    EXPECT_EQ(mac_.read_file(victim), "victim\n");
    ASSERT_NO_FATAL_FAILURE(front_test::expect_private_copy(mac_, copy, text));
    EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
    EXPECT_EQ(mac_.read_file(victim), "victim\n");
  }
  ASSERT_TRUE(mac_.remove(victim));
}

// A lock's pids count only while they run what the lock says: its helper
// pid a helper (this one will do), its front pid a core run by root. A live
// owner blocks the start before anything is created; pids that other
// programs have come to carry do not block it.
TEST_F(FrontOnMac, AnotherHelpersLiveFrontBlocksTheStartBeforeAnythingIsCreated) {
  const pid_t core = spawned(mac_, {macsim::kCorePath, "-d", kData, "-f", kConfig});
  const std::string helper = std::to_string(mac_.helper_pid());
  const std::string front = std::to_string(core);
  for (const std::string& held : {helper + " " + front + "\n", std::to_string(dead_pid(mac_)) + " " + front + "\n",
                                  helper + " 0\n"}) {
    SCOPED_TRACE(held);
    ASSERT_TRUE(mac_.write_file(macsim::kTunLockPath, held, 0600));
    EXPECT_EQ(start(mac_), error_reply(kBusy));
    EXPECT_FALSE(mac_.exists(kSessionDir));
    EXPECT_EQ(lock(), held);
  }

  const std::string other = std::to_string(mac_.spawn({"/bin/sleep", "60"}));
  const std::string bobs = std::to_string(mac_.spawn({"/bin/sleep", "60"}, macsim::Bob));
  ASSERT_TRUE(mac_.write_file(macsim::kTunLockPath, other + " " + bobs + "\n", 0600));
  const pid_t started = start_front();
  ASSERT_NE(started, 0);
  EXPECT_EQ(lock(), helper + " " + std::to_string(started) + "\n");
  EXPECT_TRUE(mac_.alive(core)) << "only the lock is taken over";
}

// The guard that serialises takeovers of the TUN lock is root's alone: bob
// holding a lock on /var/run (which anyone can open) or trying to open the
// guard does not keep ann from starting a front or from taking over a
// stale lock.
TEST_F(FrontOnMac, AnotherUsersLocksDoNotHoldUpTheStart) {
  const pid_t holder = mac_.spawn({"/usr/bin/flock", "/var/run", "/bin/sleep", "600"}, macsim::Bob);
  for (int i = 0; i < 2500 && mac_.pids_matching("/bin/sleep 600").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(mac_.alive(holder));
  ASSERT_TRUE(mac_.write_file(macsim::kTunLockPath, std::to_string(dead_pid(mac_)) + " 0\n", 0600));
  const pid_t front = start_front();
  ASSERT_NE(front, 0);
  EXPECT_EQ(mac_.request(kStatus, macsim::Ann), running_reply(front));

  // The guard exists now; bob can neither open it nor its directory.
  const std::string guard_dir = "/var/run/brox-tun-guard";
  ASSERT_TRUE(mac_.exists(guard_dir + "/guard"));
  EXPECT_EQ(mac_.file_mode(guard_dir), 0700u);
  EXPECT_EQ(mac_.file_owner(guard_dir), (macsim::Owner{0, 0}));
  for (const std::string& path : {guard_dir, guard_dir + "/guard"}) {
    EXPECT_NE(mac_.run({"/usr/bin/flock", "-n", path, "/bin/true"}, macsim::Bob).status, 0) << path;
  }
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
  EXPECT_EQ(lock(), "<absent>");
}

TEST_F(FrontOnMac, ASecondStartWhileAFrontIsRecordedIsRefused) {
  const pid_t front = start_front();
  ASSERT_NE(front, 0);
  Start second;
  second.session = "s-2";
  EXPECT_EQ(start(mac_, second), error_reply("已有内核在运行"));
  EXPECT_TRUE(mac_.alive(front));
  EXPECT_FALSE(mac_.exists(kFrontDir + "/s-2"));
  EXPECT_EQ(mac_.request(kStatus), running_reply(front));
}

TEST_F(FrontOnMac, StopWithAnotherOrABadSessionLeavesTheFrontRunning) {
  const pid_t front = start_front();
  ASSERT_NE(front, 0);
  const std::string held = lock();
  EXPECT_EQ(mac_.request(stop_line("s-2")), error_reply("session 不匹配，拒绝停止"));
  EXPECT_EQ(mac_.request(stop_line("s.1")), error_reply("session 含非法字符"));
  EXPECT_EQ(mac_.request(R"({"cmd":"front_stop"})"), error_reply("缺少有效 session"));
  EXPECT_TRUE(mac_.alive(front));
  EXPECT_EQ(lock(), held);
  EXPECT_EQ(mac_.request(kStatus), running_reply(front));
}

TEST_F(FrontOnMac, StopKeepsTheSessionWhenARestoreFailsAndTheNextStopRetriesIt) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
  const pid_t front = start_front();
  ASSERT_NE(front, 0);
  ASSERT_EQ(mac_.request(R"({"cmd":"dns_take"})"), kOk);
  const std::string held = lock();
  ASSERT_TRUE(mac_.fail({.command = "-setdnsservers", .target = "Wi-Fi", .status = 1, .err = "boom"}));

  EXPECT_EQ(mac_.request(stop_line("s-1")), error_reply(kRestoreFailed));
  EXPECT_TRUE(mac_.wait_gone(front)) << "the front is killed before the restores";
  EXPECT_EQ(lock(), held);
  EXPECT_TRUE(mac_.exists(kDnsJournal));
  EXPECT_EQ(mac_.request(stop_line("s-2")), error_reply("session 不匹配，拒绝停止"))
      << "the session is still recorded";

  ASSERT_TRUE(mac_.clear_faults());
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
  EXPECT_EQ(dns(), "8.8.8.8 ");
  EXPECT_EQ(lock(), "<absent>");
  EXPECT_FALSE(mac_.exists(kDnsJournal));
}

// dns_take collects the exit of a front that has died; front_stop must not
// signal or wait for that pid again, and goes on with the restores.
TEST_F(FrontOnMac, StopOfAFrontWhoseExitWasAlreadyCollectedRestoresWithoutWaiting) {
  const pid_t front = start_front();
  ASSERT_NE(front, 0);
  ASSERT_TRUE(mac_.kill(front, SIGKILL));
  ASSERT_TRUE(mac_.wait_gone(front)) << "the front has ended (not yet reaped by the helper)";
  // The exit is collected by the helper's dns_take; the pid is free again.
  EXPECT_EQ(mac_.request(R"({"cmd":"dns_take"})"), error_reply("front 未运行，拒绝接管 DNS"));
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
  EXPECT_EQ(lock(), "<absent>");
  EXPECT_EQ(mac_.request(kStatus), kIdle);
}

// Whichever request finds the dead front first ends its session with every
// restore: IPv6 and DNS back, the lock and both journals gone.
TEST_F(FrontOnMac, TheRequestThatFindsTheFrontDeadPutsEverythingBackOnce) {
  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"8.8.8.8"}));
  const std::string ipv6_before = ipv6();
  for (const std::string& finder : {kStatus, std::string(R"({"cmd":"status"})"), std::string(R"({"cmd":"ping"})")}) {
    SCOPED_TRACE(finder);
    const pid_t front = start_front();
    ASSERT_NE(front, 0);
    ASSERT_EQ(mac_.request(R"({"cmd":"dns_take"})"), kOk);
    ASSERT_EQ(mac_.request(R"({"cmd":"ipv6_block"})"), kOk);
    ASSERT_NE(ipv6(), ipv6_before);
    ASSERT_TRUE(mac_.kill(front, SIGKILL));
    ASSERT_TRUE(mac_.wait_gone(front)) << "the front has ended (not yet reaped by the helper)";

    EXPECT_EQ(mac_.request(finder), kIdle);
    EXPECT_EQ(dns(), "8.8.8.8 ");
    EXPECT_EQ(ipv6(), ipv6_before);
    EXPECT_EQ(lock(), "<absent>");
    EXPECT_FALSE(mac_.exists(kDnsJournal));
    EXPECT_FALSE(mac_.exists(kIpv6Journal));
    mac_.clear_calls();
    EXPECT_EQ(mac_.request(finder), kIdle);
    EXPECT_TRUE(mac_.calls().empty()) << "the second request runs nothing";
  }
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk) << "no session left: only the restores, with nothing to do";
}

TEST_F(FrontOnMac, StopWithoutARecordedSessionJudgesTheLockFirst) {
  // No lock, no journals: the restores have nothing to do.
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);

  // A live front, or a live helper (this one will do) whose front is gone.
  const pid_t core = spawned(mac_, {macsim::kCorePath, "-d", kData, "-f", kConfig});
  for (const std::string& held : {std::to_string(dead_pid(mac_)) + " " + std::to_string(core) + "\n",
                                  std::to_string(mac_.helper_pid()) + " " + std::to_string(dead_pid(mac_)) + "\n"}) {
    SCOPED_TRACE(held);
    ASSERT_TRUE(mac_.write_file(macsim::kTunLockPath, held, 0600));
    EXPECT_EQ(mac_.request(stop_line("s-1")), error_reply("检测到仍在运行的 front，拒绝在无会话时停止"));
    EXPECT_EQ(lock(), held);
  }

  // Pids that other programs carry now are not a front and its helper.
  const std::string other = std::to_string(mac_.spawn({"/bin/sleep", "60"}));
  ASSERT_TRUE(mac_.write_file(macsim::kTunLockPath, other + " " + other + "\n", 0600));
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
  EXPECT_EQ(lock(), "<absent>");
  EXPECT_TRUE(mac_.alive(core));

  ASSERT_TRUE(mac_.write_file(macsim::kTunLockPath, "garbage", 0600));
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
  EXPECT_EQ(lock(), "garbage") << "an unparsable lock is left in place";

  ASSERT_TRUE(mac_.set_dns("Wi-Fi", {"198.18.0.1"}));
  ASSERT_TRUE(mac_.write_file(kDnsJournal, "Wi-Fi\t8.8.8.8\n", 0600));
  ASSERT_TRUE(mac_.write_file(macsim::kTunLockPath,
                              std::to_string(dead_pid(mac_)) + " " + std::to_string(dead_pid(mac_)) + "\n",
                              0600));
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk);
  EXPECT_EQ(lock(), "<absent>");
  EXPECT_EQ(dns(), "8.8.8.8 ");
}

TEST_F(FrontOnMac, ALegacyCoreInTheSlotBlocksTheFrontAndIsNoFront) {
  const std::string legacy = R"({"cmd":"start","config":")" + kConfig + R"(","data":")" + kData +
                             R"(","log":")" + kData + R"(/core.log"})";
  const std::string reply = mac_.request(legacy);
  ASSERT_EQ(reply.rfind("{\"ok\":true,\"pid\":", 0), 0u) << reply;
  const pid_t core = static_cast<pid_t>(std::stol(reply.substr(std::string("{\"ok\":true,\"pid\":").size())));

  EXPECT_EQ(start(mac_), error_reply("已有内核在运行"));
  EXPECT_EQ(lock(), "<absent>");
  EXPECT_EQ(mac_.request(kStatus), kIdle);
  EXPECT_EQ(mac_.request(stop_line("s-1")), kOk) << "no session: only the restores";
  EXPECT_EQ(mac_.request(R"({"cmd":"dns_take"})"), error_reply("front 未运行，拒绝接管 DNS"));
  EXPECT_EQ(mac_.request(R"({"cmd":"status"})"), running_reply(core)) << "the legacy core still runs";
}

}  // namespace
