// Routing of a parsed request to its command handler under the lock the
// command table names.
#pragma once

#include <optional>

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
// Answers at once or not at all: never waits, and returns nothing, with the
// state unchanged, when the full handler has work to do that may wait.
using AtOnceHandler = std::optional<Reply> (*)(CommandContext&);

// Picks the handler by the exact text of request.cmd, takes the command's
// lock, runs it, and releases the lock; never fails itself. Commands
// without a handler in this build answer as unknown commands.
Reply dispatch(Request request, SharedState& shared);

// The reply when the command can answer at once: it has an at-once
// handler, its lock is free (it is tried, never waited for) and the handler
// finds nothing that may wait. Nothing otherwise, with the request as it
// was; dispatch then answers.
std::optional<Reply> dispatch_at_once(Request& request, SharedState& shared);

}  // namespace brox
