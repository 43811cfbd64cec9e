#include "helper/app_watcher.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "core/core_runner.hpp"
#include "front/tun_lock.hpp"
#include "helper/core_commands.hpp"
#include "ipc/listener.hpp"
#include "macos/primary.hpp"
#include "paths/identity.hpp"
#include "settings/dns.hpp"
#include "settings/ipv6.hpp"
#include "sys/io.hpp"

namespace brox {
namespace {

// Applies the takeover again when the primary service changed or no longer
// uses the front's resolver.
void keep_dns_taken(HelperState& state) {
  std::optional<std::string> primary = find_primary_service();
  if (!primary) return;
  if (state.dns_service == primary &&
      read_dns_servers(*primary).find(FRONT_DNS_SERVER) != std::string::npos) {
    return;
  }
  (void)take_over_dns();
  state.dns_service = *primary;
}

// Everything the helper recorded for a core or a session, and the settings
// it changed for them, put back.
void clear_after_core(HelperState& state) {
  state.core_child.reset();  // closes the record's stream handles
  state.app_pid.reset();
  state.dns_taken = false;
  state.dns_service.reset();
  ignore_failure(restore_ipv6());
  ignore_failure(restore_dns());
  if (state.session) {
    state.session.reset();
    remove_tun_lock();
  }
}

// Whether the app that started the core has gone. A pid beyond the signed
// range is no process (and never a process group).
bool app_gone(const HelperState& state) {
  return state.app_pid && *state.app_pid != 0 && !process_alive(static_cast<std::int32_t>(*state.app_pid));
}

// True when a pass would leave everything as it is: it finds no core and no
// session, or a core that runs (or cannot be looked at) for a live app and
// without a DNS takeover to keep. Only looks; a core that has ended is
// reaped and kept in its record for the pass to find. Must answer true only
// where app_watcher_pass returns without doing anything, since such a pass
// is skipped.
bool pass_is_idle(HelperState& state) {
  if (!state.core_child) return !state.session;
  if (app_gone(state)) return false;
  switch (state.core_child->check()) {
    case ChildState::Exited:
      return false;
    case ChildState::Unknown:
      return true;
    case ChildState::Running:
      return !state.dns_taken;
  }
  return false;
}

}  // namespace

void app_watcher_pass(HelperState& state) {
  if (!state.core_child) {
    // A session without a core ends silently.
    if (state.session) clear_after_core(state);
    return;
  }
  if (app_gone(state)) {
    helper_log("app pid " + std::to_string(*state.app_pid) + " gone, stopping core");
    stop_core(state);
    return;
  }
  switch (state.core_child->check()) {
    case ChildState::Exited:
      helper_log("core exited: " + describe_wait_status(*state.core_child->exit_status()));
      clear_after_core(state);
      return;
    case ChildState::Unknown:
      return;
    case ChildState::Running:
      if (state.dns_taken) keep_dns_taken(state);
      return;
  }
}

bool app_watcher_look(SharedState& shared) {
  // The socket follows a switch of console users; checked here so that an
  // idle helper wakes once per period.
  reown_control_socket(control_socket_path());
  std::unique_lock lock(shared.state_lock, std::try_to_lock);
  return !lock.owns_lock() || !pass_is_idle(shared.state);
}

void app_watcher_full(SharedState& shared) {
  std::lock_guard lock(shared.state_lock);
  app_watcher_pass(shared.state);
}

}  // namespace brox
