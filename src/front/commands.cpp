#include "front/commands.hpp"

namespace brox {

Reply dns_take_command(SharedState&) { return Reply::failure("todo"); }
Reply dns_restore_command(SharedState&) { return Reply::failure("todo"); }
Reply dns_probe_command() { return Reply::failure("todo"); }
Reply ipv6_block_command() { return Reply::failure("todo"); }
Reply ipv6_restore_command() { return Reply::failure("todo"); }

}  // namespace brox
