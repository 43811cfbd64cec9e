// What every command handler is given, and the two handler signatures.
#pragma once

#include <optional>

#include "helper/state.hpp"
#include "ipc/protocol.hpp"

namespace brox {

// A handler's input: the request with only the fields its command's row
// reads (all others absent), and the helper state when, and only when, its
// command holds the state lock (the dispatcher has taken it).
struct CommandInput {
  const Request& fields;
  HelperState* state;
};

using CommandHandler = Reply (*)(const CommandInput&);
// Answers at once or not at all: never waits, and returns nothing, with the
// state unchanged, when the full handler has work to do that may wait.
using AtOnceHandler = std::optional<Reply> (*)(const CommandInput&);

}  // namespace brox
