/*
 * Passes request fields to the system proxy functions and wraps each result in a Reply.
 */
#include "helper/proxy_commands.hpp"

#include "settings/proxy.hpp"

namespace brox {

Reply proxy_begin_command(const CommandInput& in) {
  return Reply::from(begin_proxy_takeover(in.fields.port));
}

Reply proxy_restore_command(const CommandInput&) { return Reply::from(restore_proxy_snapshot()); }

// A request without enabled counts as false.
Reply switch_global_proxy_command(const CommandInput& in) {
  return Reply::from(switch_global_proxy(in.fields.enabled.value_or(false), in.fields.port));
}

}  // namespace brox
