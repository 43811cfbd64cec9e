#include "helper/run.hpp"

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/core_runner.hpp"
#include "front/front_session.hpp"
#include "front/tun_lock.hpp"
#include "macos/primary.hpp"
#include "settings/dns.hpp"
#include "settings/ipv6.hpp"
#include "sys/io.hpp"

namespace brox {
namespace {

// How often front_stop looks whether the killed front has gone.
constexpr std::chrono::milliseconds kKilledPoll{10};

// Applies the takeover again when the primary service changed or no longer
// uses the front's resolver.
void keep_dns_taken_on_primary(std::optional<std::string>& service) {
  std::optional<std::string> primary = find_primary_service();
  if (!primary) return;
  if (service == primary && read_dns_servers(*primary).find(FRONT_DNS_SERVER) != std::string::npos) {
    return;
  }
  ignore_failure(take_over_dns());
  service = *primary;
}

bool is_front(const Run& run) {
  return std::holds_alternative<Front>(run) || std::holds_alternative<FrontUnrestored>(run);
}

// How the core of a run goes. False when a killed core is not confirmed gone.
bool end_core(CoreChild& child, RunEnd why) {
  switch (why) {
    case RunEnd::Stopped:
      // A child whose exit was already collected is not signalled: its pid
      // may belong to another process by now.
      (void)child.terminate(kCoreStopGrace, kCoreStopPoll);
      helper_log("core stopped (was pid " + std::to_string(child.pid()) + ")");
      return true;
    case RunEnd::Killed:
      (void)child.signal(SIGKILL);
      return child.wait_for(ChildProcess::kKillWait, kKilledPoll);
    case RunEnd::Exited:
    case RunEnd::Reaped:
      return true;  // reaped already
  }
  return true;
}

}  // namespace

namespace {

void release_front() {
  remove_tun_lock();
  remove_session_dirs();
}

}  // namespace

const SettingsOps kSystemSettings{restore_ipv6, restore_dns, release_front, keep_dns_taken_on_primary};

Status end_run(HelperState& state, RunEnd why) {
  if (CoreChild* child = core_child(state); child && !end_core(*child, why)) {
    return fail(kFrontNotGone);  // the run, its record included, stays
  }
  const bool front = is_front(state.run);
  const std::string* session = recorded_session(state);
  std::string kept_session = session ? *session : std::string();
  // Dropping the run closes its core record's stream handles.
  state.run = Idle{};

  const SettingsOps& ops = *state.settings;
  if (!front && why == RunEnd::Stopped) return {};
  const bool ipv6 = !front && why == RunEnd::Reaped ? true : ops.restore_ipv6().has_value();
  const bool dns = ops.restore_dns().has_value();
  if (!front) return {};
  if (why == RunEnd::Killed && !(ipv6 && dns)) {
    state.run = FrontUnrestored{std::move(kept_session)};
    return fail(kRestoreFailed);
  }
  ops.release_front();
  return {};
}

void begin_legacy_run(HelperState& state, CoreChild child, std::uint32_t app_pid) {
  state.run = LegacyCore{std::move(child), app_pid};
}

void begin_front_run(HelperState& state, CoreChild child, std::string session, std::uint32_t app_pid) {
  state.run = Front{std::move(child), std::move(session), app_pid, false, std::nullopt};
}

void mark_dns_taken(Front& front) { front.dns_taken = true; }

void drop_dns_taken(HelperState& state) {
  if (Front* front = std::get_if<Front>(&state.run)) front->dns_taken = false;
}

CoreChild* core_child(HelperState& state) {
  if (LegacyCore* legacy = std::get_if<LegacyCore>(&state.run)) return &legacy->child;
  if (Front* front = std::get_if<Front>(&state.run)) return &front->child;
  return nullptr;
}

const CoreChild* core_child(const HelperState& state) {
  return core_child(const_cast<HelperState&>(state));
}

const std::string* recorded_session(const HelperState& state) {
  if (const Front* front = std::get_if<Front>(&state.run)) return &front->session;
  if (const FrontUnrestored* left = std::get_if<FrontUnrestored>(&state.run)) return &left->session;
  return nullptr;
}

std::uint32_t watched_app(const HelperState& state) {
  if (const LegacyCore* legacy = std::get_if<LegacyCore>(&state.run)) return legacy->app_pid;
  if (const Front* front = std::get_if<Front>(&state.run)) return front->app_pid;
  return 0;
}

}  // namespace brox
