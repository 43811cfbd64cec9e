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
std::optional<Reply> version_at_once(CommandContext& c) { return version_command(c); }
std::optional<Reply> core_status_at_once(CommandContext& c) { return status_at_once(*c.state); }
std::optional<Reply> front_status_at_once(CommandContext& c) { return front_status_at_once(*c.state); }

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
  AtOnceHandler at_once;   // null: always answered by `handler`
};

// One handler per row of the command table, in the same order.
constexpr std::array<HandlerEntry, kCommandTable.size()> kHandlers{{
    {"ping", core_status, core_status_at_once},
    {"status", core_status, core_status_at_once},
    {"version", version_command, version_at_once},
    {"start", core_start, nullptr},
    {"stop", core_stop, nullptr},
    {"proxy", proxy, nullptr},
    {"proxy_begin", proxy_begin, nullptr},
    {"proxy_restore", proxy_restore, nullptr},
    {"front_start", front_start, nullptr},
    {"front_stop", front_stop, nullptr},
    {"front_status", front_status, front_status_at_once},
    {"dns_take", dns_take, nullptr},
    {"dns_restore", dns_restore, nullptr},
    {"dns_probe", dns_probe, nullptr},
    {"ipv6_block", ipv6_block, nullptr},
    {"ipv6_restore", ipv6_restore, nullptr},
}};

constexpr bool handlers_match_table() {
  for (std::size_t i = 0; i < kCommandTable.size(); ++i) {
    if (kHandlers[i].name != kCommandTable[i].name) return false;
  }
  return true;
}
static_assert(handlers_match_table(), "kHandlers must follow kCommandTable row by row");

Reply unknown(const Request& request) { return Reply::failure("未知指令: " + request.cmd); }

// The mutex behind a command's lock; null for commands that take none.
std::mutex* lock_of(CommandLock lock, SharedState& shared) {
  switch (lock) {
    case CommandLock::None:
      return nullptr;
    case CommandLock::State:
      return &shared.state_lock;
    case CommandLock::Proxy:
      return &shared.proxy_lock;
  }
  return nullptr;
}

// What a handler of the command sees: the state only under the state lock.
CommandContext context_for(CommandLock lock, Request& request, SharedState& shared) {
  return CommandContext{request, lock == CommandLock::State ? &shared.state : nullptr, shared};
}

}  // namespace

// Commands are matched by exact bytes: no trimming, no case folding. Each
// handler reads only the request fields it needs.
Reply dispatch(Request request, SharedState& shared) {
  std::optional<std::size_t> index = find_command(request.cmd);
  if (!index || !kHandlers[*index].handler) return unknown(request);
  const CommandLock kind = kCommandTable[*index].lock;
  std::unique_lock<std::mutex> lock;
  if (std::mutex* mu = lock_of(kind, shared)) lock = std::unique_lock(*mu);
  CommandContext context = context_for(kind, request, shared);
  return kHandlers[*index].handler(context);
}

std::optional<Reply> dispatch_at_once(Request& request, SharedState& shared) {
  std::optional<std::size_t> index = find_command(request.cmd);
  if (!index || !kHandlers[*index].handler || !kHandlers[*index].at_once) return std::nullopt;
  const CommandLock kind = kCommandTable[*index].lock;
  std::unique_lock<std::mutex> lock;
  if (std::mutex* mu = lock_of(kind, shared)) {
    lock = std::unique_lock(*mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
  }
  CommandContext context = context_for(kind, request, shared);
  return kHandlers[*index].at_once(context);
}

}  // namespace brox
