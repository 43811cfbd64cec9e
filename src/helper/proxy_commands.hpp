// The system proxy commands of the control protocol. "proxy_begin" and
// "proxy_restore" run with the proxy lock already held by the dispatcher;
// "proxy" takes no lock.
#pragma once

#include "ipc/protocol.hpp"

namespace brox {

Reply proxy_begin_command(const Request& request);
Reply proxy_restore_command();
Reply switch_global_proxy_command(const Request& request);

}  // namespace brox
