// Routing of a parsed request to its command handler under the lock the
// command table names.
#pragma once

#include <optional>

#include "helper/state.hpp"
#include "ipc/protocol.hpp"

namespace brox {

// Picks the row by the exact text of request.cmd, takes the command's lock,
// runs its handler with only the fields the row reads, and releases the
// lock; never fails itself.
Reply dispatch(Request request, SharedState& shared);

// The reply when the command can answer at once: it has an at-once
// handler, its lock is free (it is tried, never waited for) and the handler
// finds nothing that may wait. Nothing otherwise, with the request as it
// was; dispatch then answers.
std::optional<Reply> dispatch_at_once(const Request& request, SharedState& shared);

}  // namespace brox
