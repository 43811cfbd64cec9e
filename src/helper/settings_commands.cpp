/*
 * Passes DNS and IPv6 requests to the settings functions; only taking and restoring DNS also
 * update the recorded run's dns_taken mark.
 */
#include "helper/settings_commands.hpp"

#include <optional>
#include <string>

#include "helper/run.hpp"
#include "macos/primary.hpp"
#include "settings/dns.hpp"
#include "settings/ipv6.hpp"

namespace brox {

Reply dns_take_command(const CommandInput& in) {
  // Idle, LegacyCore and FrontUnrestored yield null and are refused.
  Front* front = std::get_if<Front>(&in.state->run);
  if (!front || !front->child.poll()) return Reply::failure("front 未运行，拒绝接管 DNS");
  Status taken = take_over_dns();
  if (!taken) return Reply::failure(taken.error());
  // Marked only after success, because the app watcher keeps a marked takeover applied.
  mark_dns_taken(*front);
  return Reply::success();
}

Reply dns_restore_command(const CommandInput& in) {
  ignore_failure(in.state->settings->restore_dns());
  // Dropped even after a failed restore, so the watcher stops reapplying the takeover.
  drop_dns_taken(*in.state);
  return Reply::success();
}

Reply dns_probe_command(const CommandInput&) {
  std::optional<std::string> service = find_primary_service();
  std::string servers = service ? read_dns_servers(*service) : std::string();
  return Reply::with_state(probe_text(service, servers));
}

Reply ipv6_block_command(const CommandInput&) { return Reply::from(block_ipv6()); }

Reply ipv6_restore_command(const CommandInput&) {
  ignore_failure(restore_ipv6());
  return Reply::success();
}

}  // namespace brox
