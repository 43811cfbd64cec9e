// Routing of a parsed request to its command handler under the lock the
// command table names.
#pragma once

#include "helper/state.hpp"
#include "ipc/protocol.hpp"

namespace brox {

// What a handler gets: the request, and the helper state when (and only
// when) its command holds the state lock; dispatch has taken that lock.
struct CommandContext {
  Request& request;
  HelperState* state;
  SharedState& shared;
};

using CommandHandler = Reply (*)(CommandContext&);

// Picks the handler by the exact text of request.cmd, takes the command's
// lock, runs it, and releases the lock; never fails itself. Commands
// without a handler in this build answer as unknown commands.
Reply dispatch(Request request, SharedState& shared);

}  // namespace brox
