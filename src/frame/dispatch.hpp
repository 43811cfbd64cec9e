// Routing of a parsed request to its command handler.
#pragma once

#include "frame/protocol.hpp"
#include "frame/state.hpp"

namespace brox {

// Picks the handler by the exact text of request.cmd; never fails itself.
Reply dispatch(Request request, SharedState& shared);

}  // namespace brox
