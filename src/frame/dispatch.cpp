#include "frame/dispatch.hpp"

#include <string_view>

#include "front/commands.hpp"

namespace brox {
namespace {

Reply version_command() { return Reply::with_state(kHelperVersion); }

}  // namespace

// Commands are matched by exact bytes: no trimming, no case folding. Each
// handler reads only the request fields it needs.
Reply dispatch(Request request, SharedState& shared) {
  const std::string_view cmd = request.cmd;
  if (cmd == "version") return version_command();
  if (cmd == "dns_take") return dns_take_command(shared);
  if (cmd == "dns_restore") return dns_restore_command(shared);
  if (cmd == "dns_probe") return dns_probe_command();
  if (cmd == "ipv6_block") return ipv6_block_command();
  if (cmd == "ipv6_restore") return ipv6_restore_command();
  return Reply::failure("未知指令: " + request.cmd);
}

}  // namespace brox
