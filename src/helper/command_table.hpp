// The helper's command table: each row of the protocol's command list
// (ipc/commands.hpp: name, lock, fields read and needed, usage) with the
// handler that serves it and, optionally, its at-once handler.
#pragma once

#include <array>
#include <string_view>

#include "helper/command.hpp"
#include "ipc/commands.hpp"

namespace brox {

struct CommandRow {
  CommandInfo info;
  CommandHandler handler;
  AtOnceHandler at_once;  // null: always answered by `handler`
};

// In the order of kCommands, one row for each.
extern const std::array<CommandRow, kCommands.size()> kCommandTable;

// The row of the command named exactly `name`; null for any other text.
const CommandRow* find_command_row(std::string_view name);

}  // namespace brox
