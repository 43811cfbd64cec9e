// What the helper runs after each command or watcher pass, from each state,
// and which settings that put back in which order. The restores are fakes
// that write their names to a log; the cores are real children of the test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "helper/app_watcher.hpp"
#include "helper/dispatch.hpp"
#include "helper/run.hpp"

namespace brox {
namespace {

std::string g_restored;      // the fakes' log, e.g. "ipv6 dns lock "
bool g_restores_ok = true;  // what the fake restores return

Status fake_restore(const char* what) {
  g_restored += what;
  if (!g_restores_ok) return fail("restore failed");
  return {};
}

const SettingsOps kFakeSettings{
    [] { return fake_restore("ipv6 "); },
    [] { return fake_restore("dns "); },
    [] { g_restored += "lock "; },
    // Logs the service the takeover was last applied on, if any.
    [](std::optional<std::string>& service) {
      g_restored += service ? "keep@" + *service + " " : std::string("keep ");
      service = "Wi-Fi";
    },
};

// A child that runs until it is signalled.
CoreChild running_child() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return CoreChild(pid);
}

// A child that has exited and is not reaped yet.
CoreChild exited_child() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(3);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return CoreChild(pid);
}

// The pid of a process that has ended: an app that is gone.
std::uint32_t gone_app() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

const std::uint32_t kLiveApp = static_cast<std::uint32_t>(::getpid());

std::string child_text(CoreChild& child) {
  return child.check() == ChildState::Running ? "running" : "exited";
}

std::string describe(HelperState& state) {
  if (std::holds_alternative<Idle>(state.run)) return "idle";
  if (auto* legacy = std::get_if<LegacyCore>(&state.run)) return "legacy " + child_text(legacy->child);
  if (auto* left = std::get_if<FrontUnrestored>(&state.run)) return "unrestored " + left->session;
  auto& front = std::get<Front>(state.run);
  std::string text = "front " + front.session + " " + child_text(front.child);
  if (front.dns_taken) text += " dns";
  if (front.dns_service) text += "@" + *front.dns_service;
  return text;
}

// What a reply says, in short: its state, "ok", or "error: ...".
std::string reply_text(const Reply& reply) {
  if (!reply.ok) return "error: " + reply.error.value_or("");
  return reply.state.value_or("ok");
}

using Setup = std::function<void(HelperState&)>;

const Setup kIdle = [](HelperState&) {};
Setup legacy(bool running, std::uint32_t app = kLiveApp) {
  return [=](HelperState& s) { begin_legacy_run(s, running ? running_child() : exited_child(), app); };
}
Setup front(bool running, bool dns, std::uint32_t app = kLiveApp) {
  return [=](HelperState& s) {
    begin_front_run(s, running ? running_child() : exited_child(), "s1", app);
    if (dns) mark_dns_taken(std::get<Front>(s.run));
  };
}
const Setup kUnrestored = [](HelperState& s) { s.run = FrontUnrestored{"s1"}; };

constexpr const char* kWatcher = "watcher pass";

struct Case {
  const char* from;
  Setup setup;
  const char* event;  // a command, or kWatcher
  const char* to;
  const char* restored;
  const char* reply;  // empty: no reply (the watcher), or not looked at
  bool restores_ok = true;
};

