#include "helper/app_watcher.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "core/core_runner.hpp"
#include "front/tun_lock.hpp"
#include "helper/run.hpp"
#include "ipc/listener.hpp"
#include "paths/identity.hpp"
#include "sys/io.hpp"

namespace brox {
namespace {

// Whether the app that started the core has gone. A pid beyond the signed
// range is no process (and never a process group).
bool app_gone(const HelperState& state) {
  const std::uint32_t app = watched_app(state);
  return app != 0 && !process_alive(static_cast<std::int32_t>(app));
}

// The front whose DNS takeover the pass keeps applied, if one is in force.
Front* front_with_takeover(HelperState& state) {
  Front* front = std::get_if<Front>(&state.run);
  return front && front->dns_taken ? front : nullptr;
}

// True when a pass would leave everything as it is: it finds no core and no
// session, or a core that runs (or cannot be looked at) for a live app and
// without a DNS takeover to keep. Only looks; a core that has ended is
// reaped and kept in its record for the pass to find. Must answer true only
// where app_watcher_pass returns without doing anything, since such a pass
// is skipped.
bool pass_is_idle(HelperState& state) {
  if (std::holds_alternative<FrontUnrestored>(state.run)) return false;
  CoreChild* child = core_child(state);
  if (!child) return true;
  if (app_gone(state)) return false;
  switch (child->check()) {
    case ChildState::Exited:
      return false;
    case ChildState::Unknown:
      return true;
    case ChildState::Running:
      return front_with_takeover(state) == nullptr;
  }
  return false;
}

}  // namespace

void app_watcher_pass(HelperState& state) {
  if (std::holds_alternative<FrontUnrestored>(state.run)) {
    // A session without a core ends silently.
    ignore_failure(end_run(state, RunEnd::Exited));
    return;
  }
  CoreChild* child = core_child(state);
  if (!child) return;
  if (app_gone(state)) {
    helper_log("app pid " + std::to_string(watched_app(state)) + " gone, stopping core");
    ignore_failure(end_run(state, RunEnd::Stopped));
    return;
  }
  switch (child->check()) {
    case ChildState::Exited:
      helper_log("core exited: " + describe_wait_status(*child->exit_status()));
      ignore_failure(end_run(state, RunEnd::Exited));
      return;
    case ChildState::Unknown:
      return;
    case ChildState::Running:
      if (Front* front = front_with_takeover(state)) state.settings->keep_dns_taken(front->dns_service);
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
