/*
 * Carries out the DNS and IPv6 requests that dispatch routes here. Taking and restoring DNS hold
 * state_lock across the whole system change, so dns_taken cannot be seen out of step by another
 * locked reader; the other handlers use no shared state.
 */
#include "front/commands.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "front/dns.hpp"
#include "front/ipv6.hpp"
#include "front/primary.hpp"

namespace brox {

Reply dns_take_command(SharedState& shared) {
  std::lock_guard lock(shared.state_lock);
  HelperState& state = shared.state;
  // A session alone is not enough. still_running() may reap an ended core and store its status, a
  // write that needs the lock.
  bool front_running = state.session.has_value() && state.core_child.has_value() &&
                       state.core_child->still_running();
  if (!front_running) return Reply::failure("front 未运行，拒绝接管 DNS");
  Status taken = take_over_dns();
  if (!taken) return Reply::failure(taken.error());
  state.dns_taken = true;
  return Reply::success();
}

Reply dns_restore_command(SharedState& shared) {
  std::lock_guard lock(shared.state_lock);
  (void)restore_dns();
  shared.state.dns_taken = false;
  return Reply::success();
}

Reply dns_probe_command() {
  std::optional<std::string> service = find_primary_service();
  std::string servers = service ? read_dns_servers(*service) : std::string();
  return Reply::with_state(probe_text(service, servers));
}

Reply ipv6_block_command() { return Reply::from(block_ipv6()); }

Reply ipv6_restore_command() {
  (void)restore_ipv6();
  return Reply::success();
}

}  // namespace brox