TEST(RunStates, EachEventLeavesTheStateItShouldAndPutsBackWhatItShould) {
  const std::uint32_t gone = gone_app();
  const std::string kRestoreFailedReply = std::string("error: ") + kRestoreFailed;
  const std::vector<Case> cases = {
      {"idle", kIdle, "status", "idle", "", "idle"},
      {"idle", kIdle, "front_status", "idle", "", "idle"},
      {"idle", kIdle, "stop", "idle", "", "ok"},
      // Without a recorded session: DNS first, IPv6 only after it.
      {"idle", kIdle, "front_stop", "idle", "dns ipv6 ", "ok"},
      {"idle", kIdle, "front_stop", "idle", "dns ", kRestoreFailedReply.c_str(), false},
      {"idle", kIdle, kWatcher, "idle", "", ""},

      {"legacy running", legacy(true), "status", "legacy running", "", "running"},
      {"legacy running", legacy(true), "ping", "legacy running", "", "running"},
      {"legacy running", legacy(true), "front_status", "legacy running", "", "idle"},
      {"legacy running", legacy(true), "front_stop", "legacy running", "dns ipv6 ", "ok"},
      {"legacy running", legacy(true), "stop", "idle", "", "ok"},
      {"legacy running", legacy(true), "start", "legacy running", "", ""},
      {"legacy running", legacy(true), "front_start", "legacy running", "", ""},
      {"legacy running", legacy(true), kWatcher, "legacy running", "", ""},
      {"legacy running, app 0", legacy(true, 0), kWatcher, "legacy running", "", ""},
      {"legacy running, app gone", legacy(true, gone), kWatcher, "idle", "", ""},

      // A legacy core that ended: status puts DNS back, the watcher IPv6
      // and DNS; front_status collects the exit and keeps the record.
      {"legacy exited", legacy(false), "status", "idle", "dns ", "idle"},
      {"legacy exited", legacy(false), "ping", "idle", "dns ", "idle"},
      {"legacy exited", legacy(false), "front_status", "legacy exited", "", "idle"},
      {"legacy exited", legacy(false), "stop", "idle", "", "ok"},
      {"legacy exited", legacy(false), kWatcher, "idle", "ipv6 dns ", ""},

      {"front running", front(true, false), "status", "front s1 running", "", "running"},
      {"front running", front(true, false), "front_status", "front s1 running", "", "running"},
      {"front running", front(true, true), "front_stop", "idle", "ipv6 dns lock ", "ok"},
      {"front running", front(true, true), "front_stop", "unrestored s1", "ipv6 dns ",
       kRestoreFailedReply.c_str(), false},
      {"front running", front(true, true), "stop", "idle", "ipv6 dns lock ", "ok"},
      {"front running", front(true, false), "start", "front s1 running", "",
       "error: front TUN 正在运行，拒绝启动 legacy 内核"},
      {"front running", front(true, false), "front_start", "front s1 running", "", ""},
      {"front running", front(true, false), kWatcher, "front s1 running", "", ""},
      {"front running, DNS taken", front(true, true), kWatcher, "front s1 running dns@Wi-Fi", "keep ", ""},
      {"front running, app gone", front(true, true, gone), kWatcher, "idle", "ipv6 dns lock ", ""},

      // A front that ended by itself: every path puts back all three.
      {"front exited", front(false, true), "status", "idle", "ipv6 dns lock ", "idle"},
      {"front exited", front(false, true), "ping", "idle", "ipv6 dns lock ", "idle"},
      {"front exited", front(false, true), "front_status", "idle", "ipv6 dns lock ", "idle"},
      {"front exited", front(false, true), "front_stop", "idle", "ipv6 dns lock ", "ok"},
      {"front exited", front(false, true), "stop", "idle", "ipv6 dns lock ", "ok"},
      {"front exited", front(false, true), kWatcher, "idle", "ipv6 dns lock ", ""},
      {"front exited, app gone", front(false, true, gone), kWatcher, "idle", "ipv6 dns lock ", ""},
      // Only front_stop keeps a session whose restores failed; a front that
      // ended by itself releases it all the same.
      {"front exited", front(false, true), "front_status", "idle", "ipv6 dns lock ", "idle", false},
      {"front exited", front(false, true), kWatcher, "idle", "ipv6 dns lock ", "", false},

      // A front_stop whose restores failed left the session.
      {"unrestored", kUnrestored, "status", "unrestored s1", "", "idle"},
      {"unrestored", kUnrestored, "front_status", "idle", "ipv6 dns lock ", "idle"},
      {"unrestored", kUnrestored, "front_stop", "idle", "ipv6 dns lock ", "ok"},
      {"unrestored", kUnrestored, "front_stop", "unrestored s1", "ipv6 dns ", kRestoreFailedReply.c_str(),
       false},
      {"unrestored", kUnrestored, "stop", "idle", "ipv6 dns lock ", "ok"},
      {"unrestored", kUnrestored, "start", "unrestored s1", "",
       "error: front TUN 正在运行，拒绝启动 legacy 内核"},
      {"unrestored", kUnrestored, kWatcher, "idle", "ipv6 dns lock ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " + " + c.event);
    SharedState shared;
    shared.state.settings = &kFakeSettings;
    c.setup(shared.state);
    g_restored.clear();
    g_restores_ok = c.restores_ok;

    std::string reply;
    if (std::string(c.event) == kWatcher) {
      app_watcher_pass(shared.state);
    } else {
      Request request;
      request.cmd = c.event;
      request.session = "s1";
      reply = reply_text(dispatch(std::move(request), shared));
    }
    EXPECT_EQ(describe(shared.state), c.to);
    EXPECT_EQ(g_restored, c.restored);
    if (*c.reply) {
      EXPECT_EQ(reply, c.reply);
    } else if (std::string(c.event) != kWatcher) {
      EXPECT_TRUE(reply.starts_with("error: ")) << reply;  // a start refused before it changed anything
    }

    if (CoreChild* child = core_child(shared.state)) {
      (void)child->signal(SIGKILL);
      (void)child->wait();
    }
  }
}

// dns_restore ends the takeover but not what the watcher knows of where it
// last applied it: taken again on that service, the takeover is checked
// there rather than applied a second time at once.
TEST(RunStates, ATakeoverTakenAgainAfterDnsRestoreKeepsItsLastService) {
  SharedState shared;
  g_restores_ok = true;
  shared.state.settings = &kFakeSettings;
  begin_front_run(shared.state, running_child(), "s1", kLiveApp);
  mark_dns_taken(std::get<Front>(shared.state.run));
  app_watcher_pass(shared.state);

  Request restore;
  restore.cmd = "dns_restore";
  EXPECT_EQ(reply_text(dispatch(std::move(restore), shared)), "ok");
  g_restored.clear();
  app_watcher_pass(shared.state);
  EXPECT_EQ(g_restored, "") << "no takeover in force";
  mark_dns_taken(std::get<Front>(shared.state.run));  // as a dns_take that succeeded
  app_watcher_pass(shared.state);
  EXPECT_EQ(g_restored, "keep@Wi-Fi ");

  CoreChild* child = core_child(shared.state);
  ASSERT_NE(child, nullptr);
  (void)child->signal(SIGKILL);
  (void)child->wait();
}

}  // namespace
}  // namespace brox
