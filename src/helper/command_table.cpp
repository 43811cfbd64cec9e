/*
 * Binds each protocol command to the handlers that answer it, in a table built at compile time. A
 * lookup takes the index find_command gives for the protocol's own list and uses it directly on
 * this table, so both must keep the same order, which a static_assert enforces.
 */
#include "helper/command_table.hpp"

#include <optional>

#include "helper/core_commands.hpp"
#include "helper/front_commands.hpp"
#include "helper/proxy_commands.hpp"
#include "helper/settings_commands.hpp"

namespace brox {
namespace {

Reply version_command(const CommandInput&) { return Reply::with_state(kHelperVersion); }
// Can answer at once because the reply depends on neither the request nor the helper state.
std::optional<Reply> version_at_once(const CommandInput& in) { return version_command(in); }

// The row of the command `name` with its handlers; a name that is not a
// command of the protocol does not compile.
consteval CommandRow row(std::string_view name, CommandHandler handler, AtOnceHandler at_once = nullptr) {
  const std::optional<std::size_t> index = find_command(name);
  // Reaching a throw ends constant evaluation, so a misspelt name stops the build and nothing is
  // thrown at run time.
  if (!index) throw "not a command of the protocol";
  return CommandRow{kCommands[*index], handler, at_once};
}

constexpr std::array<CommandRow, kCommands.size()> kRows{{
    row("ping", status_command, status_at_once),
    row("status", status_command, status_at_once),
    row("version", version_command, version_at_once),
    row("start", start_command),
    row("stop", stop_command),
    row("proxy", switch_global_proxy_command),
    row("proxy_begin", proxy_begin_command),
    row("proxy_restore", proxy_restore_command),
    row("front_start", front_start_command),
    row("front_stop", front_stop_command),
    row("front_status", front_status_command, front_status_at_once),
    row("dns_take", dns_take_command),
    row("dns_restore", dns_restore_command),
    row("dns_probe", dns_probe_command),
    row("ipv6_block", ipv6_block_command),
    row("ipv6_restore", ipv6_restore_command),
}};

// With the rows of "start" and "stop" swapped, find_command_row("start") would return the handler
// of "stop"; comparing names position by position catches that.
constexpr bool rows_follow_the_protocol() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kRows[i].info.name != kCommands[i].name) return false;
  }
  return true;
}
static_assert(rows_follow_the_protocol(), "one row for each command, in order");

}  // namespace

const std::array<CommandRow, kCommands.size()> kCommandTable = kRows;

const CommandRow* find_command_row(std::string_view name) {
  const std::optional<std::size_t> index = find_command(name);
  return index ? &kCommandTable[*index] : nullptr;
}

}  // namespace brox
