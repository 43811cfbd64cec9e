#include "helper/proxy_commands.hpp"

#include "settings/proxy.hpp"

namespace brox {

Reply proxy_begin_command(const Request& request) {
  return Reply::from(begin_proxy_takeover(request.port));
}

Reply proxy_restore_command() { return Reply::from(restore_proxy_snapshot()); }

Reply switch_global_proxy_command(const Request& request) {
  return Reply::from(switch_global_proxy(request.enabled.value_or(false), request.port));
}

}  // namespace brox
