#include "helper/dispatch.hpp"

#include <array>
#include <mutex>

#include "helper/command_table.hpp"
#include "helper/core_commands.hpp"
#include "helper/front_commands.hpp"
#include "helper/proxy_commands.hpp"
#include "helper/settings_commands.hpp"

namespace brox {
namespace {

Reply version_command(CommandContext&) { return Reply::with_state(kHelperVersion); }

Reply front_start(CommandContext& c) { return front_start_command(c.request, *c.state); }
Reply front_stop(CommandContext& c) { return front_stop_command(c.request, *c.state); }
Reply front_status(CommandContext& c) { return front_status_command(*c.state); }
Reply core_status(CommandContext& c) { return status_command(*c.state); }
Reply core_start(CommandContext& c) { return start_command(c.request, *c.state); }
Reply core_stop(CommandContext& c) { return stop_command(*c.state); }
Reply proxy(CommandContext& c) { return switch_global_proxy_command(c.request); }
Reply proxy_begin(CommandContext& c) { return proxy_begin_command(c.request); }
Reply proxy_restore(CommandContext&) { return proxy_restore_command(); }

Reply dns_take(CommandContext& c) { return dns_take_command(*c.state); }
Reply dns_restore(CommandContext& c) { return dns_restore_command(*c.state); }
Reply dns_probe(CommandContext&) { return dns_probe_command(); }
Reply ipv6_block(CommandContext&) { return ipv6_block_command(); }
Reply ipv6_restore(CommandContext&) { return ipv6_restore_command(); }

struct HandlerEntry {
  std::string_view name;
  CommandHandler handler;  // null: not served by this build
};

// One handler per row of the command table, in the same order.
constexpr std::array<HandlerEntry, kCommandTable.size()> kHandlers{{
    {"ping", core_status},
    {"status", core_status},
    {"version", version_command},
    {"start", core_start},
    {"stop", core_stop},
    {"proxy", proxy},
    {"proxy_begin", proxy_begin},
    {"proxy_restore", proxy_restore},
    {"front_start", front_start},
    {"front_stop", front_stop},
    {"front_status", front_status},
    {"dns_take", dns_take},
    {"dns_restore", dns_restore},
    {"dns_probe", dns_probe},
    {"ipv6_block", ipv6_block},
    {"ipv6_restore", ipv6_restore},
}};

constexpr bool handlers_match_table() {
  for (std::size_t i = 0; i < kCommandTable.size(); ++i) {
    if (kHandlers[i].name != kCommandTable[i].name) return false;
  }
  return true;
}
static_assert(handlers_match_table(), "kHandlers must follow kCommandTable row by row");

Reply unknown(const Request& request) { return Reply::failure("未知指令: " + request.cmd); }

}  // namespace

// Commands are matched by exact bytes: no trimming, no case folding. Each
// handler reads only the request fields it needs.
Reply dispatch(Request request, SharedState& shared) {
  std::optional<std::size_t> index = find_command(request.cmd);
  if (!index || !kHandlers[*index].handler) return unknown(request);
  CommandHandler handler = kHandlers[*index].handler;
  switch (kCommandTable[*index].lock) {
    case CommandLock::None: {
      CommandContext context{request, nullptr, shared};
      return handler(context);
    }
    case CommandLock::State: {
      std::lock_guard lock(shared.state_lock);
      CommandContext context{request, &shared.state, shared};
      return handler(context);
    }
    case CommandLock::Proxy: {
      std::lock_guard lock(shared.proxy_lock);
      CommandContext context{request, nullptr, shared};
      return handler(context);
    }
  }
  return unknown(request);
}

}  // namespace brox
